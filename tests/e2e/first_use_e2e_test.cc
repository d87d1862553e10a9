// End to end: what a new user meets first. Help on -h and --help, a line
// naming what a refused command line lacks, ports out of range refused while
// parsing, and a warning at start-up for each file that cannot be read.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "driver_common.h"
#include "support/echo_server.h"
#include "support/paths.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace pellidor::test {
namespace {

using std::chrono::seconds;

const char kHelpFirstLine[] =
    "pellidor puts RESPMOD or REQMOD load on an ICAP server (RFC 3507).\n";
const char kNoFile[] = "no file to send: name one or more files, or use -req with -urls FILE\n";
const char kNoUrls[] = "-req needs a URL list: -urls FILE\n";
const char kNoneReadable[] = "warning: no file named can be read: every request will soft-fail\n";

std::string PortRefused(const std::string& value) {
  return "Option -p expects a port between 1 and 65535, not \"" + value + "\"\n";
}

// Replaces every "{key}" of `args` by its value.
std::vector<std::string> Expand(std::vector<std::string> args,
                                const std::map<std::string, std::string>& values) {
  for (std::string& a : args) {
    for (const auto& [key, value] : values) {
      for (size_t at; (at = a.find(key)) != std::string::npos;) a.replace(at, key.size(), value);
    }
  }
  return args;
}

struct Row {
  const char* what;
  std::vector<std::string> args;  // {port}, {wrap}, {file}, {dir}, {urls} are replaced
  int status;
  std::vector<std::string> out_has = {};
  std::vector<std::string> err_has = {};
  std::vector<std::string> out_lacks = {};
  std::vector<std::string> err_lacks = {};
  bool err_empty = false;
};

// Each row runs once, all of them pointed at one server (directly, or with
// a port that would reach it if it were folded to 16 bits). Every row is
// refused or asks for help, so the server must see no connection at all.
TEST(FirstUse, RefusedCommandLinesSayWhyAndSendNothing) {
  auto echo = EchoServer::Start();
  ASSERT_TRUE(echo);
  TempDir dir;
  const std::map<std::string, std::string> values = {
      {"{port}", echo->port_text()},
      {"{wrap}", std::to_string(echo->port() + 65536)},
      {"{file}", dir.Write("a.txt", "hello\n")},
  };
  const std::vector<std::string> at = {"-i", "127.0.0.1", "-p", "{port}"};
  auto with = [&](std::vector<std::string> extra) {
    std::vector<std::string> args = at;
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  };
  const std::vector<std::string> usage_only = {"(default", "man pellidor", kHelpFirstLine};
  const std::vector<Row> rows = {
      {"-h",
       with({"-h", "{file}"}),
       0,
       {kHelpFirstLine, "Usage:", "man pellidor"},
       {},
       {},
       {},
       true},
      {"--help", with({"{file}", "--help"}), 0, {kHelpFirstLine, "man pellidor"}, {}, {}, {}, true},
      {"--help alone", {"--help"}, 0, {kHelpFirstLine, "man pellidor"}, {}, {}, {}, true},
      {"-h after a mistake", with({"-z", "-h"}), 0, {kHelpFirstLine}, {}, {}, {}, true},
      {"-h as the argument of -x is a header",
       with({"-x", "-h", "{file}"}),
       255,
       {"Usage:"},
       {"The header :-h should have the form"},
       usage_only,
       {}},
      {"-h as the argument of -s is a service",
       with({"-s", "-h"}),
       255,
       {"Usage:"},
       {kNoFile},
       usage_only,
       {}},
      {"no file", with({"-t", "2", "-m", "10"}), 255, {"Usage:"}, {kNoFile}, usage_only, {kNoUrls}},
      {"no argument at all", {}, 255, {"Usage:"}, {kNoFile}, usage_only, {}},
      {"-req without -urls", with({"-req"}), 255, {"Usage:"}, {kNoUrls}, usage_only, {kNoFile}},
      {"-req without -urls, a file named",
       with({"-req", "{file}"}),
       255,
       {"Usage:"},
       {kNoUrls},
       usage_only,
       {}},
      {"a bad option says only what is wrong",
       with({"-z"}),
       255,
       {"Usage:"},
       {"Unknown option: -z"},
       usage_only,
       {kNoFile, kNoUrls}},
      {"-d 0 silences the missing-file line",
       with({"-d", "0"}),
       255,
       {"Usage:"},
       {},
       usage_only,
       {},
       true},
      {"-p 99999",
       {"-i", "127.0.0.1", "-p", "99999", "{file}"},
       255,
       {"Usage:"},
       {PortRefused("99999")},
       usage_only,
       {"Failed to connect"}},
      {"-p 0",
       {"-i", "127.0.0.1", "-p", "0", "{file}"},
       255,
       {"Usage:"},
       {PortRefused("0")},
       usage_only,
       {"Failed to connect"}},
      {"-p -1",
       {"-i", "127.0.0.1", "-p", "-1", "{file}"},
       255,
       {"Usage:"},
       {PortRefused("-1")},
       usage_only,
       {"Failed to connect"}},
      {"-p 65536",
       {"-i", "127.0.0.1", "-p", "65536", "{file}"},
       255,
       {"Usage:"},
       {PortRefused("65536")},
       usage_only,
       {"Failed to connect"}},
      {"a port that folds onto the server's",
       {"-i", "127.0.0.1", "-p", "{wrap}", "{file}"},
       255,
       {"Usage:"},
       {PortRefused("{wrap}")},
       usage_only,
       {"Failed to connect"}},
      {"the last -p counts",
       with({"-p", "0", "{file}"}),
       255,
       {"Usage:"},
       {PortRefused("0")},
       usage_only,
       {}},
      {"-d 0 silences the port message",
       {"-d", "0", "-p", "0", "{file}"},
       255,
       {"Usage:"},
       {},
       usage_only,
       {},
       true},
      {"a port of words keeps its message",
       {"-p", "http", "{file}"},
       255,
       {"Usage:"},
       {"Option -p expects a whole number between -2147483648 and 2147483647, not \"http\""},
       usage_only,
       {"expects a port"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    RunResult r = RunPellidor(Expand(row.args, values), seconds(20));
    ASSERT_TRUE(r.status.exited) << r.status.Describe();
    EXPECT_EQ(r.status.code, row.status) << "stdout:\n" << r.out << "\nstderr:\n" << r.err;
    for (const auto& t : Expand(row.out_has, values))
      EXPECT_NE(r.out.find(t), std::string::npos) << t << "\nstdout:\n" << r.out;
    for (const auto& t : Expand(row.err_has, values))
      EXPECT_NE(r.err.find(t), std::string::npos) << t << "\nstderr:\n" << r.err;
    for (const auto& t : row.out_lacks)
      EXPECT_EQ(r.out.find(t), std::string::npos) << t << "\nstdout:\n" << r.out;
    for (const auto& t : row.err_lacks)
      EXPECT_EQ(r.err.find(t), std::string::npos) << t << "\nstderr:\n" << r.err;
    if (row.err_empty) {
      EXPECT_EQ(r.err, "");
    }
    EXPECT_EQ(r.out.find("Create thread"), std::string::npos) << r.out;
  }
  RecordedShutdown shutdown;
  ASSERT_TRUE(echo->Stop());
  EXPECT_TRUE(echo->Records(&shutdown).empty());
  ASSERT_TRUE(shutdown.present);
  EXPECT_EQ(shutdown.connections, 0u);
}

// The ports at the two ends of the range are taken: the run goes on to the
// connect (nothing listens there).
TEST(FirstUse, PortsOneAndHighestAreAccepted) {
  TempDir dir;
  const std::string file = dir.Write("a.txt", "hello\n");
  for (const char* port : {"1", "65535", "+1344"}) {
    SCOPED_TRACE(port);
    RunResult r =
        RunPellidor({"-i", "127.0.0.1", "-p", port, "-t", "1", "-m", "-1", file}, seconds(20));
    ASSERT_TRUE(r.status.exited) << r.status.Describe();
    EXPECT_EQ(r.err.find("expects a port"), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("Create thread 0\n"), std::string::npos) << r.out;
  }
}

// The line of the help that describes `option` ("  -p <port>  ..."), empty
// when there is none.
std::string HelpLine(const std::string& help, const std::string& option) {
  std::istringstream in(help);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("  " + option + " ", 0) == 0) return line;
  }
  return "";
}

// The help: the same text for -h and --help, one line saying what the
// program does, every option of the usage with the defaults, the manual page
// named last. The usage after a mistake is the plain one, as before.
TEST(FirstUse, HelpNamesEveryOptionWithItsDefault) {
  RunResult h = RunPellidor({"-h"}, seconds(10));
  RunResult help = RunPellidor({"--help"}, seconds(10));
  ASSERT_EQ(h.status.Describe(), "exit 0") << h.err;
  EXPECT_EQ(h.out, help.out);
  EXPECT_EQ(h.err, "");
  ASSERT_EQ(h.out.rfind(kHelpFirstLine, 0), 0u) << h.out;
  EXPECT_NE(h.out.find("Usage: " + pellidor_path() + " [options] file ...\n"), std::string::npos)
      << h.out;
  const size_t last_line = h.out.rfind('\n', h.out.size() - 2);
  EXPECT_NE(h.out.find("man pellidor", last_line), std::string::npos) << h.out;

  const std::map<std::string, std::string> defaults = {
      {"-i", "(default localhost)"},        {"-p", "(default 1344)"}, {"-s", "(default echo)"},
      {"-m", "(default 100; 0: no limit)"}, {"-t", "(default 10)"},   {"-d", "(default 1)"},
  };
  for (const auto& [option, text] : defaults) {
    EXPECT_NE(HelpLine(h.out, option).find(text), std::string::npos)
        << option << " lacks " << text << "\n"
        << h.out;
  }

  // Every option of the plain usage text is in the help too.
  RunResult usage = RunPellidor({"-z"}, seconds(10));
  ASSERT_EQ(usage.status.Describe(), "exit 255");
  RunResult no_file = RunPellidor({"-t", "2"}, seconds(10));
  EXPECT_EQ(usage.out, no_file.out);
  ASSERT_EQ(usage.out.rfind("Usage: ", 0), 0u) << usage.out;
  std::istringstream in(usage.out);
  int options = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("  -", 0) != 0) continue;
    const std::string option = line.substr(2, line.find(' ', 2) - 2);
    ++options;
    EXPECT_NE(HelpLine(h.out, option), "") << option << "\n" << h.out;
    EXPECT_EQ(line.find("(default"), std::string::npos) << line;
  }
  EXPECT_GE(options, 15);  // the fifteen original options, and those added since
}

