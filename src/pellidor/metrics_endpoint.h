// The --metrics endpoint of pellidor: an HTTP endpoint (base/http_endpoint.h)
// at /metrics serving the run's figures in the Prometheus text format while
// the run lasts.
//
// What is served is a small snapshot of the figures the once-a-second
// collection of the measurement session prepares (metrics_publish, on the
// collecting thread: counters and the histograms' cumulative counts); the
// endpoint's thread copies it under a lock held only for that copy and
// formats the page from the copy when asked: serving takes nothing from the
// workers, and an unscraped endpoint costs only the snapshot. The figures are therefore at most a
// second old; the last publication (at the end of the run) holds the final
// totals, and --metrics-linger keeps serving them a while before the
// process ends, so that a scraper sees them.
//
// Thread safety: the settings are written while the command line is parsed,
// then only read. metrics_open on the main thread before the workers;
// metrics_publish and metrics_finish from the thread that runs the
// measurement session's collections (they exclude each other there).
#pragma once

#include <string>

#include "pellidor/measure_report.h"
#include "run/settings.h"
#include "stats/board.h"

struct MetricsSettings {
  // ADDR:PORT to serve /metrics on (IPv4 address, localhost or [IPv6]), or
  // null: no endpoint. Default null. Option --metrics.
  const char* METRICS_ADDR = nullptr;
  // The value of the `run` label, or null: the host name, '@' and the start
  // time in ISO 8601 UTC ("host@2027-01-04T05:00:00Z"). Option --metrics-run.
  const char* METRICS_RUN = nullptr;
  // Seconds the endpoint keeps serving the final figures after the run has
  // ended; 0 (the default): none. Option --metrics-linger.
  double METRICS_LINGER_S = 0;

  bool wanted() const { return METRICS_ADDR != nullptr; }
};

// Binds the endpoint of `metrics` and starts its thread, serving the zero
// figures of `settings` until the first publication. -1 when started or
// not wanted; else 255 with the reason in *error (an address that cannot be
// parsed or bound). `start_time` (seconds since the epoch) goes into the
// default run label. Both settings outlive the endpoint.
int metrics_open(const Settings& settings, const MetricsSettings& metrics, long start_time,
                 std::string* error);
// Prepares the text of the run's figures now: the counters `totals` and
// everything the run measured, `all`. Does nothing without an endpoint.
void metrics_publish(const CounterTotals& totals, const stats::Interval& all);
// At the end of the run, after the last publication: waits --metrics-linger
// seconds, then stops the endpoint. Does nothing without an endpoint.
void metrics_finish();
