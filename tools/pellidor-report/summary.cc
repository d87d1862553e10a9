/*
 * Writes the page's tables that set the runs side by side: what each run was, its summary figures
 * with the change against the first run, and the corrected and uncorrected latency of runs with a
 * rate. The first two are driven by lists that pair a row's name with a function from a run to its
 * value, so a new row is a new list entry. Figures come from the final line where it has them;
 * some are otherwise summed from the seconds, and the rest leave an empty cell.
 */
#include "summary.h"

#include <cmath>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "axis.h"
#include "page_parts.h"
#include "svg.h"
#include "timeline.h"

namespace pellidor::report {

namespace {

// Prefers the final line's time, so 60250 ms is passed on as 60.25 seconds. A run without one
// falls back to its last second, which is the back of the list because the seconds are in
// ascending order.
std::string duration_text(const Run& r) {
  if (r.final && r.final->elapsed_ms > 0)
    return format_duration_s(double(r.final->elapsed_ms) / 1000);
  if (!r.seconds.empty()) return format_duration_s(double(r.seconds.back().t));
  return "";
}

}  // namespace

std::string runs_table(const std::vector<Run>& runs) {
  // Each getter returns plain text, and the loop that writes the cells escapes it; a getter that
  // escaped too would show the escapes on the page. The fixed rows come first and the settings are
  // appended below.
  std::vector<std::pair<std::string, std::function<std::string(const Run&)>>> rows = {
      {"file", [](const Run& r) { return r.path; }},
      {"version", [](const Run& r) { return r.final ? r.final->version : ""; }},
      {"host", [](const Run& r) { return r.final ? r.final->host : ""; }},
      {"start time", [](const Run& r) { return r.final ? r.final->start_time : ""; }},
      {"duration", [](const Run& r) { return duration_text(r); }},
      {"end", [](const Run& r) { return r.final ? r.final->end : "no final line"; }}};
  // The union of the runs' setting names in the order first met: a run with "a" and "b" followed
  // by one with "a" and "c" gives a, b, c.
  std::vector<std::string> keys;
  for (const Run& r : runs)
    if (r.final)
      for (const auto& [k, v] : r.final->settings)
        if (std::find(keys.begin(), keys.end(), k) == keys.end()) keys.push_back(k);
  for (const std::string& k : keys)
    rows.push_back({k, [k](const Run& r) {
                      // A run without this setting, or without a final line, gets an empty cell,
                      // so the columns stay in step. Both returns must have the type std::string,
                      // since the lambda's return type is deduced.
                      if (r.final)
                        for (const auto& [n, v] : r.final->settings)
                          if (n == k) return v;
                      return std::string();
                    }});
  std::string out = "<table class=\"runs\" id=\"runs-table\"><thead><tr><th></th>";
  for (std::size_t i = 0; i < runs.size(); ++i)
    out += "<th><span class=\"swatch\" style=\"background:" + std::string(colour(i)) +
           "\"></span>" + escape(runs[i].label) + "</th>";
  out += "</tr></thead><tbody>";
  for (const auto& [name, get] : rows) {
    out += "<tr><th>" + escape(name) + "</th>";
    for (const Run& r : runs) out += "<td>" + escape(get(r)) + "</td>";
    out += "</tr>";
  }
  return out + "</tbody></table>";
}

namespace {

// A run's summary figure: from the final line, or summed from the seconds.
struct Figure {
  std::string name;
  // Decides how figure_text writes the value.
  Unit unit;
  // Nothing means that the run does not have the figure, which is not the same as 0: the cell
  // stays empty and no change is worked out.
  std::function<std::optional<double>(const Run&)> value;
  // Decides whether change_cell marks a fall as better or as worse.
  bool lower_is_better;
  bool only_when_present = false;  // a row only when some run has the figure
};

// A run's TLS handshakes of one kind: from the final line, or summed from
// the seconds; nothing for a run without TLS.
std::optional<double> handshakes_of(const Run& r, std::int64_t Handshakes::*kind) {
  if (r.final && r.final->tls_handshakes) return double((*r.final->tls_handshakes).*kind);
  // Starts as nothing, not as 0: a run with TLS but no handshake of this kind gives 0, while a run
  // without TLS gives nothing and can leave the row out.
  std::optional<double> sum;
  for (const Second& s : r.seconds)
    if (s.tls_handshakes) sum = sum.value_or(0) + double((*s.tls_handshakes).*kind);
  return sum;
}

// Tries the final line first and sums the seconds when there is no such line or it lacks the name.
// With a field given the result is therefore never nothing: a run without seconds sums to 0.
std::optional<double> total_of(const Run& r, const std::string& name, std::int64_t Second::*field) {
  if (r.final)
    if (auto v = r.final->total(name)) return v;
  // A null field means that there is no fallback. "missed starts" uses it, because Second::missed
  // is also 0 when the line did not report it and a sum could not tell the two apart.
  if (field == nullptr) return std::nullopt;
  double sum = 0;  // the warm-up left out, as the final line's totals leave it out
  // With 50 in a warm-up second and then 100 and 110, the sum is 210.
  for (const Second& s : r.seconds)
    if (s.phase != Phase::warmup) sum += double(s.*field);
  return sum;
}

// The order here is the order of the rows. The flag after each function is lower_is_better; the
// TLS rows add only_when_present.
std::vector<Figure> figures() {
  // Captures by value, because the returned function outlives the parameters of this call.
  auto tot = [](const char* name, std::int64_t Second::*field) {
    return [name, field](const Run& r) { return total_of(r, name, field); };
  };
  // Quantiles of single seconds cannot be added up to one of the whole run, so there is no
  // fallback: without a final line these cells stay empty.
  auto q = [](const char* name) {
    return [name](const Run& r) {
      return r.final ? r.final->quantile("exchange", name) : std::nullopt;
    };
  };
  return {
      {"served", Unit::count, tot("served", &Second::served), false},
      {"failed", Unit::count, tot("failed", &Second::failed), true},
      {"soft-failed", Unit::count, tot("soft_failed", &Second::soft_failed), true},
      {"served per second", Unit::count,
       [](const Run& r) -> std::optional<double> {
         auto served = total_of(r, "served", &Second::served);
         // The divisor must cover the same span as the count, which leaves the warm-up out: 12000
         // served over 60 measured seconds give 200, whatever the warm-up took.
         auto time = measured_time(r);
         if (!served || !time) return std::nullopt;
         return *served / time->seconds;
       },
       false},
      {"bytes received", Unit::count, tot("in_bytes", &Second::in_bytes), false},
      {"bytes sent", Unit::count, tot("out_bytes", &Second::out_bytes), false},
      {"missed starts", Unit::count, tot("missed", nullptr), true},
      {"exchange p50", Unit::micros, q("p50"), true},
      {"exchange p90", Unit::micros, q("p90"), true},
      {"exchange p99", Unit::micros, q("p99"), true},
      {"exchange p99.9", Unit::micros, q("p999"), true},
      {"exchange max", Unit::micros, q("max"), true},
      {"exchange mean", Unit::micros, q("mean"), true},
      {"log lines dropped", Unit::count,
       [](const Run& r) {
         return r.final ? std::optional<double>(double(r.final->log_lines_dropped)) : std::nullopt;
       },
       true},
      {"TLS handshakes full", Unit::count,
       [](const Run& r) { return handshakes_of(r, &Handshakes::full); }, true, true},
      {"TLS handshakes resumed", Unit::count,
       [](const Run& r) { return handshakes_of(r, &Handshakes::resumed); }, false, true},
  };
}

// A count need not be whole: served per second can be a fraction, and format_integer is kept for
// values without one.
std::string figure_text(double v, Unit unit) {
  if (unit == Unit::count)
    return v == std::floor(v) ? format_integer(v) : format_value(v, Unit::count);
  return format_value(v, unit);
}

// From 200 to 230 gives "+15.0 %", marked worse when lower is better and better otherwise. If
// either value is missing the cell is still written, but empty, to keep the columns aligned.
std::string change_cell(std::optional<double> base, std::optional<double> v, bool lower_is_better) {
  if (!base || !v) return "<td class=\"change\"></td>";
  // No percentage exists against 0, so this comes before the division: 0 to 0 reads as no change
  // and 0 to 5 as "new", neither marked better or worse.
  if (*base == 0)
    return std::string("<td class=\"change\">") + (*v == 0 ? "±0 %" : "new") + "</td>";
  double pct = (*v - *base) / *base * 100;
  char buf[32];
  std::snprintf(buf, sizeof buf, "%+.1f %%", pct);
  // Below 0.05 the text rounds to 0.0, so the cell is not coloured as a change. Beyond that, a
  // fall is better exactly when lower is better, and a rise exactly when it is not.
  const char* cls =
      std::fabs(pct) < 0.05 ? "same" : ((pct < 0) == lower_is_better ? "better" : "worse");
  return std::string("<td class=\"change ") + cls + "\">" + buf + "</td>";
}

// What the rates of runs with a warm-up are over; nothing when no run has one.
std::string measured_time_note(const std::vector<Run>& runs) {
  std::string spans;
  for (const Run& r : runs) {
    auto m = measured_time(r);
    // Runs without a warm-up are passed over, so in a mixed table the note speaks only of the
    // others.
    if (!m || m->warmup_s <= 0) continue;
    spans += (spans.empty() ? "" : "; ") + (runs.size() > 1 ? escape(r.label) + " " : "") +
             "over the " + format_duration_s(m->seconds) + " after a " +
             format_duration_s(m->warmup_s) + " warm-up";
  }
  if (spans.empty()) return "";
  return "<p class=\"note\" id=\"measured-time\">Counts and served per second leave the "
         "warm-up out: " +
         spans + ".</p>";
}

}  // namespace

// Needs at least one run, since the first is read as the base of each row.
std::string summary_table(const std::vector<Run>& runs) {
  std::string out = "<table class=\"summary\" id=\"summary-table\"><thead><tr><th></th>";
  for (std::size_t i = 0; i < runs.size(); ++i) {
    out += "<th>" + escape(runs[i].label) + "</th>";
    // The first run has no change column. The body uses the same i > 0 test, and the two must
    // agree or the cells shift under the wrong headings.
    if (i > 0) out += "<th>change</th>";
  }
  out += "</tr></thead><tbody>";
  for (const Figure& f : figures()) {
    // Drops an optional row only when no run has the figure; if one run has it, the others show an
    // empty cell.
    if (f.only_when_present && std::none_of(runs.begin(), runs.end(),
                                            [&](const Run& r) { return f.value(r).has_value(); }))
      continue;
    out += "<tr><th>" + escape(f.name) + "</th>";
    // The base is the first run for the whole row, so a third run is compared with the first and
    // not with its neighbour.
    auto base = f.value(runs[0]);
    for (std::size_t i = 0; i < runs.size(); ++i) {
      auto v = f.value(runs[i]);
      out += "<td>" + (v ? figure_text(*v, f.unit) : std::string()) + "</td>";
      if (i > 0) out += change_cell(base, v, f.lower_is_better);
    }
    out += "</tr>";
  }
  out += "</tbody></table>";
  if (runs.size() > 1)
    out += "<p class=\"note\">Change in percent against the first run, " + escape(runs[0].label) +
           ".</p>";
  return out + measured_time_note(runs);
}

// The whole-run exchange latency of open-loop runs from the intended start
// and from the real start, and the start lag, side by side.
std::string open_loop_latency(const std::vector<Run>& runs) {
  // The key of the timing in the final line's latency, then the heading of its row.
  const std::pair<const char*, const char*> timings[] = {
      {"exchange", "exchange, from the intended start (corrected)"},
      {"exchange_uncorrected", "exchange, from the real start (uncorrected)"},
      {"start_lag", "start lag (intended to real start)"}};
  // The key of the quantile, then its heading; they differ for "p999", shown as p99.9.
  const std::pair<const char*, const char*> columns[] = {{"p50", "p50"}, {"p90", "p90"},
                                                         {"p99", "p99"}, {"p999", "p99.9"},
                                                         {"max", "max"}, {"mean", "mean"}};
  std::string rows;
  for (const Run& r : runs) {
    // "exchange" alone does not tell a run with a rate, as other runs have it too. One of the two
    // timings that come with a rate must have a p50.
    if (!r.final || (!r.final->quantile("exchange_uncorrected", "p50") &&
                     !r.final->quantile("start_lag", "p50")))
      continue;
    for (const auto& [timing, name] : timings) {
      // The label column depends on the number of runs given, not on how many have rows here; the
      // heading below uses the same test so that the columns match.
      rows += "<tr>" + (runs.size() > 1 ? "<th>" + escape(r.label) + "</th>" : std::string()) +
              "<th data-timing=\"" + timing + "\">" + name + "</th>";
      for (const auto& [key, heading] : columns) {
        auto v = r.final->quantile(timing, key);
        rows += "<td>" + (v ? format_value(*v, Unit::micros) : std::string()) + "</td>";
      }
      rows += "</tr>";
    }
  }
  // When no run qualifies the whole section is left out, rather than shown with an empty table.
  if (rows.empty()) return "";
  std::string head = runs.size() > 1 ? "<th>run</th><th></th>" : "<th></th>";
  for (const auto& [key, heading] : columns) head += std::string("<th>") + heading + "</th>";
  return section("open-loop-latency", "Latency with a rate: corrected and uncorrected",
                 "<table class=\"summary\" id=\"latency-table\"><thead><tr>" + head +
                     "</tr></thead><tbody>" + rows + "</tbody></table>" + kCorrectedNote);
}

namespace {}  // namespace

}  // namespace pellidor::report
