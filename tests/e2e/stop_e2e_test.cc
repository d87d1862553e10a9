// End to end: how a run stops (SIGTERM, a second signal, the request limit)
// and the start-up refusals of a run that cannot fit the process's limits.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <string>
#include <vector>

#include "e2e/driver_common.h"

namespace pellidor::test {
namespace {

using std::chrono::seconds;
using std::chrono::steady_clock;

class StopRun : public ::testing::Test, public EchoPrologue {};

// SIGTERM runs the stop of SIGINT: its line, the final report last, the
// final JSON object (end "sigterm") and status 0.
TEST_F(StopRun, SigtermStopsLikeSigint) {
  ASSERT_TRUE(StartEcho());
  const std::string file = dir.Write("a.txt", "payload\n");
  const std::string json = dir.File("t.json");
  auto p = Process::Start(pellidor_path(),
                          PellidorArgs(*echo, {"-t", "2", "-m", "0", "--json", json, file}));
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->WaitForStdoutCount("Running for ", 1, seconds(10))) << p->Stdout();
  ASSERT_TRUE(p->Signal(SIGTERM));
  const ExitStatus st = p->Wait(seconds(15));
  EXPECT_TRUE(st.exited && st.code == 0) << st.Describe();
  const std::string out = p->Stdout();
  const size_t stop = out.find("SIGTERM signal received for pellidor.\n");
  ASSERT_NE(stop, std::string::npos) << out;
  EXPECT_EQ(CountOf(out.substr(stop), "Statistics:"), 1) << out;
  EXPECT_TRUE(out.ends_with(" seconds\n")) << out;
  const auto m = ReadJsonLines(json);
  EXPECT_EQ(m.at("end"), "sigterm");
  EXPECT_EQ(Num(m, "final.served"), LastReportValue(out, "Requests served").value_or(-1));
}

// A second signal while the stop waits for an exchange the server holds
// (up to the 20 s time-out) ends the process at once, with 128 + the
// signal's number and a line on standard error.
TEST_F(StopRun, SecondSignalDuringAStopEndsAtOnce) {
  struct Case {
    int first, second, status;
  };
  for (const Case c :
       {Case{SIGINT, SIGINT, 130}, Case{SIGTERM, SIGTERM, 143}, Case{SIGINT, SIGTERM, 143}}) {
    SCOPED_TRACE(std::to_string(c.first) + " then " + std::to_string(c.second));
    ASSERT_TRUE(StartEcho({"--fault", "stall"}));
    const std::string file = dir.Write("a.txt", "payload\n");
    auto p = Process::Start(pellidor_path(),
                            PellidorArgs(*echo, {"-t", "1", "-m", "0", "--timeout", "20", file}));
    ASSERT_TRUE(p);
    ASSERT_TRUE(echo->WaitForRecords(1, seconds(10)));
    ASSERT_TRUE(p->Signal(c.first));
    ASSERT_TRUE(p->WaitForStdout("signal received for pellidor.\n", seconds(10))) << p->Stdout();
    const auto sent = steady_clock::now();
    ASSERT_TRUE(p->Signal(c.second));
    const ExitStatus st = p->Wait(seconds(15));
    EXPECT_LT(steady_clock::now() - sent, seconds(5));
    EXPECT_TRUE(st.exited && st.code == c.status) << st.Describe();
    EXPECT_NE(p->Stderr().find("Second stop signal: ending at once\n"), std::string::npos)
        << p->Stderr();
  }
}

// -m is a limit: no exchange starts once the served ones and those under
// way reach it, so many workers in a closed loop, or on a schedule, serve
// exactly that many, and so does the server; a failed exchange gives its
// slot back. The stop is still the limit's.
TEST_F(StopRun, RequestLimitIsExact) {
  const std::string urls = dir.Write("urls.txt", "http://a.test/\nhttp://b.test/\n");
  const std::string file = dir.Write("a.txt", std::string(2000, 'a'));
  const std::vector<std::string> closed = {"--pause", "0", "--drop-share", "0"};
  struct Case {
    const char* what;
    std::vector<std::string> echo_args;
    std::vector<std::string> args;
    const char* method;
  };
  const std::vector<Case> cases = {
      {"RESPMOD closed loop", {}, {"-t", "64", "-m", "100", file}, "RESPMOD"},
      {"REQMOD closed loop",
       {},
       {"-t", "64", "-m", "100", "-req", "-urls", urls, "--stagger", "0"},
       "REQMOD"},
      {"RESPMOD with failures",
       {"--fault", "error", "--fault-share", "0.3"},
       {"-t", "32", "-m", "100", file},
       "RESPMOD"},
      {"REQMOD on a schedule",
       {},
       {"-t", "16", "-m", "60", "-R", "400", "-req", "-urls", urls, "--stagger", "0"},
       "REQMOD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(StartEcho(c.echo_args));
    std::vector<std::string> args = c.args;
    if (std::find(args.begin(), args.end(), "-R") == args.end())
      args.insert(args.end(), closed.begin(), closed.end());
    const RunResult r = RunPellidor(PellidorArgs(*echo, args), seconds(30));
    ASSERT_TRUE(r.status.exited && r.status.code == 0) << r.status.Describe() << r.err;
    EXPECT_NE(r.out.find("Oops max requests reached. Exiting ....."), std::string::npos) << r.out;
    const long long limit = std::stoll(args[3]);
    EXPECT_EQ(LastReportValue(r.out, "Requests served"), limit) << r.out;
    ASSERT_TRUE(echo->Stop());
    EXPECT_EQ(echo->ServedCount(c.method), static_cast<size_t>(limit));
  }
}

// The process's limits at start-up (set for pellidor alone with prlimit, and
// setpriv for a user other than root, on whom RLIMIT_NPROC binds): a run
// that cannot fit is refused before any worker starts, with the numbers and
// the limit, status 255; a soft open-file limit below the need is raised.
TEST_F(StopRun, StartThatCannotFitIsRefused) {
  const std::string prlimit = "/usr/bin/prlimit", setpriv = "/usr/bin/setpriv";
  if (access(prlimit.c_str(), X_OK) != 0) GTEST_SKIP() << "no " << prlimit;
  ASSERT_TRUE(StartEcho());
  const std::string file = dir.Write("a.txt", "payload\n");
  chmod(dir.path().c_str(), 0755);
  chmod(file.c_str(), 0644);
  struct Case {
    const char* what;
    std::vector<std::string> wrapper;  // prlimit's arguments before pellidor
    int code;
    std::string err_has;  // "" for a run that serves its -m
  };
  const std::vector<Case> cases = {
      {"hard open-file limit too low",
       {"--nofile=200:200"},
       255,
       "Cannot run 1000 workers: they need 1033 open files (one per worker, 1 for the files sent "
       "and 32 more), but the hard open-file limit is 200: raise it to at least 1033 "
       "(limits.conf, LimitNOFILE= or prlimit)\n"},
      {"soft open-file limit raised", {"--nofile=100:5000"}, 0, ""},
      {"threads of the user",
       {"--nproc=300:300", setpriv, "--reuid=65534", "--regid=65534", "--clear-groups"},
       255,
       "Cannot run 1000 workers: they need 1008 threads, but the hard limit on the processes and "
       "threads of this user (RLIMIT_NPROC, ulimit -u) is 300: raise it to at least 1008\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.wrapper.size() > 1 && (getuid() != 0 || access(setpriv.c_str(), X_OK) != 0)) continue;
    std::vector<std::string> args = c.wrapper;
    args.push_back(pellidor_path());
    for (const auto& a :
         PellidorArgs(*echo, {"-t", "1000", "-m", "50", "--pause", "0", "--drop-share", "0", file}))
      args.push_back(a);
    const RunResult r = pellidor::test::Run(prlimit, args, seconds(40));
    ASSERT_TRUE(r.status.exited) << r.status.Describe();
    EXPECT_EQ(r.status.code, c.code) << r.err.substr(0, 2000);
    if (c.err_has.empty()) {
      EXPECT_EQ(LastReportValue(r.out, "Requests served"), 50) << r.err.substr(0, 2000);
      EXPECT_EQ(r.err.find("open files"), std::string::npos) << r.err.substr(0, 2000);
    } else {
      EXPECT_EQ(CountOf(r.err, c.err_has), 1) << r.err.substr(0, 2000);
      EXPECT_EQ(r.out.find("Create thread"), std::string::npos) << r.out.substr(0, 2000);
    }
  }
}

// A URL list that is a pipe, as a shell's process substitution gives it, is
// read to its end and requested.
TEST_F(StopRun, UrlListFromAPipe) {
  ASSERT_TRUE(StartEcho());
  std::vector<std::string> args = {"-c", "exec \"$0\" \"$@\" -urls <(printf 'one.test/a\\n#x\\n')",
                                   pellidor_path()};
  for (const auto& a : PellidorArgs(*echo, {"-req", "-t", "2", "-m", "4", "--stagger", "0"}))
    args.push_back(a);
  const RunResult r = pellidor::test::Run("/bin/bash", args, seconds(30));
  EXPECT_TRUE(r.status.exited && r.status.code == 0) << r.status.Describe() << r.err;
  EXPECT_EQ(LastReportValue(r.out, "Requests served"), 4) << r.out << r.err;
  ASSERT_TRUE(echo->Stop());
  const auto reqmods = OfMethod(echo->Records(), "REQMOD");
  ASSERT_EQ(reqmods.size(), 4u);
  for (const auto& e : reqmods) {
    ASSERT_FALSE(e.req_hdr.empty());
    EXPECT_EQ(e.req_hdr[0], "GET http://one.test/a HTTP/1.1");
  }
}

}  // namespace
}  // namespace pellidor::test
