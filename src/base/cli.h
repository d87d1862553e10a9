// cli: the command-line parser of pellidor, pellidor-echo and pellidor-report.
//
// A program describes its command line as a table of options (exact names,
// single- or double-dash alike: "-req", "-i", "--port"), each with or without
// one argument and with an action, plus an optional positional handler. Parse
// walks argv once, left to right, and calls the actions in command-line
// order; options may repeat and positional words may sit between options.
// Names are matched whole: no abbreviations, no "--name=value", no clustered
// short options, no "--" end marker (it is an option name like any other).
//
// Errors come back as values with the exact line to show, built from the
// program's own message templates; the parser itself prints nothing.
//
// Thread safety: none needed; a Spec is used by one thread during a parse.
// Lifetime: the strings a Spec views must outlive the Parse and Usage calls;
// the `value` an action receives points into argv.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cli {

// What an action makes of one occurrence.
enum class Verdict {
  kAccept,  // go on with the next word
  kStop,    // accept it and end the parse here, successfully (help, version)
  kRefuse,  // the parse fails (Messages::refused says why, if anything)
};

// One occurrence of an option or positional word, handed to its action.
struct Occurrence {
  std::string_view name;  // the table entry's name (the positional entry's for a positional)
  const char* value;      // the argument, or the positional word; null for an option
                          // without argument, or when the argument is missing and
                          // MissingValue::kPassNull
  int index;              // argv index of the option or positional word
};

using Action = std::function<Verdict(const Occurrence&)>;

// One entry of the table.
struct Option {
  std::string_view name;         // matched exactly against a whole argv word
  const char* parameter;         // null: takes no argument; else its name ({param}, usage)
  std::string_view note;         // free text for the refusal message ({note})
  Action action;                 // null: every occurrence is accepted and ignored
  std::string_view description;  // the usage line's text
};

// Which argv words are positional.
enum class Positionals {
  kNone,   // none: every word is looked up as an option name
  kWords,  // a word that is not '-' followed by at least one character: "file",
           // "-" and "" are positional; "-x", "--" and "--x" are option words
};

// What an option with an argument does when it is the last word.
enum class MissingValue {
  kError,     // the parse fails with Messages::missing_value
  kPassNull,  // the action is called with a null value and decides
};

// Templates of the error lines. Placeholders: {word} the argv word at fault,
// {param} the option's parameter, {note} its note, {value} the argument
// given. An empty template gives an empty message.
struct Messages {
  std::string unknown_option;       // an option word not in the table
  std::string unexpected_argument;  // a positional word without positional entry
  std::string missing_value;        // MissingValue::kError only
  std::string refused;              // an action's kRefuse; empty when it said why itself
};

struct Spec {
  std::vector<Option> options;
  std::optional<Option> positional;  // receives every positional word; name and
                                     // description are shown as given
  Positionals positionals = Positionals::kWords;
  MissingValue missing = MissingValue::kError;
  Messages messages;
};

// How a parse ended.
enum class State {
  kDone,                // every word was accepted
  kStopped,             // an action said kStop
  kUnknownOption,       // Messages::unknown_option
  kUnexpectedArgument,  // Messages::unexpected_argument
  kMissingValue,        // Messages::missing_value
  kRefused,             // Messages::refused
};

struct Result {
  State state = State::kDone;
  int index = 0;           // argv index of the word that ended the parse; argc when kDone
  const Option* option{};  // the entry at fault or that stopped; null when none
  std::string message;     // the filled-in template; empty for kDone and kStopped
  bool ok() const { return state == State::kDone || state == State::kStopped; }
};

// Applies `spec` to argv[1..argc-1]. A null argv entry where a word is
// expected ends the list early; one where an argument is expected counts as
// a missing argument (the word after it is read on).
Result Parse(int argc, const char* const* argv, const Spec& spec);

// The usage text: "Usage: PROG [options]" (plus " [arguments ...]" with a
// positional entry), "Options:" and one line per option, "  NAME <PARAM>"
// padded to the widest such column, two spaces and the description; with a
// positional entry, "Arguments:" and "  arguments ..." with its description.
std::string Usage(std::string_view progname, const Spec& spec);

}  // namespace cli
