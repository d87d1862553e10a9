// Pace settings, the stop signal and the missed-start counter.
#include "run/pace.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>

#include "run/run.h"

int PAUSE_MS = 500;
int RECONNECT_WAIT_MS = 1000;
double DROP_SHARE = -1;
int STAGGER_MS = -1;
int CLOSE_GRACEFUL = 0;
double RATE = 0;
double RAMP_S = 0;
double DURATION_S = 0;
double WARMUP_S = 0;
double EXCHANGE_DEADLINE_S = 0;

int64_t RUN_START_US = 0;
std::atomic<int64_t> RUN_STOP_US{0};
std::atomic<uint64_t> missed_stats{0};

namespace {

// The stop wait: a condition the waiting threads sleep on, woken once by
// request_stop. The flag itself is _THE_END; the mutex only orders the
// wake-up against a thread that is about to sleep.
vl_mutex stop_mtx;
pthread_cond_t stop_cond = PTHREAD_COND_INITIALIZER;

timespec monotonic_timespec(int64_t us) {
  timespec ts = {};
  ts.tv_sec = static_cast<time_t>(us / 1'000'000);
  ts.tv_nsec = static_cast<long>((us % 1'000'000) * 1000);
  return ts;
}

}  // namespace

int stagger_ms(bool reqmod) {
  if (STAGGER_MS >= 0) return STAGGER_MS;
  return reqmod ? 1000 : 0;
}

int64_t mono_now_us() {
  using namespace std::chrono;
  return duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
}

namespace {

// Made when the program starts, so that the descriptor is there before any
// thread waits and a run's count of descriptors does not change with it.
const int stop_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);

// The wait on the stop's descriptor: one ppoll (monotonic, to the
// microsecond) and no lock shared by the waiting threads. False when the
// descriptor cannot be waited on; then *stopping is not set.
bool wait_on_stop_fd(int64_t until_us, bool* stopping) {
  if (stop_fd < 0) return false;
  for (;;) {
    const int64_t left = until_us - mono_now_us();
    if (left <= 0) break;
    const timespec t = {static_cast<time_t>(left / 1'000'000),
                        static_cast<long>((left % 1'000'000) * 1000)};
    pollfd p = {stop_fd, POLLIN, 0};
    const int rc = ppoll(&p, 1, &t, nullptr);
    if (rc > 0) break;  // readable: the stop
    if (rc < 0 && errno != EINTR) return false;
  }
  *stopping = _THE_END.load() != 0;
  return true;
}

}  // namespace

int stop_wake_fd() {
  return stop_fd;
}

void request_stop() {
  int64_t unset = 0;
  RUN_STOP_US.compare_exchange_strong(unset, mono_now_us());
  vl_mutex_lock lock(stop_mtx);
  begin_stop();
  pthread_cond_broadcast(&stop_cond);
  // After _THE_END: a poll that sees the descriptor readable sees the flag.
  if (const int fd = stop_wake_fd(); fd >= 0) {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = write(fd, &one, sizeof one);
  }
}

bool wait_for_stop_until(int64_t until_us) {
  if (_THE_END.load() != 0) return true;
  if (until_us <= mono_now_us()) return false;
  if (bool stopping = false; wait_on_stop_fd(until_us, &stopping)) return stopping;
  const timespec deadline = monotonic_timespec(until_us);
  vl_mutex_lock lock(stop_mtx);
  while (_THE_END.load() == 0) {
    if (pthread_cond_clockwait(&stop_cond, stop_mtx.native(), CLOCK_MONOTONIC, &deadline) != 0) {
      break;  // the deadline passed (ETIMEDOUT)
    }
  }
  return _THE_END.load() != 0;
}

bool wait_for_stop_ms(int ms) {
  if (ms <= 0) return _THE_END.load() != 0;
  return wait_for_stop_until(mono_now_us() + static_cast<int64_t>(ms) * 1000);
}

void reset_pace_state() {
  PAUSE_MS = 500;
  RECONNECT_WAIT_MS = 1000;
  DROP_SHARE = -1;
  STAGGER_MS = -1;
  CLOSE_GRACEFUL = 0;
  RATE = 0;
  RAMP_S = 0;
  DURATION_S = 0;
  WARMUP_S = 0;
  EXCHANGE_DEADLINE_S = 0;
  RUN_START_US = 0;
  RUN_STOP_US.store(0);
  missed_stats.store(0);
  if (const int fd = stop_wake_fd(); fd >= 0) {  // readable no more
    uint64_t count = 0;
    [[maybe_unused]] const ssize_t n = read(fd, &count, sizeof count);
  }
}
