// The shared command-line parser: which words are options, arguments and
// positionals, in which order actions run, and the error lines it builds.
#include "base/cli.h"

#include <gtest/gtest.h>

#include <cctype>

#include <string>
#include <vector>

namespace {

// Every action appends "name=value;" ("name;" without value, "name=<null>;"
// for a missing one) to the log. "-bad" refuses, "-stop" stops.
struct Fixture {
  // The tests compare this string whole, so it checks the order and the number of action calls as
  // well as their values.
  std::string log;

  // The callable keeps a raw `this`, so the fixture must stay alive, and at the same address, for
  // as long as a spec built from it is used. It logs before it returns the verdict: a refused
  // "-bad v" still leaves "-bad=v;".
  cli::Action Record(cli::Verdict verdict = cli::Verdict::kAccept) {
    return [this, verdict](const cli::Occurrence& o) {
      log += std::string(o.name);
      // An absent value and an empty one must log differently: "-i" as the last word gives "-i;",
      // while "-i" followed by "" gives "-i=;".
      if (o.value) log += "=" + std::string(o.value);
      log += ";";
      return verdict;
    };
  }

  // The second field decides whether an option takes the next word: null means it takes none,
  // while any string, even the empty one of "-e", means it takes one. The third is the text put in
  // for {note} when the action refuses. "-quiet" has no action, so it is accepted without a trace
  // in the log.
  std::vector<cli::Option> Table() {
    return {
        {"-i", "host", "", Record(), "The server"},
        {"-req", nullptr, "", Record(), "Request mode"},
        {"-x", "xheader", "", Record(), "A header (repeatable)"},
        {"--port", "port", "expected a port", Record(), "The port"},
        {"-bad", "v", "expected nothing good", Record(cli::Verdict::kRefuse), ""},
        {"-stop", nullptr, "", Record(cli::Verdict::kStop), ""},
        {"-quiet", nullptr, "", nullptr, ""},
        {"-e", "", "", Record(), "An argument with an empty name"},
    };
  }

  // Single-dash words, positionals taken, a missing argument handed on as null.
  cli::Spec Client() {
    cli::Spec s;
    s.options = Table();
    // "$$" is only the name the action sees and logs for a positional word; it is not matched
    // against the command line.
    s.positional = cli::Option{"$$", nullptr, "", Record(), "files"};
    s.missing = cli::MissingValue::kPassNull;
    // The templates are, in order, for an unknown option, an unexpected argument, a missing value
    // and a refusal. The last is empty, so a refusal here returns an empty message. The third has
    // no use while a missing value is passed on as null.
    s.messages = {"Unknown option: {word}", "Unexpected argument: {word}", "", ""};
    return s;
  }

  // Every word is an option; a missing argument is an error.
  cli::Spec Strict() {
    cli::Spec s;
    s.options = Table();
    // With no positionals allowed, "file", "-" and even "" are reported as unknown options, which
    // is why the unexpected-argument template can stay empty.
    s.positionals = cli::Positionals::kNone;
    s.messages = {"unknown option \"{word}\" (see --help)", "", "{word}: missing {param}",
                  "{word}: {note}, got \"{value}\""};
    return s;
  }

