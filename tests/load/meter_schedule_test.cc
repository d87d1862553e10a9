// The meter's exchange times on the open-loop schedule, on a scripted clock:
// an exchange's latency counts from its intended start (the correction for
// coordinated omission), the time from its real start and the start's lag
// beside it; without an intended start the exchange counts from its real
// start alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>

#include "icapclient/icapclient.h"
#include "load/meter.h"
#include "load/start_sequence.h"
#include "run/run.h"

namespace {

using stats::Timing;

// The run's start on the monotonic clock (us): the scripted run's times are
// counted from it, as WorkerPace counts them from RUN_START_US.
constexpr int64_t kRunStartUs = 7'000'000'000;

// Runs one exchange through `meter` the way a worker hands it over: the
// intended start (when `intended_us` is not -1, run time) told first, the
// request begun at `began_us` (run time) and answered whole `answer_us`
// later (-1: no whole answer came). Returns what the board got of it.
stats::Interval Exchange(const LoadMeter& meter, stats::StatsBoard& board, int64_t intended_us,
                         int64_t began_us, int64_t answer_us) {
  if (intended_us >= 0) meter_intended_start(meter, kRunStartUs + intended_us);
  ExchangeStart start = meter_exchange_begins(meter);
  start.mono_us = kRunStartUs + began_us;
  vl_request request;
  request.times.exchange_us = answer_us;
  const int outcome = answer_us >= 0 ? 1 : -1;
  meter_exchange_done(meter, {start, "RESPMOD", "body", 0, outcome, {}, true}, request);
  stats::Interval got;
  board.drain_into(got);
  return got;
}

// The one value `timing` holds in `got`, -1 when it holds none.
int64_t Only(const stats::Interval& got, Timing timing) {
  const stats::Histogram& h = got.of(timing);
  if (h.count() == 0) return -1;
  EXPECT_EQ(h.count(), 1u) << stats::timing_name(timing);
  EXPECT_EQ(h.min(), h.max()) << stats::timing_name(timing);
  return static_cast<int64_t>(h.max());
}

// A worker of a run at 100 starts a second takes its starts on a scripted
// clock, early, in time and late, and runs each at its intended start or at
// once when that is past: "exchange" is the answer's end less the intended
// start, "exchange_uncorrected" the answer's end less the real start,
// "start_lag" the real start less the intended one. An exchange without a
// whole answer has only its lag.
TEST(MeterOnTheSchedule, ExchangeCountsFromTheIntendedStartTheUncorrectedFromTheRealOne) {
  RunCounters counters;
  StartSequence seq(counters, RateProfile::steady(100, 0));  // a start every 10 ms
  stats::StatsBoard board(1);
  LoadMeter meter;
  meter.board = &board;
  const struct {
    const char* what;
    int64_t taken_us, answer_us;               // when the worker asks, the answer's time
    int64_t intended_us;                       // the start it gets
    int64_t exchange, uncorrected, start_lag;  // what the board gets, -1: nothing
  } cases[] = {
      {"in time", 0, 80, 0, 80, 80, 0},
      {"early: waits for its start", 5'000, 120, 10'000, 120, 120, 0},
      {"290 ms late", 310'000, 150, 20'000, 290'150, 150, 290'000},
      {"280 ms late, no whole answer", 310'000, -1, 30'000, -1, -1, 280'000},
      {"late by more than a second", 1'540'000, 2'500, 40'000, 1'502'500, 2'500, 1'500'000},
  };
  for (const auto& c : cases) {
    const StartTicket ticket = seq.take(c.taken_us);
    seq.begin(ticket);
    ASSERT_EQ(ticket.intended_us, c.intended_us) << c.what;
    const int64_t began = std::max(c.taken_us, ticket.intended_us);
    const stats::Interval got = Exchange(meter, board, ticket.intended_us, began, c.answer_us);
    EXPECT_EQ(Only(got, Timing::kExchange), c.exchange) << c.what;
    EXPECT_EQ(Only(got, Timing::kExchangeUncorrected), c.uncorrected) << c.what;
    EXPECT_EQ(Only(got, Timing::kStartLag), c.start_lag) << c.what;
  }
}

// Without an intended start (a closed loop, or the worker's next exchange
// after one the schedule timed: the intended start is used once) the
// exchange counts from its real start, the same figure the schedule keeps as
// uncorrected, and neither the uncorrected line nor a lag is recorded.
TEST(MeterOnTheSchedule, WithoutAnIntendedStartTheExchangeCountsFromItsRealStart) {
  stats::StatsBoard board(1);
  LoadMeter meter;
  meter.board = &board;
  const stats::Interval closed = Exchange(meter, board, -1, 500'000, 90);
  EXPECT_EQ(Only(closed, Timing::kExchange), 90);
  EXPECT_EQ(Only(closed, Timing::kExchangeUncorrected), -1);
  EXPECT_EQ(Only(closed, Timing::kStartLag), -1);

  const stats::Interval timed = Exchange(meter, board, 1'000'000, 1'300'000, 90);
  EXPECT_EQ(Only(timed, Timing::kExchange), 300'090);
  EXPECT_EQ(Only(timed, Timing::kExchangeUncorrected), 90);
  const stats::Interval next = Exchange(meter, board, -1, 1'400'000, 90);
  EXPECT_EQ(Only(next, Timing::kExchange), 90);
  EXPECT_EQ(Only(next, Timing::kExchangeUncorrected), -1);
  EXPECT_EQ(Only(next, Timing::kStartLag), -1);
  EXPECT_EQ(board.in_flight(), 0u);
}

}  // namespace
