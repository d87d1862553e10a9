// The Prometheus text of pellidor's figures (the --metrics page), in two
// steps, both on the endpoint's thread when a scrape asks for the page:
// metrics_fill takes a small snapshot of what the once-a-second collection
// of the measurement session has gathered (the counters, the causes, the
// verdicts, the histograms reduced to their cumulative counts on the fixed
// bounds), metrics_text formats one. Both reuse the buffers of the view and
// of the builder they are given, page after page. Pure.
//
// Families (every sample has the label run="..." and, in a sharded run,
// shard="I/N"):
//   pellidor_exchanges_total{mode,outcome}  counter, outcome served, failed, soft_failed
//   pellidor_failures_total{mode,cause}     counter, failed exchanges by cause
//   pellidor_verdicts_total{mode,verdict}   counter, served exchanges by verdict (clean,
//                                           modified, blocked); only with --verdicts
//   pellidor_bytes_total{direction}         counter, in (received) and out (sent), served
//                                           exchanges
//   pellidor_missed_starts_total            counter, intended starts not begun on time
//   pellidor_worker_busy_seconds_total      counter, time the workers were busy, summed over
//                                           them; only with a rate (-R)
//   pellidor_target_rate                    gauge, exchanges per second asked (-R); 0: none
//   pellidor_workers                        gauge, the worker pool: -t, grown by --max-workers
//   pellidor_workers_busy                   gauge, workers not idle (with a rate: not waiting
//                                           for their intended start)
//   pellidor_exchanges_in_flight            gauge, exchanges begun and not yet ended
//   pellidor_<timing>_seconds{mode}         histogram per timing with samples, on the
//                                           bounds of stats/prom_buckets.h
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/prom_text.h"
#include "pellidor/measure_report.h"
#include "stats/board.h"
#include "stats/prom_buckets.h"

// One timing as a Prometheus histogram.
struct TimingFigures {
  std::string_view name;               // "exchange", ... (stats::timing_name: static)
  stats::PromCumulative cumulative{};  // (bound s, count at or below)
  double sum_s = 0;                    // sum of the values, seconds
  uint64_t count = 0;
};

// The worker pool at one moment.
struct PoolGauges {
  uint64_t workers = 0;    // the pool: -t, grown by --max-workers
  uint64_t busy = 0;       // workers not idle (at most `workers`)
  uint64_t in_flight = 0;  // exchanges under way (at most `workers`)
};

struct MetricsView {
  // Fixed for the run:
  std::string run;           // the run label
  std::string mode;          // "respmod" or "reqmod"
  std::string shard;         // "I/N" of --shard; empty: not sharded
  double target_rate = 0;    // -R, 0 without
  bool verdicts_on = false;  // --verdicts: the verdicts family is shown
  // From the last collection:
  CounterTotals totals;                                   // the counters
  std::vector<std::pair<std::string, uint64_t>> causes;   // failures by cause, nonzero
  std::array<uint64_t, stats::kVerdictCount> verdicts{};  // served exchanges by verdict
  std::vector<TimingFigures> timings;                     // the timings with samples, report order
  // Read at the scrape:
  PoolGauges pool;
};

// Sets the figures of *v from the counters `totals` and everything measured
// so far, `all`, keeping its fixed part and its buffers.
void metrics_fill(const CounterTotals& totals, const stats::Interval& all, MetricsView* v);
// The page of `v` into *out (emptied first, its buffer kept).
void metrics_text(const MetricsView& v, base::PromText* out);
std::string metrics_text(const MetricsView& v);