// Files that cannot be read are named at start-up, once each; when none can
// be read, one more line says so; the run itself goes on as before.
TEST(FirstUse, UnreadableFilesAreNamedAtStartUp) {
  auto echo = EchoServer::Start();
  ASSERT_TRUE(echo);
  TempDir dir;
  const std::string good = dir.Write("a.txt", "hello\n");
  mkdir(dir.File("sub").c_str(), 0755);
  const std::string urls = dir.Write("urls.txt", "http://a.test/\n");
  const std::map<std::string, std::string> values = {
      {"{file}", good}, {"{dir}", dir.File("sub")}, {"{urls}", urls}};
  const std::string missing = "warning: cannot read nosuch.pdf: No such file or directory\n";
  const std::vector<Row> rows = {
      {"one missing file", {"nosuch.pdf"}, 0, {"Files to send:1\n"}, {missing, kNoneReadable}},
      {"missing, directory and a readable file",
       {"nosuch.pdf", "{dir}", "{file}", "nosuch.pdf"},
       0,
       {"Files to send:4\n"},
       {missing, "warning: cannot read {dir}: Is a directory\n"},
       {},
       {kNoneReadable, "cannot read {file}"}},
      {"only unreadable ones", {"{dir}", "nosuch.pdf"}, 0, {}, {missing, kNoneReadable}},
      {"-d 0 silences the warnings",
       {"-d", "0", "nosuch.pdf"},
       0,
       {"Files to send:1\n"},
       {},
       {},
       {},
       true},
      {"REQMOD does not send the files",
       {"-req", "-urls", "{urls}", "nosuch.pdf"},
       0,
       {},
       {},
       {},
       {"warning:"}},
      {"readable files only", {"{file}"}, 0, {}, {}, {}, {"warning:"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    std::vector<std::string> args = PellidorArgs(*echo, {"-t", "1", "-m", "-1"});
    for (const auto& a : Expand(row.args, values)) args.push_back(a);
    Process::Options o;
    o.cwd = dir.path();
    RunResult r = RunPellidor(args, seconds(20), o);
    ASSERT_TRUE(r.status.exited) << r.status.Describe();
    EXPECT_EQ(r.status.code, row.status) << "stdout:\n" << r.out << "\nstderr:\n" << r.err;
    for (const auto& t : Expand(row.out_has, values))
      EXPECT_NE(r.out.find(t), std::string::npos) << t << "\nstdout:\n" << r.out;
    for (const auto& t : Expand(row.err_has, values))
      EXPECT_EQ(CountOf(r.err, t), 1) << t << "\nstderr:\n" << r.err;
    for (const auto& t : Expand(row.err_lacks, values))
      EXPECT_EQ(r.err.find(t), std::string::npos) << t << "\nstderr:\n" << r.err;
    if (row.err_empty) {
      EXPECT_EQ(r.err, "");
    }
    EXPECT_NE(r.out.find("Oops max requests reached. Exiting ....."), std::string::npos) << r.out;
  }
  ASSERT_TRUE(echo->Stop());
}

// A run whose workers need more descriptors than the soft open-file limit
// allows (one per worker, one per distinct file sent, and 32 more) raises it
// to the need and runs; one that the hard limit cannot hold is refused at
// start-up with the numbers and which limit to raise, status 255 and no
// worker started. The limits are set for pellidor alone with prlimit.
TEST(FirstUse, ShortOpenFileLimitIsRaisedOrRefused) {
  const std::string prlimit = "/usr/bin/prlimit";
  if (access(prlimit.c_str(), X_OK) != 0) GTEST_SKIP() << "no " << prlimit;
  auto echo = EchoServer::Start();
  ASSERT_TRUE(echo);
  TempDir dir;
  const std::string file = dir.Write("a.txt", std::string(3000, 'a'));
  const std::string urls = dir.Write("urls.txt", "http://a.test/\n");
  struct Case {
    const char* what;
    const char* limits;             // soft:hard
    std::vector<std::string> mode;  // workers, limit, input
    std::string refusal;            // the message, or "" for a run
  };
  const std::vector<Case> cases = {
      {"soft limit short, hard limit enough",
       "--nofile=64:4096",
       {"-t", "40", "-m", "40", file},
       ""},
      {"both limits short",
       "--nofile=64:64",
       {"-t", "40", "-m", "40", file, file},
       "Cannot run 40 workers: they need 73 open files (one per worker, 1 for the files sent and "
       "32 more), but the hard open-file limit is 64: raise it to at least 73 (limits.conf, "
       "LimitNOFILE= or prlimit)\n"},
      {"exactly enough", "--nofile=73:73", {"-t", "40", "-m", "40", file}, ""},
      // REQMOD workers start a second apart: few of them.
      {"REQMOD needs one per worker",
       "--nofile=35:35",
       {"-t", "3", "-m", "3", "-req", "-urls", urls},
       ""},
      {"REQMOD short",
       "--nofile=34:34",
       {"-t", "3", "-m", "3", "-req", "-urls", urls},
       "Cannot run 3 workers: they need 35 open files (one per worker and 32 more), but the hard "
       "open-file limit is 34: raise it to at least 35 (limits.conf, LimitNOFILE= or prlimit)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args = {c.limits, pellidor_path()};
    for (const auto& a : PellidorArgs(*echo, c.mode)) args.push_back(a);
    RunResult r = pellidor::test::Run(prlimit, args, seconds(30));
    ASSERT_TRUE(r.status.exited) << r.status.Describe();
    EXPECT_EQ(r.status.code, c.refusal.empty() ? 0 : 255) << "stdout:\n"
                                                          << r.out << "\nstderr:\n"
                                                          << r.err;
    if (c.refusal.empty()) {
      EXPECT_EQ(r.err.find("open files"), std::string::npos) << r.err;
      EXPECT_NE(r.out.find("Requests served"), std::string::npos) << r.out;
    } else {
      EXPECT_EQ(CountOf(r.err, c.refusal), 1) << r.err;
      EXPECT_EQ(r.out.find("Create thread"), std::string::npos) << r.out;
    }
  }
}

}  // namespace
}  // namespace pellidor::test
