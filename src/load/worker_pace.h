// load/worker_pace: how a worker paces itself, from the run's Settings.
// Without an open-loop rate it pauses --pause ms between two exchanges on a
// kept connection and --reconnect-wait ms after a drop. With a rate it
// waits for each exchange's intended start instead (and not at all between
// a drop and the reconnect); a worker that is late starts at once, counts
// the start as missed when the next intended start has already come, and
// tells the meter the intended start, from which the exchange's latency is
// measured. Every wait ends at once when the run stops.
//
// Thread safety: a WorkerPace belongs to its worker thread.
#pragma once

#include <cstdint>
#include <optional>

#include "icapclient/icapclient.h"
#include "load/load.h"
#include "load/schedule.h"

class WorkerPace {
 public:
  // The pace of worker `worker` (0 .. threadsnum-1) of the run `load`
  // (which outlives it); the stagger in force places the worker's share of
  // the schedule after its own start.
  WorkerPace(const LoadContext& load, int worker);
  ~WorkerPace();
  WorkerPace(const WorkerPace&) = delete;
  WorkerPace& operator=(const WorkerPace&) = delete;

  // Before an exchange: with a rate, waits for its intended start, counts a
  // late start as missed and hands the intended start to the meter. False
  // when the run stopped during the wait (the exchange is not to run).
  bool before_exchange();
  // Between two exchanges on `connection`, kept. Without a rate the pause is
  // spent watching the connection (vl_connection_idle_wait), so that the
  // next exchange needs no check of its own that nothing arrived. False
  // when the run stopped.
  bool pause(vl_connection* connection);
  // After a drop, before the next connect. False when the run stopped.
  bool reconnect_wait();

 private:
  // The end of the run's duration (monotonic us), 0 without one.
  int64_t run_end_us() const;

  const LoadContext& load_;
  std::optional<WorkerSchedule> schedule_;  // set with a rate
};
