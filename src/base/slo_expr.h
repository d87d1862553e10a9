// base/slo_expr: the text of a service-level objective (--slo) read as a
// value, and the texts its verdicts are shown in. Pure; pellidor reads its
// --slo with it, pellidor-report reads the shards' expressions with it when
// it merges runs.
//
// Expressions: [TIMING.]STAT<DURATION with STAT pNN[.N] (a percentile, 0 <
// p < 100), mean or max, TIMING a timing's name (default "exchange"),
// DURATION a decimal with us, ms or s ("p99<50ms", "first_byte.p90<10ms",
// "max<2s"); failures<N or failures<P% (P up to 100); missed<N or missed<P%;
// rate>=N (per second).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

struct SloExpr {
  enum class Kind { kTiming, kFailures, kMissed, kRate };
  enum class Stat { kPercentile, kMean, kMax };
  Kind kind = Kind::kTiming;
  std::string timing = "exchange";  // kTiming: the timing's name as given
  Stat stat = Stat::kPercentile;    // kTiming
  double percentile = 99;           // kTiming with kPercentile, 0 < p < 100
  bool share = false;               // kFailures, kMissed: bound is a share (0..1), else a count
  double bound = 0;                 // us (kTiming), a share or count, or per second (kRate)
};

// Whether a timing's name is one the reader knows; an empty one knows all.
using SloTimingKnown = std::function<bool(std::string_view name)>;

// Parses `text` into *out. False, with what is wrong in *why and *out as it
// was, on a malformed one or a timing `known` refuses ("no timing named
// \"X\"", checked before the stat and the bound).
bool parse_slo_expr(std::string_view text, SloExpr* out, std::string* why,
                    const SloTimingKnown& known = {});

// A duration in the unit a person reads: "812us", "12.34ms", "1.52s".
std::string human_duration(double us);

// A failures< or missed< budget measured: `bad` of `all`.
struct SloBudgetMeasure {
  double measured = 0;  // bad/all when share (0 without any), else bad
  std::string shown;    // "0.20% (2 of 1000)" when share, else "2"
};
SloBudgetMeasure slo_budget_measure(bool share, int64_t bad, int64_t all);

// A rate>= measured, for a person: "3998.0/s".
std::string slo_rate_text(double per_second);
