// The --metrics endpoint: the published text and the endpoint's thread.
#include "pellidor/metrics_endpoint.h"

#include <unistd.h>

#include <chrono>
#include <memory>
#include <thread>

#include "base/base.h"
#include "base/http_endpoint.h"
#include "base/prom_text.h"
#include "pellidor/metrics_text.h"

namespace {

struct Endpoint {
  std::unique_ptr<base::HttpEndpoint> http;
  MetricsView fixed;  // run label, mode, rate, workers
  double linger_s = 0;
  vl_mutex mtx;
  MetricsView view VL_GUARDED_BY(mtx);  // the figures served now
};

Endpoint* endpoint = nullptr;  // set by metrics_open before any publication, never freed

std::string default_run_label(long start_time) {
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
  return std::string(host) + "@" + iso_utc(int64_t{start_time} * 1000);
}

}  // namespace

int metrics_open(const Settings& settings, const MetricsSettings& metrics, long start_time,
                 std::string* error) {
  if (!metrics.wanted()) return -1;
  auto e = std::make_unique<Endpoint>();
  MetricsView& f = e->fixed;
  f.run = metrics.METRICS_RUN != nullptr ? metrics.METRICS_RUN : default_run_label(start_time);
  f.mode = settings.DoReqmod ? "reqmod" : "respmod";
  f.target_rate = settings.open_loop() ? settings.RATE : 0;
  f.workers = settings.threadsnum;
  e->linger_s = metrics.METRICS_LINGER_S;
  {
    vl_mutex_lock lock(e->mtx);
    e->view = f;
  }
  Endpoint* raw = e.get();
  base::HttpEndpoint::Page page{std::string(base::kPromContentType), [raw] {
                                  MetricsView v;
                                  {
                                    vl_mutex_lock lock(raw->mtx);
                                    v = raw->view;
                                  }
                                  return metrics_text(v);
                                }};
  e->http = base::HttpEndpoint::open(metrics.METRICS_ADDR, "/metrics", page, error);
  if (!e->http) {
    *error = "--metrics: " + *error;
    return 255;
  }
  if (!e->http->start()) {
    *error = "--metrics: cannot start the endpoint's thread";
    return 255;
  }
  endpoint = e.release();
  return -1;
}

void metrics_publish(const CounterTotals& totals, const stats::Interval& all) {
  if (endpoint == nullptr) return;
  MetricsView v = metrics_view(endpoint->fixed, totals, all);
  vl_mutex_lock lock(endpoint->mtx);
  endpoint->view = std::move(v);
}

void metrics_finish() {
  if (endpoint == nullptr || !endpoint->http) return;
  if (endpoint->linger_s > 0) {
    std::this_thread::sleep_for(std::chrono::duration<double>(endpoint->linger_s));
  }
  endpoint->http->stop();
}
