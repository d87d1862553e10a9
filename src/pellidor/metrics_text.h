// The Prometheus text of pellidor's figures (the --metrics page), in two
// steps: metrics_view takes a small snapshot of the figures (once a second,
// on the collecting thread: the histograms reduced to their cumulative
// counts on the fixed bounds), metrics_text formats one (on the endpoint's
// thread, only when the page is asked for). Pure.
//
// Families (every sample has the label run="..."):
//   pellidor_exchanges_total{mode,outcome}  counter, outcome served, failed, soft_failed
//   pellidor_failures_total{mode,cause}     counter, failed exchanges by cause
//   pellidor_bytes_total{direction}         counter, in (received) and out (sent), served
//                                           exchanges
//   pellidor_missed_starts_total            counter, intended starts not begun on time
//   pellidor_target_rate                    gauge, exchanges per second asked (-R); 0: none
//   pellidor_workers                        gauge, worker threads of the run (-t)
//   pellidor_<timing>_seconds{mode}         histogram per timing with samples, on the
//                                           bounds of stats/prom_buckets.h
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "pellidor/measure_report.h"
#include "stats/board.h"

// One timing as a Prometheus histogram.
struct TimingFigures {
  std::string name;                                     // "exchange", ...
  std::vector<std::pair<double, uint64_t>> cumulative;  // (bound s, count at or below)
  double sum_s = 0;                                     // sum of the values, seconds
  uint64_t count = 0;
};

struct MetricsView {
  std::string run;                                       // the run label
  std::string mode;                                      // "respmod" or "reqmod"
  double target_rate = 0;                                // -R, 0 without
  int workers = 0;                                       // -t
  CounterTotals totals;                                  // the counters
  std::vector<std::pair<std::string, uint64_t>> causes;  // failures by cause, nonzero
  std::vector<TimingFigures> timings;                    // the timings with samples, report order
};

// `fixed` (run, mode, rate, workers) with the figures of `totals` and of
// everything measured so far, `all`.
MetricsView metrics_view(const MetricsView& fixed, const CounterTotals& totals,
                         const stats::Interval& all);
std::string metrics_text(const MetricsView& v);
