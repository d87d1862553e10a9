// The Prometheus text of pellidor's figures (the --metrics page). Pure.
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

#include <string>

#include "pellidor/measure_report.h"
#include "stats/board.h"

struct MetricsView {
  std::string run;                       // the run label
  std::string mode;                      // "respmod" or "reqmod"
  double target_rate = 0;                // -R, 0 without
  int workers = 0;                       // -t
  CounterTotals totals;                  // the counters now
  const stats::Interval* all = nullptr;  // everything measured so far; null: nothing yet
};

std::string metrics_text(const MetricsView& v);
