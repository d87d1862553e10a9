// merge_slo: the shards' SLOs judged anew on the merged run.
//
// The final object's "slo" array holds each expression as given, and an SLO
// is judged on the figures the final object carries besides: the timings'
// histograms and the totals of the run after its warm-up. So the merged
// figures judge the merged run as pellidor judges one run: a timing's
// percentile by the rule of the merged histograms, its mean and max exact;
// failures and missed on the summed totals; rate>= on the sum of the shards'
// measured rates (the shards run side by side, as the per-second rates are
// summed). The expressions are read by pellidor's grammar (base/slo_expr.h),
// any timing's name allowed: one no shard measured shows "none measured".
#include <algorithm>
#include <optional>
#include <utility>

#include "base/slo_expr.h"
#include "json_out.h"
#include "merge_parts.h"

namespace pellidor::report::merging {

namespace {

using Slo = SloExpr;

struct Verdict {
  double measured = 0;
  std::string shown;
  bool pass = false;
};

Verdict budget(const Slo& slo, std::int64_t bad, std::int64_t all) {
  SloBudgetMeasure m = slo_budget_measure(slo.share, bad, all);
  return Verdict{m.measured, std::move(m.shown), m.measured < slo.bound};
}

// A timing SLO on the merged figures; nothing, with *why, when they do not
// hold all the samples the shards measured of the timing.
std::optional<Verdict> timing_verdict(const Slo& slo, const Value& merged,
                                      const std::vector<ShardFile>& files, std::string* why) {
  const char* timing = slo.timing.c_str();
  std::int64_t measured = 0;
  for (const ShardFile& f : files)
    measured += int_of(path_of(f.final, {"latency_us", timing, "count"}));
  Verdict v;
  if (measured == 0) return v.shown = "none measured", v;
  const Value* t = path_of(merged, {"latency_us", timing});
  Buckets b;
  add_buckets(b, path_of(merged, {"histograms", timing, "buckets"}));
  std::int64_t held = 0;
  for (const auto& [bounds, n] : b) held += n;
  if (t == nullptr || held != measured || int_of(t->get("count")) != measured) {
    *why = "the shards' histograms of " + slo.timing + " hold " + std::to_string(held) +
           " of its " + std::to_string(measured) + " samples";
    return std::nullopt;
  }
  const double min = num_of(t->get("min")), max = num_of(t->get("max"));
  v.measured = slo.stat == Slo::Stat::kPercentile ? value_at(b, measured, slo.percentile, min, max)
               : slo.stat == Slo::Stat::kMean     ? num_of(t->get("mean"))
                                                  : max;
  v.pass = v.measured < slo.bound;
  v.shown = human_duration(v.measured);
  return v;
}

// rate>=: the sum of the shards' measured rates of the same expression.
std::optional<Verdict> rate_verdict(const Slo& slo, const std::string& text,
                                    const std::vector<ShardFile>& files, std::string* why) {
  Verdict v;
  for (const ShardFile& f : files) {
    const Value* measured = nullptr;
    if (const Value* list = f.final.get("slo")) {
      for (const Value& s : list->items) {
        const Value* name = s.get("slo");
        if (name != nullptr && name->string == text) measured = s.get("measured");
      }
    }
    if (measured == nullptr || measured->kind != json::Kind::number) {
      *why = f.path + " has no measured rate for it";
      return std::nullopt;
    }
    v.measured += measured->number;
  }
  v.shown = slo_rate_text(v.measured);
  v.pass = v.measured >= slo.bound;
  return v;
}

std::optional<Verdict> judge(const std::string& text, const Value& merged,
                             const std::vector<ShardFile>& files, std::string* why) {
  Slo slo;
  if (std::string refused; !parse_slo_expr(text, &slo, &refused)) {
    *why = "pellidor-report does not read the expression";
    return std::nullopt;
  }
  const Value& totals = merged.get("totals") != nullptr ? *merged.get("totals") : merged;
  const std::int64_t served = int_of(totals.get("served")), missed = int_of(totals.get("missed"));
  const std::int64_t failures = int_of(totals.get("failed")) + int_of(totals.get("soft_failed"));
  switch (slo.kind) {
    case Slo::Kind::kFailures:
      return budget(slo, failures, failures + served);
    case Slo::Kind::kMissed:
      return budget(slo, missed, failures + served + missed);
    case Slo::Kind::kRate:
      return rate_verdict(slo, text, files, why);
    case Slo::Kind::kTiming:
      break;
  }
  return timing_verdict(slo, merged, files, why);
}

}  // namespace

Value judge_slos(const Value& merged, const std::vector<ShardFile>& files,
                 std::vector<std::string>* warnings) {
  std::vector<std::string> texts;  // every shard's expressions, in the order first met
  for (const ShardFile& f : files) {
    const Value* list = f.final.get("slo");
    if (list == nullptr) continue;
    for (const Value& s : list->items) {
      const Value* text = s.get("slo");
      if (text == nullptr || text->kind != json::Kind::string) continue;
      if (std::find(texts.begin(), texts.end(), text->string) == texts.end()) {
        texts.push_back(text->string);
      }
    }
  }
  Value out = json::make_array();
  for (const std::string& text : texts) {
    std::string why;
    const std::optional<Verdict> v = judge(text, merged, files, &why);
    if (!v) {
      warnings->push_back("SLO \"" + text + "\" left out of the merged run: " + why);
      continue;
    }
    Value o = json::make_object();
    json::set(o, "slo", json::make_string(text));
    json::set(o, "measured", json::make_number(v->measured));
    json::set(o, "shown", json::make_string(v->shown));
    json::set(o, "pass", make_bool(v->pass));
    out.items.push_back(std::move(o));
  }
  return out;
}

}  // namespace pellidor::report::merging
