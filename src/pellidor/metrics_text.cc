// The Prometheus text of pellidor's figures.
#include "pellidor/metrics_text.h"

#include <cstdio>

namespace {

// Turns a run's figures into one Prometheus page. metrics_fill copies counters and reduced
// histograms into a view, and metrics_text then writes the exchange families, the pool families
// and one histogram per timing from that view alone. Entries without samples are dropped while
// filling, so the formatting loops write whatever they find. The fixed part of the view and its
// pool gauges must be set separately, since metrics_fill leaves them untouched.
void exchanges(base::PromText& p, const MetricsView& v) {
  const std::string_view mode = v.mode;
  p.family("pellidor_exchanges_total", "counter", "Exchanges ended, by outcome.");
  const std::pair<const char*, uint64_t> outcomes[] = {{"served", v.totals.served},
                                                       {"failed", v.totals.failed},
                                                       {"soft_failed", v.totals.soft_failed}};
  // Outcomes are written even at zero, unlike the causes below, which metrics_fill has already
  // stripped of zero counts.
  for (const auto& [name, n] : outcomes) {
    p.sample("pellidor_exchanges_total", {{"mode", mode}, {"outcome", name}}, n);
  }
  p.family("pellidor_failures_total", "counter", "Failed exchanges, by cause.");
  for (const auto& [cause, n] : v.causes) {
    p.sample("pellidor_failures_total", {{"mode", mode}, {"cause", cause}}, n);
  }
  if (v.verdicts_on) {
    p.family("pellidor_verdicts_total", "counter", "Served exchanges, by verdict (--verdicts).");
    for (size_t i = 0; i < stats::kVerdictCount; ++i) {
      p.sample("pellidor_verdicts_total", {{"mode", mode}, {"verdict", stats::kVerdictNames[i]}},
               v.verdicts[i]);
    }
  }
  p.family("pellidor_bytes_total", "counter", "Bytes of served exchanges, by direction.");
  p.sample("pellidor_bytes_total", {{"direction", "in"}}, v.totals.in_bytes);
  p.sample("pellidor_bytes_total", {{"direction", "out"}}, v.totals.out_bytes);
}

void pool(base::PromText& p, const MetricsView& v) {
  p.family("pellidor_missed_starts_total", "counter",
           "Intended starts of the open-loop schedule not begun on time.");
  p.sample("pellidor_missed_starts_total", {}, v.totals.missed);
  // Keyed on the rate, so without one the family is absent rather than shown as zero.
  if (v.target_rate > 0) {
    p.family("pellidor_worker_busy_seconds_total", "counter",
             "Time the workers were busy, summed over the workers (-R).");
    p.sample("pellidor_worker_busy_seconds_total", {}, static_cast<double>(v.totals.busy_us) / 1e6);
  }
  p.family("pellidor_target_rate", "gauge", "Exchanges per second asked (-R); 0 without.");
  p.sample("pellidor_target_rate", {}, v.target_rate);
  p.family("pellidor_workers", "gauge", "Worker threads of the pool (-t, grown by --max-workers).");
  p.sample("pellidor_workers", {}, v.pool.workers);
  p.family("pellidor_workers_busy", "gauge",
           "Workers not idle (with -R: not waiting for their intended start).");
  p.sample("pellidor_workers_busy", {}, v.pool.busy);
  p.family("pellidor_exchanges_in_flight", "gauge", "Exchanges begun and not yet ended.");
  p.sample("pellidor_exchanges_in_flight", {}, v.pool.in_flight);
}

}  // namespace

// Overwrites the lists entry by entry, with k counting the entries kept: a list grows only when k
// reaches its size, and the resize after each loop cuts leftovers. With three old causes and two
// nonzero now, two are rewritten and the third is removed.
void metrics_fill(const CounterTotals& totals, const stats::Interval& all, MetricsView* v) {
  v->totals = totals;
  size_t k = 0;
  for (const auto& [cause, n] : all.causes.by_name()) {
    if (n == 0) continue;
    if (k == v->causes.size()) v->causes.emplace_back();
    v->causes[k].first.assign(cause);
    v->causes[k++].second = n;
  }
  v->causes.resize(k);
  v->verdicts = all.verdicts;
  v->timings.reserve(stats::kTimingCount);
  k = 0;
  for (const stats::Timing t : stats::kTimingsInOrder) {
    const stats::Histogram& h = all.of(t);
    if (h.count() == 0) continue;
    if (k == v->timings.size()) v->timings.emplace_back();
    // A reused entry still holds the previous scrape's timing, perhaps a different one, so each
    // field must be set again.
    TimingFigures& f = v->timings[k++];
    f.name = stats::timing_name(t);
    stats::prom_cumulative_seconds(h, &f.cumulative);
    // The sum is rebuilt from the mean, in microseconds: 4 samples averaging 2500 give 0.01 s.
    f.sum_s = h.mean() * static_cast<double>(h.count()) / 1e6;
    f.count = h.count();
  }
  v->timings.resize(k);
}

void metrics_text(const MetricsView& v, base::PromText* out) {
  base::PromText& p = *out;
  p.clear();
  const base::PromLabel shared[] = {{"run", v.run}, {"shard", v.shard}};
  // The span's length drops the shard label when the run is not sharded.
  p.shared(std::span<const base::PromLabel>(shared, v.shard.empty() ? 1 : 2));
  exchanges(p, v);
  pool(p, v);
  char name[64];
  for (const TimingFigures& t : v.timings) {
    // snprintf returns the untruncated length, which becomes the view's length, so the text must
    // fit: at most 46 characters of timing name here, and 45 in the help text below.
    const int n = std::snprintf(name, sizeof name, "pellidor_%.*s_seconds",
                                static_cast<int>(t.name.size()), t.name.data());
    const std::string_view family(name, static_cast<size_t>(n));
    char help[64];
    const int h = std::snprintf(help, sizeof help, "Time of %.*s, seconds.",
                                static_cast<int>(t.name.size()), t.name.data());
    p.family(family, "histogram", std::string_view(help, static_cast<size_t>(h)));
    p.histogram(family, {{"mode", v.mode}}, t.cumulative, t.sum_s, t.count);
  }
  // Clears the shared labels before returning, as their array is local to this call.
  p.shared({});
}

std::string metrics_text(const MetricsView& v) {
  base::PromText p;
  metrics_text(v, &p);
  return p.text();
}
