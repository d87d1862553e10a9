// End to end: the run driver's exit statuses, its stops and the debug level.
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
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

class DriverDebugLevel : public ::testing::Test, public EchoPrologue {};
class DriverStop : public ::testing::Test, public EchoPrologue {};

using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::steady_clock;

TEST(DriverExitStatus, Table) {
  TempDir dir;
  const std::string file = dir.Write("a.txt", "hello\n");
  const std::string empty_list = dir.Write("empty.urls", "# nothing\n\n   \n");
  const std::string missing = dir.File("missing.urls");
  const std::string unused_port = std::to_string(UnusedPort());
  const std::string fifo = dir.File("urls.fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);

  struct Case {
    const char* what;
    std::vector<std::string> args;
    int code;
    std::vector<std::string> out_has;    // texts on standard output
    std::vector<std::string> err_has;    // texts on standard error
    std::vector<std::string> out_lacks;  // texts that must not be on standard output
    bool err_empty;
  } cases[] = {
      {"no file", {}, 255, {"Usage:", "files to send"}, {}, {"Create thread"}, false},
      {"-V", {"-V"}, 0, {"pellidor "}, {}, {"Usage:", "Files to send"}, false},
      {"-VV with a bad option", {"-VV", "-nonsense"}, 0, {"pellidor "}, {}, {"Usage:"}, false},
      {"-req without -urls", {"-req", file}, 255, {"Usage:"}, {}, {"Create thread"}, false},
      {"negative -t",
       {"-t", "-1", file},
       255,
       {},
       {"Error allocation memory for threads array\n"},
       {"Create thread", "Usage:"},
       false},
      {"unopenable -urls",
       {"-urls", missing, file},
       1,
       {"Error opening magic file: " + missing},
       {"The file contains URL list " + missing + " does not exist\n"},
       {"Create thread"},
       false},
      // A FIFO is read as a pipe: one that no writer opens holds no URL
      // once --timeout has passed in silence. What is neither a regular file
      // nor a pipe is refused like a missing list, at once (/dev/zero is
      // never read).
      {"-urls FIFO",
       {"-req", "-urls", fifo, "--timeout", "1"},
       1,
       {},
       {"The URL list " + fifo + " sent nothing for 1 s: reading stops\n",
        "The URL list " + fifo + " holds no URL to request\n"},
       {"Create thread", "Error opening magic file"},
       false},
      {"-urls /dev/zero",
       {"-urls", "/dev/zero", file},
       1,
       {"Error opening magic file: /dev/zero"},
       {"The URL list /dev/zero is not a regular file\n"},
       {"Create thread"},
       false},
      {"-urls directory",
       {"-req", "-urls", dir.path()},
       1,
       {"Error opening magic file: " + dir.path()},
       {"The URL list " + dir.path() + " is not a regular file\n"},
       {"Create thread"},
       false},
      {"-req with an empty URL list",
       {"-req", "-urls", empty_list},
       1,
       {},
       {"The URL list " + empty_list + " holds no URL to request\n"},
       {"Create thread"},
       false},
      {"unreachable server",
       {"-i", "127.0.0.1", "-p", unused_port, "-t", "2", file},
       255,
       {"Create thread 0", "Statistics:\n"},
       {"Failed to connect to icap server.....\n"},
       {},
       false},
      {"-d 0 silences the error of a negative -t",
       {"-d", "0", "-t", "-1", file},
       255,
       {},
       {},
       {"Create thread"},
       true},
      {"-d 0 keeps the loader's own line",
       {"-d", "0", "-urls", missing, file},
       1,
       {"Error opening magic file: " + missing},
       {},
       {},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RunResult r = RunPellidor(c.args, seconds(10));
    EXPECT_TRUE(r.status.exited) << r.status.Describe();
    EXPECT_EQ(r.status.code, c.code) << r.out << r.err;
    for (const auto& t : c.out_has)
      EXPECT_NE(r.out.find(t), std::string::npos) << t << "\n" << r.out;
    for (const auto& t : c.err_has)
      EXPECT_NE(r.err.find(t), std::string::npos) << t << "\n" << r.err;
    for (const auto& t : c.out_lacks) EXPECT_EQ(r.out.find(t), std::string::npos) << t;
    if (c.err_empty) {
      EXPECT_EQ(r.err, "");
    }
  }
}

// A negative limit counts as reached at the first check: no report before
// the stop, the final one after it.
TEST_F(DriverStop, NegativeLimitStopsAtTheFirstCheck) {
  ASSERT_TRUE(StartEcho());
  const std::string file = dir.Write("a.txt", "hello\n");
  RunResult r = RunPellidor(PellidorArgs(*echo, {"-t", "1", "-m", "-1", file}), seconds(15));
  EXPECT_EQ(r.status.code, 0) << r.status.Describe() << r.out << r.err;
  const size_t oops = r.out.find("Oops max requests reached. Exiting .....\n");
  ASSERT_NE(oops, std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("Statistics:"), r.out.find("Statistics:", oops)) << r.out;
  EXPECT_EQ(CountOf(r.out, "Statistics:"), 1);
  EXPECT_NE(r.out.find("Thread 0 exited\n", oops), std::string::npos);
}

// SIGINT: the stop runs at once on the main thread, every worker is joined
// without a "Thread N exited" line, the report comes last and the status is
// 0. (A second signal during the stop ends the process at once:
// stop_e2e_test.)
TEST_F(DriverStop, SigintStopsTheRunOnceWithTheReport) {
  ASSERT_TRUE(StartEcho());
  const std::string file = dir.Write("a.txt", "hello\n");
  auto p = Process::Start(pellidor_path(), PellidorArgs(*echo, {"-t", "3", "-m", "0", file}));
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->WaitForStdout("Running for", seconds(5))) << p->Stdout();
  const auto sent = steady_clock::now();
  ASSERT_TRUE(p->Signal(SIGINT));
  EXPECT_TRUE(p->WaitForStdout("SIGINT signal received for pellidor.\n", seconds(10)));
  ExitStatus st = p->Wait(seconds(20));
  const auto took = steady_clock::now() - sent;
  EXPECT_TRUE(st.exited) << st.Describe();
  EXPECT_EQ(st.code, 0);
  // The workers' pauses are at most a second: far below the 30 s time-out,
  // with room for a loaded machine.
  EXPECT_LT(took, seconds(10));
  const std::string out = p->Stdout();
  EXPECT_EQ(CountOf(out, "SIGINT signal received for pellidor.\n"), 1) << out;
  const size_t sig = out.find("SIGINT signal received for pellidor.\n");
  ASSERT_NE(sig, std::string::npos);
  EXPECT_NE(out.find("Statistics:", sig), std::string::npos);
  EXPECT_EQ(CountOf(out.substr(sig), "Statistics:"), 1);
  EXPECT_EQ(out.find("exited"), std::string::npos) << out;
  EXPECT_EQ(out.find("Oops"), std::string::npos);
  EXPECT_EQ(CountOf(out.substr(sig), "The end: thread dying"), 3) << out;
  EXPECT_TRUE(out.ends_with(" seconds\n")) << out;  // the report is the last output
  EXPECT_GE(LastReportValue(out, "Requests served").value_or(-1), 1);
}

// No server: the first failed connect ends the process with 255, its
// message on standard error and the report of the run (all zeros) printed
// once.
TEST_F(DriverStop, FailedConnectPrintsTheReportOnce) {
  const std::string file = dir.Write("a.txt", "hello\n");
  const std::string port = std::to_string(UnusedPort());
  RunResult r =
      RunPellidor({"-i", "127.0.0.1", "-p", port, "-t", "3", "-m", "0", file}, seconds(20));
  EXPECT_TRUE(r.status.exited && r.status.code == 255) << r.status.Describe() << r.out << r.err;
  EXPECT_EQ(CountOf(r.err, "Failed to connect to icap server.....\n"), 1) << r.err;
  // The line after it names the host, the port and the reason.
  EXPECT_NE(r.err.find("Failed to connect to icap server.....\nCannot connect to 127.0.0.1 port " +
                       port + ": Connection refused\n"),
            std::string::npos)
      << r.err;
  // One whole report; the main thread may still be starting workers beside it.
  EXPECT_EQ(CountOf(r.out, "Statistics:\n"), 1) << r.out;
  EXPECT_NE(r.out.find(" seconds\n", r.out.find("Statistics:\n")), std::string::npos) << r.out;
  EXPECT_EQ(LastReportValue(r.out, "Requests served"), 0);
  EXPECT_EQ(LastReportValue(r.out, "Number of threads"), 3);
}

// The server goes away mid-run: the first worker that fails to reconnect ends
// the whole process with 255 at once, after the report of the run so far.
TEST_F(DriverStop, ConnectFailureAtAReconnectEndsTheProcess) {
  ASSERT_TRUE(StartEcho());
  const std::string file = dir.Write("a.txt", "hello\n");
  auto p = Process::Start(pellidor_path(), PellidorArgs(*echo, {"-t", "3", "-m", "0", file}));
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->WaitForStdout("Running for", seconds(5))) << p->Stdout();
  ASSERT_TRUE(echo->Stop());
  const auto stopped = steady_clock::now();
  ExitStatus st = p->Wait(seconds(20));
  EXPECT_LT(steady_clock::now() - stopped, seconds(10));
  EXPECT_TRUE(st.exited) << st.Describe();
  EXPECT_EQ(st.code, 255);
  EXPECT_NE(p->Stderr().find("Failed to connect to icap server.....\n"), std::string::npos)
      << p->Stderr();
  const std::string out = p->Stdout();
  EXPECT_EQ(out.find("Oops"), std::string::npos);
  EXPECT_EQ(out.find("SIGINT"), std::string::npos);
  EXPECT_EQ(out.find("exited"), std::string::npos);
  EXPECT_TRUE(out.ends_with(" seconds\n")) << out;  // the report comes last
  EXPECT_GE(LastReportValue(out, "Requests served").value_or(0), 1) << out;
}