  // Positional words, but no entry to take them.
  cli::Spec NoPositional() {
    cli::Spec s = Client();
    // Client() sets an entry for positionals, and it has to go, or "file" would reach its action
    // instead of ending the parse as an unexpected argument.
    s.positional.reset();
    // Client() passes a missing argument on as null; without this change the template below would
    // not be used.
    s.missing = cli::MissingValue::kError;
    s.messages.missing_value = "{word} needs a value";
    return s;
  }
};

// A spec's actions are bound to one fixture, so the constant case table can't hold specs. It holds
// this tag, and the test builds the matching spec from its own fixture.
enum class Kind { kClient, kStrict, kNoPositional };

struct Case {
  const char* what;
  Kind kind;
  std::vector<const char*> args;  // after argv[0]
  cli::State state;
  // The argv index of the option or word that ended the parse, or argc when every word was
  // consumed. A refused "-bad v" gives 1, the option and not its value; "-req -nope" gives 2; no
  // arguments at all give 1.
  int index;  // Result::index
  std::string log;
  std::string message;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Case.
// Without it, a failure would show the parameter as raw bytes.
void PrintTo(const Case& c, std::ostream* os) {
  *os << c.what;
}

class CliParse : public ::testing::TestWithParam<Case> {};

TEST_P(CliParse, RunsActionsInOrderAndReportsTheExactLine) {
  const Case& c = GetParam();
  Fixture f;
  // The spec is declared after `f`, whose log its actions write to, so it is destroyed first.
  const cli::Spec spec = c.kind == Kind::kClient   ? f.Client()
                         : c.kind == Kind::kStrict ? f.Strict()
                                                   : f.NoPositional();
  // The program name takes index 0, so the first word of `args` has index 1 in the expected
  // results. No null follows the last word: the parser has to stop by the count.
  std::vector<const char*> argv = {"prog"};
  argv.insert(argv.end(), c.args.begin(), c.args.end());
  const cli::Result r = cli::Parse(static_cast<int>(argv.size()), argv.data(), spec);
  EXPECT_EQ(r.state, c.state);
  EXPECT_EQ(r.index, c.index);
  EXPECT_EQ(f.log, c.log);
  EXPECT_EQ(r.message, c.message);
  // A stop requested by an action counts as success too; only `state` tells it from a parse that
  // reached the end.
  EXPECT_EQ(r.ok(), c.state == cli::State::kDone || c.state == cli::State::kStopped);
}

using S = cli::State;
// The log shows how far each parse got: in "unknown after accepted", "-req;" has run before
// "-nope" fails, and "-i h" behind it never runs, so actions aren't held back until the whole line
// is known to be valid.
const Case kCases[] = {
    {"empty", Kind::kClient, {}, S::kDone, 1, "", ""},
    {"interleaved",
     Kind::kClient,
     {"a", "-i", "h", "b", "-req"},
     S::kDone,
     6,
     "$$=a;-i=h;$$=b;-req;",
     ""},
    {"repeated keep order",
     Kind::kClient,
     {"-x", "A: 1", "-x", "B: 2", "-x", "A: 3"},
     S::kDone,
     7,
     "-x=A: 1;-x=B: 2;-x=A: 3;",
     ""},
    {"argument may look like an option",
     Kind::kClient,
     {"-i", "-req"},
     S::kDone,
     3,
     "-i=-req;",
     ""},
    {"empty string argument", Kind::kClient, {"-i", ""}, S::kDone, 3, "-i=;", ""},
    {"empty string is positional", Kind::kClient, {""}, S::kDone, 2, "$$=;", ""},
    {"dash alone is positional", Kind::kClient, {"-", "-req"}, S::kDone, 3, "$$=-;-req;", ""},
    {"double dash is an unknown option",
     Kind::kClient,
     {"--", "-i", "h"},
     S::kUnknownOption,
     1,
     "",
     "Unknown option: --"},
    {"no abbreviation", Kind::kClient, {"-re"}, S::kUnknownOption, 1, "", "Unknown option: -re"},
    {"no attached value",
     Kind::kClient,
     {"--port=80"},
     S::kUnknownOption,
     1,
     "",
     "Unknown option: --port=80"},
    {"no clustering", Kind::kClient, {"-ih"}, S::kUnknownOption, 1, "", "Unknown option: -ih"},
    {"unknown after accepted",
     Kind::kClient,
     {"-req", "-nope", "-i", "h"},
     S::kUnknownOption,
     2,
     "-req;",
     "Unknown option: -nope"},
    {"missing argument passed as null", Kind::kClient, {"-req", "-i"}, S::kDone, 3, "-req;-i;", ""},
    {"refusal stops, its text left to the action",
     Kind::kClient,
     {"-bad", "v", "-req"},
     S::kRefused,
     1,
     "-bad=v;",
     ""},
    {"stop ends the parse", Kind::kClient, {"-stop", "-nope"}, S::kStopped, 1, "-stop;", ""},
    {"empty parameter name still takes an argument",
     Kind::kClient,
     {"-e", "-req"},
     S::kDone,
     3,
     "-e=-req;",
     ""},
    {"entry without action accepted", Kind::kClient, {"-quiet", "-req"}, S::kDone, 3, "-req;", ""},
    {"strict: word is an unknown option",
     Kind::kStrict,
     {"file"},
     S::kUnknownOption,
     1,
     "",
     "unknown option \"file\" (see --help)"},
    {"strict: dash alone",
     Kind::kStrict,
     {"-"},
     S::kUnknownOption,
     1,
     "",
     "unknown option \"-\" (see --help)"},
    {"strict: empty string",
     Kind::kStrict,
     {""},
     S::kUnknownOption,
     1,
     "",
     "unknown option \"\" (see --help)"},
    {"strict: missing argument",
     Kind::kStrict,
     {"-req", "--port"},
     S::kMissingValue,
     2,
     "-req;",
     "--port: missing port"},
    {"strict: refused with note and value",
     Kind::kStrict,
     {"-bad", "zz"},
     S::kRefused,
     1,
     "-bad=zz;",
     "-bad: expected nothing good, got \"zz\""},
    {"strict: refused empty value",
     Kind::kStrict,
     {"-bad", ""},
     S::kRefused,
     1,
     "-bad=;",
     "-bad: expected nothing good, got \"\""},
    {"no positional entry",
     Kind::kNoPositional,
     {"-req", "file"},
     S::kUnexpectedArgument,
     2,
     "-req;",
     "Unexpected argument: file"},
    {"missing argument as error",
     Kind::kNoPositional,
     {"-x"},
     S::kMissingValue,
     1,
     "",
     "-x needs a value"},
};

INSTANTIATE_TEST_SUITE_P(Cases, CliParse, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           // GoogleTest allows only letters, digits and underscores here, and
                           // names must be unique. "strict: dash alone" becomes
                           // "strict__dash_alone", so two `what` texts that differ only in
                           // punctuation would collide.
                           std::string name;
                           for (const char* p = info.param.what; *p; ++p)
                             name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                           return name;
                         });

// The null after "-i" leaves it without an argument, which Client() passes on as null, and the
// parse goes on to "a". The null at index 4 stands where a word is expected and ends the parse, so
// "b" is not reached although argc is 6.
TEST(CliParse, NullEntryEndsTheWordsAndCountsAsMissingArgument) {
  Fixture f;
  const char* argv[] = {"prog", "-i", nullptr, "a", nullptr, "b"};
  cli::Result r = cli::Parse(6, argv, f.Client());
  EXPECT_EQ(r.state, cli::State::kDone);
  EXPECT_EQ(f.log, "-i;$$=a;");
}

TEST(CliUsage, AlignsOptionsAndListsArguments) {
  Fixture f;
  cli::Spec spec = f.Client();
  // The help column follows the longest entry: "--port <port>" has 13 characters and two spaces
  // after it, so "-i <host>" with 9 gets six. Usage text needs no actions, hence the nulls.
  spec.options = {{"-i", "host", "", nullptr, "The server"},
                  {"-req", nullptr, "", nullptr, "Request mode"},
                  {"--port", "port", "", nullptr, "The port"}};
  EXPECT_EQ(cli::Usage("./prog", spec),
            "Usage: ./prog [options] [arguments ...]\n"
            "Options:\n"
            "  -i <host>      The server\n"
            "  -req           Request mode\n"
            "  --port <port>  The port\n"
            "Arguments:\n"
            "  arguments ...  files\n");
  // Without the entry, both "[arguments ...]" in the first line and the "Arguments:" section
  // disappear.
  spec.positional.reset();
  EXPECT_EQ(cli::Usage("p", spec),
            "Usage: p [options]\n"
            "Options:\n"
            "  -i <host>      The server\n"
            "  -req           Request mode\n"
            "  --port <port>  The port\n");
}

}  // namespace
