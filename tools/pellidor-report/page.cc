/*
 * Turns the parsed runs into one HTML page, built as a string. render_report parts ordinary runs
 * from searches, derives one bucket width from the longest ordinary run, and hands both to the
 * sections, so that the charts over time are thinned alike. Most of those charts go one way: a
 * list of metrics becomes thinned lines in time_lines, the y axis is fitted to these lines, and
 * time_chart wraps the drawing in a section. Failures are stacked per run instead, with causes
 * ranked over all runs so that a colour means the same cause throughout. A run's place in the list
 * picks its colour, so the sections must be given the same list in the same order.
 */
#include "page.h"

#include "page_parts.h"
#include "pool.h"
#include "search_page.h"
#include "shards_chart.h"
#include "summary.h"
#include "verdicts.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <optional>

#include "axis.h"
#include "svg.h"
#include "thin.h"
#include "timeline.h"

namespace pellidor::report {

namespace {

// Colours that stay apart for colour-blind readers (Okabe and Ito), on white.
const char* const kPalette[] = {"#0072B2", "#D55E00", "#009E73", "#CC79A7",
                                "#E69F00", "#56B4E9", "#000000", "#999933"};
}  // namespace

// The index wraps round the eight colours: the ninth item, index 8, gets the first colour again,
// so callers may pass any index.
const char* colour(std::size_t i) {
  return kPalette[i % std::size(kPalette)];
}

namespace {

const char* const kDashes[] = {"", "7 3", "2 3", "10 3 2 3", "1 3", "12 4"};

// With one run, each metric gets a colour; with several, each run gets a
// colour and each metric a dash pattern.
void style(Line& l, const std::vector<Run>& runs, std::size_t run, std::size_t metric) {
  if (runs.size() == 1) {
    l.colour = colour(metric);
  } else {
    l.colour = colour(run);
    // The dash is set only here. With one run it stays at its default, which leaves room for a
    // metric's own `solo_dash`.
    l.dash = kDashes[metric % std::size(kDashes)];
  }
}

std::string line_name(const std::vector<Run>& runs, std::size_t run, const std::string& metric) {
  return runs.size() == 1 ? metric : runs[run].label + ": " + metric;
}

// The span starts at 1, so runs without seconds still give an axis of some length. Only the last
// second of each run is read, which relies on the seconds being in time order: runs ending at 30
// and 60 give 60.
double span_of(const std::vector<Run>& runs) {
  double span = 1;
  for (const Run& r : runs)
    if (!r.seconds.empty()) span = std::max(span, static_cast<double>(r.seconds.back().t));
  return span;
}

// Makes a line for each pair of run and metric, all of the first run's metrics before the
// second's. The line id joins chart, run index and metric key, so keys must differ within a chart
// for the ids to stay unique.
std::vector<Line> time_lines(const std::vector<Run>& runs, const std::string& chart,
                             const std::vector<Metric>& metrics, double width) {
  std::vector<Line> lines;
  for (std::size_t r = 0; r < runs.size(); ++r) {
    for (std::size_t m = 0; m < metrics.size(); ++m) {
      std::vector<Sample> samples;
      // `of_run` is preferred when set, for figures that need the whole run; a metric with neither
      // function set could not be called. A second without a value adds no sample, so it is absent
      // from the line and not drawn as zero.
      for (const Second& s : runs[r].seconds)
        if (auto v = metrics[m].of_run ? metrics[m].of_run(runs[r], s) : metrics[m].value(s))
          samples.push_back({static_cast<double>(s.t), *v});
      if (samples.empty() && metrics[m].skip_empty) continue;
      Line l;
      l.id = chart + "-r" + std::to_string(r) + "-" + metrics[m].key;
      l.name = line_name(runs, r, metrics[m].name);
      style(l, runs, r, m);
      // The metric's own dash applies to a single run only; with several, the dash already tells
      // the metrics apart and must stay as style set it.
      if (runs.size() == 1 && !metrics[m].solo_dash.empty()) l.dash = metrics[m].solo_dash;
      l.points = thin(samples, width);
      // A line either follows the highest second of each bucket or shows the mean with a band
      // around it; the band would be pointless on a max line.
      l.use_max = metrics[m].use_max;
      l.envelope = !metrics[m].use_max;
      // The gap scales with the bucket width because thinned points lie further apart: with
      // buckets of 10 seconds it is 25 seconds. A fixed number of seconds would not suit both a
      // short and a long run.
      l.gap = width * 2.5;
      lines.push_back(std::move(l));
    }
  }
  return lines;
}

// The row colour follows the run's index in the vector passed, which matches the line colours when
// several runs share a chart.
std::vector<PhaseRow> phase_rows(const std::vector<Run>& runs) {
  std::vector<PhaseRow> rows;
  for (std::size_t r = 0; r < runs.size(); ++r) {
    rows.push_back({runs[r].label, colour(r), phase_spans(runs[r])});
  }
  return rows;
}

// The range covers what is drawn: band lines count from their lowest to their highest second, max
// lines by their maximum alone. A max line's point with min 2 and max 9 therefore contributes 9
// only.
std::pair<double, double> y_range(const std::vector<Line>& lines) {
  double lo = INFINITY, hi = -INFINITY;
  for (const Line& l : lines)
    for (const Thinned& p : l.points) {
      lo = std::min(lo, l.use_max ? p.max : p.min);
      hi = std::max(hi, p.max);
    }
  // Without a point both bounds keep their infinite starting values, so `lo > hi` marks the empty
  // case and a plain 0 to 1 range stands in for it.
  if (lo > hi) return {0, 1};
  return {lo, hi};
}

// At a width of one second or less each point is a second of its own, so there is no averaging to
// explain.
std::string thinning_note(double width) {
  if (width <= 1) return "";
  std::string w = format_duration_s(width);
  return "<p class=\"note\">One point per " + w + ": lines show the mean of each " + w +
         ", the shaded band its lowest and highest second, and max lines the highest second.</p>";
}

}  // namespace

// Span and top come from the caller, so charts shown one under another can share their scales and
// be compared by eye.
std::string served_stack_chart(const std::string& name, const std::string& what,
                               const std::string& label, Stack st, double span, double top) {
  Chart c;
  c.id = "chart-" + name;
  c.title = "Exchanges served per second by " + what + ": " + label;
  c.stacks.push_back(std::move(st));
  c.x = time_axis(span);
  c.x_label = "time since the start";
  c.y = linear_axis(0, top, Unit::count);
  c.y_label = "exchanges per second";
  c.plot_height = 200;
  return "<h3>" + escape(label) + "</h3>" + render_chart(c);
}

// Only the title is escaped. The id and body go in as they are, so the body must already be markup
// with its text escaped. latency_chart relies on the exact closing `</section>` and newline.
std::string section(const std::string& id, const std::string& title, const std::string& body) {
  return "<section id=\"" + id + "\"><h2>" + escape(title) + "</h2>" + body + "</section>\n";
}

// `key` serves three times: in the chart's id, in the ids of its lines and as the section's id, so
// it must be unique on the page.
std::string time_chart(const std::vector<Run>& runs, double width, const std::string& key,
                       const std::string& title, const std::string& heading,
                       const std::vector<Metric>& metrics,
                       const std::function<Axis(const std::vector<Line>&)>& y_axis,
                       const std::string& y_label, std::vector<MarkRow> marks) {
  Chart c;
  c.id = "chart-" + key;
  c.title = title;
  c.lines = time_lines(runs, key, metrics, width);
  c.phases = phase_rows(runs);
  c.marks = std::move(marks);
  c.x = time_axis(span_of(runs));
  c.x_label = "time since the start";
  // The axis is made from the finished lines, so time_lines has to run first; the range then fits
  // the thinned points and their bands.
  c.y = y_axis(c.lines);
  c.y_label = y_label;
  return section(key, heading, render_chart(c) + thinning_note(width));
}

// Bars and rates are read against zero, so only the upper end of y_range is used. With no points
// that end is 1, which keeps the axis from collapsing.
std::function<Axis(const std::vector<Line>&)> from_zero(Unit unit) {
  return [unit](const std::vector<Line>& lines) {
    return linear_axis(0, y_range(lines).second, unit);
  };
}

namespace {

std::string throughput_chart(const std::vector<Run>& runs, double width) {
  std::vector<Metric> metrics = {
      {"served", "served", [](const Second& s) { return std::optional<double>(double(s.served)); }},
      {"failed", "failed", [](const Second& s) { return std::optional<double>(double(s.failed)); }},
      {"soft_failed", "soft-failed",
       [](const Second& s) { return std::optional<double>(double(s.soft_failed)); }},
      {"target", "target (starts due)", nullptr, false, intended_starts, true, "6 3"}};
  return time_chart(runs, width, "throughput", "Exchanges per second", "Exchanges per second",
                    metrics, from_zero(Unit::count), "exchanges per second");
}

bool any_second(const std::vector<Run>& runs, const std::function<bool(const Second&)>& pred) {
  for (const Run& r : runs)
    if (std::any_of(r.seconds.begin(), r.seconds.end(), pred)) return true;
  return false;
}

// The p99 of one of a second's timings, when it has samples.
std::function<std::optional<double>(const Run&, const Second&)> timing_p99(
    std::optional<SecondLatency> Second::*timing) {
  // Taking a pointer to the member lets one function serve several timings. A second whose timing
  // is absent or has no samples gives no value, because a p99 of zero would read as a very fast
  // second.
  return [timing](const Run&, const Second& s) {
    const auto& l = s.*timing;
    return l && l->count > 0 ? std::optional<double>(l->p99) : std::nullopt;
  };
}

}  // namespace

const char* const kCorrectedNote =
    "<p class=\"note\">With a rate, the exchange latency counts from each exchange's intended "
    "start, so a start held up by a slow server counts its wait; uncorrected counts from "
    "the real start, and the start lag is the time from the intended to the real start.</p>";

namespace {

std::string latency_chart(const std::vector<Run>& runs, double width) {
  auto q = [](double SecondLatency::*field) {
    // The inner lambda copies `field`, since it is kept in the metric list and runs after `q` has
    // returned.
    return [field](const Second& s) {
      return s.exchange && s.exchange->count > 0 ? std::optional<double>((*s.exchange).*field)
                                                 : std::nullopt;
    };
  };
  std::vector<Metric> metrics = {
      {"p50", "p50", q(&SecondLatency::p50)},
      {"p90", "p90", q(&SecondLatency::p90)},
      {"p99", "p99", q(&SecondLatency::p99)},
      {"max", "max", q(&SecondLatency::max), true},
      {"p99_uncorrected", "p99 uncorrected", nullptr, false,
       timing_p99(&Second::exchange_uncorrected), true},
      {"start_lag_p99", "start lag p99", nullptr, false, timing_p99(&Second::start_lag), true}};
  // A log scale cannot begin at zero, so this axis takes both ends of the range, unlike from_zero.
  auto log_y = [](const std::vector<Line>& lines) {
    auto [lo, hi] = y_range(lines);
    return log_axis(lo, hi, Unit::micros);
  };
  std::string chart = time_chart(
      runs, width, "latency", "Exchange latency per second", "Latency over time (whole exchange)",
      metrics, log_y, "exchange latency (log scale)", exhausted_rows(runs, width, "latency"));
  if (!any_second(runs, [](const Second& s) { return s.exchange_uncorrected.has_value(); }))
    return chart;
  // The note has to land inside the section, so it is inserted before the closing text that
  // section() appends: 11 characters from the end, counting the newline. If that ending changes,
  // this length must change with it.
  return chart.insert(chart.size() - std::string("</section>\n").size(), kCorrectedNote);
}

// Missed starts of open-loop runs, each second.
std::string missed_chart(const std::vector<Run>& runs, double width) {
  // A run may lack its final line, so a target in any of its seconds also counts as proof of a
  // rate.
  auto has_rate = [](const Run& r) {
    return (r.final && r.final->rate) ||
           std::any_of(r.seconds.begin(), r.seconds.end(),
                       [](const Second& s) { return s.target.has_value(); });
  };
  // The chart is left out when no run has a rate and no second missed a start; one missed start
  // anywhere is enough to show it.
  if (std::none_of(runs.begin(), runs.end(), has_rate) &&
      !any_second(runs, [](const Second& s) { return s.missed > 0; }))
    return "";
  std::vector<Metric> metrics = {{"missed", "missed starts", nullptr, false,
                                  [has_rate](const Run& r, const Second& s) {
                                    // For a run with a rate, zero missed starts is a finding and
                                    // is drawn. A run without one yields values only for seconds
                                    // that did miss starts, which spares it a flat line at zero.
                                    return has_rate(r) || s.missed > 0
                                               ? std::optional<double>(double(s.missed))
                                               : std::nullopt;
                                  },
                                  true}};
  return time_chart(runs, width, "missed", "Missed starts per second", "Missed starts per second",
                    metrics, from_zero(Unit::count), "missed starts per second");
}

std::string bytes_chart(const std::vector<Run>& runs, double width) {
  std::vector<Metric> metrics = {
      {"in", "received (from the server)",
       [](const Second& s) { return std::optional<double>(double(s.in_bytes)); }},
      {"out", "sent (to the server)",
       [](const Second& s) { return std::optional<double>(double(s.out_bytes)); }}};
  return time_chart(runs, width, "bytes", "Bytes per second", "Bytes per second each way", metrics,
                    from_zero(Unit::bytes_per_s), "bytes per second");
}

}  // namespace

// Reads a percentile from the histogram, with x counting nines: x = 1 is p90, x = 2 is p99.
// Buckets must be in ascending order, since the counts are summed from the front. With counts 5,
// 4, 1 and x = 1 the rank is 9; the running sum goes 5, 9, so the second bucket's upper bound is
// returned.
std::optional<double> histogram_value_at(const std::vector<Bucket>& buckets, double x) {
  std::int64_t total = 0;
  for (const Bucket& b : buckets) total += b.count;
  if (total == 0) return std::nullopt;
  double p = 1 - std::pow(10, -x);
  // The small subtraction absorbs floating-point error: a product that should be exactly 990 but
  // comes out a hair above would otherwise be rounded up to 991.
  auto rank = static_cast<std::int64_t>(std::ceil(p * static_cast<double>(total) - 1e-9));
  // At x = 0 the share is 0 and so is the rank; raising it to 1 gives the bucket of the smallest
  // sample. The upper clamp keeps the rank within the samples there are.
  rank = std::clamp<std::int64_t>(rank, 1, total);
  std::int64_t seen = 0;
  for (const Bucket& b : buckets) {
    seen += b.count;
    if (seen >= rank) return b.upper;
  }
  return buckets.back().upper;
}

namespace {

std::string spectrum_chart(const std::vector<Run>& runs) {
  // The TLS handshake last: the others keep their colours and dashes.
  const std::pair<const char*, const char*> timings[] = {
      {"connect", "connect"},
      {"first_byte", "first byte"},
      {"exchange", "whole exchange"},
      {"tls", "TLS handshake"},
      {"exchange_uncorrected", "whole exchange, uncorrected"},
      {"start_lag", "start lag"}};
  Chart c;
  c.id = "chart-spectrum";
  c.title = "Latency by percentile";
  for (std::size_t r = 0; r < runs.size(); ++r) {
    if (!runs[r].final) continue;
    // `m` counts timings that a run lacks too, so a timing keeps its colour or dash whether or not
    // the others are present.
    for (std::size_t m = 0; m < std::size(timings); ++m) {
      const std::vector<Bucket>* h = runs[r].final->histogram(timings[m].first);
      if (h == nullptr) continue;
      Line l;
      l.id = std::string("spectrum-r") + std::to_string(r) + "-" + timings[m].first;
      l.name = line_name(runs, r, timings[m].second);
      style(l, runs, r, m);
      // 201 points in steps of 0.025 cover x from 0 to 5, that is from the lowest sample to
      // p99.999, evenly spaced on the log scale.
      for (int i = 0; i <= 200; ++i) {
        double x = i * 0.025;
        // Mean, minimum and maximum are the same value here, as nothing was thinned; y_range and
        // the drawing can treat the point like any other.
        if (auto v = histogram_value_at(*h, x)) l.points.push_back({x, *v, *v, *v, 1});
      }
      if (!l.points.empty()) c.lines.push_back(std::move(l));
    }
  }
  if (c.lines.empty())
    return section("spectrum", "Latency by percentile",
                   "<p>No run has a final line with histograms.</p>");
  c.x = percentile_axis();
  c.x_label = "percentile (log scale of 1 / (1 − p))";
  auto [lo, hi] = y_range(c.lines);
  c.y = log_axis(lo, hi, Unit::micros);
  c.y_label = "latency (log scale)";
  return section(
      "spectrum", "Latency by percentile (whole run)",
      render_chart(c) +
          "<p class=\"note\">From the final histograms: the latency that the given share of "
          "the samples stays at or below (each bucket's upper bound).</p>");
}

}  // namespace

namespace {

// The causes of a run ordered by their count over the run, most first.
std::vector<std::pair<std::string, std::int64_t>> cause_totals(const Run& run) {
  // The final line's totals are taken when there is one; only a run without it has its seconds
  // added up. The two are never mixed, which would count failures twice. In the seconds a cause is
  // an index into the run's own `causes`, so it is turned into its name here.
  std::map<std::string, std::int64_t> sums;
  if (run.final) {
    for (const auto& [name, n] : run.final->failures) sums[name] += n;
  } else {
    for (const Second& s : run.seconds)
      for (const auto& [i, n] : s.failures) sums[run.causes[i]] += n;
  }
  std::vector<std::pair<std::string, std::int64_t>> out(sums.begin(), sums.end());
  // The map hands the causes over in name order and the sort is stable, so causes with equal
  // counts stay in name order and the page comes out the same each time.
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  return out;
}

// A cause with its count in each run.
struct CauseRow {
  std::string name;
  std::vector<std::int64_t> counts;  // by run
  std::int64_t sum = 0;
};

// Every cause of the runs, the most frequent over all runs first.
std::vector<CauseRow> cause_rows(const std::vector<Run>& runs) {
  // Rows are keyed by the cause's name, since an index into `causes` means something only within
  // its own run.
  std::map<std::string, CauseRow> rows;
  for (std::size_t i = 0; i < runs.size(); ++i) {
    for (const auto& [name, n] : cause_totals(runs[i])) {
      CauseRow& row = rows[name];
      // Empty counts mark a row the map has just created. It gets a zero for every run, so runs
      // that never had the cause can still be indexed.
      if (row.counts.empty()) {
        row.name = name;
        row.counts.assign(runs.size(), 0);
      }
      row.counts[i] += n;
      row.sum += n;
    }
  }
  std::vector<CauseRow> out;
  for (auto& [name, row] : rows) out.push_back(std::move(row));
  std::stable_sort(out.begin(), out.end(),
                   [](const CauseRow& a, const CauseRow& b) { return a.sum > b.sum; });
  return out;
}

constexpr std::size_t kMaxTableRows = 40;  // causes listed apart; the rest share a row

std::string failure_table(const std::vector<Run>& runs, const std::vector<CauseRow>& rows) {
  // The totals per run cover all the causes, including those folded into the last row, so each
  // share is of all the run's failures: 30 of 120 shows as 25 %.
  std::vector<std::int64_t> all(runs.size(), 0);
  for (const CauseRow& row : rows)
    for (std::size_t i = 0; i < runs.size(); ++i) all[i] += row.counts[i];
  std::string out = "<table class=\"failures\" id=\"failure-table\"><thead><tr><th>cause</th>";
  for (const Run& r : runs) out += "<th>" + escape(r.label) + "</th><th>share</th>";
  out += "</tr></thead><tbody>";
  auto row_markup = [&](const std::string& name, const std::vector<std::int64_t>& counts) {
    std::string tr = "<tr><td class=\"cause\">" + escape(name) + "</td>";
    // A run without failures gets an empty share, which avoids dividing by zero.
    for (std::size_t i = 0; i < runs.size(); ++i)
      tr +=
          "<td>" + format_integer(double(counts[i])) + "</td><td>" +
          (all[i] > 0 ? format_value(100.0 * double(counts[i]) / double(all[i]), Unit::count) + " %"
                      : "") +
          "</td>";
    return tr + "</tr>";
  };
  std::vector<std::int64_t> rest(runs.size(), 0);
  for (std::size_t k = 0; k < rows.size(); ++k) {
    if (k < kMaxTableRows) {
      out += row_markup(rows[k].name, rows[k].counts);
    } else {
      for (std::size_t i = 0; i < runs.size(); ++i) rest[i] += rows[k].counts[i];
    }
  }
  // With 45 causes, 40 are listed and the last row reads "other causes (5)" with their counts
  // summed per run.
  if (rows.size() > kMaxTableRows)
    out += row_markup("other causes (" + std::to_string(rows.size() - kMaxTableRows) + ")", rest);
  return out + "</tbody></table>";
}

constexpr std::size_t kMaxLayers = 7;  // causes drawn apart; the rest are "other causes"

// A cause's colour, the same in every run's chart: by its place in `order`.
std::string cause_colour(const std::vector<std::string>& order, const std::string& cause) {
  // The place is shifted by one, so the most frequent cause gets the second palette colour; the
  // first is left to the phase strip until the palette wraps at the eighth cause.
  auto it = std::find(order.begin(), order.end(), cause);
  return colour(std::size_t(it - order.begin()) + 1);
}

// The layers are this run's own most frequent causes, while their colours come from `order`,
// ranked over all runs. Two runs may thus stack different causes, but a cause they share looks the
// same in both.
std::string failure_chart(const Run& run, std::size_t index, double width, double span,
                          double y_max, const std::vector<std::string>& order) {
  auto totals = cause_totals(run);
  std::vector<std::string> layers;
  for (std::size_t i = 0; i < totals.size() && i < kMaxLayers; ++i)
    layers.push_back(totals[i].first);
  bool other = totals.size() > kMaxLayers;
  Stack st;
  st.id_prefix = "failures-r" + std::to_string(index) + "-layer";
  for (std::size_t i = 0; i < layers.size(); ++i) {
    st.names.push_back(layers[i]);
    st.colours.push_back(cause_colour(order, layers[i]));
  }
  if (other) {
    st.names.push_back("other causes");
    st.colours.push_back("#bbbbbb");
  }
  std::map<std::int64_t, std::vector<double>> buckets;  // bucket -> per layer, failures in it
  std::vector<Sample> per_second;
  for (const Second& s : run.seconds) {
    // Seconds are counted from 1, hence the `t - 1`: with a width of 10, seconds 1 to 10 fall in
    // bucket 0 and second 11 opens bucket 1. The bucket is created even for a second without
    // failures, so quiet stretches are drawn at zero.
    auto& row = buckets[static_cast<std::int64_t>(std::floor(double(s.t - 1) / width))];
    row.resize(st.names.size(), 0);
    double total = 0;
    for (const auto& [cause, n] : s.failures) {
      auto it = std::find(layers.begin(), layers.end(), run.causes[cause]);
      // A cause without a layer of its own gets the index just past the named layers, which is
      // where "other causes" sits. When that layer does not exist the row is one shorter, and the
      // bounds check keeps the write inside it.
      std::size_t layer = it != layers.end() ? std::size_t(it - layers.begin()) : layers.size();
      if (layer < row.size()) row[layer] += double(n);
      total += double(n);
    }
    // The sum over all causes is kept for every second, because the buckets hold only sums and
    // cannot tell which second was the highest.
    per_second.push_back({double(s.t), total});
  }
  st.step = width;
  st.values.assign(st.names.size(), {});
  // The map yields buckets in time order. Each is drawn at its middle as a mean per second: with a
  // width of 10, bucket 1 sits at 15, and 30 failures in it show as 3.
  for (const auto& [k, row] : buckets) {
    st.xs.push_back((double(k) + 0.5) * width);  // second t covers (t - 1, t]
    for (std::size_t i = 0; i < row.size(); ++i) st.values[i].push_back(row[i] / width);
  }
  Chart c;
  c.id = "chart-failures-r" + std::to_string(index);
  c.title = "Failures per second by cause: " + run.label;
  c.stacks.push_back(std::move(st));
  // Averaging hides short bursts, so a line of the highest second is laid over the stack. At a
  // width of one second the stack already shows each second as it was.
  if (width > 1) {
    Line l{"failures-r" + std::to_string(index) + "-max",
           "all causes, highest second",
           "#222222",
           "2 2",
           thin(per_second, width),
           true,
           false,
           width * 2.5};
    c.lines.push_back(std::move(l));
  }
  // The vector holds this run alone, so the strip shows just its phases, in the palette's first
  // colour.
  c.phases = phase_rows({run});
  c.x = time_axis(span);
  c.x_label = "time since the start";
  c.y = linear_axis(0, y_max, Unit::count);
  c.y_label = width > 1 ? "failures per second (mean)" : "failures per second";
  c.plot_height = 200;
  return "<h3>" + escape(run.label) + "</h3>" + render_chart(c);
}

std::string failures_section(const std::vector<Run>& runs, double width) {
  bool any = false;
  // Asking cause_totals also finds failures that stand only in a final line, which the seconds
  // alone would not show.
  for (const Run& r : runs) any = any || !cause_totals(r).empty();
  if (!any)
    return section("failures", "Failure causes", "<p id=\"no-failures\">No exchange failed.</p>");
  // One scale for every run's chart, high enough for the highest second.
  double y_max = 0;
  for (const Run& r : runs)
    for (const Second& s : r.seconds) {
      double t = 0;
      for (const auto& f : s.failures) t += double(f.second);
      // The highest single second bounds the bucket means as well, since a mean cannot exceed its
      // largest member; stack and max line both fit under it.
      y_max = std::max(y_max, t);
    }
  // The ranking is made once for all runs and feeds both the table and the colour order, so the
  // two agree.
  std::vector<CauseRow> rows = cause_rows(runs);
  std::vector<std::string> order;  // a cause's colour comes from its place here
  for (const CauseRow& row : rows) order.push_back(row.name);
  std::string body = failure_table(runs, rows);
  for (std::size_t i = 0; i < runs.size(); ++i)
    body += failure_chart(runs[i], i, width, span_of(runs), y_max, order);
  return section("failures", "Failure causes", body + thinning_note(width));
}

}  // namespace

namespace {

// The style sheet is embedded in the page, as the page's content policy forbids loading anything
// from elsewhere and allows inline styles only. The selectors depend on class names written by the
// markup code, so a class must be renamed in both places.
const char* kStyle = R"(
body{font-family:system-ui,-apple-system,"Segoe UI",Roboto,"DejaVu Sans",sans-serif;color:#222;
 margin:1.5em auto;max-width:1000px;padding:0 12px;line-height:1.4}
h1{font-size:1.5em;margin-bottom:.2em}h2{font-size:1.2em;margin-top:1.6em;border-bottom:1px solid #ddd}
h3{font-size:1em;margin:.8em 0 0}
table{border-collapse:collapse;margin:.6em 0;font-size:14px}
th,td{padding:2px 10px;border-bottom:1px solid #eee;text-align:right;vertical-align:top}
thead th{border-bottom:1px solid #bbb}tbody th,td.cause{text-align:left;font-weight:normal;color:#444}
table.runs td{text-align:left}
.change.better{color:#1a7f37}.change.worse{color:#b42318}
.swatch{display:inline-block;width:.8em;height:.8em;margin-right:.4em;vertical-align:baseline}
.note{font-size:13px;color:#555;margin:.2em 0}
.warnings{background:#fff5e0;border:1px solid #f0c36d;padding:.4em 1em}
svg{display:block;max-width:100%;height:auto}
svg text{font-size:12px;fill:#222;font-family:inherit}
svg .axis-label{font-size:13px;fill:#333}
svg .grid line{stroke:#e6e6e6;stroke-width:1}
svg .frame{fill:none;stroke:#999}
svg .series polyline{fill:none;stroke-width:1.6;stroke-linejoin:round}
svg .envelope{opacity:.18;stroke:none}
svg .layer{opacity:.85;stroke:none}
svg .phase-edge{stroke-dasharray:4 3;opacity:.7}
svg .strip-label{font-size:11px;fill:#555}
svg .marker{stroke:#fff;stroke-width:1}
)";

// The sections of the runs (files of seconds and a final line), in page order.
std::string runs_sections(const std::vector<Run>& plain, double width) {
  // With nothing but searches there are no ordinary runs to show, and the charts would otherwise
  // appear empty.
  if (plain.empty()) return "";
  std::string out;
  out += section("runs", plain.size() == 1 ? "The run" : "The runs", runs_table(plain));
  out += section("summary", "Summary", summary_table(plain) + pool_account(plain));
  out += slo_section(plain);
  out += verdicts_section(plain);
  out += open_loop_latency(plain);
  out += throughput_chart(plain, width);
  out += missed_chart(plain, width);
  out += workers_chart(plain, width);
  out += shards_section(plain);
  out += latency_chart(plain, width);
  out += spectrum_chart(plain);
  out += classes_section(plain);
  out += bytes_chart(plain, width);
  out += failures_section(plain, width);
  return out;
}

}  // namespace

std::string render_report(const std::vector<Run>& runs, const ReportOptions& options) {
  std::string labels;
  for (const Run& r : runs) labels += (labels.empty() ? "" : ", ") + r.label;
  std::string title = options.title.empty() ? "pellidor report: " + labels : options.title;
  // Runs are copied into two lists, each keeping the order given. Colours and ids then follow a
  // run's place among the ordinary runs, so a search in between does not shift them.
  std::vector<Run> plain, searches;  // a search's file gets a section of its own
  for (const Run& r : runs) (r.is_search() ? searches : plain).push_back(r);
  // The width depends on the ordinary runs only; a search's length has no effect on it. If there
  // are none, span_of still gives 1.
  double width = bucket_width(span_of(plain), options.max_points);
  std::string out =
      "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">\n"
      "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; style-src "
      "'unsafe-inline'\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
      "<meta name=\"generator\" content=\"pellidor-report\">\n<title>" +
      escape(title) + "</title>\n<style>" + kStyle + "</style></head>\n<body>\n<h1>" +
      escape(title) + "</h1>\n";
  std::string warnings;
  // Warnings are gathered from every run, searches included, and placed above the sections so that
  // they are read before the figures.
  for (const Run& r : runs)
    for (const std::string& w : r.warnings) warnings += "<li>" + escape(w) + "</li>";
  if (!warnings.empty()) out += "<ul class=\"warnings\">" + warnings + "</ul>\n";
  out += runs_sections(plain, width);
  for (std::size_t i = 0; i < searches.size(); ++i) out += search_section(searches[i], i);
  out += "</body></html>\n";
  return out;
}

}  // namespace pellidor::report
