// The --slo grammar and the texts of its verdicts.
#include "base/slo_expr.h"

#include <cstdio>

#include "base/numbers.h"

namespace {

bool duration_us(std::string_view t, double* out) {
  double scale = 0;
  // The two-letter units are tested before "s" because both also end in it. "50ms" loses its
  // suffix, parses as 50 and is scaled by 1e3 to 50000 us.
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

bool parse_stat(std::string_view lhs, SloExpr* s, std::string* why, const SloTimingKnown& known) {
  std::string_view stat = lhs;
  // A dot after a leading 'p' belongs to the percentile, so "p99.9" stays whole, while
  // "first_byte.p90" splits into the timing "first_byte" and the stat "p90". Without a split the
  // default timing stays.
  if (const size_t dot = lhs.find('.'); dot != std::string_view::npos && lhs[0] != 'p') {
    const std::string_view name = lhs.substr(0, dot);
    if (known && !known(name)) {
      *why = "no timing named \"" + std::string(name) + "\"";
      return false;
    }
    s->timing = std::string(name);
    stat = lhs.substr(dot + 1);
  }
  if (stat == "mean") return s->stat = SloExpr::Stat::kMean, true;
  if (stat == "max") return s->stat = SloExpr::Stat::kMax, true;
  // Both ends are excluded: "p0" and "p100" are refused, and a lone "p" fails the size test.
  if (stat.size() > 1 && stat[0] == 'p' && parse_decimal(stat.substr(1), &s->percentile) &&
      s->percentile > 0 && s->percentile < 100)
    return s->stat = SloExpr::Stat::kPercentile, true;
  *why = std::string(1, '"').append(stat).append("\" is not pNN, mean or max");
  return false;
}

bool parse_budget(std::string_view rhs, SloExpr* s, std::string* why) {
  s->share = rhs.ends_with("%");
  if (s->share) rhs.remove_suffix(1);
  // The limit is checked while the bound is still in percent, before the division below turns "5%"
  // into 0.05. A plain count has no upper limit here.
  if (!parse_decimal(rhs, &s->bound) || (s->share && s->bound > 100)) {
    *why = "the bound is a count or a percentage up to 100%";
    return false;
  }
  if (s->share) s->bound /= 100;
  return true;
}

}  // namespace

bool parse_slo_expr(std::string_view text, SloExpr* out, std::string* why,
                    const SloTimingKnown& known) {
  // Everything is parsed into this local and copied to *out only on success, which keeps *out
  // untouched on every failure.
  SloExpr s;
  // The rate form is matched first because it has no '<' and would be refused by the search below.
  if (text.starts_with("rate>=")) {
    s.kind = SloExpr::Kind::kRate;
    if (!parse_decimal(text.substr(6), &s.bound))
      return *why = "rate>= takes a number per second", false;
    return *out = s, true;
  }
  const size_t lt = text.find('<');
  // Refusing a '<' at the start also guarantees parse_stat a left side that isn't empty.
  if (lt == std::string_view::npos || lt == 0) {
    *why = "expected NAME<BOUND (or rate>=N)";
    return false;
  }
  const std::string_view lhs = text.substr(0, lt), rhs = text.substr(lt + 1);
  // These two words are matched before parse_stat, which would refuse them as unknown stats.
  if (lhs == "failures" || lhs == "missed") {
    s.kind = lhs == "failures" ? SloExpr::Kind::kFailures : SloExpr::Kind::kMissed;
    if (!parse_budget(rhs, &s, why)) return false;
    return *out = s, true;
  }
  if (!parse_stat(lhs, &s, why, known)) return false;
  if (!duration_us(rhs, &s.bound)) return *why = "the bound is a duration: 50ms, 2s, 800us", false;
  *out = s;
  return true;
}

std::string human_duration(double us) {
  char buf[64];
  // The unit is chosen from the unrounded value: 12340 us is below 1e6 and gives "12.34ms".
  if (us < 1000) {
    snprintf(buf, sizeof buf, "%.0fus", us);
  } else if (us < 1e6) {
    snprintf(buf, sizeof buf, "%.2fms", us / 1e3);
  } else {
    snprintf(buf, sizeof buf, "%.2fs", us / 1e6);
  }
  return buf;
}

SloBudgetMeasure slo_budget_measure(bool share, int64_t bad, int64_t all) {
  SloBudgetMeasure m;
  char buf[96];
  if (share) {
    // With nothing counted the share is 0 rather than a division by zero. It stays a fraction, on
    // the same scale as a parsed share bound, and is multiplied by 100 only for the text: 2 of
    // 1000 measures 0.002 and shows "0.20%".
    m.measured = all > 0 ? static_cast<double>(bad) / static_cast<double>(all) : 0;
    snprintf(buf, sizeof buf, "%.2f%% (%lld of %lld)", m.measured * 100,
             static_cast<long long>(bad), static_cast<long long>(all));
  } else {
    m.measured = static_cast<double>(bad);
    snprintf(buf, sizeof buf, "%lld", static_cast<long long>(bad));
  }
  m.shown = buf;
  return m;
}

std::string slo_rate_text(double per_second) {
  char buf[64];
  snprintf(buf, sizeof buf, "%.1f/s", per_second);
  return buf;
}
