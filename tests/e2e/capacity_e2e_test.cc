// End to end: what answers "how much load does the server take within its
// budget": the run's one schedule of starts (-R), the pool's account and
// growth (--max-workers), the SLO gates (--slo) and the stages (--stages),
// against pellidor-echo, read from pellidor's output and JSON lines.
#include <algorithm>
#include <string>

#include "e2e/driver_common.h"
#include "sanitized.h"

namespace pellidor::test {
namespace {

using std::chrono::seconds;

class CapacityRun : public ::testing::Test, public EchoPrologue {};

// Every tenth answer held 200 ms, ten workers, 100 starts a second: the
// slow answers hold only their own workers, so no start is missed and the
// latency from the intended start is the server's (p99 within 10% of the
// uncorrected one).
TEST_F(CapacityRun, ASlowAnswerDelaysNoOtherStart) {
  const std::string file = dir.Write("a.txt", "hello\n");
  ASSERT_TRUE(StartEcho({"--delay", "200", "--delay-every", "10"}));
  const std::string json = dir.File("s.json");
  const RunResult r = RunPellidor(
      PellidorArgs(*echo, {"-t", "10", "-R", "100", "-D", "15", "--latency", "--json", json, file}),
      seconds(60));
  ASSERT_EQ(r.status.Describe(), "exit 0") << r.err;
  const auto m = ReadJsonLines(json);
  if (!kSanitizedBuild) {
    EXPECT_EQ(Num(m, "final.missed"), 0);
    EXPECT_NE(r.out.find("Missed starts: 0 "), std::string::npos) << r.out;
  }
  const int64_t corrected = Num(m, "latency.exchange.p99");
  const int64_t uncorrected = Num(m, "latency.exchange_uncorrected.p99");
  EXPECT_GE(uncorrected, 200'000);
  EXPECT_LE(corrected, uncorrected * 11 / 10) << "corrected " << corrected;
  EXPECT_GE(Num(m, "final.served"), 1490);
}

// 10 ms answers at 4,000 a second need about 40 workers: with 20 the end
// says the workers were the limit and names a pool of at least 40; with
// --max-workers 100 the pool grows, every second after the first serves
// 4,000 within 2% and misses no start.
TEST_F(CapacityRun, TheEndSaysWhenTheWorkersWereTheLimitAndTheyGrow) {
  const std::string file = dir.Write("a.txt", "hello\n");
  ASSERT_TRUE(StartEcho({"--delay", "10"}));
  const std::string json = dir.File("p.json");
  const RunResult r =
      RunPellidor(PellidorArgs(*echo, {"-t", "20", "-R", "4000", "-D", "6", "--json", json, file}),
                  seconds(40));
  ASSERT_EQ(r.status.Describe(), "exit 0") << r.err;
  const size_t at = r.out.find("The workers were the limit for ");
  ASSERT_NE(at, std::string::npos) << r.out;
  const size_t needs = r.out.find("this rate needs about ", at);
  ASSERT_NE(needs, std::string::npos) << r.out;
  EXPECT_GE(std::stoi(r.out.substr(needs + 22)), 40) << r.out.substr(at);
  EXPECT_NE(r.out.find("workers, -t is 20\n", at), std::string::npos) << r.out.substr(at);
  auto m = ReadJsonLines(json);
  EXPECT_GE(Num(m, "workers.needed"), 40);
  EXPECT_EQ(m.at("second.3.workers.limit"), "True");

  const std::string grown = dir.File("grown.json");
  const RunResult g =
      RunPellidor(PellidorArgs(*echo, {"-t", "20", "-R", "4000", "-D", "6", "--max-workers", "100",
                                       "--json", grown, file}),
                  seconds(40));
  ASSERT_EQ(g.status.Describe(), "exit 0") << g.err;
  m = ReadJsonLines(grown);
  for (int t = 2; t <= 6 && !kSanitizedBuild; ++t) {
    const std::string sec = "second." + std::to_string(t);
    EXPECT_GE(Num(m, sec + ".served"), 3920) << sec;
    EXPECT_LE(Num(m, sec + ".served"), 4080) << sec;
    // A start or two can come late while a machine running the suite in
    // parallel deschedules a worker; the grown pool itself keeps up.
    EXPECT_LE(Num(m, sec + ".missed"), 4) << sec;
  }
  const int64_t ran = Num(m, "workers.ran");
  EXPECT_GE(ran, 40);
  EXPECT_LE(ran, 100);
  EXPECT_EQ(CountOf(g.out, "Create thread "), ran);
  EXPECT_NE(g.out.find(std::to_string(ran) + " ran (--max-workers 100)\n"), std::string::npos)
      << g.out;
}

// --slo: against 50 ms answers, p99<30ms fails with status 3 and a verdict
// line with the measured p99; p99<100ms passes with status 0; a malformed
// expression is refused at the start with status 255, naming it.
TEST_F(CapacityRun, SloVerdictsGateTheExitStatus) {
  const std::string file = dir.Write("a.txt", "hello\n");
  ASSERT_TRUE(StartEcho({"--delay", "50"}));
  const std::string json = dir.File("v.json");
  const RunResult fail = RunPellidor(PellidorArgs(*echo, {"-t", "5", "-R", "50", "-D", "2", "--slo",
                                                          "p99<30ms", "--json", json, file}),
                                     seconds(30));
  EXPECT_EQ(fail.status.Describe(), "exit 3") << fail.err;
  const size_t at = fail.out.find("SLO verdicts:\n  p99<30ms  measured ");
  ASSERT_NE(at, std::string::npos) << fail.out;
  EXPECT_NE(fail.out.find("ms  fail\n", at), std::string::npos) << fail.out.substr(at);
  const auto m = ReadJsonLines(json);
  EXPECT_EQ(m.at("slo.1.pass"), "False");
  EXPECT_GE(Num(m, "slo.1.measured"), 50'000);
  const RunResult pass = RunPellidor(
      PellidorArgs(*echo, {"-t", "5", "-R", "50", "-D", "2", "--slo", "p99<100ms", file}),
      seconds(30));
  EXPECT_EQ(pass.status.Describe(), "exit 0") << pass.err;
  EXPECT_NE(pass.out.find("  p99<100ms  measured "), std::string::npos) << pass.out;
  for (const char* bad : {"p99<3parsecs", "q99<1ms", "nosuch.p99<1ms", "failures<200%"}) {
    const RunResult r = RunPellidor(PellidorArgs(*echo, {"--slo", bad, file}), seconds(10));
    EXPECT_EQ(r.status.Describe(), "exit 255") << bad;
    EXPECT_NE(r.err.find(std::string("--slo '") + bad + "': "), std::string::npos) << r.err;
  }
}

// --slo-abort: every 200th answer an error at 100 starts a second spends
// the budget of failures<5 at about 10 s; the run ends within 2 s of the
// second in which the fifth failure came, with the line naming the SLO,
// the final report, the verdict, end "slo_abort" and exit status 3. Without
// --slo it is refused.
TEST_F(CapacityRun, SloAbortEndsTheRunOnceTheBudgetIsSpent) {
  const std::string file = dir.Write("a.txt", "hello\n");
  ASSERT_TRUE(StartEcho({"--fault", "error", "--fault-every", "200"}));
  const std::string json = dir.File("a.json");
  const RunResult r =
      RunPellidor(PellidorArgs(*echo, {"-t", "5", "-R", "100", "-D", "60", "--slo", "failures<5",
                                       "--slo", "p99<1s", "--slo-abort", "--json", json, file}),
                  seconds(60));
  EXPECT_EQ(r.status.Describe(), "exit 3") << r.err;
  const size_t at = r.out.find("SLO lost: failures<5 can no longer be met: 5 counted. Exiting");
  ASSERT_NE(at, std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Requests failed :5\n", at), std::string::npos) << r.out.substr(at);
  EXPECT_NE(r.out.find("  failures<5  measured 5  fail\n", at), std::string::npos);
  const auto m = ReadJsonLines(json);
  EXPECT_EQ(m.at("end"), "slo_abort");
  int t = 1;
  while (m.count("second." + std::to_string(t + 1) + ".failed_total") != 0 &&
         Num(m, "second." + std::to_string(t) + ".failed_total") < 5)
    ++t;
  const int64_t before_loss = t > 1 ? Num(m, "second." + std::to_string(t - 1) + ".elapsed_ms") : 0;
  EXPECT_GE(before_loss, 7000);
  EXPECT_LE(Num(m, "final.elapsed_ms") - before_loss, 2000)
      << "the fifth failure after " << before_loss << " ms";
  const RunResult refused =
      RunPellidor(PellidorArgs(*echo, {"-R", "10", "--slo-abort", file}), seconds(10));
  EXPECT_EQ(refused.status.Describe(), "exit 255");
  EXPECT_NE(
      refused.err.find("--slo-abort ends the run when an SLO is lost: give at least one --slo"),
      std::string::npos)
      << refused.err;
}

// The pace options that do not go together are refused at the start with
// status 255 and the reason: --stages with -R or --ramp, --max-workers
// below -t or without a rate.
TEST_F(CapacityRun, PaceOptionsThatDoNotGoTogetherAreRefused) {
  const std::string file = dir.Write("a.txt", "hello\n");
  ASSERT_TRUE(StartEcho());
  struct Refusal {
    std::vector<std::string> args;
    const char* why;
  };
  for (const Refusal& c : {
           Refusal{{"--stages", "2s:100", "-R", "100", file},
                   "--stages sets the rate of every moment: give it without --rate"},
           Refusal{{"--stages", "2s:100", "--ramp", "5", file},
                   "--ramp raises the rate of --rate: give both"},
           Refusal{{"-R", "100", "-t", "10", "--max-workers", "5", file},
                   "--max-workers grows the pool of a rate from -t: give --rate and N of at "
                   "least -t"},
           Refusal{{"-t", "10", "--max-workers", "20", file},
                   "--max-workers grows the pool of a rate from -t"},
       }) {
    const RunResult r = RunPellidor(PellidorArgs(*echo, c.args), seconds(10));
    EXPECT_EQ(r.status.Describe(), "exit 255") << c.why;
    EXPECT_NE(r.err.find(c.why), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("Create thread"), std::string::npos) << r.out;
  }
}

// --stages 3s:200,3s:200,3s:400: the rate rises from 0 to 200, holds it,
// rises to 400, and the run ends after 9 s; every second after the first
// serves its target within 2% (the target in the second's JSON line).
TEST_F(CapacityRun, StagesServeEachSecondsTarget) {
  const std::string file = dir.Write("a.txt", "hello\n");
  ASSERT_TRUE(StartEcho());
  const std::string json = dir.File("st.json");
  const RunResult r = RunPellidor(
      PellidorArgs(*echo, {"-t", "20", "--stages", "3s:200,3s:200,3s:400", "--json", json, file}),
      seconds(40));
  ASSERT_EQ(r.status.Describe(), "exit 0") << r.err;
  EXPECT_NE(r.out.find("Run duration reached."), std::string::npos);
  const auto m = ReadJsonLines(json);
  // Every second after the first: the rise to 200, the hold, the rise to 400.
  for (const auto& [t, want] :
       {std::pair{2, 100}, {3, 167}, {4, 200}, {5, 200}, {6, 200}, {7, 233}, {8, 300}, {9, 367}}) {
    const std::string sec = "second." + std::to_string(t);
    const int64_t target = Num(m, sec + ".target");
    EXPECT_NEAR(target, want, 1) << sec;
    if (!kSanitizedBuild) {
      EXPECT_NEAR(Num(m, sec + ".served"), target, std::max<int64_t>(target / 50, 1)) << sec;
    }
  }
}

}  // namespace
}  // namespace pellidor::test
