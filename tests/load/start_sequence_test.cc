// Unit tests of the run's one sequence of intended starts, on a scripted
// clock: the rate profiles, the missed-start rule, the pool's exhausted
// time, the correction for coordinated omission, and a run of ten workers
// against a server whose every tenth answer takes 200 ms.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <queue>
#include <vector>

#include <gtest/gtest.h>

#include "load/schedule.h"
#include "load/start_sequence.h"
#include "run/run.h"

namespace {

// The steady profile and the ramp agree with the RateSchedule formulas;
// start_of and due_before agree with each other everywhere.
TEST(RateProfile, SteadyAndRampAgreeWithTheSchedule) {
  for (const RateSchedule& r : {RateSchedule{400, 0}, RateSchedule{400, 2}, RateSchedule{7.5, 0},
                                RateSchedule{20000, 30}}) {
    const RateProfile p = RateProfile::steady(r.rate, r.ramp_s);
    for (uint64_t j = 0; j < 100000; j += 37) {
      ASSERT_NEAR(p.start_of(j), r.start_of(j), 1e-9) << "j=" << j;
      const double t = p.start_of(j);
      ASSERT_LE(p.due_before(t), j + 1) << "j=" << j;
      ASSERT_GE(p.due_before(t + 1e-6), j + 1) << "j=" << j;
    }
  }
  EXPECT_EQ(RateProfile::steady(400, 2).due_before(3), 800u);
  EXPECT_EQ(RateProfile().due_before(10), 0u);
  EXPECT_TRUE(std::isinf(RateProfile().start_of(0)));
}

// Stretches move linearly from the previous rate; a stretch at the same
// rate holds it; the count due over each second is the mean rate in it.
TEST(RateProfile, StretchesMoveLinearlyFromThePreviousRate) {
  const RateProfile p = RateProfile::stretches({{3, 200}, {3, 200}, {3, 400}});
  EXPECT_DOUBLE_EQ(p.length_s(), 9);
  const struct {
    double from, to;
    uint64_t count;
  } cases[] = {{0, 3, 300}, {3, 6, 600}, {6, 9, 900}, {0, 1, 34}, {4, 5, 200}, {8, 9, 366}};
  for (const auto& c : cases) {
    EXPECT_EQ(p.due_before(c.to) - p.due_before(c.from), c.count) << c.from << ".." << c.to;
  }
  EXPECT_DOUBLE_EQ(p.rate_at(1.5), 100);
  EXPECT_DOUBLE_EQ(p.rate_at(4), 200);
  EXPECT_DOUBLE_EQ(p.rate_at(7.5), 300);
  EXPECT_DOUBLE_EQ(p.rate_at(20), 400);
  const RateProfile down = RateProfile::stretches({{2, 100}, {2, 0}});
  EXPECT_EQ(down.due_before(4), 200u);
  EXPECT_TRUE(std::isinf(down.start_of(200)));  // the rate fell to 0: never
}

struct SequenceTest : ::testing::Test {
  RunCounters counters;
  StartSequence seq{counters, RateProfile::steady(100, 0)};  // a start every 10 ms
};

// The missed-start rule, case by case: late but before the next start is
// due is not missed; at or after it with no worker waiting is; with a
// worker still waking for an earlier start it is not.
TEST_F(SequenceTest, MissedOnlyWhenNoWorkerWasFreeBeforeTheNextStart) {
  StartTicket a = seq.take(0);  // start 0 at 0: in time
  EXPECT_FALSE(a.missed);
  seq.begin(a);
  StartTicket b = seq.take(19'999);  // start 1 at 10 ms, taken before 20 ms
  EXPECT_EQ(b.intended_us, 10'000);
  EXPECT_FALSE(b.missed);
  seq.begin(b);
  StartTicket c = seq.take(30'000);  // start 2 at 20 ms, taken when start 3 is due
  EXPECT_TRUE(c.missed);
  seq.begin(c);
  StartTicket d = seq.take(25'000);  // start 3 at 30 ms: early, the worker waits
  EXPECT_TRUE(d.waits);
  StartTicket e = seq.take(60'000);  // start 4 at 40 ms, late, but d's worker is waking
  EXPECT_FALSE(e.missed);
  seq.begin(d);
  seq.begin(e);
  EXPECT_EQ(counters.missed_stats.load(), 1u);
  EXPECT_EQ(counters.limit_seconds.load(), 1u);
  // Exhausted: 10 .. 19.999 ms and 20 .. 30 ms, not the waking worker's 40 .. 60.
  EXPECT_EQ(counters.pool_exhausted_us.load(), 9'999u + 10'000u);
}

// At the stop, the start a worker held and never began and the starts due
// that nobody took are missed; the last worker out counts the latter.
TEST_F(SequenceTest, StartsDueBeforeTheStopThatNeverBeganAreMissed) {
  seq.note_worker_joined();
  seq.note_worker_joined();
  seq.begin(seq.take(0));
  const StartTicket held = seq.take(1'000);  // start 1 at 10 ms, waited for
  seq.finish_worker(100'000, held.intended_us);
  EXPECT_EQ(counters.missed_stats.load(), 1u);
  seq.finish_worker(100'000, -1);  // starts 2 .. 9 due before 100 ms, never taken
  EXPECT_EQ(counters.missed_stats.load(), 1u + 8u);
}

// The latency from the intended start is the exchange plus the lag.
TEST(ScheduledTimes, CorrectsForTheLagBehindTheIntendedStart) {
  const struct {
    int64_t intended, began, exchange, lag, corrected;
  } cases[] = {
      {1000, 1000, 50, 0, 50}, {1000, 301'000, 100, 300'000, 300'100}, {5000, 4000, 70, 0, 70}};
  for (const auto& c : cases) {
    const ScheduledTimes t = scheduled_times(c.intended, c.began, c.exchange);
    EXPECT_EQ(t.lag_us, c.lag);
    EXPECT_EQ(t.corrected_us, c.corrected);
  }
}

// The p99 of `v` (nearest rank).
int64_t P99(std::vector<int64_t> v) {
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(std::ceil(0.99 * static_cast<double>(v.size()))) - 1];
}

// Ten workers, 100 starts a second for 15 s, every tenth answer 200 ms and
// the others 100 us, on a scripted clock: no start is missed and the
// corrected p99 is the server's 200 ms, not a queue behind a slow worker.
// A worker takes its next start the moment it is free.
TEST(StartSequenceRun, ASlowAnswerHoldsOnlyItsOwnWorker) {
  RunCounters counters;
  StartSequence seq(counters, RateProfile::steady(100, 0));
  using Free = std::pair<int64_t, int>;  // when a worker is free, which
  std::priority_queue<Free, std::vector<Free>, std::greater<>> free;
  for (int w = 0; w < 10; ++w) free.push({0, w});
  std::vector<int64_t> corrected, uncorrected;
  for (uint64_t n = 0; n < 1500; ++n) {
    const auto [at, w] = free.top();
    free.pop();
    const StartTicket t = seq.take(at);
    seq.begin(t);
    const int64_t began = std::max(at, t.intended_us);
    const int64_t exchange = t.number % 10 == 9 ? 200'000 : 100;
    corrected.push_back(scheduled_times(t.intended_us, began, exchange).corrected_us);
    uncorrected.push_back(exchange);
    free.push({began + exchange, w});
  }
  EXPECT_EQ(counters.missed_stats.load(), 0u);
  EXPECT_EQ(counters.pool_exhausted_us.load(), 0u);
  EXPECT_LE(P99(corrected), P99(uncorrected) * 11 / 10);
  EXPECT_GE(P99(corrected), 200'000);
}

// Five workers cannot hold 200 a second of 100 ms answers: past the first
// five starts every one is missed, the pool is exhausted nearly all the
// time, and the corrected latency grows far beyond the server's.
TEST(StartSequenceRun, AnOverloadedPoolMissesAndTheCorrectionShowsTheQueue) {
  RunCounters counters;
  StartSequence seq(counters, RateProfile::steady(200, 0));
  std::vector<int64_t> free(5, 0);
  std::vector<int64_t> corrected;
  for (int n = 0; n < 150; ++n) {
    auto it = std::min_element(free.begin(), free.end());
    const StartTicket t = seq.take(*it);
    seq.begin(t);
    const int64_t began = std::max(*it, t.intended_us);
    corrected.push_back(scheduled_times(t.intended_us, began, 100'000).corrected_us);
    *it = began + 100'000;
  }
  EXPECT_EQ(counters.missed_stats.load(), 150u - 5u);
  EXPECT_GT(counters.pool_exhausted_us.load(), 2'800'000u);
  EXPECT_GT(P99(corrected), 5 * 100'000);
  EXPECT_EQ(pool_needed(200, 150 * 100'000, 150), 20u);
}

}  // namespace
