// The Prometheus text of pellidor's figures.
#include "pellidor/metrics_text.h"

#include "base/prom_text.h"
#include "stats/prom_buckets.h"

namespace {

void counters(base::PromText& p, const MetricsView& v) {
  const base::PromLabels run = {{"run", v.run}};
  p.family("pellidor_exchanges_total", "counter", "Exchanges ended, by outcome.");
  const std::pair<const char*, uint64_t> outcomes[] = {{"served", v.totals.served},
                                                       {"failed", v.totals.failed},
                                                       {"soft_failed", v.totals.soft_failed}};
  for (const auto& [name, n] : outcomes) {
    p.sample("pellidor_exchanges_total", {{"run", v.run}, {"mode", v.mode}, {"outcome", name}}, n);
  }
  p.family("pellidor_failures_total", "counter", "Failed exchanges, by cause.");
  for (const auto& [cause, n] : v.causes) {
    p.sample("pellidor_failures_total", {{"run", v.run}, {"mode", v.mode}, {"cause", cause}}, n);
  }
  p.family("pellidor_bytes_total", "counter", "Bytes of served exchanges, by direction.");
  p.sample("pellidor_bytes_total", {{"run", v.run}, {"direction", "in"}}, v.totals.in_bytes);
  p.sample("pellidor_bytes_total", {{"run", v.run}, {"direction", "out"}}, v.totals.out_bytes);
  p.family("pellidor_missed_starts_total", "counter",
           "Intended starts of the open-loop schedule not begun on time.");
  p.sample("pellidor_missed_starts_total", run, v.totals.missed);
  p.family("pellidor_target_rate", "gauge", "Exchanges per second asked (-R); 0 without.");
  p.sample("pellidor_target_rate", run, v.target_rate);
  p.family("pellidor_workers", "gauge", "Worker threads of the run (-t).");
  p.sample("pellidor_workers", run, static_cast<uint64_t>(v.workers > 0 ? v.workers : 0));
}

}  // namespace

MetricsView metrics_view(const MetricsView& fixed, const CounterTotals& totals,
                         const stats::Interval& all) {
  MetricsView v = fixed;
  v.totals = totals;
  for (const auto& [cause, n] : all.causes.by_name()) {
    if (n != 0) v.causes.emplace_back(cause, n);
  }
  for (const stats::Timing t : stats::kTimingsInOrder) {
    const stats::Histogram& h = all.of(t);
    if (h.count() == 0) continue;
    v.timings.push_back({std::string(stats::timing_name(t)), stats::prom_cumulative_seconds(h),
                         h.mean() * static_cast<double>(h.count()) / 1e6, h.count()});
  }
  return v;
}

std::string metrics_text(const MetricsView& v) {
  base::PromText p;
  counters(p, v);
  for (const TimingFigures& t : v.timings) {
    const std::string name = "pellidor_" + t.name + "_seconds";
    p.family(name, "histogram", "Time of " + t.name + ", seconds.");
    p.histogram(name, {{"run", v.run}, {"mode", v.mode}}, t.cumulative, t.sum_s, t.count);
  }
  return p.text();
}
