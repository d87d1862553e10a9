// End to end: what answers "how much load does the server take within its
// budget": the run's one schedule of starts (-R), the pool's account and
// growth (--max-workers), the SLO gates (--slo) and the stages (--stages),
// against pellidor-echo, read from pellidor's output and JSON lines.
#include <string>

#include "e2e/driver_common.h"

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
  EXPECT_EQ(Num(m, "final.missed"), 0);
  EXPECT_NE(r.out.find("Missed starts: 0 "), std::string::npos) << r.out;
  const int64_t corrected = Num(m, "latency.exchange.p99");
  const int64_t uncorrected = Num(m, "latency.exchange_uncorrected.p99");
  EXPECT_GE(uncorrected, 200'000);
  EXPECT_LE(corrected, uncorrected * 11 / 10) << "corrected " << corrected;
  EXPECT_GE(Num(m, "final.served"), 1490);
}

}  // namespace
}  // namespace pellidor::test
