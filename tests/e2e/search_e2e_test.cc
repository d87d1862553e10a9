// End to end: --find-capacity against pellidor-echo servers of a known
// capacity (--workers N --delay D: N/D exchanges a second), read from the
// search's lines and its JSON lines.
#include <regex>
#include <string>

#include "e2e/driver_common.h"

namespace pellidor::test {
namespace {

using std::chrono::seconds;

class CapacitySearchRun : public ::testing::Test, public EchoPrologue {};

const std::vector<std::string> kSlos = {"--slo", "p99<50ms", "--slo", "failures<0.1%"};
const std::vector<std::string> kShortTrials = {"--trial-warmup", "1", "--trial-time", "3"};

std::vector<std::string> SearchArgs(const EchoServer& echo, std::vector<std::string> extra) {
  std::vector<std::string> args = PellidorArgs(echo, {"--find-capacity"});
  args.insert(args.end(), kSlos.begin(), kSlos.end());
  args.insert(args.end(), kShortTrials.begin(), kShortTrials.end());
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

// The rate of the last line "Capacity: R/s (met every SLO at R/s, failed
// at F/s)"; -1 when there is none.
int64_t CapacityOf(const std::string& out, int64_t* failed_at) {
  static const std::regex line(
      R"(\nCapacity: (\d+)/s \(met every SLO at (\d+)/s, failed at (\d+)/s\)\n)");
  std::smatch m;
  if (!std::regex_search(out, m, line) || m[1] != m[2]) return -1;
  *failed_at = std::stoll(m[3]);
  return std::stoll(m[1]);
}

// Servers of 400 and 4,000 exchanges a second: the capacity found is within
// 10% of theirs, the lowest failed rate above it within the 5% precision,
// one line and one JSON object per trial and a final one with the capacity.
TEST_F(CapacitySearchRun, FindsTheCapacityOfAKnownServer) {
  const std::string file = dir.Write("a.txt", "hello\n");
  struct Case {
    const char* workers;
    const char* pool;
    int64_t capacity;
  };
  for (const Case& c : {Case{"4", "50", 400}, Case{"40", "150", 4000}}) {
    ASSERT_TRUE(StartEcho({"--workers", c.workers, "--delay", "10"}));
    const std::string json = dir.File(std::string("c") + c.workers + ".json");
    const RunResult r =
        RunPellidor(SearchArgs(*echo, {"-t", c.pool, "--json", json, file}), seconds(200));
    ASSERT_EQ(r.status.Describe(), "exit 0") << r.err << r.out;
    int64_t failed_at = 0;
    const int64_t found = CapacityOf("\n" + r.out, &failed_at);
    EXPECT_GE(found, c.capacity * 9 / 10) << r.out;
    EXPECT_LE(found, c.capacity * 11 / 10) << r.out;
    EXPECT_GT(failed_at, found);
    EXPECT_LE(failed_at - found, found / 20 + 1) << r.out;
    const int trials = CountOf(r.out, "\ntrial ") + (r.out.rfind("trial ", 0) == 0 ? 1 : 0);
    const auto m = ReadJsonLines(json);
    EXPECT_EQ(Num(m, "search.trials"), trials) << r.out;
    EXPECT_EQ(Num(m, "search.trial_objects"), trials);
    EXPECT_EQ(Num(m, "search.capacity"), found);
    EXPECT_EQ(m.at("search.end"), "found");
  }
}

// -t 4 against 4,000 a second: a trial needs more workers than 4, the
// search stops there naming the pool, reports no capacity, exits 5.
TEST_F(CapacitySearchRun, TheClientLimitStopsTheSearch) {
  const std::string file = dir.Write("a.txt", "hello\n");
  ASSERT_TRUE(StartEcho({"--workers", "40", "--delay", "10"}));
  const RunResult r = RunPellidor(SearchArgs(*echo, {"-t", "4", file}), seconds(120));
  EXPECT_EQ(r.status.Describe(), "exit 5") << r.err;
  static const std::regex limit(
      R"(trial at \d+/s: the workers were the limit \(this rate needs about (\d+) workers, -t is 4\): raise -t or --max-workers\n)");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.out, m, limit)) << r.out;
  EXPECT_GE(std::stoi(m[1]), 5);
  EXPECT_NE(r.out.find("Capacity: not found (the client was the limit, not the server)\n"),
            std::string::npos)
      << r.out;
  int64_t failed_at = 0;
  EXPECT_EQ(CapacityOf("\n" + r.out, &failed_at), -1);
}

// Even the start rate fails against 100 ms answers: status 3, said so.
// Without --slo, or with a rate of its own, the search is refused (255).
TEST_F(CapacitySearchRun, AFailedStartAndTheRefusals) {
  const std::string file = dir.Write("a.txt", "hello\n");
  ASSERT_TRUE(StartEcho({"--delay", "100"}));
  const RunResult r =
      RunPellidor(SearchArgs(*echo, {"-t", "50", "--start-rate", "50", file}), seconds(60));
  EXPECT_EQ(r.status.Describe(), "exit 3") << r.err;
  EXPECT_NE(r.out.find("Capacity: none: even the start rate 50/s failed (p99<50ms); give a "
                       "lower --start-rate\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(CountOf(r.out, "trial "), 1) << r.out;
  struct Refusal {
    std::vector<std::string> args;
    const char* why;
  };
  for (const Refusal& c :
       {Refusal{{"--find-capacity", file}, "--find-capacity looks for the highest rate"},
        Refusal{{"--find-capacity", "--slo", "p99<1s", "-R", "10", file},
                "--find-capacity sets the rate of every trial"},
        Refusal{{"--find-capacity", "--slo", "p99<1s", "-D", "10", file},
                "--find-capacity times its own trials"}}) {
    const RunResult x = RunPellidor(PellidorArgs(*echo, c.args), seconds(10));
    EXPECT_EQ(x.status.Describe(), "exit 255") << c.why;
    EXPECT_NE(x.err.find(c.why), std::string::npos) << x.err;
  }
}

}  // namespace
}  // namespace pellidor::test
