// base/prom_text: the text exposition format.
#include "base/prom_text.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace base {

namespace {

// Appends `value` escaped to `out`.
void append_escaped(std::string& out, std::string_view value) {
  // The input is read byte by byte and each byte is escaped once, so a backslash already in the
  // value comes out doubled and can't be mistaken for the start of an escape.
  for (const char c : value) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
}

// Writes `v` into buf (at least 400 bytes); returns the end.
char* format_number(char* buf, size_t size, double v) {
  // NaN and the infinities are handled first because std::to_chars would spell them "nan" and
  // "inf".
  if (std::isnan(v)) return std::copy_n("NaN", 3, buf);
  if (std::isinf(v)) return std::copy_n(v > 0 ? "+Inf" : "-Inf", 4, buf);
  // Plain to_chars picks the shorter form, so 100000 would come out as "1e+05"; the fixed form
  // keeps it "100000". Outside this range the shorter form is taken.
  const bool fixed = v == 0 || (std::fabs(v) >= 1e-6 && std::fabs(v) < 1e15);
  return fixed ? std::to_chars(buf, buf + size, v, std::chars_format::fixed).ptr
               : std::to_chars(buf, buf + size, v).ptr;
}

// `first` is carried across calls so that one comma separates labels even when they come from
// different lists.
void append_label(std::string& out, bool* first, const PromLabel& l) {
  if (!*first) out += ',';
  *first = false;
  out += l.key;
  out += "=\"";
  append_escaped(out, l.value);
  out += '"';
}

}  // namespace

std::string prom_escape(std::string_view value) {
  std::string out;
  append_escaped(out, value);
  return out;
}

std::string prom_number(double v) {
  char buf[400];
  return std::string(buf, format_number(buf, sizeof buf, v));
}

void PromText::family(std::string_view name, std::string_view type, std::string_view help) {
  out_ += "# HELP ";
  out_ += name;
  out_ += ' ';
  // A newline in the help text becomes a space, since it would end the comment line early.
  for (const char c : help) out_ += c == '\n' ? ' ' : c;
  out_ += "\n# TYPE ";
  out_ += name;
  out_ += ' ';
  out_ += type;
  out_ += '\n';
}

void PromText::number(uint64_t v) {
  // The largest uint64_t has 20 digits, so 24 bytes always hold it.
  char buf[24];
  out_.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

void PromText::number(double v) {
  char buf[400];
  out_.append(buf, format_number(buf, sizeof buf, v));
}

void PromText::head(std::string_view name, std::string_view suffix, PromLabels labels,
                    std::string_view le) {
  out_ += name;
  out_ += suffix;
  // An empty `le` means no such label, and with no labels at all the braces are left out.
  // Otherwise the order is shared labels, the call's own, then `le`.
  if (labels.size() != 0 || !shared_.empty() || !le.empty()) {
    out_ += '{';
    bool first = true;
    for (const PromLabel& l : shared_) append_label(out_, &first, l);
    for (const PromLabel& l : labels) append_label(out_, &first, l);
    if (!le.empty()) append_label(out_, &first, {"le", le});
    out_ += '}';
  }
  out_ += ' ';
}

void PromText::sample(std::string_view name, PromLabels labels, uint64_t value) {
  head(name, "", labels, "");
  number(value);
  out_ += '\n';
}

void PromText::sample(std::string_view name, PromLabels labels, double value) {
  head(name, "", labels, "");
  number(value);
  out_ += '\n';
}

void PromText::histogram(std::string_view name, PromLabels labels,
                         std::span<const std::pair<double, uint64_t>> cumulative, double sum,
                         uint64_t count) {
  char bound[400];
  for (const auto& [b, n] : cumulative) {
    // The view points into `bound`, which the next pass overwrites; head() has copied the text
    // into out_ by then.
    head(name, "_bucket", labels, std::string_view(bound, format_number(bound, sizeof bound, b)));
    number(n);
    out_ += '\n';
  }
  // This bucket takes `count` itself, so it equals the _count sample below; `cumulative` must not
  // hold an infinite bound of its own, or the bucket would appear twice.
  head(name, "_bucket", labels, "+Inf");
  number(count);
  out_ += '\n';
  head(name, "_sum", labels, "");
  number(sum);
  out_ += '\n';
  head(name, "_count", labels, "");
  number(count);
  out_ += '\n';
}

}  // namespace base
