// The workers' pace.
#include "load/worker_pace.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "load/meter.h"
#include "run/clock.h"

int64_t WorkerPace::run_end_us() const {
  const Settings& s = load_.settings;
  return s.DURATION_S > 0 ? load_.state.RUN_START_US + std::llround(s.DURATION_S * 1e6) : 0;
}

WorkerPace::WorkerPace(const LoadContext& load, int worker) : load_(load) {
  const Settings& s = load.settings;
  if (!s.open_loop()) return;
  const double from_s = static_cast<double>(worker) * s.stagger_ms() / 1000.0;
  const int workers = s.threadsnum;
  schedule_.emplace(RateSchedule{s.RATE, s.RAMP_S}, static_cast<uint64_t>(worker),
                    static_cast<uint64_t>(workers > 0 ? workers : 1), from_s);
}

// The starts of the worker's share that came due before the stop and never
// began are missed too.
WorkerPace::~WorkerPace() {
  int64_t stop_us = load_.state.stop.began_us();
  if (!schedule_ || stop_us == 0) return;
  if (const int64_t end = run_end_us(); end != 0) stop_us = std::min(stop_us, end);
  const double stop_s = static_cast<double>(stop_us - load_.state.RUN_START_US) / 1e6;
  load_.state.counters.missed_stats.fetch_add(schedule_->unstarted_before(stop_s),
                                              std::memory_order_relaxed);
}

bool WorkerPace::before_exchange() {
  if (!schedule_) return true;
  const Stop& stop = load_.state.stop;
  const int64_t start = load_.state.RUN_START_US;
  const int64_t intended = start + schedule_->intended_us();
  // A start at or after the end of the run's duration is not the run's: the
  // worker waits for the stop that is due by then.
  const int64_t run_end = run_end_us();
  if (run_end != 0 && intended >= run_end) {
    while (!stop.wait_until(INT64_MAX)) {
    }
    return false;
  }
  if (stop.wait_until(intended)) return false;
  if (mono_now_us() >= start + schedule_->next_intended_us()) {
    load_.state.counters.missed_stats.fetch_add(1, std::memory_order_relaxed);
  }
  meter_intended_start(load_.meter, intended);
  schedule_->advance();
  return true;
}

bool WorkerPace::pause(vl_connection* connection) {
  const Stop& stop = load_.state.stop;
  const int pause_ms = load_.settings.PAUSE_MS;
  const int wake = stop.wake_fd();
  if (schedule_ || pause_ms <= 0 || connection == nullptr || wake < 0)
    return !stop.wait_ms(schedule_ ? 0 : pause_ms);
  if (stop.wait_ms(0)) return false;
  return vl_connection_idle_wait(connection, pause_ms, wake) && !stop.wait_ms(0);
}

bool WorkerPace::reconnect_wait() {
  return !load_.state.stop.wait_ms(schedule_ ? 0 : load_.settings.RECONNECT_WAIT_MS);
}
