// The run's sequence of intended starts.
#include "load/start_sequence.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

constexpr double kForever = std::numeric_limits<double>::infinity();

// Seconds into a stretch (rates r0 to r1 over dur) at which `n` starts are
// due, the stretch being long enough; +infinity when never.
double time_for_count(double n, double dur, double r0, double r1) {
  if (!std::isfinite(dur) && r0 <= 0) return kForever;
  if (n <= 0) return 0;
  if (r1 == r0 || !std::isfinite(dur)) return r0 > 0 ? n / r0 : kForever;
  const double a = (r1 - r0) / (2 * dur);  // count(t) = r0 t + a t^2
  const double disc = r0 * r0 + 4 * a * n;
  if (disc < 0) return kForever;
  const double root = r0 + std::sqrt(disc);
  return root > 0 ? 2 * n / root : kForever;
}

}  // namespace

void RateProfile::add(double dur, double r0, double r1) {
  Piece p;
  if (!pieces_.empty()) {
    const Piece& last = pieces_.back();
    p.t0 = last.t0 + last.dur;
    p.n0 = last.n0 + (last.r0 + last.r1) / 2 * last.dur;
  }
  p.dur = dur;
  p.r0 = r0;
  p.r1 = r1;
  pieces_.push_back(p);
}

RateProfile RateProfile::steady(double rate, double ramp_s) {
  RateProfile p;
  if (ramp_s > 0) p.add(ramp_s, 0, rate);
  p.add(kForever, rate, rate);
  return p;
}

RateProfile RateProfile::stretches(const std::vector<RateStretch>& list) {
  RateProfile p;
  double from = 0;
  for (const RateStretch& s : list) {
    p.add(s.seconds, from, s.to);
    p.length_s_ += s.seconds;
    from = s.to;
  }
  p.add(kForever, from, from);
  return p;
}

double RateProfile::count_at(double t) const {
  if (t <= 0 || pieces_.empty()) return 0;
  for (const Piece& p : pieces_) {
    if (t >= p.t0 + p.dur) continue;
    const double x = t - p.t0;
    const double slope = std::isfinite(p.dur) ? (p.r1 - p.r0) / p.dur : 0;
    return p.n0 + p.r0 * x + slope * x * x / 2;
  }
  return 0;  // not reached: the last piece is endless
}

double RateProfile::start_of(uint64_t j) const {
  const double n = static_cast<double>(j);
  for (size_t i = 0; i < pieces_.size(); ++i) {
    const Piece& p = pieces_[i];
    const bool last = i + 1 == pieces_.size();
    const double n1 = last ? kForever : pieces_[i + 1].n0;
    if (n >= n1) continue;
    return p.t0 + time_for_count(n - p.n0, p.dur, p.r0, p.r1);
  }
  return kForever;
}

uint64_t RateProfile::due_before(double t) const {
  const double count = count_at(t);
  if (count <= 0) return 0;
  return static_cast<uint64_t>(std::ceil(count));
}

double RateProfile::rate_at(double t) const {
  for (const Piece& p : pieces_) {
    if (t >= p.t0 + p.dur) continue;
    if (!std::isfinite(p.dur)) return p.r0;
    return p.r0 + (p.r1 - p.r0) * std::max(t - p.t0, 0.0) / p.dur;
  }
  return 0;
}

StartTicket StartSequence::take(int64_t now_us) {
  StartTicket t;
  t.number = next_.fetch_add(1, std::memory_order_relaxed);
  const double at = profile_.start_of(t.number);
  t.intended_us = std::isfinite(at) ? std::llround(at * 1e6) : INT64_MAX;
  if (now_us < t.intended_us) {
    t.waits = true;
    waiting_.fetch_add(1, std::memory_order_relaxed);
    return t;
  }
  if (waiting_.load(std::memory_order_relaxed) > 0) return t;  // a free worker is waking
  count_exhausted(t.intended_us, now_us);
  const double next_at = profile_.start_of(t.number + 1);
  if (!std::isfinite(next_at) || now_us < std::llround(next_at * 1e6)) return t;
  t.missed = true;
  counters_.missed_stats.fetch_add(1, std::memory_order_relaxed);
  const int64_t second = now_us / 1'000'000;
  int64_t seen = last_limit_second_.load(std::memory_order_relaxed);
  while (seen < second &&
         !last_limit_second_.compare_exchange_weak(seen, second, std::memory_order_relaxed)) {
  }
  if (seen < second) counters_.limit_seconds.fetch_add(1, std::memory_order_relaxed);
  return t;
}

void StartSequence::count_exhausted(int64_t intended_us, int64_t now_us) {
  int64_t seen = exhausted_until_.load(std::memory_order_relaxed);
  while (seen < now_us &&
         !exhausted_until_.compare_exchange_weak(seen, now_us, std::memory_order_relaxed)) {
  }
  if (seen >= now_us) return;
  const int64_t from = std::max(intended_us, seen);
  counters_.pool_exhausted_us.fetch_add(static_cast<uint64_t>(now_us - from),
                                        std::memory_order_relaxed);
}

void StartSequence::finish_worker(int64_t stop_us, int64_t held_intended_us) {
  if (held_intended_us >= 0 && held_intended_us < stop_us)
    counters_.missed_stats.fetch_add(1, std::memory_order_relaxed);
  const uint64_t left = leaving_.fetch_add(1, std::memory_order_acq_rel) + 1;
  if (left != counters_.workers_running.load(std::memory_order_acquire)) return;
  const uint64_t due = profile_.due_before(static_cast<double>(stop_us) / 1e6);
  const uint64_t taken = next_.load(std::memory_order_relaxed);
  if (due > taken) counters_.missed_stats.fetch_add(due - taken, std::memory_order_relaxed);
}

uint64_t pool_needed(double rate, uint64_t busy_us, uint64_t exchanges) {
  if (exchanges == 0 || rate <= 0) return 0;
  const double mean_s = static_cast<double>(busy_us) / static_cast<double>(exchanges) / 1e6;
  return static_cast<uint64_t>(std::ceil(rate * mean_s - 1e-9));
}

ScheduledTimes scheduled_times(int64_t intended_us, int64_t began_us, int64_t exchange_us) {
  ScheduledTimes t;
  t.lag_us = std::max<int64_t>(began_us - intended_us, 0);
  t.corrected_us = exchange_us + t.lag_us;
  return t;
}
