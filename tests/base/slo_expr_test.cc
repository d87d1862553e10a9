// The --slo grammar (parse_slo_expr) and the texts of its verdicts.
#include "base/slo_expr.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Checks how an SLO expression is split into a kind, a timing, a statistic and a bound, and how
// measured values are written out. The parser asks a caller's predicate such as this one whether a
// timing name exists. It converts bounds to one unit, microseconds for durations and fractions for
// percentages. On a refusal it returns a reason and leaves the result as it was.
bool known_timing(std::string_view name) {
  return name == "exchange" || name == "first_byte";
}

// Fields an expression doesn't set are expected at their defaults: "max<2s" still has percentile
// 99, and "failures<3" still has the timing "exchange".
struct Parsed {
  const char* text;
  SloExpr::Kind kind;
  const char* timing;
  SloExpr::Stat stat;
  double percentile;
  bool share;
  double bound;
};

TEST(SloExpr, ReadsEveryForm) {
  using K = SloExpr::Kind;
  using S = SloExpr::Stat;
  // Bounds are listed after conversion: 50ms is 50 * 1000 = 50000, and 0.1% is 0.1 / 100 = 0.001
  // with `share` set. Without the percent sign, 3 stays a plain count.
  const std::vector<Parsed> cases = {
      {"p99<50ms", K::kTiming, "exchange", S::kPercentile, 99, false, 50000},
      {"p99.9<800us", K::kTiming, "exchange", S::kPercentile, 99.9, false, 800},
      {"first_byte.p90<10ms", K::kTiming, "first_byte", S::kPercentile, 90, false, 10000},
      {"exchange.mean<1.5s", K::kTiming, "exchange", S::kMean, 99, false, 1.5e6},
      {"max<2s", K::kTiming, "exchange", S::kMax, 99, false, 2e6},
      {"failures<3", K::kFailures, "exchange", S::kPercentile, 99, false, 3},
      {"failures<0.1%", K::kFailures, "exchange", S::kPercentile, 99, true, 0.001},
      {"missed<100%", K::kMissed, "exchange", S::kPercentile, 99, true, 1},
      {"rate>=250.5", K::kRate, "exchange", S::kPercentile, 99, false, 250.5},
  };
  for (const Parsed& c : cases) {
    // A new object for each case, so that a default can't be a value left by the case before.
    SloExpr e;
    std::string why;
    ASSERT_TRUE(parse_slo_expr(c.text, &e, &why, known_timing)) << c.text << ": " << why;
    EXPECT_EQ(e.kind, c.kind) << c.text;
    EXPECT_EQ(e.timing, c.timing) << c.text;
    EXPECT_EQ(e.stat, c.stat) << c.text;
    EXPECT_DOUBLE_EQ(e.percentile, c.percentile) << c.text;
    EXPECT_EQ(e.share, c.share) << c.text;
    EXPECT_DOUBLE_EQ(e.bound, c.bound) << c.text;
  }
}

TEST(SloExpr, RefusesWithWhatIsWrong) {
  // The left side selects the message: failures and missed want a count or percentage, a timing
  // wants a duration with a unit. The limits differ too: 100% is accepted as a bound, but p100 and
  // p0 are refused as percentiles.
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"rate>=fast", "rate>= takes a number per second"},
      {"rate>=-1", "rate>= takes a number per second"},
      {"p99", "expected NAME<BOUND (or rate>=N)"},
      {"<5ms", "expected NAME<BOUND (or rate>=N)"},
      {"failures<101%", "the bound is a count or a percentage up to 100%"},
      {"missed<", "the bound is a count or a percentage up to 100%"},
      {"connect.p99<5ms", "no timing named \"connect\""},
      {"connect.p100<5x", "no timing named \"connect\""},  // the timing is checked first
      {"p100<5ms", "\"p100\" is not pNN, mean or max"},
      {"p0<5ms", "\"p0\" is not pNN, mean or max"},
      {"exchange.median<5ms", "\"median\" is not pNN, mean or max"},
      {"p99<5", "the bound is a duration: 50ms, 2s, 800us"},
      {"p99<ms", "the bound is a duration: 50ms, 2s, 800us"},
  };
  for (const auto& [text, want] : cases) {
    SloExpr e;
    // A marker no case would produce, to show that a refused expression writes nothing to the
    // result.
    e.bound = 7;
    std::string why;
    EXPECT_FALSE(parse_slo_expr(text, &e, &why, known_timing)) << text;
    EXPECT_EQ(why, want) << text;
    EXPECT_EQ(e.bound, 7) << text << ": *out changed on a refusal";
  }
}

TEST(SloExpr, WithoutAReaderOfTimingsAnyNameIsKept) {
  SloExpr e;
  std::string why;
  ASSERT_TRUE(parse_slo_expr("connect.max<5ms", &e, &why)) << why;
  EXPECT_EQ(e.timing, "connect");
  EXPECT_EQ(e.stat, SloExpr::Stat::kMax);
}

TEST(SloExpr, ShowsDurationsBudgetsAndRates) {
  // The unit changes at exactly 1000 and 1e6 microseconds. 999994 is just below the second step
  // and still rounds to 999.99ms rather than 1000.00ms.
  const std::vector<std::pair<double, const char*>> durations = {
      {0, "0us"},         {812.4, "812us"},     {999.4, "999us"}, {1000, "1.00ms"},
      {12345, "12.35ms"}, {999994, "999.99ms"}, {1e6, "1.00s"},   {1.52e6, "1.52s"}};
  for (const auto& [us, want] : durations) EXPECT_EQ(human_duration(us), want) << us;

  const SloBudgetMeasure share = slo_budget_measure(true, 2, 1000);
  EXPECT_DOUBLE_EQ(share.measured, 0.002);
  EXPECT_EQ(share.shown, "0.20% (2 of 1000)");
  // With no requests the share is defined as 0; dividing would give NaN, which compares false with
  // any bound.
  const SloBudgetMeasure none = slo_budget_measure(true, 0, 0);
  EXPECT_EQ(none.measured, 0);
  EXPECT_EQ(none.shown, "0.00% (0 of 0)");
  // In count mode the total of 1000 plays no part in the value or the text.
  const SloBudgetMeasure count = slo_budget_measure(false, 12, 1000);
  EXPECT_EQ(count.measured, 12);
  EXPECT_EQ(count.shown, "12");

  EXPECT_EQ(slo_rate_text(3998.04), "3998.0/s");
  EXPECT_EQ(slo_rate_text(0), "0.0/s");
}

}  // namespace
