// workers: the --workers pool of pellidor-echo, the server's known capacity.
// At most `workers` REQMOD/RESPMOD exchanges are in service at once, over
// all the loops; the others wait in one first-come, first-served queue of at
// most `queue_max` entries, and an exchange that finds the queue full is
// refused (the caller answers 503 Service Overloaded). A worker passes from
// the exchange that frees it straight to the first one waiting, whose loop
// is told through its GrantSink (the loop's wake-up descriptor).
//
// The time an exchange waits is measured from the Acquire that queues it to
// the Release that passes it a worker (one clock reading at each, under the
// lock); a wait given up (Cancel) is not counted. The waits are kept as
// counts on the bounds of base::kPromBoundsUs, for the metrics page.
//
// Thread safety: every method may be called from any loop thread at once;
// one lock guards the pool. GrantSink::Grant is called with that lock held,
// so it must only queue the grant (and never call back into the pool).
#pragma once

#include <array>
#include <cstdint>
#include <deque>

#include "base/base.h"
#include "base/prom_text.h"

namespace echo {

// Where a queued exchange's grant is delivered: its loop.
class GrantSink {
 public:
  virtual ~GrantSink() = default;
  // The exchange waiting under `ticket` has a worker now. Any thread.
  virtual void Grant(uint64_t ticket) = 0;
};

// What Acquire decided.
enum class WorkerAnswer {
  kGranted,     // a worker is the exchange's at once
  kQueued,      // it waits; the grant comes through the sink
  kOverloaded,  // the queue is full: the exchange gets no worker
};

// Figures of a run, for the closing line.
struct WorkerFigures {
  int64_t busy_max = 0;     // most workers in service at once
  int64_t queued_max = 0;   // most exchanges waiting at once
  uint64_t granted = 0;     // exchanges that got a worker
  uint64_t queued = 0;      // of those, how many had to wait
  uint64_t overloaded = 0;  // exchanges refused with the queue full
};

// The pool as the metrics page shows it, read at one moment.
struct WorkerState {
  int64_t workers = 0;  // the pool's size (--workers)
  int64_t busy = 0;     // workers in service now, grants on their way included
  int64_t waiting = 0;  // exchanges in the queue now
  WorkerFigures figures;
  // The waits of the exchanges that got a worker after waiting (counted
  // apart from figures.queued, with which they agree): wait_at_or_below[k]
  // of them waited at most base::kPromBoundsUs[k] microseconds (cumulative),
  // wait_count in all, wait_sum_us added up.
  std::array<uint64_t, base::kPromBoundsUs.size()> wait_at_or_below{};
  uint64_t wait_count = 0;
  uint64_t wait_sum_us = 0;
};

// The monotonic clock the pool reads, in microseconds.
using MicrosClock = int64_t (*)();
int64_t SteadyMicros();

class WorkerPool {
 public:
  // `workers` >= 1, `queue_max` >= 0; `now_us` times the waits (a test may
  // give its own clock).
  WorkerPool(int workers, int queue_max, MicrosClock now_us = SteadyMicros)
      : workers_(workers), queue_max_(queue_max), now_us_(now_us) {}

  // Asks for a worker for the exchange known as `ticket` (see NewTicket) to
  // `sink`. kGranted and a granted kQueued ticket oblige the caller to
  // Release once; a kQueued one it gives up on goes to Cancel.
  WorkerAnswer Acquire(GrantSink* sink, uint64_t ticket);
  // Frees a worker: the first exchange waiting gets it, else it is idle.
  void Release();
  // Withdraws a queued ticket. True when it was still waiting; false when
  // its grant is already on its way to the sink (the sink's owner then
  // releases the worker when the grant arrives for no one).
  bool Cancel(uint64_t ticket);
  // A number for a new exchange's ticket, unique in the pool.
  uint64_t NewTicket();
  WorkerFigures figures() const;
  // Everything at once, under the lock (the metrics thread).
  WorkerState state() const;

 private:
  struct Waiter {
    GrantSink* sink;
    uint64_t ticket;
    int64_t since_us;  // when it was queued (now_us_)
  };
  const int64_t workers_;
  const int64_t queue_max_;
  const MicrosClock now_us_;
  mutable vl_mutex mu_;
  int64_t busy_ VL_GUARDED_BY(mu_) = 0;  // workers in service, grants on their way included
  uint64_t next_ticket_ VL_GUARDED_BY(mu_) = 0;
  std::deque<Waiter> queue_ VL_GUARDED_BY(mu_);  // in order of arrival
  WorkerFigures figures_ VL_GUARDED_BY(mu_);
  // Waits by the first bound of kPromBoundsUs at or above them; the last
  // slot: above every bound.
  std::array<uint64_t, base::kPromBoundsUs.size() + 1> waits_ VL_GUARDED_BY(mu_){};
  uint64_t wait_sum_us_ VL_GUARDED_BY(mu_) = 0;
};

}  // namespace echo
