// run/clock: the monotonic clock the run's times are read on.
#pragma once

#include <chrono>
#include <cstdint>

// Monotonic microseconds since an unspecified start (the clock of
// std::chrono::steady_clock and CLOCK_MONOTONIC).
inline int64_t mono_now_us() {
  using namespace std::chrono;
  return duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
}
