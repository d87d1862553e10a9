// End to end: how a run stops (SIGTERM, a second signal, the request limit)
// and the start-up refusals of a run that cannot fit the process's limits.
#include <unistd.h>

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
  ASSERT_TRUE(p->WaitForStdout("Running for 1 seconds", seconds(10))) << p->Stdout();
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

}  // namespace
}  // namespace pellidor::test
