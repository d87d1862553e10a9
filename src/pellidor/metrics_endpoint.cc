// The --metrics endpoint: the source of the figures and the endpoint's thread.
#include "pellidor/metrics_endpoint.h"

#include <unistd.h>

#include <chrono>
#include <memory>
#include <thread>

#include "base/base.h"
#include "base/http_endpoint.h"
#include "base/prom_text.h"

namespace {

struct Endpoint {
  std::unique_ptr<base::HttpEndpoint> http;
  double linger_s = 0;
  vl_mutex mtx;  // taken by each scrape and by metrics_serve
  MetricsSource source VL_GUARDED_BY(mtx);
  MetricsView view VL_GUARDED_BY(mtx);     // the fixed part, and the last scrape's figures
  base::PromText page VL_GUARDED_BY(mtx);  // the last scrape's text
};

Endpoint* endpoint = nullptr;  // set by metrics_open before any source, never freed

std::string default_run_label(long start_time) {
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
  return std::string(host) + "@" + iso_utc(int64_t{start_time} * 1000);
}

// The fixed part of the page of `settings`, and its pool before any worker.
MetricsView fixed_view(const Settings& settings, const MetricsSettings& metrics, long start_time) {
  MetricsView f;
  f.run = metrics.METRICS_RUN != nullptr ? metrics.METRICS_RUN : default_run_label(start_time);
  f.mode = settings.DoReqmod ? "reqmod" : "respmod";
  const Shard& shard = settings.shards.shard;
  if (shard.on()) f.shard = std::to_string(shard.index) + "/" + std::to_string(shard.count);
  f.target_rate = settings.open_loop() ? settings.RATE : 0;
  f.verdicts_on = settings.VERDICTS != 0;
  f.pool.workers = static_cast<uint64_t>(settings.threadsnum > 0 ? settings.threadsnum : 0);
  return f;
}

std::string scrape(Endpoint& e) {
  vl_mutex_lock lock(e.mtx);
  if (e.source) e.source(&e.view);
  metrics_text(e.view, &e.page);
  return e.page.text();
}

}  // namespace

int metrics_open(const Settings& settings, const MetricsSettings& metrics, long start_time,
                 std::string* error) {
  if (!metrics.wanted()) return -1;
  auto e = std::make_unique<Endpoint>();
  e->linger_s = metrics.METRICS_LINGER_S;
  {
    vl_mutex_lock lock(e->mtx);
    e->view = fixed_view(settings, metrics, start_time);
  }
  Endpoint* raw = e.get();
  base::HttpEndpoint::Page page{std::string(base::kPromContentType),
                                [raw] { return scrape(*raw); }};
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

void metrics_serve(MetricsSource source) {
  if (endpoint == nullptr) return;
  vl_mutex_lock lock(endpoint->mtx);
  endpoint->source = std::move(source);
}

void metrics_finish() {
  if (endpoint == nullptr || !endpoint->http) return;
  if (endpoint->linger_s > 0) {
    std::this_thread::sleep_for(std::chrono::duration<double>(endpoint->linger_s));
  }
  endpoint->http->stop();
}
