// base/prom_text: the text exposition format.
#include "base/prom_text.h"

#include <charconv>
#include <cmath>

namespace base {

std::string prom_escape(std::string_view value) {
  std::string out;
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
  return out;
}

std::string prom_number(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[400];
  const bool fixed = v == 0 || (std::fabs(v) >= 1e-6 && std::fabs(v) < 1e15);
  const auto r = fixed ? std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed)
                       : std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

void PromText::family(std::string_view name, std::string_view type, std::string_view help) {
  out_ += "# HELP ";
  out_ += name;
  out_ += ' ';
  for (const char c : help) out_ += c == '\n' ? ' ' : c;
  out_ += "\n# TYPE ";
  out_ += name;
  out_ += ' ';
  out_ += type;
  out_ += '\n';
}

void PromText::head(std::string_view name, const PromLabels& labels, std::string_view le) {
  out_ += name;
  if (!labels.empty() || !le.empty()) {
    out_ += '{';
    bool first = true;
    for (const auto& [k, v] : labels) {
      if (!first) out_ += ',';
      first = false;
      out_ += k + "=\"" + prom_escape(v) + "\"";
    }
    if (!le.empty()) {
      if (!first) out_ += ',';
      out_ += "le=\"";
      out_ += le;
      out_ += '"';
    }
    out_ += '}';
  }
  out_ += ' ';
}

void PromText::sample(std::string_view name, const PromLabels& labels, uint64_t value) {
  head(name, labels, "");
  out_ += std::to_string(value);
  out_ += '\n';
}

void PromText::sample(std::string_view name, const PromLabels& labels, double value) {
  head(name, labels, "");
  out_ += prom_number(value);
  out_ += '\n';
}

void PromText::histogram(std::string_view name, const PromLabels& labels,
                         std::span<const std::pair<double, uint64_t>> cumulative, double sum,
                         uint64_t count) {
  const std::string bucket = std::string(name) + "_bucket";
  for (const auto& [bound, n] : cumulative) {
    head(bucket, labels, prom_number(bound));
    out_ += std::to_string(n);
    out_ += '\n';
  }
  head(bucket, labels, "+Inf");
  out_ += std::to_string(count) + "\n";
  sample(std::string(name) + "_sum", labels, sum);
  sample(std::string(name) + "_count", labels, count);
}

}  // namespace base
