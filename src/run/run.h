// run: the run's mutable state, below the workers and the program: the
// outcome counters, the round-robin position in the file list, the lock of
// the shared generator, the stop and the start times. One RunState per run,
// made by main once the settings are settled and kept until the process
// ends; the workers and the program are handed it.
//
// Contract: the counters change only while statsmtx is held (the missed
// starts excepted: relaxed additions without a lock) and are read by the
// monitor without it (each an atomic, read relaxed). The file position has
// a lock of its own. The two locks are never held together, and never
// across a library call, a sleep, a file operation or output. RUN_START_US
// and START_TIME are set by main before the first worker starts.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>

#include "base/base.h"
#include "run/settings.h"
#include "run/stop.h"

// The statistics counters: every exchange's outcome is counted here once,
// and both the statistics block and the measurements read them. 64-bit:
// they keep counting past 2^31. Zero at start.
struct RunCounters {
  // Served exchanges (a 2xx answer read whole), in both modes.
  std::atomic<uint64_t> requests_stats{0};
  // Exchanges that failed after part of the request went out (hard failures).
  std::atomic<uint64_t> failed_requests_stats{0};
  // Exchanges that failed before anything went out, or whose file would not open.
  std::atomic<uint64_t> soft_failed_requests_stats{0};
  // Bytes received from the server over all served exchanges.
  std::atomic<uint64_t> in_bytes_stats{0};
  // Bytes sent to the server over all served exchanges.
  std::atomic<uint64_t> out_bytes_stats{0};
  // Of in_bytes_stats and out_bytes_stats: the bytes of the OPTIONS
  // exchanges the client layer made before a served exchange.
  std::atomic<uint64_t> options_in_bytes_stats{0};
  std::atomic<uint64_t> options_out_bytes_stats{0};
  // Write errors; nothing changes it, so it stays 0.
  std::atomic<uint64_t> req_errors_rw{0};
  // Intended starts of the open-loop schedule that did not begin on time:
  // taken by a worker only at or after the next start was due (no worker
  // was free), or never begun although due before the stop
  // (load/start_sequence.h). Relaxed additions without a lock. 0
  // without a rate.
  std::atomic<uint64_t> missed_stats{0};

  // The open-loop pool (relaxed additions without a lock; 0 without a rate):
  // Microseconds the workers were busy, summed over the workers: from the
  // start of an exchange to the worker's next take of a start.
  std::atomic<uint64_t> workers_busy_us{0};
  // Microseconds during which a start was due and no worker was free.
  std::atomic<uint64_t> pool_exhausted_us{0};
  // Seconds of the run (counted from its start) in which a start was missed.
  std::atomic<uint64_t> limit_seconds{0};
  // Workers that joined the schedule (the pool, grown with --max-workers).
  std::atomic<uint64_t> workers_running{0};
  // Workers under way now, in every mode: from the start of a worker's
  // pace (after it joined the schedule) to its end (load/worker_pace.h).
  // Twice per worker.
  std::atomic<int64_t> workers_active{0};
};

// The round-robin position in the file list.
class FileIndex {
 public:
  // The index to send now, 0 .. count-1, and moves on (back to 0 after the
  // last). Takes filemtx.
  int next(int count) VL_EXCLUDES(filemtx_) {
    vl_mutex_lock lock(filemtx_);
    const int i = file_indx_;
    file_indx_ = (i >= count - 1) ? 0 : i + 1;
    return i;
  }

 private:
  vl_mutex filemtx_;
  int file_indx_ VL_GUARDED_BY(filemtx_) = 0;  // next index; default 0
};

// The request limit (-m) as a budget of exchange starts: an exchange starts
// only with a slot, and a slot is given back when the exchange fails, so
// that served exchanges plus those under way never pass the limit and a
// run against a sound server serves exactly that many. One atomic addition
// per exchange, no lock; any thread.
class RequestBudget {
 public:
  // `limit` > 0: that many slots; 0 or negative: no budget (a negative
  // limit stops the run at the monitor's first check instead).
  explicit RequestBudget(int limit) : limit_(limit > 0 ? limit : 0) {}

  // Takes a slot for an exchange about to start. False, with nothing taken,
  // when every slot is held by a served exchange or one under way.
  bool reserve() {
    if (limit_ == 0) return true;
    if (taken_.fetch_add(1, std::memory_order_relaxed) < limit_) return true;
    taken_.fetch_sub(1, std::memory_order_relaxed);
    return false;
  }
  // Gives back the slot of an exchange that was not served.
  void release() {
    if (limit_ != 0) taken_.fetch_sub(1, std::memory_order_relaxed);
  }

 private:
  const int64_t limit_;  // slots; 0: no budget
  // Slots held by served exchanges and those under way (briefly one more
  // per refused reserve()).
  std::atomic<int64_t> taken_{0};
};

struct RunState {
  // The stop ends every exchange under way within settings.CONN_TIMEOUT; the
  // budget holds settings.MAX_REQUESTS slots.
  explicit RunState(const Settings& settings)
      : stop(settings.CONN_TIMEOUT), budget(settings.MAX_REQUESTS) {}
  RunState(const RunState&) = delete;
  RunState& operator=(const RunState&) = delete;

  // Guards the counter updates and the shared random generator (rand()).
  vl_mutex statsmtx;
  RunCounters counters;
  FileIndex files;
  Stop stop;
  RequestBudget budget;
  // Monotonic time the run started (just before the first worker start),
  // us. 0 until main sets it.
  int64_t RUN_START_US = 0;
  // Time the run started, seconds since the epoch. 0 until main sets it.
  time_t START_TIME = 0;
  // Set by the first worker whose connect fails, which then ends the
  // process; another one failing meanwhile waits for the end. False at start.
  std::atomic<bool> fatal_exit_begun{false};
};
