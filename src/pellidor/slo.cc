// Service-level objectives: parse, evaluate, show.
#include "pellidor/slo.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "base/numbers.h"
#include "pellidor/json_writer.h"
#include "pellidor/measure_report.h"

namespace {

bool duration_us(std::string_view t, double* out) {
  double scale = 0;
  if (t.ends_with("us")) {
    scale = 1, t.remove_suffix(2);
  } else if (t.ends_with("ms")) {
    scale = 1e3, t.remove_suffix(2);
  } else if (t.ends_with("s")) {
    scale = 1e6, t.remove_suffix(1);
  } else {
    return false;
  }
  if (!parse_decimal(t, out)) return false;
  *out *= scale;
  return true;
}

bool timing_of(std::string_view name, stats::Timing* out) {
  for (const stats::Timing t : stats::kTimingsInOrder) {
    if (stats::timing_name(t) == name) return *out = t, true;
  }
  return false;
}

bool parse_stat(std::string_view lhs, Slo* s, std::string* why) {
  std::string_view stat = lhs;
  if (const size_t dot = lhs.find('.'); dot != std::string_view::npos && lhs[0] != 'p') {
    if (!timing_of(lhs.substr(0, dot), &s->timing)) {
      *why = "no timing named \"" + std::string(lhs.substr(0, dot)) + "\"";
      return false;
    }
    stat = lhs.substr(dot + 1);
  }
  if (stat == "mean") return s->stat = Slo::Stat::kMean, true;
  if (stat == "max") return s->stat = Slo::Stat::kMax, true;
  if (stat.size() > 1 && stat[0] == 'p' && parse_decimal(stat.substr(1), &s->percentile) &&
      s->percentile > 0 && s->percentile < 100)
    return s->stat = Slo::Stat::kPercentile, true;
  *why = std::string(1, '"').append(stat).append("\" is not pNN, mean or max");
  return false;
}

bool parse_budget(std::string_view rhs, Slo* s, std::string* why) {
  s->share = rhs.ends_with("%");
  if (s->share) rhs.remove_suffix(1);
  if (!parse_decimal(rhs, &s->bound) || (s->share && s->bound > 100)) {
    *why = "the bound is a count or a percentage up to 100%";
    return false;
  }
  if (s->share) s->bound /= 100;
  return true;
}

}  // namespace

bool parse_slo(std::string_view text, Slo* out, std::string* why) {
  Slo s;
  s.text = std::string(text);
  if (text.starts_with("rate>=")) {
    s.kind = Slo::Kind::kRate;
    if (!parse_decimal(text.substr(6), &s.bound))
      return *why = "rate>= takes a number per second", false;
    return *out = s, true;
  }
  const size_t lt = text.find('<');
  if (lt == std::string_view::npos || lt == 0) {
    *why = "expected NAME<BOUND (or rate>=N)";
    return false;
  }
  const std::string_view lhs = text.substr(0, lt), rhs = text.substr(lt + 1);
  if (lhs == "failures" || lhs == "missed") {
    s.kind = lhs == "failures" ? Slo::Kind::kFailures : Slo::Kind::kMissed;
    if (!parse_budget(rhs, &s, why)) return false;
    return *out = s, true;
  }
  if (!parse_stat(lhs, &s, why)) return false;
  if (!duration_us(rhs, &s.bound)) return *why = "the bound is a duration: 50ms, 2s, 800us", false;
  *out = s;
  return true;
}

namespace {

SloVerdict budget_verdict(const Slo& slo, uint64_t bad, uint64_t all) {
  SloVerdict v;
  char buf[64];
  if (slo.share) {
    v.measured = all > 0 ? static_cast<double>(bad) / static_cast<double>(all) : 0;
    v.pass = v.measured < slo.bound;
    snprintf(buf, sizeof buf, "%.2f%% (%llu of %llu)", v.measured * 100,
             static_cast<unsigned long long>(bad), static_cast<unsigned long long>(all));
  } else {
    v.measured = static_cast<double>(bad);
    v.pass = v.measured < slo.bound;
    v.spent = !v.pass;
    snprintf(buf, sizeof buf, "%llu", static_cast<unsigned long long>(bad));
  }
  v.shown = buf;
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
      v = budget_verdict(slo, w.missed, w.failures + w.served + w.missed);
      break;
    case Slo::Kind::kRate: {
      v.measured = w.seconds > 0 ? static_cast<double>(w.served) / w.seconds : 0;
      v.pass = v.measured >= slo.bound;
      char buf[64];
      snprintf(buf, sizeof buf, "%.1f/s", v.measured);
      v.shown = buf;
      break;
    }
    case Slo::Kind::kTiming: {
      const stats::Histogram& h = w.timings->of(slo.timing);
      v.measured = slo.stat == Slo::Stat::kMean ? h.mean()
                   : slo.stat == Slo::Stat::kMax
                       ? static_cast<double>(h.max())
                       : static_cast<double>(h.percentile(slo.percentile));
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
