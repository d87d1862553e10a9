// Unit tests of pellidor-echo's /metrics page text: the families each
// setting brings, the verdict counts the tally takes from the record, and
// the --workers pool's gauges, counters and queue-wait histogram (on a clock
// of the test's own).
#include <cstdint>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "metrics.h"
#include "record.h"
#include "server.h"
#include "workers.h"

namespace {

using echo::ExchangeRecord;
using echo::ExchangeTally;
using echo::MetricsPage;
using echo::MetricsSources;
using echo::WorkerAnswer;
using echo::WorkerPool;

// The samples of a page: "NAME{LABELS}" -> value text.
std::map<std::string, std::string> Samples(const std::string& page) {
  std::map<std::string, std::string> out;
  std::istringstream in(page);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    const size_t space = line.rfind(' ');
    out[line.substr(0, space)] = line.substr(space + 1);
  }
  return out;
}

// The "# TYPE" of `family` on the page; empty: the family is not there.
std::string TypeOf(const std::string& page, const std::string& family) {
  const std::string key = "# TYPE " + family + " ";
  const size_t at = page.find(key);
  if (at == std::string::npos) return "";
  return page.substr(at + key.size(), page.find('\n', at) - at - key.size());
}

ExchangeRecord Served(std::string scan) {
  ExchangeRecord r;
  r.outcome = "served";
  r.scan = std::move(scan);
  return r;
}

int64_t g_now_us = 0;
int64_t TestClock() {
  return g_now_us;
}

class Sink : public echo::GrantSink {
 public:
  void Grant(uint64_t ticket) override { granted.push_back(ticket); }
  std::vector<uint64_t> granted;
};

// Which families each setting brings: the verdicts with the scanner, the
// pool's six with --workers; the first five families always.
TEST(EchoMetricsPage, FamiliesFollowTheSettings) {
  const std::pair<const char*, const char*> kWorkerFamilies[] = {
      {"pellidor_echo_workers", "gauge"},
      {"pellidor_echo_workers_busy", "gauge"},
      {"pellidor_echo_queue_length", "gauge"},
      {"pellidor_echo_queued_total", "counter"},
      {"pellidor_echo_overloaded_total", "counter"},
      {"pellidor_echo_queue_wait_seconds", "histogram"}};
  echo::Counters counters;
  ExchangeTally tally;
  WorkerPool pool(3, 10, TestClock);
  struct Case {
    bool scanning;
    bool workers;
  };
  for (const Case c :
       {Case{false, false}, Case{true, false}, Case{false, true}, Case{true, true}}) {
    SCOPED_TRACE(testing::Message() << "scanning " << c.scanning << " workers " << c.workers);
    const std::string page =
        MetricsPage(MetricsSources{&counters, &tally, c.workers ? &pool : nullptr, c.scanning});
    EXPECT_EQ(TypeOf(page, "pellidor_echo_served_total"), "counter");
    EXPECT_EQ(TypeOf(page, "pellidor_echo_exchanges_total"), "counter");
    EXPECT_EQ(TypeOf(page, "pellidor_echo_verdicts_total"), c.scanning ? "counter" : "");
    for (const auto& [family, type] : kWorkerFamilies) {
      EXPECT_EQ(TypeOf(page, family), c.workers ? type : "") << family;
    }
    const auto s = Samples(page);
    EXPECT_EQ(s.count("pellidor_echo_verdicts_total{verdict=\"modified\"}"), c.scanning ? 1u : 0u);
    if (c.scanning) {
      EXPECT_EQ(s.at("pellidor_echo_verdicts_total{verdict=\"modified\"}"), "0");
    }
    if (c.workers) {
      EXPECT_EQ(s.at("pellidor_echo_workers"), "3");
    }
  }
}

// Each record's scan line counts once under its verdict (a blocked one
// whatever the threat's name); a record without one counts under none,
// though it counts among the exchanges.
TEST(EchoMetricsPage, VerdictsCountTheRecordsScanLines) {
  echo::Counters counters;
  ExchangeTally tally;
  for (const char* scan :
       {"clean", "blocked EVIL", "", "clean", "blocked Pattern.2", "blocked X", "modified", ""}) {
    tally.Count(Served(scan));
  }
  const auto s = Samples(MetricsPage(MetricsSources{&counters, &tally, nullptr, true}));
  EXPECT_EQ(s.at("pellidor_echo_verdicts_total{verdict=\"clean\"}"), "2");
  EXPECT_EQ(s.at("pellidor_echo_verdicts_total{verdict=\"modified\"}"), "1");
  EXPECT_EQ(s.at("pellidor_echo_verdicts_total{verdict=\"blocked\"}"), "3");
  EXPECT_EQ(s.at("pellidor_echo_exchanges_total{fault=\"none\",outcome=\"served\"}"), "8");
}

