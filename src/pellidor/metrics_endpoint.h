// The --metrics endpoint of pellidor: an HTTP endpoint (base/http_endpoint.h)
// at /metrics serving the run's figures in the Prometheus text format while
// the run lasts.
//
// Nothing is prepared ahead of a scrape: the endpoint's thread, asked for
// the page, calls the source the measurement session registered
// (metrics_serve), which takes the session's lock for as long as it takes to
// copy the counters and causes and to reduce the histograms the
// once-a-second collection has merged to their cumulative counts, and reads
// the pool's gauges; the page is then formatted from that copy, in buffers
// kept from one scrape to the next. Serving takes nothing from the workers,
// and an endpoint nobody scrapes costs nothing per second. The figures are
// those of the last collection, at most a second old (the gauges are read at
// the scrape); the last collection (at the end of the run) holds the final
// totals, and --metrics-linger keeps serving them a while before the process
// ends, so that a scraper sees them.
//
// Thread safety: the settings are written while the command line is parsed,
// then only read. metrics_open on the main thread before the workers;
// metrics_serve once, before the workers; metrics_finish once, at the end,
// from any thread that holds none of the locks the source takes.
#pragma once

#include <functional>
#include <string>

#include "pellidor/metrics_text.h"
#include "run/settings.h"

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
// figures of `settings` until a source is registered. -1 when started or
// not wanted; else 255 with the reason in *error (an address that cannot be
// parsed or bound). `start_time` (seconds since the epoch) goes into the
// default run label. Both settings outlive the endpoint.
int metrics_open(const Settings& settings, const MetricsSettings& metrics, long start_time,
                 std::string* error);
// What a scrape reads: sets the figures of the view it is given
// (metrics_fill) and its pool gauges, leaving the fixed part alone. Called
// on the endpoint's thread, one scrape at a time; it must be thread-safe
// towards the run (take the lock of what it reads) and outlive the endpoint.
using MetricsSource = std::function<void(MetricsView* view)>;
// Serves the figures of `source` from now on. Does nothing without an endpoint.
void metrics_serve(MetricsSource source);
// At the end of the run, after the last collection: waits --metrics-linger
// seconds, then stops the endpoint. Does nothing without an endpoint.
void metrics_finish();
