// The stop: flag, deadline and the waits that end at it.
#include "run/stop.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>

#include "run/clock.h"

namespace {

timespec monotonic_timespec(int64_t us) {
  timespec ts = {};
  ts.tv_sec = static_cast<time_t>(us / 1'000'000);
  ts.tv_nsec = static_cast<long>((us % 1'000'000) * 1000);
  return ts;
}

}  // namespace

Stop::Stop(int timeout_s)
    : timeout_s_(timeout_s), wake_fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

Stop::~Stop() {
  if (wake_fd_ >= 0) close(wake_fd_);
  pthread_cond_destroy(&cond_);
}

void Stop::request() {
  int64_t unset = 0;
  began_us_.compare_exchange_strong(unset, mono_now_us());
  vl_mutex_lock lock(mtx_);
  const auto now = std::chrono::steady_clock::now().time_since_epoch();
  const int64_t deadline =
      std::chrono::duration_cast<std::chrono::nanoseconds>(now + std::chrono::seconds(timeout_s_))
          .count();
  int64_t none = 0;
  deadline_ns_.compare_exchange_strong(none, deadline);
  flag_.store(1);
  pthread_cond_broadcast(&cond_);
  // After the flag: a poll that sees the descriptor readable sees the flag.
  if (wake_fd_ >= 0) {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = write(wake_fd_, &one, sizeof one);
  }
}

// The wait on the wake descriptor: one ppoll (monotonic, to the
// microsecond) and no lock shared by the waiting threads. False when the
// descriptor cannot be waited on; then *stopping is not set.
bool Stop::wait_on_wake_fd(int64_t until_us, bool* stopping) const {
  if (wake_fd_ < 0) return false;
  for (;;) {
    const int64_t left = until_us - mono_now_us();
    if (left <= 0) break;
    const timespec t = monotonic_timespec(left);
    pollfd p = {wake_fd_, POLLIN, 0};
    const int rc = ppoll(&p, 1, &t, nullptr);
    if (rc > 0) break;  // readable: the stop
    if (rc < 0 && errno != EINTR) return false;
  }
  *stopping = requested();
  return true;
}

bool Stop::wait_until(int64_t until_us) const {
  if (requested()) return true;
  if (until_us <= mono_now_us()) return false;
  if (bool stopping = false; wait_on_wake_fd(until_us, &stopping)) return stopping;
  const timespec deadline = monotonic_timespec(until_us);
  vl_mutex_lock lock(mtx_);
  while (!requested()) {
    if (pthread_cond_clockwait(&cond_, mtx_.native(), CLOCK_MONOTONIC, &deadline) != 0) {
      break;  // the deadline passed (ETIMEDOUT)
    }
  }
  return requested();
}

bool Stop::wait_ms(int ms) const {
  if (ms <= 0) return requested();
  return wait_until(mono_now_us() + static_cast<int64_t>(ms) * 1000);
}
