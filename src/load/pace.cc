// The workers' pace.
#include "load/pace.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "load/meter.h"
#include "run/pace.h"

namespace {

// The end of the run's duration (monotonic us), 0 without one.
int64_t run_end_us() {
  return DURATION_S > 0 ? RUN_START_US + std::llround(DURATION_S * 1e6) : 0;
}

}  // namespace

WorkerPace::WorkerPace(int worker, int workers, bool reqmod) {
  if (!open_loop()) return;
  const double from_s = static_cast<double>(worker) * stagger_ms(reqmod) / 1000.0;
  schedule_.emplace(RateSchedule{RATE, RAMP_S}, static_cast<uint64_t>(worker),
                    static_cast<uint64_t>(workers > 0 ? workers : 1), from_s);
}

// The starts of the worker's share that came due before the stop and never
// began are missed too.
WorkerPace::~WorkerPace() {
  int64_t stop_us = RUN_STOP_US.load();
  if (!schedule_ || stop_us == 0) return;
  if (const int64_t end = run_end_us(); end != 0) stop_us = std::min(stop_us, end);
  const double stop_s = static_cast<double>(stop_us - RUN_START_US) / 1e6;
  missed_stats.fetch_add(schedule_->unstarted_before(stop_s), std::memory_order_relaxed);
}

bool WorkerPace::before_exchange() {
  if (!schedule_) return true;
  const int64_t intended = RUN_START_US + schedule_->intended_us();
  // A start at or after the end of the run's duration is not the run's: the
  // worker waits for the stop that is due by then.
  const int64_t run_end = run_end_us();
  if (run_end != 0 && intended >= run_end) {
    while (!wait_for_stop_until(INT64_MAX)) {
    }
    return false;
  }
  if (wait_for_stop_until(intended)) return false;
  if (mono_now_us() >= RUN_START_US + schedule_->next_intended_us()) {
    missed_stats.fetch_add(1, std::memory_order_relaxed);
  }
  meter_intended_start(intended);
  schedule_->advance();
  return true;
}

bool WorkerPace::pause(vl_connection* connection) {
  const int wake = stop_wake_fd();
  if (schedule_ || PAUSE_MS <= 0 || connection == nullptr || wake < 0)
    return !wait_for_stop_ms(schedule_ ? 0 : PAUSE_MS);
  if (wait_for_stop_ms(0)) return false;
  return vl_connection_idle_wait(connection, PAUSE_MS, wake) && !wait_for_stop_ms(0);
}

bool WorkerPace::reconnect_wait() {
  return !wait_for_stop_ms(schedule_ ? 0 : RECONNECT_WAIT_MS);
}
