// The cumulative Prometheus buckets of a histogram.
#include "stats/prom_buckets.h"

#include <gtest/gtest.h>

namespace {

uint64_t at(const std::vector<std::pair<double, uint64_t>>& c, double bound_s) {
  for (const auto& [b, n] : c) {
    if (b == bound_s) return n;
  }
  ADD_FAILURE() << "no bound " << bound_s;
  return 0;
}

TEST(PromBuckets, CountsAtOrBelowEachBound) {
  stats::Histogram h;
  h.record(100);         // exactly at the first bound: counted there
  h.record(101);         // just above: the next bound
  h.record(1'992, 3);    // bucket [1992, 1999]: at or below 2 ms
  h.record(2'000);       // bucket [2000, 2007] straddles 2 ms: counted at 5 ms
  h.record(70'000'000);  // above the last bound: only +Inf
  const auto c = stats::prom_cumulative_seconds(h);
  ASSERT_EQ(c.size(), stats::kPromBoundsUs.size());
  EXPECT_EQ(at(c, 0.0001), 1u);
  EXPECT_EQ(at(c, 0.0002), 2u);
  EXPECT_EQ(at(c, 0.002), 5u);
  EXPECT_EQ(at(c, 0.005), 6u);
  EXPECT_EQ(at(c, 60.0), 6u);
  for (size_t i = 1; i < c.size(); ++i) EXPECT_LE(c[i - 1].second, c[i].second);
}

TEST(PromBuckets, NeverCountsAValueAboveItsBoundAndMissesAtMostOneBucket) {
  for (const uint64_t bound : stats::kPromBoundsUs) {
    stats::Histogram over, under;
    over.record(bound + 1);
    under.record(bound - bound / 128);
    const auto co = stats::prom_cumulative_seconds(over);
    const auto cu = stats::prom_cumulative_seconds(under);
    EXPECT_EQ(at(co, static_cast<double>(bound) / 1e6), 0u) << bound;
    EXPECT_EQ(at(cu, static_cast<double>(bound) / 1e6), 1u) << bound;
  }
}

}  // namespace
