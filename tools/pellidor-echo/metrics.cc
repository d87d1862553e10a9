// metrics: the counters of the echo server as a Prometheus page.
#include "metrics.h"

#include <cstring>

#include "base/prom_text.h"
#include "record.h"
#include "server.h"

namespace echo {

namespace {
constexpr const char* kOutcomeNames[ExchangeTally::kOutcomes] = {"served", "error",   "fault",
                                                                 "stall",  "aborted", "other"};
}  // namespace

const char* ExchangeTally::OutcomeName(size_t outcome) {
  return kOutcomeNames[outcome];
}

void ExchangeTally::Count(const ExchangeRecord& r) {
  size_t outcome = kOutcomes - 1;
  for (size_t i = 0; i + 1 < kOutcomes; ++i) {
    if (r.outcome == kOutcomeNames[i]) outcome = i;
  }
  const auto fault = static_cast<size_t>(r.fault);
  if (fault >= kFaults) return;
  counts_[fault * kOutcomes + outcome].fetch_add(1, std::memory_order_relaxed);
}

std::string MetricsPage(const Counters& c, const ExchangeTally& tally) {
  constexpr auto relaxed = std::memory_order_relaxed;
  base::PromText p;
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
  return p.text();
}

std::unique_ptr<base::HttpEndpoint> StartMetrics(const std::string& address,
                                                 const Counters* counters,
                                                 const ExchangeTally* tally, std::string* error) {
  base::HttpEndpoint::Page page{std::string(base::kPromContentType),
                                [counters, tally] { return MetricsPage(*counters, *tally); }};
  auto endpoint = base::HttpEndpoint::open(address, "/metrics", page, error);
  if (endpoint && !endpoint->start()) {
    *error = "cannot start the metrics thread";
    return nullptr;
  }
  return endpoint;
}

}  // namespace echo
