/*
 * Turns one loaded capacity search into a section of HTML: a sentence with the outcome, then, when
 * there are trials, a chart of p50 and p99 over the offered rate and a table. The chart works on a
 * copy sorted by rate, while the table keeps the order of the file. SLO texts become horizontal
 * lines through timing_bound, and a capacity becomes a vertical one. The index of the search goes
 * into the element ids, which keeps several searches on one page apart.
 */
#include "search_page.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "axis.h"
#include "page_parts.h"
#include "svg.h"

namespace pellidor::report {

// For "p99<50ms" the '<' is at 3, the percentile is "p99", strtod reads 50 and leaves "ms", and 50
// x 1000 gives 50000 microseconds. "failures<0.1%" is turned away by its first letter.
std::optional<TimingBound> timing_bound(const std::string& slo) {
  const std::size_t lt = slo.find('<');
  // A '<' at index 1 means that no percentile follows the 'p', as in "p<50ms".
  if (slo.size() < 4 || slo[0] != 'p' || lt == std::string::npos || lt < 2) return std::nullopt;
  const std::string pct = slo.substr(0, lt);
  if (pct.find_first_not_of("0123456789.", 1) != std::string::npos) return std::nullopt;
  const char* text = slo.c_str() + lt + 1;
  char* end = nullptr;
  const double v = std::strtod(text, &end);
  // No number was read when end has not moved, as for "p99<=50ms". The test is written !(v > 0)
  // because it also refuses NaN, which v <= 0 would let through.
  if (end == text || !(v > 0)) return std::nullopt;
  const std::string unit(end);
  // Stays 0 for an unknown unit. The whole rest of the text must match, so "50 ms" with a space
  // gives nothing.
  double scale = 0;
  if (unit == "us") scale = 1;
  if (unit == "ms") scale = 1e3;
  if (unit == "s") scale = 1e6;
  if (scale == 0) return std::nullopt;
  return TimingBound{pct, v * scale};
}

namespace {

// Whole rates go without a decimal: 1000 gives "1000/s" and 1250.5 gives "1250.5/s".
std::string rate_text(double r) {
  char buf[48];
  std::snprintf(buf, sizeof buf, r == std::floor(r) ? "%.0f/s" : "%.1f/s", r);
  return buf;
}

// The SLOs of the trials that bound a timing, each once, in file order.
std::vector<std::pair<std::string, TimingBound>> bounds_of(const Run& s) {
  std::vector<std::pair<std::string, TimingBound>> out;
  for (const Trial& t : s.trials)
    for (const SloVerdict& v : t.slo) {
      // Trials of one search can repeat the same SLO; without the check each repeat would add
      // another line to the chart. The comparison is by text, so one bound written in two ways
      // counts twice.
      auto b = timing_bound(v.slo);
      bool seen = std::any_of(out.begin(), out.end(), [&](auto& o) { return o.first == v.slo; });
      if (b && !seen) out.emplace_back(v.slo, *b);
    }
  return out;
}

// The member pointer picks the quantile to draw. The trials must come in ascending rate, or the
// line would run back and forth.
Line trial_line(const std::string& id, const std::string& name, const char* colour,
                const std::vector<Trial>& by_rate, double Trial::*field) {
  Line l;
  l.id = id;
  l.name = name;
  l.colour = colour;
  l.markers = true;
  for (const Trial& t : by_rate) {
    // The y axis is logarithmic and has no place for 0, so values below 1 microsecond are drawn at
    // 1.
    const double v = std::max(t.*field, 1.0);
    l.points.push_back({t.rate, v, v, v});
  }
  return l;
}

// A straight line from (x0, y0) to (x1, y1).
Line straight(const std::string& id, const std::string& name, const std::string& colour, double x0,
              double y0, double x1, double y1) {
  Line l;
  l.id = id;
  l.name = name;
  l.colour = colour;
  l.dash = "6 4";
  l.points = {{x0, y0, y0, y0}, {x1, y1, y1, y1}};
  return l;
}

std::string search_chart(const Run& s, std::size_t index) {
  // Sorted as a copy, since trials_table shows the trials in file order. The stable sort keeps
  // trials at the same rate in that order too.
  std::vector<Trial> by_rate = s.trials;
  std::stable_sort(by_rate.begin(), by_rate.end(),
                   [](const Trial& a, const Trial& b) { return a.rate < b.rate; });
  const std::string key = "search" + std::to_string(index);
  Chart c;
  c.id = "chart-" + key;
  c.title = "latency against offered rate: " + s.label;
  c.lines.push_back(trial_line(key + "-p50", "p50", colour(0), by_rate, &Trial::p50_us));
  c.lines.push_back(trial_line(key + "-p99", "p99", colour(1), by_rate, &Trial::p99_us));
  // y_lo is settled by the first trial, so this must not run without trials; search_section sees
  // to that. The upper ends start at 1 so that the axes have an extent when the values are 0.
  double x_hi = 1, y_lo = INFINITY, y_hi = 1;
  for (const Trial& t : by_rate) {
    x_hi = std::max(x_hi, t.rate);
    // The same floor of 1 as in trial_line, so the lowest point drawn lies within the axis.
    y_lo = std::min(y_lo, std::max(1.0, t.p50_us));
    y_hi = std::max(y_hi, t.p99_us);
  }
  const auto bounds = bounds_of(s);
  // Widens the range to take in the SLO lines: with a highest p99 of 12000 and a bound of 50000,
  // y_hi becomes 50000.
  for (const auto& [slo, b] : bounds)
    y_hi = std::max(y_hi, b.micros), y_lo = std::min(y_lo, b.micros);
  c.x = linear_axis(0, x_hi, Unit::count);
  c.y = log_axis(y_lo, y_hi, Unit::micros);
  // The straight lines span the chart from the ends of the axes, so they are added after c.x and
  // c.y are set.
  for (std::size_t i = 0; i < bounds.size(); ++i)
    c.lines.push_back(straight(key + "-slo" + std::to_string(i), "SLO " + bounds[i].first,
                               "#b42318", c.x.lo, bounds[i].second.micros, c.x.hi,
                               bounds[i].second.micros));
  if (s.search_end && s.search_end->capacity)
    c.lines.push_back(straight(key + "-capacity", "capacity " + rate_text(*s.search_end->capacity),
                               "#009E73", *s.search_end->capacity, c.y.lo, *s.search_end->capacity,
                               c.y.hi));
  c.x_label = "offered rate (exchanges per second)";
  c.y_label = "exchange time";
  return render_chart(c);
}

// The client limit is tested first: a trial with both flags set reads "client-limited", not
// "pass".
std::string verdict_of(const Trial& t) {
  if (t.client_limited) return "client-limited";
  return t.pass ? "pass" : "fail";
}

std::string trials_table(const Run& s, std::size_t index) {
  std::string out = "<table class=\"trials\" id=\"trials-search" + std::to_string(index) +
                    "\"><thead><tr><th>trial</th><th>offered</th><th>achieved</th><th>p50</th>"
                    "<th>p99</th><th>failures</th><th>missed</th><th>verdict</th>"
                    "<th>failed SLO</th></tr></thead><tbody>";
  for (const Trial& t : s.trials) {
    // failed_slo is the one text from the file in this row and is escaped; the verdict is one of
    // three fixed words.
    out += "<tr data-verdict=\"" + verdict_of(t) + "\"><th>" + std::to_string(t.number) +
           "</th><td>" + rate_text(t.rate) + "</td><td>" + rate_text(t.achieved) + "</td><td>" +
           format_value(t.p50_us, Unit::micros) + "</td><td>" +
           format_value(t.p99_us, Unit::micros) + "</td><td>" + format_integer(double(t.failures)) +
           "</td><td>" + format_integer(double(t.missed)) + "</td><td>" + verdict_of(t) +
           "</td><td class=\"cause\">" + escape(t.failed_slo) + "</td></tr>";
  }
  return out + "</tbody></table>";
}

// Without a closing line there are no figures to give. A missing capacity reads "none", whereas a
// missing failed_at drops its words altogether. Milliseconds are divided as a double, so 90500 is
// passed on as 90.5 seconds.
std::string outcome(const Run& s) {
  if (!s.search_end) return "<p id=\"capacity\">The search did not finish.</p>";
  const SearchEnd& e = *s.search_end;
  std::string out = "<p class=\"capacity\" data-end=\"" + escape(e.end) + "\">Capacity: ";
  out += e.capacity ? "<strong>" + rate_text(*e.capacity) + "</strong>" : std::string("none");
  if (e.failed_at) out += ", failed at " + rate_text(*e.failed_at);
  out += " (" + escape(e.end) + ", " + std::to_string(e.trials) + " trials in " +
         format_duration_s(double(e.elapsed_ms) / 1000) + ")</p>";
  return out;
}

}  // namespace

std::string search_section(const Run& search, std::size_t index) {
  std::string body = outcome(search);
  if (!search.trials.empty()) body += search_chart(search, index) + trials_table(search, index);
  return section("search" + std::to_string(index), "Capacity search: " + search.label, body);
}

}  // namespace pellidor::report
