// load/start_sequence: the run's one sequence of intended starts, shared by
// every worker of an open-loop run.
//
// A RateProfile says how many exchanges are due by each moment: a list of
// stretches, each moving the rate linearly from one value to another over
// its length, the last one's end rate held afterwards. -R N is one held
// stretch; --ramp S puts a rise from 0 over S seconds before it; --stages
// is a list of stretches from 0. Exchange j (from 0) is intended to start
// at the moment the count due reaches j.
//
// The StartSequence hands the intended starts out in order, one at a time,
// to whichever worker asks: a worker asks when it is free (its previous
// exchange done, its connection ready), waits for the start it got, runs
// the exchange and asks again. So a slow answer holds only the worker that
// waits for it; the next start goes to another one.
//
// A missed start: a start that a worker took (and so began) at or after
// the moment the start after it was due while no other worker was waiting
// for a start of its own, that is, one that waited for a worker to become
// free past the next one's moment. A worker that took its start in time and
// woke late does not miss it, nor does a start taken late while another
// free worker was still waking for an earlier one. The starts due before
// the stop that never began are missed too (counted by finish_worker).
//
// The pool was exhausted while a start was due and no worker was free: the
// union of the stretches from a start's intended moment to the moment a
// worker took it, when it was taken late with no worker waiting.
//
// Cost per exchange: relaxed read-modify-writes only, no lock: one
// fetch_add on the ticket counter, one on the busy total, and a fetch_add
// and fetch_sub of the waiting count when the start was taken early (each
// counter on a cache line of its own); a late start adds a
// compare-exchange loop on the end of the exhausted stretch and two
// additions.
//
// Thread safety: take, note_* and finish_worker from any worker at once;
// set_profile only while no worker takes (before the first start, or
// between trials of a run); totals from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "run/run.h"

// One stretch of a rate profile: the rate moves linearly from the previous
// stretch's end rate to `to` over `seconds`.
using RateStretch = RateStage;

class RateProfile {
 public:
  // No start is ever due.
  RateProfile() = default;
  // `rate` per second, after a rise from 0 over `ramp_s` seconds (0: none).
  static RateProfile steady(double rate, double ramp_s);
  // The stretches in order, from 0; the last one's rate held after it.
  static RateProfile stretches(const std::vector<RateStretch>& list);

  // Seconds after the run start at which exchange j is intended to start;
  // +infinity when never (the rate has fallen to 0 for good).
  double start_of(uint64_t j) const;
  // The count of j with start_of(j) < t (0 for t <= 0).
  uint64_t due_before(double t) const;
  // The rate at `t` seconds, per second.
  double rate_at(double t) const;
  // The sum of the stretches' lengths (0 for steady()).
  double length_s() const { return length_s_; }

 private:
  struct Piece {
    double t0 = 0, dur = 0, r0 = 0, r1 = 0, n0 = 0;  // start, length, rates, count due at t0
  };
  double count_at(double t) const;
  void add(double dur, double r0, double r1);

  std::vector<Piece> pieces_;
  double length_s_ = 0;
};

// What a worker got from the sequence.
struct StartTicket {
  uint64_t number = 0;      // the exchange's place in the sequence
  int64_t intended_us = 0;  // its intended start, us after the run start; INT64_MAX: never
  bool missed = false;      // taken at or after the next start was due, no worker free
  bool waits = false;       // taken before its moment: the worker waits for it (begin() ends that)
};

class StartSequence {
 public:
  // Counts into `counters` (missed_stats, workers_busy_us, pool_exhausted_us,
  // limit_seconds, workers_running), which outlive the sequence.
  StartSequence(RunCounters& counters, const RateProfile& profile)
      : counters_(counters), profile_(profile) {}
  StartSequence(const StartSequence&) = delete;
  StartSequence& operator=(const StartSequence&) = delete;

  void set_profile(const RateProfile& profile) { profile_ = profile; }
  // Starts handed out so far.
  uint64_t taken() const { return next_.load(std::memory_order_relaxed); }
  // Workers waiting now for a start they took before its moment (idle).
  uint64_t waiting() const {
    const int64_t n = waiting_.load(std::memory_order_relaxed);
    return n > 0 ? static_cast<uint64_t>(n) : 0;
  }
  const RateProfile& profile() const { return profile_; }

  // A free worker's next start, at `now_us` after the run start; counts it
  // as missed (and the pool's exhausted time) when it is late.
  StartTicket take(int64_t now_us);
  // The worker holding `ticket` begins it (or gives it up at the stop).
  void begin(const StartTicket& ticket) {
    if (ticket.waits) waiting_.fetch_sub(1, std::memory_order_relaxed);
  }
  // A worker was busy `us` (from the start of an exchange to its next take).
  void note_busy(int64_t us) {
    counters_.workers_busy_us.fetch_add(static_cast<uint64_t>(us > 0 ? us : 0),
                                        std::memory_order_relaxed);
  }
  // A worker joins (before its first take) and leaves (at its end).
  void note_worker_joined() { counters_.workers_running.fetch_add(1, std::memory_order_relaxed); }
  // A worker leaves at the stop, `stop_us` after the run start (the end of
  // the run's duration when it came first); `held` is the start it took and
  // did not begin, if any (its intended_us, else -1). The last worker out
  // also counts the starts due before the stop that no worker took.
  void finish_worker(int64_t stop_us, int64_t held_intended_us);

 private:
  void count_exhausted(int64_t intended_us, int64_t now_us);

  RunCounters& counters_;
  RateProfile profile_;
  alignas(64) std::atomic<uint64_t> next_{0};    // the next start to hand out
  alignas(64) std::atomic<int64_t> waiting_{0};  // workers waiting for a start they hold
  std::atomic<int64_t> exhausted_until_{0};      // end of the last exhausted stretch counted, us
  std::atomic<int64_t> last_limit_second_{-1};   // the last second counted in limit_seconds
  std::atomic<uint64_t> leaving_{0};             // workers that left
};

// The pool a rate needs by Little's law: `rate` per second times the mean
// time a worker spends per exchange (`busy_us` over `exchanges`), rounded
// up; 0 without an exchange.
uint64_t pool_needed(double rate, uint64_t busy_us, uint64_t exchanges);

// An exchange's times on the schedule, corrected for coordinated omission:
// the lag from its intended start to its real start (0 when early), and
// its latency from the intended start (the real exchange time plus the lag).
struct ScheduledTimes {
  int64_t lag_us = 0;
  int64_t corrected_us = 0;
};
ScheduledTimes scheduled_times(int64_t intended_us, int64_t began_us, int64_t exchange_us);
