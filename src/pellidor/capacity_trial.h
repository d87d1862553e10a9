// pellidor/capacity_trial: one trial of a capacity search: a fresh
// open-loop schedule at one rate, run by a fresh pool of workers (-t, grown
// up to --max-workers as starts wait) with their own connections, for a
// warm-up and a measured window; what the window measured. The workers are
// started for the trial and stopped (the run's stop: every exchange under
// way ends) and joined at its end.
//
// Thread safety: main thread only; the workers it starts run beside it and
// are joined before run_trial returns.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "base/base.h"
#include "load/load.h"
#include "run/settings.h"
#include "stats/board.h"

// The main thread's services a trial uses.
struct TrialHost {
  // Waits until the monotonic time `until_us` at the latest; false when a
  // stop signal (SIGINT, SIGTERM) came before or during the wait.
  bool (*sleep_until)(int64_t until_us) = nullptr;
  // Starts a worker thread into *slot (with the signals blocked in it).
  void (*start_thread)(std::unique_ptr<vl_thread>* slot, vl_thread_body body,
                       WorkerStart* start) = nullptr;
};

// What one trial's measured window (after its warm-up) saw.
struct TrialFigures {
  double rate = 0;                           // offered, per second
  double seconds = 0;                        // the measured window's length
  uint64_t served = 0;                       // exchanges served in the window
  uint64_t failures = 0;                     // failed and soft-failed in the window
  uint64_t missed = 0;                       // starts missed in the window
  std::shared_ptr<stats::Interval> timings;  // the window's histograms (never null)
  uint64_t exhausted_us = 0;                 // time in the window the pool was exhausted
  uint64_t pool = 0;                         // workers running at the end
  uint64_t pool_most = 0;                    // the largest pool allowed (-t, or --max-workers)
  uint64_t needed = 0;  // the pool the rate needs by Little's law, over the window
};

// Runs one trial of `rate` per second with `settings` (open loop, no
// duration, no request limit): a warm-up of `warmup_s` then a window of
// `window_s` seconds. Null when a stop signal ended it.
std::optional<TrialFigures> run_trial(const Settings& settings, double rate, double warmup_s,
                                      double window_s, const TrialHost& host);
