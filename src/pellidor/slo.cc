// Service-level objectives: parse, evaluate, show.
#include "pellidor/slo.h"

#include <utility>

#include "pellidor/json_writer.h"
#include "pellidor/measure_report.h"

namespace {

// Turns objective expressions into Slo values, judges them against a window's figures and renders
// the verdicts as text or JSON. parse_slo leaves the grammar to parse_slo_expr and supplies the
// timing names it may accept; evaluate_slo then picks the figure by kind. Failure and missed
// budgets share budget_verdict, and evaluation keeps no state between calls.
bool timing_of(std::string_view name, stats::Timing* out) {
  for (const stats::Timing t : stats::kTimingsInOrder) {
    if (stats::timing_name(t) == name) return *out = t, true;
  }
  return false;
}

}  // namespace

bool parse_slo(std::string_view text, Slo* out, std::string* why) {
  SloExpr e;
  const auto known = [](std::string_view name) {
    stats::Timing t;
    return timing_of(name, &t);
  };
  if (!parse_slo_expr(text, &e, why, known)) return false;
  // Filled apart from *out, so a malformed expression leaves the caller's value untouched.
  Slo s;
  s.text = std::string(text);
  s.kind = e.kind;
  timing_of(e.timing, &s.timing);  // known, or the default "exchange"
  s.stat = e.stat;
  s.percentile = e.percentile;
  s.share = e.share;
  s.bound = e.bound;
  *out = s;
  return true;
}

namespace {

SloVerdict budget_verdict(const Slo& slo, uint64_t bad, uint64_t all) {
  SloVerdict v;
  SloBudgetMeasure m =
      slo_budget_measure(slo.share, static_cast<int64_t>(bad), static_cast<int64_t>(all));
  v.measured = m.measured;
  v.shown = std::move(m.shown);
  // The bound itself fails: with failures<5, four failures pass and five do not.
  v.pass = v.measured < slo.bound;
  // A count can only grow within a window, so reaching the bound is final. A share can fall again
  // as more exchanges arrive, so it is never marked spent.
  v.spent = !slo.share && !v.pass;
  return v;
}

}  // namespace

SloVerdict evaluate_slo(const Slo& slo, const SloWindow& w) {
  SloVerdict v;
  switch (slo.kind) {
    case Slo::Kind::kFailures:
      v = budget_verdict(slo, w.failures, w.failures + w.served);
      break;
    case Slo::Kind::kMissed:
      // Missed starts join the total because they were intended too: 990 served, 5 failed and 5
      // missed make 1000.
      v = budget_verdict(slo, w.missed, w.failures + w.served + w.missed);
      break;
    case Slo::Kind::kRate: {
      // A window of no length gives rate 0 rather than a division by zero.
      v.measured = w.seconds > 0 ? static_cast<double>(w.served) / w.seconds : 0;
      v.pass = v.measured >= slo.bound;
      v.shown = slo_rate_text(v.measured);
      break;
    }
    case Slo::Kind::kTiming: {
      const stats::Histogram& h = w.timings->of(slo.timing);
      v.measured = slo.stat == Slo::Stat::kMean ? h.mean()
                   : slo.stat == Slo::Stat::kMax
                       ? static_cast<double>(h.max())
                       : static_cast<double>(h.percentile(slo.percentile));
      // An empty histogram fails the objective, since its zero figure would otherwise pass a "less
      // than" bound.
      v.pass = h.count() > 0 && v.measured < slo.bound;
      v.shown = h.count() > 0 ? human_duration(v.measured) : "none measured";
      break;
    }
  }
  v.text = slo.text;
  return v;
}

std::string slo_block(const std::vector<SloVerdict>& verdicts) {
  std::string out = "SLO verdicts:\n";
  for (const SloVerdict& v : verdicts) {
    out += "  " + v.text + "  measured " + v.shown + "  " + (v.pass ? "pass" : "fail") + "\n";
  }
  return out;
}

std::string slo_json(const std::vector<SloVerdict>& verdicts) {
  JsonWriter json;
  json.begin_array();
  for (const SloVerdict& v : verdicts) {
    json.begin_object().key("slo").value(v.text).key("measured").value(v.measured);
    json.key("shown").value(v.shown).key("pass").value(v.pass).end_object();
  }
  json.end_array();
  return json.text();
}