// No worker: the run reports zeros every second until SIGINT.
TEST_F(DriverStop, ZeroThreadsReportsUntilSigint) {
  const std::string file = dir.Write("a.txt", "hello\n");
  auto p = Process::Start(pellidor_path(), {"-i", "127.0.0.1", "-p", std::to_string(UnusedPort()),
                                            "-t", "0", "-m", "0", file});
  ASSERT_TRUE(p);
  // Two periodic reports, then the one the stop prints: three in all. Not
  // "Running for 2 seconds", which counts wall-clock seconds and can close
  // the first report.
  ASSERT_TRUE(p->WaitForStdoutCount("Running for ", 2, seconds(8))) << p->Stdout();
  p->Signal(SIGINT);
  ExitStatus st = p->Wait(seconds(5));
  EXPECT_EQ(st.code, 0) << st.Describe();
  const std::string out = p->Stdout();
  EXPECT_TRUE(StartsWith(out, "Files to send:1\n")) << out;
  EXPECT_EQ(out.find("Create thread"), std::string::npos);
  EXPECT_GE(CountOf(out, "Statistics:"), 3);
  EXPECT_EQ(CountOf(out, "Requests served :0\n"), CountOf(out, "Statistics:"));
  EXPECT_NE(out.find("SIGINT signal received for pellidor.\n"), std::string::npos);
}

// -d 0: no log message at all, yet every progress line and the report.
TEST_F(DriverDebugLevel, ZeroSilencesLogsButNotProgressOrReport) {
  ASSERT_TRUE(StartEcho());
  const std::string file = dir.Write("a.txt", "hello\n");
  RunResult r = RunPellidor(
      PellidorArgs(*echo, {"-d", "0", "-t", "1", "-m", "2", file, dir.File("missing.txt")}),
      seconds(20));
  EXPECT_EQ(r.status.code, 0) << r.status.Describe() << r.out;
  EXPECT_EQ(r.err, "");
  for (const char* line : {"Files to send:2\n", "Create thread 0\n", "Request failed...\n",
                           "Oops max requests reached. Exiting .....\n", "Thread 0 exited\n",
                           "Statistics:\n", "Running for "}) {
    EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
  }
  EXPECT_GE(LastReportValue(r.out, "Requests soft failed").value_or(0), 1);
}

}  // namespace
}  // namespace pellidor::test
