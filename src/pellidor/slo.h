// pellidor/slo: service-level objectives a run is judged by (--slo), as
// values: parse an expression once, evaluate it against a measured window's
// figures as often as wanted, get a verdict. Pure; the session and a series
// of trials use the same values.
//
// Expressions: [TIMING.]STAT<DURATION with STAT pNN[.N] (a percentile),
// mean or max, TIMING one of the names --json uses (default "exchange"),
// DURATION a decimal with us, ms or s ("p99<50ms", "first_byte.p90<10ms",
// "max<2s"); failures<N or failures<P% (failed and soft-failed over all
// exchanges); missed<N or missed<P% (missed over intended starts); rate>=N
// (served per second over the measured time). The grammar is base/slo_expr.h.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/slo_expr.h"
#include "stats/board.h"

struct Slo {
  using Kind = SloExpr::Kind;
  using Stat = SloExpr::Stat;
  std::string text;  // the expression as given
  Kind kind = Kind::kTiming;
  stats::Timing timing = stats::Timing::kExchange;  // kTiming
  Stat stat = Stat::kPercentile;                    // kTiming
  double percentile = 99;                           // kTiming with kPercentile, 0 < p < 100
  bool share = false;  // kFailures, kMissed: bound is a share (0..1), else a count
  double bound = 0;    // us (kTiming), a share or count, or per second (kRate)
};

// Parses `text`. False, with what is wrong in *why, on a malformed one.
bool parse_slo(std::string_view text, Slo* out, std::string* why);

// The figures of a measured window (the run after its warm-up, or one trial).
struct SloWindow {
  const stats::Interval* timings = nullptr;  // the timings measured
  uint64_t served = 0;
  uint64_t failures = 0;  // failed and soft-failed
  uint64_t missed = 0;
  double seconds = 0;  // the window's length
};

struct SloVerdict {
  std::string text;     // the expression
  double measured = 0;  // us, share, count or per second, as the bound
  std::string shown;    // the measured value for a person ("52.10ms", "0.20%", "3998/s")
  bool pass = false;
  bool spent = false;  // a count budget already spent: it can no longer pass
};

SloVerdict evaluate_slo(const Slo& slo, const SloWindow& window);

// The verdict block printed after the final report: "SLO verdicts:" then
// one line per SLO, e.g. "  p99<30ms  measured 50.31ms  fail".
std::string slo_block(const std::vector<SloVerdict>& verdicts);
// The verdicts as a JSON array (the final object's "slo").
std::string slo_json(const std::vector<SloVerdict>& verdicts);