// The pool's gauges and counters while exchanges wait, and after.
TEST(EchoMetricsPage, WorkerGaugesAndCounters) {
  echo::Counters counters;
  ExchangeTally tally;
  Sink sink;
  WorkerPool pool(2, 2, TestClock);
  g_now_us = 1'000'000;
  const MetricsSources sources{&counters, &tally, &pool, false};
  std::vector<WorkerAnswer> answers;
  for (uint64_t t = 1; t <= 6; ++t) answers.push_back(pool.Acquire(&sink, t));
  EXPECT_EQ(answers,
            (std::vector<WorkerAnswer>{WorkerAnswer::kGranted, WorkerAnswer::kGranted,
                                       WorkerAnswer::kQueued, WorkerAnswer::kQueued,
                                       WorkerAnswer::kOverloaded, WorkerAnswer::kOverloaded}));
  auto s = Samples(MetricsPage(sources));
  EXPECT_EQ(s.at("pellidor_echo_workers"), "2");
  EXPECT_EQ(s.at("pellidor_echo_workers_busy"), "2");
  EXPECT_EQ(s.at("pellidor_echo_queue_length"), "2");
  EXPECT_EQ(s.at("pellidor_echo_queued_total"), "0");
  EXPECT_EQ(s.at("pellidor_echo_overloaded_total"), "2");
  EXPECT_EQ(s.at("pellidor_echo_queue_wait_seconds_count"), "0");
  // Ticket 4 gives up its place; ticket 3 gets the first worker freed.
  EXPECT_TRUE(pool.Cancel(4));
  pool.Release();
  pool.Release();
  pool.Release();
  EXPECT_EQ(sink.granted, std::vector<uint64_t>{3});
  s = Samples(MetricsPage(sources));
  EXPECT_EQ(s.at("pellidor_echo_workers_busy"), "0");
  EXPECT_EQ(s.at("pellidor_echo_queue_length"), "0");
  EXPECT_EQ(s.at("pellidor_echo_queued_total"), "1");
  EXPECT_EQ(s.at("pellidor_echo_queue_wait_seconds_count"), "1");
  EXPECT_EQ(s.at("pellidor_echo_queue_wait_seconds_bucket{le=\"+Inf\"}"), "1");
}

// (wait in microseconds, the smallest bound in seconds whose bucket counts
// it; empty: beyond every bound, +Inf alone): a wait is counted at every
// bound at or above it, an exact bound included.
struct WaitCase {
  int64_t wait_us;
  std::optional<std::string> first_le;
};

TEST(EchoMetricsPage, QueueWaitHistogram) {
  const std::vector<WaitCase> cases = {{0, "0.0001"},      {100, "0.0001"},  {101, "0.0002"},
                                       {1'500, "0.002"},   {50'000, "0.05"}, {50'001, "0.1"},
                                       {60'000'000, "60"}, {60'000'001, {}}};
  const char* kBounds[] = {"0.0001", "0.0002", "0.0005", "0.001", "0.002", "0.005", "0.01",
                           "0.02",   "0.05",   "0.1",    "0.2",   "0.5",   "1",     "2",
                           "5",      "10",     "20",     "50",    "60"};
  for (const WaitCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.wait_us << " us");
    echo::Counters counters;
    ExchangeTally tally;
    Sink sink;
    WorkerPool pool(1, 1, TestClock);
    g_now_us = 5'000'000;
    ASSERT_EQ(pool.Acquire(&sink, 1), WorkerAnswer::kGranted);
    ASSERT_EQ(pool.Acquire(&sink, 2), WorkerAnswer::kQueued);
    g_now_us += c.wait_us;
    pool.Release();
    const auto s = Samples(MetricsPage(MetricsSources{&counters, &tally, &pool, false}));
    bool reached = false;
    for (const char* le : kBounds) {
      reached = reached || (c.first_le && *c.first_le == le);
      EXPECT_EQ(s.at(std::string("pellidor_echo_queue_wait_seconds_bucket{le=\"") + le + "\"}"),
                reached ? "1" : "0")
          << le;
    }
    EXPECT_EQ(s.at("pellidor_echo_queue_wait_seconds_bucket{le=\"+Inf\"}"), "1");
    EXPECT_EQ(s.at("pellidor_echo_queue_wait_seconds_count"), "1");
    EXPECT_DOUBLE_EQ(std::stod(s.at("pellidor_echo_queue_wait_seconds_sum")),
                     static_cast<double>(c.wait_us) / 1e6);
  }
}

// Several waits: the buckets are cumulative, the sum adds the waits up.
TEST(EchoMetricsPage, QueueWaitsAddUp) {
  echo::Counters counters;
  ExchangeTally tally;
  Sink sink;
  WorkerPool pool(1, 10, TestClock);
  g_now_us = 0;
  ASSERT_EQ(pool.Acquire(&sink, 1), WorkerAnswer::kGranted);
  for (uint64_t t = 2; t <= 4; ++t) ASSERT_EQ(pool.Acquire(&sink, t), WorkerAnswer::kQueued);
  for (const int64_t step : {300, 4'700, 995'000}) {  // waits of 300 us, 5 ms and 1 s
    g_now_us += step;
    pool.Release();
  }
  const auto s = Samples(MetricsPage(MetricsSources{&counters, &tally, &pool, false}));
  EXPECT_EQ(s.at("pellidor_echo_queue_wait_seconds_bucket{le=\"0.0002\"}"), "0");
  EXPECT_EQ(s.at("pellidor_echo_queue_wait_seconds_bucket{le=\"0.0005\"}"), "1");
  EXPECT_EQ(s.at("pellidor_echo_queue_wait_seconds_bucket{le=\"0.005\"}"), "2");
  EXPECT_EQ(s.at("pellidor_echo_queue_wait_seconds_bucket{le=\"0.5\"}"), "2");
  EXPECT_EQ(s.at("pellidor_echo_queue_wait_seconds_bucket{le=\"1\"}"), "3");
  EXPECT_EQ(s.at("pellidor_echo_queue_wait_seconds_count"), "3");
  EXPECT_DOUBLE_EQ(std::stod(s.at("pellidor_echo_queue_wait_seconds_sum")), 1.0053);
  EXPECT_EQ(s.at("pellidor_echo_queued_total"), "3");
}

}  // namespace
