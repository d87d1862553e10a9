// workers: the --workers pool of pellidor-echo, the server's known capacity.
// At most `workers` REQMOD/RESPMOD exchanges are in service at once, over
// all the loops; the others wait in one first-come, first-served queue of at
// most `queue_max` entries, and an exchange that finds the queue full is
// refused (the caller answers 503 Service Overloaded). A worker passes from
// the exchange that frees it straight to the first one waiting, whose loop
// is told through its GrantSink (the loop's wake-up descriptor).
//
// Thread safety: every method may be called from any loop thread at once;
// one lock guards the pool. GrantSink::Grant is called with that lock held,
// so it must only queue the grant (and never call back into the pool).
#pragma once

#include <cstdint>
#include <deque>

#include "base/base.h"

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

class WorkerPool {
 public:
  // `workers` >= 1, `queue_max` >= 0.
  WorkerPool(int workers, int queue_max) : workers_(workers), queue_max_(queue_max) {}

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

 private:
  struct Waiter {
    GrantSink* sink;
    uint64_t ticket;
  };
  const int64_t workers_;
  const int64_t queue_max_;
  mutable vl_mutex mu_;
  int64_t busy_ VL_GUARDED_BY(mu_) = 0;  // workers in service, grants on their way included
  uint64_t next_ticket_ VL_GUARDED_BY(mu_) = 0;
  std::deque<Waiter> queue_ VL_GUARDED_BY(mu_);  // in order of arrival
  WorkerFigures figures_ VL_GUARDED_BY(mu_);
};

}  // namespace echo
