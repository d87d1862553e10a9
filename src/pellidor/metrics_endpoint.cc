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
  MetricsView view;  // the fixed part: run label, mode, rate, workers
  double linger_s = 0;
  vl_mutex mtx;
  std::string text VL_GUARDED_BY(mtx);  // the page served now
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
  e->view.run =
      metrics.METRICS_RUN != nullptr ? metrics.METRICS_RUN : default_run_label(start_time);
  e->view.mode = settings.DoReqmod ? "reqmod" : "respmod";
  e->view.target_rate = settings.open_loop() ? settings.RATE : 0;
  e->view.workers = settings.threadsnum;
  e->linger_s = metrics.METRICS_LINGER_S;
  {
    vl_mutex_lock lock(e->mtx);
    e->text = metrics_text(e->view);
  }
  Endpoint* raw = e.get();
  base::HttpEndpoint::Page page{std::string(base::kPromContentType), [raw] {
                                  vl_mutex_lock lock(raw->mtx);
                                  return raw->text;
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
  MetricsView v = endpoint->view;
  v.totals = totals;
  v.all = &all;
  std::string text = metrics_text(v);
  vl_mutex_lock lock(endpoint->mtx);
  endpoint->text.swap(text);
}

void metrics_finish() {
  if (endpoint == nullptr || !endpoint->http) return;
  if (endpoint->linger_s > 0) {
    std::this_thread::sleep_for(std::chrono::duration<double>(endpoint->linger_s));
  }
  endpoint->http->stop();
}
