// The open-loop pool's account.
#include "pellidor/pool_report.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "load/start_sequence.h"

namespace {

// Works out whether the worker pool held the run's rate. pool_summary turns settings and relaxed
// counter reads into plain figures, pool_line words them, and pool_target uses the same
// pool_needed estimate to decide growth during a run. Failed and soft-failed exchanges count
// beside served ones, because the estimate rests on busy time per exchange.
uint64_t exchanges_of(const RunCounters& c) {
  constexpr auto relaxed = std::memory_order_relaxed;
  return c.requests_stats.load(relaxed) + c.failed_requests_stats.load(relaxed) +
         c.soft_failed_requests_stats.load(relaxed);
}

}  // namespace

double peak_rate(const Settings& s) {
  double most = s.RATE;
  for (const auto& stage : s.STAGES) most = std::max(most, stage.to);
  return most;
}

PoolSummary pool_summary(const Settings& s, const RunState& state, double elapsed_s) {
  constexpr auto relaxed = std::memory_order_relaxed;
  const RunCounters& c = state.counters;
  PoolSummary p;
  p.start = static_cast<uint64_t>(std::max(s.threadsnum, 0));
  // The -t count is the floor, so a lower counter never shows fewer workers than the run was
  // started with.
  p.ran = std::max(c.workers_running.load(relaxed), p.start);
  p.max = static_cast<uint64_t>(std::max(s.MAX_WORKERS, 0));
  p.limit_seconds = c.limit_seconds.load(relaxed);
  // Rounds to the nearest second and never below 1: 12.4 gives 12, 0.2 gives 1.
  p.run_seconds = static_cast<uint64_t>(std::max<long long>(std::llround(elapsed_s), 1));
  // Rounding down can leave the counted seconds above the run's length; the cap prevents a line
  // such as "13 of 12 s".
  p.limit_seconds = std::min(p.limit_seconds, p.run_seconds);
  const double exhausted_s = static_cast<double>(c.pool_exhausted_us.load(relaxed)) / 1e6;
  p.exhausted_share = elapsed_s > 0 ? std::min(exhausted_s / elapsed_s, 1.0) : 0;
  p.needed = pool_needed(peak_rate(s), c.workers_busy_us.load(relaxed), exchanges_of(c));
  p.limited = c.missed_stats.load(relaxed) > 0 && p.limit_seconds > 0;
  return p;
}

std::string pool_line(const PoolSummary& p) {
  char buf[320];
  std::string ran;
  if (p.max > 0) {
    snprintf(buf, sizeof buf, ", %llu ran (--max-workers %llu)",
             static_cast<unsigned long long>(p.ran), static_cast<unsigned long long>(p.max));
    ran = buf;
  }
  if (!p.limited) {
    if (p.max == 0) return "";
    snprintf(buf, sizeof buf, "The workers kept up: -t is %llu%s\n",
             static_cast<unsigned long long>(p.start), ran.c_str());
    return buf;
  }
  snprintf(buf, sizeof buf,
           "The workers were the limit for %llu of %llu s (the pool exhausted %.0f%% of the "
           "time): this rate needs about %llu workers, -t is %llu%s\n",
           static_cast<unsigned long long>(p.limit_seconds),
           static_cast<unsigned long long>(p.run_seconds), p.exhausted_share * 100,
           static_cast<unsigned long long>(p.needed), static_cast<unsigned long long>(p.start),
           ran.c_str());
  return buf;
}

uint64_t pool_target(double rate, const RunCounters& c, uint64_t running, uint64_t most,
                     uint64_t exhausted_before) {
  if (c.pool_exhausted_us.load(std::memory_order_relaxed) == exhausted_before) return running;
  const uint64_t needed =
      pool_needed(rate, c.workers_busy_us.load(std::memory_order_relaxed), exchanges_of(c));
  // The integer form of 5/4 rounded up: needed 10 gives 53 / 4 = 13. The running + 1 term still
  // grows the pool when the estimate is at or below its present size.
  const uint64_t want = std::max(running + 1, (needed * 5 + 3) / 4);
  return std::min(want, most);
}
