// The open-loop pool's account: whether the workers (not the server) were
// the limit of a run with a rate, the pool the rate needs by Little's law,
// and how far --max-workers grew the pool. Pure builders over the run's
// counters, and the growth rule main applies.
#pragma once

#include <cstdint>
#include <string>

#include "run/run.h"
#include "run/settings.h"

struct PoolSummary {
  uint64_t start = 0;          // workers at the start (-t)
  uint64_t ran = 0;            // workers that ran (the pool, grown)
  uint64_t max = 0;            // --max-workers; 0: no growth
  uint64_t limit_seconds = 0;  // seconds in which a start was missed
  uint64_t run_seconds = 0;    // the run's length, whole seconds rounded up
  double exhausted_share = 0;  // share of the run's time the pool was exhausted
  uint64_t needed = 0;         // the pool the rate needs: rate x mean busy time per exchange
  bool limited = false;        // a start waited for a free worker past the next one's moment
};

// The rate a pool must hold: -R, or the highest stage's.
double peak_rate(const Settings& settings);
// The summary of the run `state` after `elapsed_s` seconds.
PoolSummary pool_summary(const Settings& settings, const RunState& state, double elapsed_s);
// The line printed after the final report of a run with a rate, e.g. "The
// workers were the limit for 12 of 15 s (the pool exhausted 80% of the
// time): this rate needs about 120 workers, -t is 100"; with --max-workers
// the count that ran. Empty when there is nothing to say.
std::string pool_line(const PoolSummary& summary);

// The pool --max-workers should grow to now: when the pool was exhausted
// since the last look (`exhausted_before`, the counter then), the larger of
// one more worker and 5/4 of what the rate needs by Little's law, at most
// `most`; else `running`.
uint64_t pool_target(double rate, const RunCounters& counters, uint64_t running, uint64_t most,
                     uint64_t exhausted_before);
