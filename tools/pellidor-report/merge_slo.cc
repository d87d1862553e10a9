// merge_slo: the shards' SLOs judged anew on the merged run.
//
// The final object's "slo" array holds each expression as given, and an SLO
// is judged on the figures the final object carries besides: the timings'
// histograms and the totals of the run after its warm-up. So the merged
// figures judge the merged run as pellidor judges one run: a timing's
// percentile by the rule of the merged histograms, its mean and max exact;
// failures and missed on the summed totals; rate>= on the sum of the shards'
// measured rates (the shards run side by side, as the per-second rates are
// summed). The expressions are read as pellidor reads --slo.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>

#include "base/numbers.h"
#include "json_out.h"
#include "merge_parts.h"

namespace pellidor::report::merging {

namespace {

struct Slo {
  enum class Kind { timing, failures, missed, rate } kind = Kind::timing;
  enum class Stat { percentile, mean, max } stat = Stat::percentile;
  std::string timing = "exchange";
  double percentile = 99;
  bool share = false;  // failures, missed: the bound is a share (0..1), else a count
  double bound = 0;    // us, a share, a count or per second
};

struct Verdict {
  double measured = 0;
  std::string shown;
  bool pass = false;
};

std::optional<double> duration_us(std::string_view t) {
  double scale = 0, v = 0;
  if (t.ends_with("us")) {
    scale = 1, t.remove_suffix(2);
  } else if (t.ends_with("ms")) {
    scale = 1e3, t.remove_suffix(2);
  } else if (t.ends_with("s")) {
    scale = 1e6, t.remove_suffix(1);
  }
  if (scale == 0 || !parse_decimal(t, &v)) return std::nullopt;
  return v * scale;
}

bool parse_stat(std::string_view lhs, Slo& s) {
  std::string_view stat = lhs;
  if (const std::size_t dot = lhs.find('.'); dot != std::string_view::npos && lhs[0] != 'p') {
    s.timing = std::string(lhs.substr(0, dot));
    stat = lhs.substr(dot + 1);
  }
  if (stat == "mean") return s.stat = Slo::Stat::mean, true;
  if (stat == "max") return s.stat = Slo::Stat::max, true;
  s.stat = Slo::Stat::percentile;
  return stat.size() > 1 && stat[0] == 'p' && parse_decimal(stat.substr(1), &s.percentile) &&
         s.percentile > 0 && s.percentile < 100;
}

// The expression as pellidor reads --slo; nothing when it does not read.
std::optional<Slo> parse_slo(std::string_view text) {
  Slo s;
  if (text.starts_with("rate>=")) {
    s.kind = Slo::Kind::rate;
    if (!parse_decimal(text.substr(6), &s.bound)) return std::nullopt;
    return s;
  }
  const std::size_t lt = text.find('<');
  if (lt == std::string_view::npos || lt == 0) return std::nullopt;
  const std::string_view lhs = text.substr(0, lt);
  std::string_view rhs = text.substr(lt + 1);
  if (lhs == "failures" || lhs == "missed") {
    s.kind = lhs == "failures" ? Slo::Kind::failures : Slo::Kind::missed;
    s.share = rhs.ends_with("%");
    if (s.share) rhs.remove_suffix(1);
    if (!parse_decimal(rhs, &s.bound) || (s.share && s.bound > 100)) return std::nullopt;
    if (s.share) s.bound /= 100;
    return s;
  }
  const auto bound = duration_us(rhs);
  if (!parse_stat(lhs, s) || !bound) return std::nullopt;
  s.bound = *bound;
  return s;
}

// A duration as pellidor shows one: "812us", "12.34ms", "1.52s".
std::string human_duration(double us) {
  char buf[64];
  if (us < 1000) {
    std::snprintf(buf, sizeof buf, "%.0fus", us);
  } else if (us < 1e6) {
    std::snprintf(buf, sizeof buf, "%.2fms", us / 1e3);
  } else {
    std::snprintf(buf, sizeof buf, "%.2fs", us / 1e6);
  }
  return buf;
}

Verdict budget(const Slo& slo, std::int64_t bad, std::int64_t all) {
  Verdict v;
  char buf[96];
  if (slo.share) {
    v.measured = all > 0 ? static_cast<double>(bad) / static_cast<double>(all) : 0;
    std::snprintf(buf, sizeof buf, "%.2f%% (%lld of %lld)", v.measured * 100,
                  static_cast<long long>(bad), static_cast<long long>(all));
  } else {
    v.measured = static_cast<double>(bad);
    std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(bad));
  }
  v.pass = v.measured < slo.bound;
  v.shown = buf;
  return v;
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
  v.measured = slo.stat == Slo::Stat::percentile ? value_at(b, measured, slo.percentile, min, max)
               : slo.stat == Slo::Stat::mean     ? num_of(t->get("mean"))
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
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f/s", v.measured);
  v.shown = buf;
  v.pass = v.measured >= slo.bound;
  return v;
}

std::optional<Verdict> judge(const std::string& text, const Value& merged,
                             const std::vector<ShardFile>& files, std::string* why) {
  const std::optional<Slo> slo = parse_slo(text);
  if (!slo) {
    *why = "pellidor-report does not read the expression";
    return std::nullopt;
  }
  const Value& totals = merged.get("totals") != nullptr ? *merged.get("totals") : merged;
  const std::int64_t served = int_of(totals.get("served")), missed = int_of(totals.get("missed"));
  const std::int64_t failures = int_of(totals.get("failed")) + int_of(totals.get("soft_failed"));
  switch (slo->kind) {
    case Slo::Kind::failures:
      return budget(*slo, failures, failures + served);
    case Slo::Kind::missed:
      return budget(*slo, missed, failures + served + missed);
    case Slo::Kind::rate:
      return rate_verdict(*slo, text, files, why);
    case Slo::Kind::timing:
      break;
  }
  return timing_verdict(*slo, merged, files, why);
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
