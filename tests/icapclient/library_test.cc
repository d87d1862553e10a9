// The option parser and its actions, the log with the layer's hook, and
// header lists.
#include <gtest/gtest.h>

#include <cstdarg>
#include <string>
#include <vector>

#include "icapclient/icapclient.h"

namespace {

// Calls the client library's entry points directly and compares exact messages, values and call
// order. The fixture swaps in a hook that appends each logged message to one shared list, and puts
// the earlier hook and level back afterwards. Parse runs a fixed option table over a list of
// words, while Collect records its calls in a second shared list. SetUp empties the log and Parse
// empties the calls, so a test that needs an empty log halfway through has to clear it itself.
std::vector<std::string> g_log;

// Expects the finished message as the single variadic argument behind a fixed "%s", so one va_arg
// read is enough. The text is copied into a std::string before the hook returns.
void CaptureHook(void* context, const char* format, ...) {
  EXPECT_EQ(context, nullptr);
  EXPECT_STREQ(format, "%s");
  va_list ap;
  va_start(ap, format);
  g_log.emplace_back(va_arg(ap, const char*));
  va_end(ap);
}

class LibraryTest : public testing::Test {
 protected:
  void SetUp() override {
    g_log.clear();
    saved_hook_ = __log_error;
    saved_level_ = VL_DEBUG_LEVEL;
    __log_error = CaptureHook;
    VL_DEBUG_LEVEL = 1;
  }
  // Runs after a fatal assertion too, so a test may leave the hook null or replaced.
  void TearDown() override {
    __log_error = saved_hook_;
    VL_DEBUG_LEVEL = saved_level_;
  }
  vl_log_hook saved_hook_ = nullptr;
  int saved_level_ = 1;
};

// Records every call of the "$$" and "-f" actions.
std::vector<std::string> g_calls;
// Returns 0 to make the parse fail and logs the reason itself; the "-f" failure case expects that
// to be the only message.
int Collect(const char* name, const char** argv, void* /*setdata*/) {
  if (argv == nullptr || argv[0] == nullptr) {
    debug_print(1, "Missing arguments in directive:%s\n", name);
    return 0;
  }
  g_calls.push_back(std::string(name) + "=" + argv[0]);
  return 1;
}

struct Settings {
  const char* host = "localhost";
  int port = 1344;
  int enabled = 0;
  int version = 0;
};

int Parse(Settings* s, std::vector<const char*> args) {
  // The targets point into *s, so the table is built anew for each call. The all-null row ends it;
  // new options go above that row.
  const vl_option table[] = {
      {"-i", "host", &s->host, vl_cfg_set_str, "The server name"},
      {"-p", "port", &s->port, vl_cfg_set_int, "The server port"},
      {"-req", nullptr, &s->enabled, vl_cfg_enable, "Enable it"},
      {"-f", "value", nullptr, Collect, "Collect a value"},
      {"$$", nullptr, nullptr, Collect, "files to send"},
      {nullptr, nullptr, nullptr, nullptr, nullptr},
  };
  // Slot 0 stands for the program name and is not parsed: with "a.txt" first, the first recorded
  // call is "$$=a.txt".
  args.insert(args.begin(), "prog");
  g_calls.clear();
  // The vector has no null after its last word, so only the count marks the end.
  return vl_args_apply(static_cast<int>(args.size()), const_cast<char**>(args.data()), table);
}

TEST_F(LibraryTest, ArgsApplyCallsActionsInOrder) {
  Settings s;
  // Positional words are handed over where they stand, not gathered at the end: "a.txt" comes
  // before "-f" and "b.txt" after it.
  ASSERT_TRUE(Parse(&s, {"a.txt", "-i", "icap.local", "-p", "-12", "-req", "-f", "x", "b.txt"}));
  EXPECT_STREQ(s.host, "icap.local");
  EXPECT_EQ(s.port, -12);
  EXPECT_EQ(s.enabled, 1);
  EXPECT_EQ(g_calls, (std::vector<std::string>{"$$=a.txt", "-f=x", "$$=b.txt"}));
  EXPECT_TRUE(g_log.empty());
  // An option's argument is taken as it is, even when it looks like an option.
  ASSERT_TRUE(Parse(&s, {"-i", "-req"}));
  EXPECT_STREQ(s.host, "-req");
  EXPECT_TRUE(Parse(&s, {}));
}

TEST_F(LibraryTest, ArgsApplyFailures) {
  struct Bad {
    std::vector<const char*> args;
    std::string log;
  };
  const std::vector<Bad> cases = {
      {{"-zz"}, "Unknown option: -zz\n"},
      {{"-p"}, "Missing argument for option -p\n"},
      {{"-i"}, "Missing argument for option -i\n"},
      {{"-f"}, "Missing arguments in directive:-f\n"},
      {{"-p", "12x"},
       "Option -p expects a whole number between -2147483648 and 2147483647, not \"12x\"\n"},
      {{"-p", ""},
       "Option -p expects a whole number between -2147483648 and 2147483647, not \"\"\n"},
      {{"-p", "2147483648"},
       "Option -p expects a whole number between -2147483648 and 2147483647, not \"2147483648\"\n"},
      {{"-p", " 5"},
       "Option -p expects a whole number between -2147483648 and 2147483647, not \" 5\"\n"},
      {{"-p", "0x10"},
       "Option -p expects a whole number between -2147483648 and 2147483647, not \"0x10\"\n"},
  };
  for (const Bad& c : cases) {
    g_log.clear();
    Settings s;
    EXPECT_FALSE(Parse(&s, c.args)) << c.log;
    ASSERT_EQ(g_log.size(), 1u) << c.log;
    EXPECT_EQ(g_log[0], c.log);
    // A rejected number must leave the target untouched, so the port keeps its default even for
    // 2147483648, one past the largest int.
    EXPECT_EQ(s.port, 1344);
  }
  Settings s;
  ASSERT_TRUE(Parse(&s, {"-p", "-2147483648"}));
  // Written as a difference because 2147483648 does not fit a 32-bit int.
  EXPECT_EQ(s.port, -2147483647 - 1);
  ASSERT_TRUE(Parse(&s, {"-p", "+65535"}));
  EXPECT_EQ(s.port, 65535);
}

// "-" and "" are positional words, "--" is an option name like any other, and
// a table without "$$" refuses positional words.
TEST_F(LibraryTest, ArgsApplyPositionalWords) {
  Settings s;
  ASSERT_TRUE(Parse(&s, {"-", "", "-f", ""}));
  EXPECT_EQ(g_calls, (std::vector<std::string>{"$$=-", "$$=", "-f="}));
  EXPECT_TRUE(g_log.empty());
  EXPECT_FALSE(Parse(&s, {"--", "a.txt"}));
  EXPECT_EQ(g_log, (std::vector<std::string>{"Unknown option: --\n"}));
  // Parsing stops at the first failure, so "a.txt" after "--" never reaches Collect.
  EXPECT_TRUE(g_calls.empty());

  g_log.clear();
  int enabled = 0;
  const vl_option no_positional[] = {
      {"-req", nullptr, &enabled, vl_cfg_enable, "Enable it"},
      {nullptr, nullptr, nullptr, nullptr, nullptr},
  };
  const char* argv[] = {"prog", "-req", "a.txt"};
  EXPECT_EQ(vl_args_apply(3, const_cast<char**>(argv), no_positional), 0);
  // Nothing is rolled back: "-req" took effect before "a.txt" made the call return 0.
  EXPECT_EQ(enabled, 1);
  EXPECT_EQ(g_log, (std::vector<std::string>{"Unexpected argument: a.txt\n"}));
}

TEST_F(LibraryTest, UsageListsEveryOption) {
  const char* host = nullptr;
  int port = 0;
  const vl_option table[] = {
      {"-i", "icap_servername", &host, vl_cfg_set_str, "The ICAP server name"},
      {"-p", "port", &port, vl_cfg_set_int, "The ICAP server port"},
      {"-V", nullptr, &port, vl_cfg_version, "Print version and exits"},
      {"$$", nullptr, nullptr, Collect, "files to send"},
      {nullptr, nullptr, nullptr, nullptr, nullptr},
  };
  testing::internal::CaptureStdout();
  vl_args_usage("./prog", table);
  std::string text = testing::internal::GetCapturedStdout();
  // Descriptions line up two spaces after the widest entry: "-i <icap_servername>" has 20
  // characters, so "-p <port>" with 9 is followed by 13 spaces.
  EXPECT_EQ(text,
            "Usage: ./prog [options] [arguments ...]\n"
            "Options:\n"
            "  -i <icap_servername>  The ICAP server name\n"
            "  -p <port>             The ICAP server port\n"
            "  -V                    Print version and exits\n"
            "Arguments:\n"
            "  arguments ...         files to send\n");
}

TEST_F(LibraryTest, VersionActions) {
  vl_set_program_info("pellidor", "1.0.0");
  int flag = 0;
  testing::internal::CaptureStdout();
  EXPECT_EQ(vl_cfg_version("-V", nullptr, &flag), 1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "pellidor 1.0.0\n");
  EXPECT_EQ(flag, 1);
  flag = 0;
  testing::internal::CaptureStdout();
  EXPECT_EQ(vl_cfg_build_info("-VV", nullptr, &flag), 1);
  std::string text = testing::internal::GetCapturedStdout();
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test.
  EXPECT_EQ(text.rfind("pellidor 1.0.0\nCompiler: ", 0), 0u) << text;
  EXPECT_NE(text.find("Build type: "), std::string::npos);
  EXPECT_EQ(flag, 1);
  // The program info outlasts the test and the fixture does not restore it.
  vl_set_program_info("icapclient", "1.0.0");
}

TEST_F(LibraryTest, DebugPrintLevelsAndStdout) {
  VL_DEBUG_LEVEL = 2;
  debug_print(1, "one %d\n", 1);
  debug_print(2, "two %s\n", "%n%s");  // outside text is never a format
  debug_print(3, "three\n");
  EXPECT_EQ(g_log, (std::vector<std::string>{"one 1\n", "two %n%s\n"}));
  // Long enough to show that a message is not cut to a small fixed buffer.
  std::string long_text(5000, 'x');
  debug_print(1, "%s", long_text.c_str());
  EXPECT_EQ(g_log.back(), long_text);

  VL_DEBUG_STDOUT = 1;
  testing::internal::CaptureStdout();
  debug_print(1, "to both\n");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "to both\n");
  // The fixture restores only the hook and the level, so this flag is reset here.
  VL_DEBUG_STDOUT = 0;
  EXPECT_EQ(g_log.back(), "to both\n");

  __log_error = nullptr;
  debug_print(1, "nowhere\n");  // no hook: nothing happens
  vl_client_library_init();     // default hook: standard error
  testing::internal::CaptureStderr();
  debug_print(1, "on stderr %d\n", 7);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "on stderr 7\n");
}

TEST_F(LibraryTest, HeaderLists) {
  auto a = vl_headers_create();
  auto b = vl_headers_create();
  std::string line = "X-One: 1";
  vl_headers_add(a.get(), line);
  line = "X-Two: 2";  // the list keeps its own copy
  vl_headers_add(b.get(), line);
  vl_headers_addheaders(a.get(), b.get());
  // Adding a list to itself must append just the lines it held at the start, taking it from 2 to
  // 4, although it grows meanwhile.
  vl_headers_addheaders(a.get(), a.get());
  EXPECT_EQ(a->lines, (std::vector<std::string>{"X-One: 1", "X-Two: 2", "X-One: 1", "X-Two: 2"}));
  EXPECT_EQ(b->lines, std::vector<std::string>{"X-Two: 2"});
  // Destroying takes over ownership, so neither list may be used afterwards.
  vl_headers_destroy(std::move(a));
  vl_headers_destroy(std::move(b));
}

}  // namespace
