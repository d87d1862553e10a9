// metrics: the counters of the echo server as a Prometheus page.
#include "metrics.h"

#include <cstring>
#include <string_view>
#include <utility>

#include "base/prom_text.h"
#include "record.h"
#include "server.h"
#include "workers.h"

namespace echo {

namespace {
constexpr const char* kOutcomeNames[ExchangeTally::kOutcomes] = {"served", "error",   "fault",
                                                                 "stall",  "aborted", "other"};
constexpr const char* kVerdictNames[ExchangeTally::kVerdicts] = {"clean", "modified", "blocked"};

// The index of the verdict of a record's scan line ("blocked NAME" is
// blocked); kVerdicts: none.
size_t VerdictOf(std::string_view scan) {
  if (scan.empty()) return ExchangeTally::kVerdicts;
  const std::string_view word = scan.substr(0, scan.find(' '));
  for (size_t v = 0; v < ExchangeTally::kVerdicts; ++v) {
    if (word == kVerdictNames[v]) return v;
  }
  return ExchangeTally::kVerdicts;
}

void Connections(base::PromText& p, const Counters& c) {
  constexpr auto relaxed = std::memory_order_relaxed;
  p.family("pellidor_echo_connections_total", "counter", "Connections accepted.");
  p.sample("pellidor_echo_connections_total", {}, c.connections.load(relaxed));
  p.family("pellidor_echo_connections_open", "gauge", "Connections open now.");
  const int64_t open = c.open.load(relaxed);
  p.sample("pellidor_echo_connections_open", {}, static_cast<uint64_t>(open > 0 ? open : 0));
  p.family("pellidor_echo_connections_refused_total", "counter",
           "Connections refused with 503 at the connection cap.");
  p.sample("pellidor_echo_connections_refused_total", {}, c.refused.load(relaxed));
  p.family("pellidor_echo_served_total", "counter", "Complete, allowed 2xx answers sent.");
  p.sample("pellidor_echo_served_total", {}, c.served.load(relaxed));
}

void Exchanges(base::PromText& p, const ExchangeTally& tally, bool scanning) {
  p.family("pellidor_echo_exchanges_total", "counter", "Exchanges ended, by fault and outcome.");
  for (size_t f = 0; f < ExchangeTally::kFaults; ++f) {
    for (size_t o = 0; o < ExchangeTally::kOutcomes; ++o) {
      const uint64_t n = tally.Get(f, o);
      if (n == 0) continue;
      p.sample("pellidor_echo_exchanges_total",
               {{"fault", std::string(FaultName(static_cast<Fault>(f)))},
                {"outcome", ExchangeTally::OutcomeName(o)}},
               n);
    }
  }
  if (!scanning) return;
  p.family("pellidor_echo_verdicts_total", "counter", "Exchanges the scanner judged, by verdict.");
  for (size_t v = 0; v < ExchangeTally::kVerdicts; ++v) {
    p.sample("pellidor_echo_verdicts_total", {{"verdict", ExchangeTally::VerdictName(v)}},
             tally.Verdicts(v));
  }
}

void Workers(base::PromText& p, const WorkerPool& pool) {
  const WorkerState s = pool.state();
  auto whole = [](int64_t v) { return static_cast<uint64_t>(v > 0 ? v : 0); };
  p.family("pellidor_echo_workers", "gauge", "Workers of the pool (--workers).");
  p.sample("pellidor_echo_workers", {}, whole(s.workers));
  p.family("pellidor_echo_workers_busy", "gauge", "Workers in service now.");
  p.sample("pellidor_echo_workers_busy", {}, whole(s.busy));
  p.family("pellidor_echo_queue_length", "gauge", "Exchanges waiting for a worker now.");
  p.sample("pellidor_echo_queue_length", {}, whole(s.waiting));
  p.family("pellidor_echo_queued_total", "counter", "Exchanges that got a worker after waiting.");
  p.sample("pellidor_echo_queued_total", {}, s.figures.queued);
  p.family("pellidor_echo_overloaded_total", "counter",
           "Exchanges refused with 503 as the worker queue was full.");
  p.sample("pellidor_echo_overloaded_total", {}, s.figures.overloaded);
  std::array<std::pair<double, uint64_t>, base::kPromBoundsUs.size()> cumulative;
  for (size_t k = 0; k < cumulative.size(); ++k) {
    cumulative[k] = {static_cast<double>(base::kPromBoundsUs[k]) / 1e6, s.wait_at_or_below[k]};
  }
  p.family("pellidor_echo_queue_wait_seconds", "histogram",
           "Time an exchange waited in the queue for a worker, seconds.");
  p.histogram("pellidor_echo_queue_wait_seconds", {}, cumulative,
              static_cast<double>(s.wait_sum_us) / 1e6, s.wait_count);
}

}  // namespace

const char* ExchangeTally::OutcomeName(size_t outcome) {
  return kOutcomeNames[outcome];
}

const char* ExchangeTally::VerdictName(size_t verdict) {
  return kVerdictNames[verdict];
}

void ExchangeTally::Count(const ExchangeRecord& r) {
  size_t outcome = kOutcomes - 1;
  for (size_t i = 0; i + 1 < kOutcomes; ++i) {
    if (r.outcome == kOutcomeNames[i]) outcome = i;
  }
  const auto fault = static_cast<size_t>(r.fault);
  if (fault >= kFaults) return;
  counts_[fault * kOutcomes + outcome].fetch_add(1, std::memory_order_relaxed);
  const size_t verdict = VerdictOf(r.scan);
  if (verdict < kVerdicts) verdicts_[verdict].fetch_add(1, std::memory_order_relaxed);
}

std::string MetricsPage(const MetricsSources& s) {
  base::PromText p;
  Connections(p, *s.counters);
  Exchanges(p, *s.tally, s.scanning);
  if (s.workers != nullptr) Workers(p, *s.workers);
  return p.text();
}

std::unique_ptr<base::HttpEndpoint> StartMetrics(const std::string& address,
                                                 const MetricsSources& sources,
                                                 std::string* error) {
  base::HttpEndpoint::Page page{std::string(base::kPromContentType),
                                [sources] { return MetricsPage(sources); }};
  auto endpoint = base::HttpEndpoint::open(address, "/metrics", page, error);
  if (endpoint && !endpoint->start()) {
    *error = "cannot start the metrics thread";
    return nullptr;
  }
  return endpoint;
}

}  // namespace echo
