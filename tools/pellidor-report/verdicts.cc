/*
 * Turns a list of runs into three pieces of page markup: SLO tables, exchanges by verdict, and
 * per-class latency charts with tables. Each public function at the end gathers a body from the
 * helpers above it, passes it to section() with an id and title, and returns an empty string when
 * no run has the data. Those functions also check that a run has its optional final figures,
 * because the SLO and class helpers use them unchecked. A run's position in the list is passed
 * down as its index and becomes part of the element ids, so several runs can share one page.
 */
#include "verdicts.h"

#include <algorithm>
#include <cstdio>

#include "axis.h"
#include "page_parts.h"
#include "svg.h"

namespace pellidor::report {

namespace {

// With a single run the label would tell nothing apart, so the heading is left out.
std::string heading(const std::vector<Run>& runs, const Run& r) {
  return runs.size() == 1 ? "" : "<h3>" + escape(r.label) + "</h3>";
}

// The index counts all runs, including those without SLOs, so if only the second run has them its
// table is slo-r1.
std::string slo_table(const Final& f, std::size_t index) {
  std::string out = "<table class=\"slo\" id=\"slo-r" + std::to_string(index) +
                    "\"><thead><tr><th>SLO</th><th>measured</th><th>verdict</th></tr></thead>"
                    "<tbody>";
  for (const SloVerdict& v : f.slo) {
    const char* verdict = v.pass ? "pass" : "fail";
    out += "<tr data-verdict=\"" + std::string(verdict) + "\"><th>" + escape(v.slo) + "</th><td>" +
           escape(v.shown) + "</td><td class=\"change " + (v.pass ? "better" : "worse") + "\">" +
           verdict + "</td></tr>";
  }
  return out + "</tbody></table>";
}

// Fixes SVG coordinates and data attributes at one decimal, so 23 becomes 23.0.
std::string num(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", v);
  return buf;
}

// Shared by the rows, ticks and legend so that they line up. The plot spans x from 170 to 770
// inside the 800 wide viewBox, with class names right-aligned in the left margin.
constexpr double kLeft = 170, kWidth = 600, kRow = 26, kTop = 10;

// One row of the dot chart: the class name, a rule, and the p50 and p99 dots.
std::string class_row(const ClassFigures& c, const Axis& x, double y, const std::string& id) {
  std::string out = "<g class=\"class-row\" id=\"" + id + "\" data-name=\"" + escape(c.name) +
                    "\"><text x=\"" + num(kLeft - 8) + "\" y=\"" + num(y + 4) +
                    "\" text-anchor=\"end\">" + escape(c.name) + "</text><line x1=\"" + num(kLeft) +
                    "\" x2=\"" + num(kLeft + kWidth) + "\" y1=\"" + num(y) + "\" y2=\"" + num(y) +
                    "\" stroke=\"#e6e6e6\"/>";
  // The order here sets the colours: p50 takes colour(0) and p99 colour(1), and the legend in
  // class_chart repeats that pairing by hand.
  const std::pair<const char*, double> dots[] = {{"p50", c.p50_us}, {"p99", c.p99_us}};
  // Only the position is raised to 1 µs, since a log scale has no place for zero. A p50 of 0.4 is
  // drawn at 1, while data-us and the tooltip still get 0.4.
  for (std::size_t i = 0; i < 2; ++i)
    out += "<circle class=\"dot " + std::string(dots[i].first) + "\" data-us=\"" +
           num(dots[i].second) + "\" cx=\"" +
           num(x.position(std::max(dots[i].second, 1.0), kLeft, kLeft + kWidth)) + "\" cy=\"" +
           num(y) + "\" r=\"5\" fill=\"" + colour(i) + "\"><title>" + escape(c.name) + " " +
           dots[i].first + ": " + format_value(dots[i].second, Unit::micros) + "</title></circle>";
  return out + "</g>";
}

std::string class_chart(const Run& r, std::size_t index) {
  // Starting values that the first class replaces. Without a class, lo would stay at 1e18, above
  // hi, so the caller must pass a run with at least one. The floor of 1 on lo matches the one
  // class_row applies to its dots.
  double lo = 1e18, hi = 1;
  for (const ClassFigures& c : r.final->classes)
    lo = std::min(lo, std::max(1.0, c.p50_us)), hi = std::max(hi, c.p99_us);
  const Axis x = log_axis(lo, hi, Unit::micros);
  // The bottom edge of the rows, from which ticks, axis label, legend and height are measured.
  // Three classes give 10 + 26 * 3 = 88, with rows centred at 23, 49 and 75 and a height of 144.
  const double axis_y = kTop + kRow * double(r.final->classes.size());
  const std::string id = "chart-classes-r" + std::to_string(index);
  std::string out = "<svg id=\"" + id +
                    "\" role=\"img\" aria-label=\"p50 and p99 per class: " + escape(r.label) +
                    "\" viewBox=\"0 0 800 " + num(axis_y + 56) + "\" width=\"800\" data-x-lo=\"" +
                    num(x.lo) + "\" data-x-hi=\"" + num(x.hi) + "\">";
  for (std::size_t i = 0; i < r.final->classes.size(); ++i)
    out += class_row(r.final->classes[i], x, kTop + kRow * (double(i) + 0.5),
                     id + "-c" + std::to_string(i));
  for (const Tick& t : x.ticks) {
    const double px = x.position(t.value, kLeft, kLeft + kWidth);
    out += "<text class=\"tick\" x=\"" + num(px) + "\" y=\"" + num(axis_y + 16) +
           "\" text-anchor=\"middle\">" + escape(t.label) + "</text>";
  }
  out += "<text class=\"axis-label\" x=\"" + num(kLeft + kWidth / 2) + "\" y=\"" +
         num(axis_y + 34) + "\" text-anchor=\"middle\">exchange time (log scale)</text>";
  out += "<g class=\"legend\"><circle cx=\"" + num(kLeft) + "\" cy=\"" + num(axis_y + 48) +
         "\" r=\"5\" fill=\"" + colour(0) + "\"/><text x=\"" + num(kLeft + 10) + "\" y=\"" +
         num(axis_y + 52) + "\">p50</text><circle cx=\"" + num(kLeft + 60) + "\" cy=\"" +
         num(axis_y + 48) + "\" r=\"5\" fill=\"" + colour(1) + "\"/><text x=\"" + num(kLeft + 70) +
         "\" y=\"" + num(axis_y + 52) + "\">p99</text></g>";
  return out + "</svg>";
}

std::string class_table(const Run& r, std::size_t index) {
  std::vector<std::string> names;  // verdict columns, from the first class that has them
  for (const ClassFigures& c : r.final->classes)
    if (names.empty())
      for (const auto& [n, count] : c.verdicts) names.push_back(n);
  std::string out = "<table class=\"classes\" id=\"classes-r" + std::to_string(index) +
                    "\"><thead><tr><th>class</th><th>exchanges</th><th>p50</th><th>p99</th>";
  for (const std::string& n : names) out += "<th>" + escape(n) + "</th>";
  out += "</tr></thead><tbody>";
  for (const ClassFigures& c : r.final->classes) {
    out += "<tr><th>" + escape(c.name) + "</th><td>" + format_integer(double(c.count)) +
           "</td><td>" + format_value(c.p50_us, Unit::micros) + "</td><td>" +
           format_value(c.p99_us, Unit::micros) + "</td>";
    // Looks each column up by name, so a class may list its verdicts in another order. One it
    // lacks leaves the cell blank, not 0.
    for (const std::string& n : names) {
      std::string cell;
      for (const auto& [vn, count] : c.verdicts)
        if (vn == n) cell = format_integer(double(count));
      out += "<td>" + cell + "</td>";
    }
    out += "</tr>";
  }
  return out + "</tbody></table>";
}

const char* const kVerdictColours[] = {"#56B4E9", "#E69F00", "#D55E00", "#999999"};

// A run's served exchanges per second by verdict, stacked; empty when its
// seconds carry no verdicts.
std::string verdict_chart(const Run& r, std::size_t index) {
  // Every layer in values must stay as long as xs, one entry per plotted second; the steps in the
  // loop below keep it so.
  Stack st;
  st.id_prefix = "verdicts-r" + std::to_string(index) + "-layer";
  double top = 0, span = 1;
  for (const Second& s : r.seconds) {
    if (!s.verdicts) continue;
    for (const auto& [name, n] : *s.verdicts)
      if (std::find(st.names.begin(), st.names.end(), name) == st.names.end()) {
        st.names.push_back(name);
        // The name was just added, so size() - 1 is its own index. The fourth verdict and later
        // ones share the last colour.
        st.colours.push_back(kVerdictColours[std::min<std::size_t>(st.names.size() - 1, 3)]);
        // Pads a verdict that appears late with zeros for the seconds already plotted. One first
        // seen in the third such second starts as {0, 0} and gets its third value below. This must
        // run before xs grows, or the layer would be one too long.
        st.values.emplace_back(st.xs.size(), 0.0);
      }
    st.xs.push_back(double(s.t) - 0.5);  // second t covers (t - 1, t]
    double sum = 0;
    // Goes over all the names known so far, so a verdict missing from this second still gets a 0.
    for (std::size_t i = 0; i < st.names.size(); ++i) {
      double v = 0;
      for (const auto& [name, n] : *s.verdicts)
        if (name == st.names[i]) v = double(n);
      st.values[i].push_back(v);
      sum += v;
    }
    // The tallest stack in any one second, not the largest single verdict, because the layers are
    // drawn on top of each other.
    top = std::max(top, sum);
    span = std::max(span, double(s.t));
  }
  if (st.xs.empty()) return "";
  return served_stack_chart("verdicts-r" + std::to_string(index), "verdict", r.label, std::move(st),
                            span, top);
}

}  // namespace

std::string slo_section(const std::vector<Run>& runs) {
  std::string body;
  for (std::size_t i = 0; i < runs.size(); ++i)
    if (runs[i].final && !runs[i].final->slo.empty())
      body += heading(runs, runs[i]) + slo_table(*runs[i].final, i);
  return body.empty() ? "" : section("slo", "SLO verdicts", body);
}

std::string verdicts_section(const std::vector<Run>& runs) {
  // Columns are the union over all runs, in order of first appearance, so runs with different
  // verdicts share one table.
  std::vector<std::string> names;
  for (const Run& r : runs)
    if (r.final && r.final->verdicts)
      for (const auto& [n, c] : *r.final->verdicts)
        if (std::find(names.begin(), names.end(), n) == names.end()) names.push_back(n);
  if (names.empty()) return "";
  std::string out = "<table class=\"verdicts\" id=\"verdicts-table\"><thead><tr><th>run</th>";
  for (const std::string& n : names) out += "<th>" + escape(n) + "</th>";
  out += "</tr></thead><tbody>";
  for (const Run& r : runs) {
    if (!r.final || !r.final->verdicts) continue;
    out += "<tr><th>" + escape(r.label) + "</th>";
    for (const std::string& n : names) {
      // A verdict the run never recorded shows as 0.
      std::string cell = "0";
      for (const auto& [vn, c] : *r.final->verdicts)
        if (vn == n) cell = format_integer(double(c));
      out += "<td data-verdict=\"" + escape(n) + "\">" + cell + "</td>";
    }
    out += "</tr>";
  }
  out += "</tbody></table>";
  // Goes over all runs, even those without a table row, since the chart is drawn from the
  // per-second figures and comes back empty when there are none.
  for (std::size_t i = 0; i < runs.size(); ++i) out += verdict_chart(runs[i], i);
  return section("verdicts", "Verdicts", out);
}

std::string classes_section(const std::vector<Run>& runs) {
  std::string body;
  // The check for classes also protects class_chart, whose axis needs at least one.
  for (std::size_t i = 0; i < runs.size(); ++i)
    if (runs[i].final && !runs[i].final->classes.empty())
      body += heading(runs, runs[i]) + class_chart(runs[i], i) + class_table(runs[i], i);
  return body.empty() ? "" : section("classes", "Classes of the body mix", body);
}

}  // namespace pellidor::report
