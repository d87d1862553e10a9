// The workers' pace.
#include "load/worker_pace.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "load/meter.h"
#include "run/clock.h"

// Stages win over the steady rate: when any are set, RATE and RAMP_S are not read.
RateProfile rate_profile_of(const Settings& s) {
  if (!s.open_loop()) return RateProfile();
  if (!s.STAGES.empty()) return RateProfile::stretches(s.STAGES);
  return RateProfile::steady(s.RATE, s.RAMP_S);
}

int64_t WorkerPace::run_end_us() const {
  const Settings& s = load_.settings;
  return s.DURATION_S > 0 ? load_.state.RUN_START_US + std::llround(s.DURATION_S * 1e6) : 0;
}

// Joining the sequence here pairs with finish_worker in the destructor, as the two changes of
// workers_active pair up.
WorkerPace::WorkerPace(const LoadContext& load, int /*worker*/) : load_(load) {
  if (load.settings.open_loop()) {
    sequence_ = &load.sequence;
    sequence_->note_worker_joined();
  }
  load.state.counters.workers_active.fetch_add(1, std::memory_order_release);
}

// The start the worker held and never began, and the starts due before the
// stop that no worker took, are missed too.
WorkerPace::~WorkerPace() {
  load_.state.counters.workers_active.fetch_sub(1, std::memory_order_relaxed);
  if (sequence_ == nullptr) return;
  int64_t stop_us = load_.state.stop.began_us();
  // No stop has begun, so the present moment serves as the end. Either way the time is then capped
  // at the end of the run's duration.
  if (stop_us == 0) stop_us = mono_now_us();
  if (const int64_t end = run_end_us(); end != 0) stop_us = std::min(stop_us, end);
  const int64_t start = load_.state.RUN_START_US;
  // An exchange still marked as begun is counted as busy up to the stop.
  if (began_us_ >= 0) sequence_->note_busy(stop_us - start - began_us_);
  sequence_->finish_worker(stop_us - start, held_us_);
}

// Also closes the previous exchange: its busy time runs until this call, so it includes whatever
// the worker did in between.
bool WorkerPace::before_exchange() {
  if (sequence_ == nullptr) return true;
  const Stop& stop = load_.state.stop;
  const int64_t start = load_.state.RUN_START_US;
  const int64_t now = mono_now_us() - start;
  if (began_us_ >= 0) sequence_->note_busy(now - began_us_);
  began_us_ = -1;
  const StartTicket ticket = sequence_->take(now);
  // Set before the wait and cleared only once the exchange may run, so a stop in between leaves
  // the start for the destructor to report.
  held_us_ = ticket.intended_us;
  // A start at or after the end of the run's duration is not the run's: the
  // worker waits for the stop that is due by then.
  const int64_t run_end = run_end_us();
  // With a 10 s duration, a start due at 10,000,000 us is already outside the run.
  if (ticket.intended_us == INT64_MAX || (run_end != 0 && start + ticket.intended_us >= run_end)) {
    while (!stop.wait_until(INT64_MAX)) {
    }
    sequence_->begin(ticket);
    return false;
  }
  const int64_t intended = start + ticket.intended_us;
  const bool stopped = stop.wait_until(intended);
  sequence_->begin(ticket);
  if (stopped) return false;
  held_us_ = -1;
  // Busy time is not counted from before the intended start; a worker 200 ms late begins 200 ms
  // after it.
  began_us_ = std::max(mono_now_us() - start, ticket.intended_us);
  meter_intended_start(load_.meter, intended);
  return true;
}

bool WorkerPace::pause(vl_connection* connection) {
  const Stop& stop = load_.state.stop;
  const int pause_ms = load_.settings.PAUSE_MS;
  const int wake = stop.wake_fd();
  // With a rate this wait is 0 ms and only asks whether the run stopped. Without a connection or a
  // wake descriptor to watch, the pause is a plain wait on the stop.
  if (sequence_ || pause_ms <= 0 || connection == nullptr || wake < 0)
    return !stop.wait_ms(sequence_ ? 0 : pause_ms);
  if (stop.wait_ms(0)) return false;
  // The stop is asked again afterwards, since it may have begun while the connection was being
  // watched.
  return vl_connection_idle_wait(connection, pause_ms, wake) && !stop.wait_ms(0);
}

bool WorkerPace::reconnect_wait() {
  return !load_.state.stop.wait_ms(sequence_ ? 0 : load_.settings.RECONNECT_WAIT_MS);
}
