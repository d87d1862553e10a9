// run/stop: the stop of a run, in one place: the flag, the deadline by
// which every exchange under way ends, the time it began, and the waits
// that end at once when it begins (a timed wait, and a descriptor for
// poll()).
//
// Thread safety: request() is called by the main thread (a second call, as
// SIGINT during the stop at the limit, keeps the first time and deadline);
// every other member may be called from any thread at once. A Stop outlives
// every thread that waits on it.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "base/base.h"

class Stop {
 public:
  // A stop whose deadline comes `timeout_s` seconds after it begins (the
  // run's CONN_TIMEOUT). Makes the wake descriptor.
  explicit Stop(int timeout_s);
  ~Stop();
  Stop(const Stop&) = delete;
  Stop& operator=(const Stop&) = delete;

  // Begins the stop: records its time, sets the deadline to now + the
  // time-out, then the flag, and wakes every thread in a wait below.
  void request();
  // True once the stop has begun.
  bool requested() const { return flag_.load() != 0; }
  // Monotonic time the stop began, us; 0 before.
  int64_t began_us() const { return began_us_.load(); }
  // 0 while the run goes on; once the stop has begun, the steady-clock time
  // (nanoseconds, as steady_clock::now().time_since_epoch()) by which every
  // exchange and connect under way ends, as a failure. The workers hand its
  // address to every request record and connect (the client layer reads it
  // before each wait).
  const std::atomic<int64_t>* deadline() const { return &deadline_ns_; }

  // Waits until the monotonic time `until_us` or the stop, whichever comes
  // first. True when the run is stopping (also when it already was).
  bool wait_until(int64_t until_us) const;
  // The same for `ms` milliseconds from now; ms <= 0 only looks at the flag.
  bool wait_ms(int ms) const;
  // A descriptor that becomes readable when the stop begins and stays so,
  // for a wait in poll() that is to end at the stop; -1 when it could not be
  // made (then only the waits above end at the stop). Closed with the Stop.
  int wake_fd() const { return wake_fd_; }

 private:
  bool wait_on_wake_fd(int64_t until_us, bool* stopping) const;

  const int timeout_s_;
  std::atomic<int> flag_{0};
  std::atomic<int64_t> deadline_ns_{0};
  std::atomic<int64_t> began_us_{0};
  int wake_fd_ = -1;
  // The wait without the descriptor: a condition woken once by request();
  // the mutex only orders the wake-up against a thread about to sleep.
  mutable vl_mutex mtx_;
  mutable pthread_cond_t cond_ = PTHREAD_COND_INITIALIZER;
};
