/*
 * Turns an argv into calls of a program's own actions and returns how that went as a value. Parse
 * classifies each word, finds its table entry, takes the next word as argument when the entry has
 * a parameter, then runs the action, and it ends at the first problem. Failure builds the message
 * for such a problem by expanding the program's template with Fill. Usage reads the same table and
 * measures the left columns before it pads them. No state survives a call, but the entry pointer
 * in a Result points into the Spec, which must therefore outlive it.
 */
#include "base/cli.h"

#include <algorithm>

namespace cli {
namespace {

const Option* FindOption(const Spec& spec, std::string_view name) {
  for (const Option& o : spec.options)
    if (o.name == name) return &o;
  return nullptr;
}

// Under kNone even "file" or "-" is looked up in the table, so it can end the parse as an unknown
// option.
bool IsOptionWord(std::string_view word, Positionals positionals) {
  if (positionals == Positionals::kNone) return true;
  return word.size() > 1 && word[0] == '-';
}

// Fills in `text`'s placeholders; an unknown "{...}" is kept as it is.
std::string Fill(std::string_view text, std::string_view word, const Option* option,
                 const char* value) {
  struct Slot {
    std::string_view key;
    std::string_view with;
  };
  const Slot slots[] = {
      {"{word}", word},
      {"{param}", option && option->parameter ? option->parameter : std::string_view()},
      {"{note}", option ? option->note : std::string_view()},
      {"{value}", value ? std::string_view(value) : std::string_view()},
  };
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    const Slot* hit = nullptr;
    for (const Slot& s : slots)
      if (text.substr(i, s.key.size()) == s.key) hit = &s;
    // Inserted text goes straight to `out` and is not scanned again: a word that itself reads
    // "{value}" is shown as typed.
    if (hit) {
      out.append(hit->with);
      i += hit->key.size();
    } else {
      out.push_back(text[i++]);
    }
  }
  return out;
}

Result Failure(State state, int index, const Option* option, const std::string& text,
               std::string_view word, const char* value) {
  return {state, index, option, Fill(text, word, option, value)};
}

std::string LeftColumn(const Option& o) {
  std::string left(o.name);
  if (o.parameter) {
    left += " <";
    left += o.parameter;
    left += ">";
  }
  return left;
}

void AppendRow(std::string* out, size_t width, std::string_view left, std::string_view right) {
  *out += "  ";
  *out += left;
  if (left.size() < width) out->append(width - left.size(), ' ');
  *out += "  ";
  *out += right;
  *out += "\n";
}

}  // namespace

Result Parse(int argc, const char* const* argv, const Spec& spec) {
  const Messages& m = spec.messages;
  for (int i = 1; i < argc && argv[i] != nullptr; ++i) {
    const char* word = argv[i];
    // `i` moves on when an argument is taken, `at` does not: for "-i 5" starting at index 1 the
    // result and the action get 1.
    const int at = i;
    const Option* entry = nullptr;
    const char* value = nullptr;
    if (!IsOptionWord(word, spec.positionals)) {
      if (!spec.positional)
        return Failure(State::kUnexpectedArgument, at, nullptr, m.unexpected_argument, word, word);
      entry = &*spec.positional;
      value = word;
    } else {
      entry = FindOption(spec, word);
      if (entry == nullptr)
        return Failure(State::kUnknownOption, at, nullptr, m.unknown_option, word, nullptr);
      if (entry->parameter) {
        // A null entry is stepped over and leaves `value` null, the same as having no word left.
        if (i + 1 < argc) value = argv[++i];
        if (value == nullptr && spec.missing == MissingValue::kError)
          return Failure(State::kMissingValue, at, entry, m.missing_value, word, nullptr);
      }
    }
    if (!entry->action) continue;
    const Verdict verdict = entry->action(Occurrence{entry->name, value, at});
    if (verdict == Verdict::kStop) return {State::kStopped, at, entry, {}};
    if (verdict == Verdict::kRefuse)
      return Failure(State::kRefused, at, entry, m.refused, word, value);
  }
  return {State::kDone, argc, nullptr, {}};
}

std::string Usage(std::string_view progname, const Spec& spec) {
  size_t width = 0;
  // The width needs a pass of its own, since the widest column may belong to the last option.
  for (const Option& o : spec.options) width = std::max(width, LeftColumn(o).size());
  std::string out = "Usage: ";
  out += progname;
  out += " [options]";
  if (spec.positional) out += " [arguments ...]";
  out += "\nOptions:\n";
  for (const Option& o : spec.options) AppendRow(&out, width, LeftColumn(o), o.description);
  if (spec.positional) {
    out += "Arguments:\n";
    AppendRow(&out, width, "arguments ...", spec.positional->description);
  }
  return out;
}

}  // namespace cli
