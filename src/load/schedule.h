// load/schedule: the open-loop schedule, pure. The run's exchanges are
// numbered from 0 in the order of their intended starts; at the full rate
// exchange j starts j / rate seconds after the run start, and a ramp of S
// seconds raises the rate linearly from 0 over the first S seconds, so that
// the count of starts due by t is rate * t^2 / (2 S) for t <= S and
// rate * (t - S / 2) afterwards. Worker w of T takes the exchanges
// w, w + T, w + 2T, ... so that the starts are spread evenly over the
// workers and over time.
//
// Thread safety: values only; a WorkerSchedule belongs to its worker.
#pragma once

#include <cstdint>

struct RateSchedule {
  double rate = 0;    // exchanges per second at the full rate (> 0)
  double ramp_s = 0;  // seconds of the linear rise from 0; 0: none

  // Seconds after the run start at which exchange j is intended to start.
  double start_of(uint64_t j) const;
  // How many exchanges are intended to start before `t` seconds (the count
  // of j with start_of(j) < t; 0 for t <= 0).
  uint64_t due_before(double t) const;
};

// One worker's share of the schedule.
class WorkerSchedule {
 public:
  // The share of worker `worker` (0 .. workers-1) of `workers`, from its
  // first exchange intended at or after `from_s` seconds (the worker's own
  // start; the earlier ones are not its to run).
  WorkerSchedule(const RateSchedule& schedule, uint64_t worker, uint64_t workers, double from_s);

  // Intended start of the worker's current exchange, us after the run start.
  int64_t intended_us() const { return us_of(slot_); }
  // Intended start of the exchange after it, us after the run start.
  int64_t next_intended_us() const { return us_of(slot_ + 1); }
  // Moves on to the next exchange.
  void advance() { ++slot_; }
  // The worker's exchanges intended before `t` seconds that it has not
  // reached (the current one included when due).
  uint64_t unstarted_before(double t) const;

 private:
  int64_t us_of(uint64_t slot) const;
  // The worker's exchanges intended before `t` seconds, counted from its
  // very first (slot 0 is exchange `worker_`).
  uint64_t slots_before(double t) const;

  RateSchedule schedule_;
  uint64_t worker_;
  uint64_t workers_;
  uint64_t slot_ = 0;  // the current exchange is worker_ + slot_ * workers_
};
