// load/worker_pace: how a worker paces itself, from the run's Settings.
// Without an open-loop rate it pauses --pause ms between two exchanges on a
// kept connection and --reconnect-wait ms after a drop. With a rate it
// takes each exchange's intended start from the run's StartSequence when it
// is free (load/start_sequence.h), waits for it (and not at all between a
// drop and the reconnect) and tells the meter the intended start, from which
// the exchange's latency is measured; the sequence counts a start taken
// late as missed. Every wait ends at once when the run stops.
//
// Thread safety: a WorkerPace belongs to its worker thread.
#pragma once

#include <cstdint>

#include "icapclient/icapclient.h"
#include "load/load.h"

class WorkerPace {
 public:
  // The pace of worker `worker` of the run `load` (which outlives it); the
  // worker counts in the run's workers_active while its pace lives.
  WorkerPace(const LoadContext& load, int worker);
  ~WorkerPace();
  WorkerPace(const WorkerPace&) = delete;
  WorkerPace& operator=(const WorkerPace&) = delete;

  // Before an exchange: with a rate, takes the next intended start, waits
  // for it and hands it to the meter. False when the run stopped during the
  // wait (the exchange is not to run).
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
  StartSequence* sequence_ = nullptr;  // set with a rate
  int64_t held_us_ = -1;   // intended start taken and not begun (us after the run start); -1: none
  int64_t began_us_ = -1;  // start of the current exchange (us after the run start); -1: none
};
