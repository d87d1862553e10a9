/*
 * Turns the worker-pool figures of loaded runs into HTML and chart marks. The summary side works
 * from the final line: pool_account wraps what pool_sentence words. The chart side works from the
 * seconds: exhausted_rows has spans_of group them into buckets and mark_of turn each span into a
 * mark, and workers_chart lays those rows under its lines. Runs without worker figures are
 * skipped, but ids keep the run's index in the whole list.
 */
#include "pool.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>

#include "axis.h"
#include "page_parts.h"

namespace pellidor::report {

namespace {

// The strip's two kinds: a start missed, and exhausted without one.
struct MarkKind {
  const char* kind;
  const char* name;
  const char* colour;
};
constexpr MarkKind kLimit = {"limit", "workers the limit (a start missed)", "#6a3d9a"};
constexpr MarkKind kExhausted = {"exhausted", "pool exhausted, no start missed", "#cab2d6"};

constexpr double kShortestLine = 0.1;  // seconds: a shorter line gets no busy mean

bool has_worker_seconds(const Run& r) {
  return std::any_of(r.seconds.begin(), r.seconds.end(),
                     [](const Second& s) { return s.workers.has_value(); });
}

// What the buckets of `width` seconds of one span hold.
struct Span {
  std::int64_t k0 = 0, k1 = 0;  // its first and last bucket
  std::int64_t limit_s = 0;     // seconds with a start missed
  double exhausted_ms = 0;
  // One missed start in a bucket makes the whole bucket a limit one, however many of its seconds
  // were only exhausted.
  bool limit() const { return limit_s > 0; }
};

std::vector<Span> spans_of(const Run& run, double width) {
  std::map<std::int64_t, Span> buckets;
  for (const Second& s : run.seconds) {
    // Seconds with neither a missed start nor exhausted time make no bucket, which leaves the gaps
    // that end a span.
    if (!s.workers || (!s.workers->limit && s.workers->exhausted_ms <= 0)) continue;
    // Second t covers t - 1 to t, so with width 5 the seconds 1 to 5 fall in bucket 0 and second 6
    // opens bucket 1.
    const auto k = static_cast<std::int64_t>(std::floor(double(s.t - 1) / width));
    Span& b = buckets.try_emplace(k, Span{k, k}).first->second;
    b.limit_s += s.workers->limit ? 1 : 0;
    b.exhausted_ms += s.workers->exhausted_ms;
  }
  std::vector<Span> out;
  for (const auto& [k, b] : buckets) {
    // The map yields buckets in ascending order, so comparing with the last span is enough: limit
    // buckets 0 and 1 and an exhausted bucket 2 give the spans 0-1 and 2.
    if (!out.empty() && out.back().k1 == k - 1 && out.back().limit() == b.limit()) {
      out.back().k1 = k;
      out.back().limit_s += b.limit_s;
      out.back().exhausted_ms += b.exhausted_ms;
    } else {
      out.push_back(b);
    }
  }
  return out;
}

Mark mark_of(const Span& sp, double width, double end) {
  const MarkKind& kind = sp.limit() ? kLimit : kExhausted;
  Mark m;
  m.x0 = double(sp.k0) * width;
  // The last bucket may reach past the run: with width 5 and a run of 12 s, bucket 2 ends at 12
  // and not 15.
  m.x1 = std::max(m.x0, std::min(double(sp.k1 + 1) * width, end));
  m.kind = kind.kind;
  m.name = kind.name;
  m.colour = kind.colour;
  const std::string exhausted = format_value(sp.exhausted_ms * 1000, Unit::micros);
  m.title = format_value(m.x0, Unit::time_s) + " to " + format_value(m.x1, Unit::time_s) + ": ";
  if (sp.limit())
    m.title += "the workers were the limit (starts missed), the pool exhausted " + exhausted;
  else
    m.title += "the pool exhausted " + exhausted + ", no start missed";
  return m;
}

const char* const kAccountNote =
    "<p class=\"note\">While the workers were the limit, starts waited for a free worker: the "
    "latency from the intended start counts that wait, the client's own queue and not the "
    "server's answer time. The latency chart and the workers chart mark those seconds.</p>";

const char* const kWorkersNote =
    "<p class=\"note\">Busy workers: the time the workers spent from the start of an exchange to "
    "their next take of a start, summed over them and counted when the exchange ends, over the "
    "second's length; after long exchanges a second can show more than the pool. The strip "
    "under the phases marks the seconds in which a start was due and no worker was free: dark "
    "where a start was missed (the workers were the limit), light where none was.</p>";

}  // namespace

std::string pool_sentence(const PoolAccount& p) {
  std::string ran;
  if (p.max > 0)
    ran = ", " + std::to_string(p.ran) + " ran (--max-workers " + std::to_string(p.max) + ")";
  if (!p.limit) return "The workers kept up: -t is " + std::to_string(p.start) + ran;
  char buf[320];
  // Four counts of up to 19 digits and a share capped at 100 stay well within the 320 bytes. A
  // share of 0.12 prints as 12%.
  std::snprintf(buf, sizeof buf,
                "The workers were the limit for %lld of %lld s (the pool exhausted %.0f%% of the "
                "time): this rate needs about %lld workers, -t is %lld",
                static_cast<long long>(p.limit_seconds), static_cast<long long>(p.run_seconds),
                std::min(p.exhausted_share, 1.0) * 100, static_cast<long long>(p.needed),
                static_cast<long long>(p.start));
  return buf + ran;
}

std::string pool_account(const std::vector<Run>& runs) {
  std::string body;
  bool limited = false;
  for (std::size_t i = 0; i < runs.size(); ++i) {
    const Run& r = runs[i];
    if (!r.final || !r.final->workers) continue;
    const PoolAccount& p = *r.final->workers;
    limited = limited || p.limit;
    body += std::string("<p") + (p.limit ? " class=\"warnings\"" : "") + " id=\"pool-r" +
            std::to_string(i) + "\">" + (runs.size() > 1 ? escape(r.label) + ": " : "") +
            escape(pool_sentence(p)) + ".</p>";
  }
  if (body.empty()) return "";
  return "<h3 id=\"pool\">" + escape("The client's workers") + "</h3>" + body +
         (limited ? kAccountNote : "");
}

std::vector<MarkRow> exhausted_rows(const std::vector<Run>& runs, double width,
                                    const std::string& chart) {
  std::vector<MarkRow> rows;
  // Seconds are the finest data there is, so a bucket is at least 1 s wide; this also keeps a zero
  // width out of the division in spans_of.
  width = std::max(width, 1.0);
  for (std::size_t i = 0; i < runs.size(); ++i) {
    const Run& r = runs[i];
    if (!has_worker_seconds(r)) continue;
    MarkRow row;
    row.id = chart + "-exhausted-r" + std::to_string(i);
    row.label = runs.size() == 1 ? "pool" : "pool " + r.label;
    row.title = r.label + ": the seconds its worker pool was exhausted";
    const double end = double(r.seconds.back().t);
    for (const Span& sp : spans_of(r, width)) row.marks.push_back(mark_of(sp, width, end));
    rows.push_back(std::move(row));
  }
  return rows;
}

std::optional<double> busy_workers(const Run& run, const Second& s) {
  if (!s.workers) return std::nullopt;
  double length_s = 1;
  if (s.elapsed_ms > 0) {
    // Finds s in the run by its t; the seconds must ascend, which take_line in run_file.cc
    // enforces. The first line has no predecessor and counts from 0.
    auto it = std::lower_bound(run.seconds.begin(), run.seconds.end(), s.t,
                               [](const Second& a, std::int64_t t) { return a.t < t; });
    const std::int64_t before =
        it != run.seconds.end() && it != run.seconds.begin() ? std::prev(it)->elapsed_ms : 0;
    length_s = double(s.elapsed_ms - before) / 1000;
  }
  // A stop line at 10050 ms after one at 10000 ms is 0.05 s long and gives nothing; at 10500 ms,
  // 4.5 busy seconds over 0.5 s give 9.
  if (length_s < kShortestLine) return std::nullopt;
  return s.workers->busy_s / length_s;
}

std::string workers_chart(const std::vector<Run>& runs, double width) {
  if (std::none_of(runs.begin(), runs.end(), has_worker_seconds)) return "";
  auto pool = [](const Run&, const Second& s) {
    return s.workers ? std::optional<double>(double(s.workers->running)) : std::nullopt;
  };
  // The final line's one figure is repeated at each second with workers, which draws a level line;
  // a run without a final account gets none.
  auto needed = [](const Run& r, const Second& s) {
    return s.workers && r.final && r.final->workers
               ? std::optional<double>(double(r.final->workers->needed))
               : std::nullopt;
  };
  const std::vector<Metric> metrics = {
      {"pool", "workers in the pool", nullptr, true, pool, true},
      {"busy", "busy workers (mean over the second)", nullptr, false, busy_workers, true},
      {"needed", "workers the rate needs (whole run)", nullptr, true, needed, true, "6 3"}};
  std::string chart = time_chart(
      runs, width, "workers", "Workers per second", "Workers per second (the client's pool)",
      metrics, from_zero(Unit::count), "workers", exhausted_rows(runs, width, "workers"));
  // Puts the note inside the section by counting back from the end, so time_chart's result must
  // end in exactly this closing tag and newline.
  return chart.insert(chart.size() - std::string("</section>\n").size(), kWorkersNote);
}

}  // namespace pellidor::report
