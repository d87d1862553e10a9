// The open-loop schedule.
#include "load/schedule.h"

#include <cmath>

double RateSchedule::start_of(uint64_t j) const {
  const double n = static_cast<double>(j);
  if (ramp_s > 0) {
    const double during_ramp = rate * ramp_s / 2;  // starts due by the end of the ramp
    if (n < during_ramp) return std::sqrt(2 * ramp_s * n / rate);
    return n / rate + ramp_s / 2;
  }
  return n / rate;
}

uint64_t RateSchedule::due_before(double t) const {
  if (t <= 0) return 0;
  double count;
  if (ramp_s > 0 && t <= ramp_s) {
    count = rate * t * t / (2 * ramp_s);
  } else {
    count = rate * (t - ramp_s / 2);
  }
  // The exchanges j = 0 .. ceil(count) - 1 start before t.
  return static_cast<uint64_t>(std::ceil(count));
}

WorkerSchedule::WorkerSchedule(const RateSchedule& schedule, uint64_t worker, uint64_t workers,
                               double from_s)
    : schedule_(schedule), worker_(worker), workers_(workers > 0 ? workers : 1) {
  slot_ = slots_before(from_s);
}

int64_t WorkerSchedule::us_of(uint64_t slot) const {
  return static_cast<int64_t>(std::llround(schedule_.start_of(worker_ + slot * workers_) * 1e6));
}

uint64_t WorkerSchedule::slots_before(double t) const {
  const uint64_t due = schedule_.due_before(t);
  if (due <= worker_) return 0;
  return (due - worker_ + workers_ - 1) / workers_;
}

uint64_t WorkerSchedule::unstarted_before(double t) const {
  const uint64_t due = slots_before(t);
  return due > slot_ ? due - slot_ : 0;
}
