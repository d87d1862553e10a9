// The histogram layout, the reader's histogram and the shared one.
#include "stats/histogram.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <random>
#include <thread>
#include <vector>

#include "stats/board.h"

namespace stats {
namespace {

// Starting from 0, each bucket must begin right after the one before it ends, and both of its ends
// must map back to its index. Together these show that each value up to kMaxTrackedUs has exactly
// one bucket.
TEST(HistogramLayout, BucketsTileTheRangeWithoutGaps) {
  EXPECT_EQ(bucket_lower(0), 0u);
  for (size_t i = 0; i < kBucketCount; ++i) {
    ASSERT_LE(bucket_lower(i), bucket_upper(i)) << i;
    ASSERT_EQ(bucket_index(bucket_lower(i)), i) << i;
    ASSERT_EQ(bucket_index(bucket_upper(i)), i) << i;
    if (i + 1 < kBucketCount) {
      ASSERT_EQ(bucket_upper(i) + 1, bucket_lower(i + 1)) << i;
    }
    // Each bucket is at most 1/128 of its lower bound wide (exact below 256).
    const uint64_t width = bucket_upper(i) - bucket_lower(i) + 1;
    if (i < 256) {
      ASSERT_EQ(width, 1u);
    } else {
      // Multiplied out to stay in whole numbers. The bucket [256, 257] just meets the limit: 2 *
      // 128 = 256.
      ASSERT_LE(width * 128, bucket_lower(i)) << i;
    }
  }
  EXPECT_EQ(bucket_upper(kBucketCount - 1), kMaxTrackedUs);
  // Values past the range are not refused; they count in the last bucket.
  EXPECT_EQ(bucket_index(kMaxTrackedUs + 12345), kBucketCount - 1);
  EXPECT_EQ(bucket_index(UINT64_MAX), kBucketCount - 1);
  EXPECT_GE(kMaxTrackedUs, uint64_t{3'600'000'000});  // an hour
}

TEST(Histogram, PercentilesStayWithinTheRelativeErrorOfTheTrueValue) {
  // 1 us to an hour, spread on a log scale.
  std::mt19937_64 gen(7);
  std::vector<uint64_t> values;
  Histogram h;
  for (int i = 0; i < 20000; ++i) {
    // An even spread of the exponent gives each order of magnitude a similar share of the values,
    // so narrow and wide buckets are both tested. The fixed seed repeats the same random sequence
    // on each run.
    const double e = std::uniform_real_distribution<double>(0, std::log(3.6e9))(gen);
    const auto v = static_cast<uint64_t>(std::exp(e));
    values.push_back(v);
    h.record(v);
  }
  std::sort(values.begin(), values.end());
  for (const double p : {1.0, 25.0, 50.0, 75.0, 90.0, 99.0, 99.9, 99.99}) {
    // The rank counts from 1, hence the - 1 below: p50 of 20000 values is rank 10000, at index
    // 9999.
    const size_t rank = static_cast<size_t>(std::ceil(p / 100 * values.size()));
    const double truth = static_cast<double>(values[rank - 1]);
    const double got = static_cast<double>(h.percentile(p));
    // The result may lie above the true value by as much as a bucket's width, but not below it.
    // The + 1 leaves room for rounding to whole microseconds.
    EXPECT_GE(got, truth) << p;
    EXPECT_LE(got, truth * (1 + 1.0 / 128) + 1) << p;
  }
  EXPECT_EQ(h.min(), values.front());
  EXPECT_EQ(h.max(), values.back());
  // The 100th percentile is the exact maximum, not the upper end of its bucket.
  EXPECT_EQ(h.percentile(100), values.back());
}

// The values are evenly spaced, so each figure can be worked out by hand: p75 is rank 7500, the
// value 75000. The mean must be exact, 10 * 5000.5 = 50005, while the standard deviation gets 1%
// of slack and the percentiles 1/128.
TEST(Histogram, SummaryOfAKnownDistribution) {
  Histogram h;
  for (uint64_t v = 1; v <= 10000; ++v) h.record(v * 10);  // 10 us .. 100 ms
  const Summary s = h.summary();
  EXPECT_EQ(s.count, 10000u);
  EXPECT_EQ(s.min, 10u);
  EXPECT_EQ(s.max, 100000u);
  EXPECT_DOUBLE_EQ(s.mean, 50005.0);
  EXPECT_NEAR(s.stdev, 28867.5, 28867.5 * 0.01);  // uniform: range / sqrt(12)
  const std::pair<uint64_t, uint64_t> expect[] = {{s.p50, 50000},  {s.p75, 75000},
                                                  {s.p90, 90000},  {s.p99, 99000},
                                                  {s.p999, 99900}, {s.p9999, 99990}};
  for (const auto& [got, truth] : expect) {
    EXPECT_GE(got, truth);
    EXPECT_LE(got, truth + truth / 128);
  }
}

// Exact percentiles of a few small values (each its own bucket below 256):
// the value of rank ceil(p% * count), at each side of every boundary.
struct RankCase {
  std::vector<std::pair<uint64_t, uint64_t>> values;  // value, times recorded
  double p;
  uint64_t expect;
};

TEST(Histogram, PercentileIsTheValueOfRankCeilPTimesCount) {
  const std::vector<std::pair<uint64_t, uint64_t>> one_to_four = {{1, 1}, {2, 1}, {3, 1}, {4, 1}};
  // Ranks 1 to 3 hold the value 5 and rank 4 holds 7. So 75% of 4 is rank 3 and gives 5, while
  // 75.001% is 3.00004, rounds up to rank 4 and gives 7.
  const std::vector<std::pair<uint64_t, uint64_t>> repeated = {{5, 3}, {7, 1}};
  const RankCase cases[] = {
      {one_to_four, 50, 2},      // rank 2 exactly
      {one_to_four, 50.001, 3},  // just past: rank 3
      {one_to_four, 25, 1},      // rank 1 exactly
      {one_to_four, 25.001, 2},  //
      {one_to_four, 75, 3},      // rank 3 exactly
      {one_to_four, 90, 4},      // ceil(3.6)
      {one_to_four, 0.001, 1},   // never below the first
      {one_to_four, 100, 4},     //
      {repeated, 75, 5},         // rank 3: the last of the three 5s
      {repeated, 75.001, 7},     //
      {repeated, 25, 5},         //
  };
  for (const RankCase& c : cases) {
    Histogram h;
    // Records the value n times in one call, which must rank the same as n separate records.
    for (const auto& [v, n] : c.values) h.record(v, n);
    EXPECT_EQ(h.percentile(c.p), c.expect) << "p" << c.p << " of " << h.count();
  }
}

// summary() by the same rule, at each of its six percentiles: counts chosen
// so that a percentile's rank falls exactly on a bucket's last value.
TEST(Histogram, SummaryPercentilesFallOnTheExactRank) {
  struct Case {
    uint64_t count;  // values 1 .. count, once each
    Summary expect;  // the six percentiles only
  };
  // All values are below 256, where each has its own bucket, so a rank that is off by one gives
  // another value. With 10 values p75 is ceil(7.5) = 8; with 200 values p99 is rank 198 exactly
  // and p99.9 is ceil(199.8) = 200.
  const Case cases[] = {
      {4, {.p50 = 2, .p75 = 3, .p90 = 4, .p99 = 4, .p999 = 4, .p9999 = 4}},
      {10, {.p50 = 5, .p75 = 8, .p90 = 9, .p99 = 10, .p999 = 10, .p9999 = 10}},
      {100, {.p50 = 50, .p75 = 75, .p90 = 90, .p99 = 99, .p999 = 100, .p9999 = 100}},
      {200, {.p50 = 100, .p75 = 150, .p90 = 180, .p99 = 198, .p999 = 200, .p9999 = 200}},
  };
  for (const Case& c : cases) {
    Histogram h;
    for (uint64_t v = 1; v <= c.count; ++v) h.record(v);
    const Summary s = h.summary();
    EXPECT_EQ(s.p50, c.expect.p50) << c.count;
    EXPECT_EQ(s.p75, c.expect.p75) << c.count;
    EXPECT_EQ(s.p90, c.expect.p90) << c.count;
    EXPECT_EQ(s.p99, c.expect.p99) << c.count;
    EXPECT_EQ(s.p999, c.expect.p999) << c.count;
    EXPECT_EQ(s.p9999, c.expect.p9999) << c.count;
    // summary() and percentile() must agree for the same percentile, so a change to the rank rule
    // has to reach both.
    const std::pair<double, uint64_t> in_summary[] = {
        {50, s.p50}, {75, s.p75}, {90, s.p90}, {99, s.p99}, {99.9, s.p999}, {99.99, s.p9999}};
    for (const auto& [p, v] : in_summary) {
      EXPECT_EQ(h.percentile(p), v) << "p" << p << " of " << c.count;
    }
  }
}

// An empty histogram answers 0 for its minimum and percentiles, so callers must look at the count
// to tell this from a recorded 0.
TEST(Histogram, EmptyAndSingleValue) {
  Histogram h;
  EXPECT_EQ(h.summary().count, 0u);
  EXPECT_EQ(h.percentile(50), 0u);
  EXPECT_EQ(h.min(), 0u);
  EXPECT_TRUE(h.buckets().empty());
  h.record(123456);
  const Summary s = h.summary();
  EXPECT_EQ(s.min, 123456u);
  EXPECT_EQ(s.p50, 123456u);  // clamped to the exact extremes
  EXPECT_EQ(s.p9999, 123456u);
  // A single value has no spread, and the result must be exactly zero, not merely close to it.
  EXPECT_EQ(s.stdev, 0.0);
}

TEST(Histogram, ExportedBucketsRoundTripAndMergeWithThemselvesToDoubleCounts) {
  Histogram h;
  for (const uint64_t v :
       std::vector<uint64_t>{0, 1, 255, 256, 257, 1000, 50000, 50001, 3'600'000'000ull}) {
    // The counts run from 1 to 3 so that buckets mixed up in the export would show. 256 is
    // recorded twice and 257 three times, and both fall into the bucket [256, 257], which holds 5.
    h.record(v, v % 3 + 1);
  }
  const auto buckets = h.buckets();
  ASSERT_FALSE(buckets.empty());
  // The export is ascending and its buckets do not overlap.
  for (size_t i = 1; i < buckets.size(); ++i) ASSERT_LT(buckets[i - 1].upper, buckets[i].lower);

  Histogram back;
  // Rebuilding from the export must give the same buckets and total. The exact values inside a
  // wide bucket are not part of the export.
  ASSERT_TRUE(back.assign_buckets(buckets));
  EXPECT_EQ(back.buckets(), buckets);
  EXPECT_EQ(back.count(), h.count());

  const auto doubled = merge_buckets(buckets, buckets);
  ASSERT_EQ(doubled.size(), buckets.size());
  for (size_t i = 0; i < buckets.size(); ++i) {
    EXPECT_EQ(doubled[i].lower, buckets[i].lower);
    EXPECT_EQ(doubled[i].count, 2 * buckets[i].count);
  }
  // Adding histograms and merging their exports are two ways to the same result, so they must
  // agree bucket by bucket.
  Histogram twice = h;
  twice.add(h);
  EXPECT_EQ(twice.buckets(), doubled);
}

// Buckets with equal bounds have their counts added, 1 + 2 = 3 for [1000, 1007], and the others
// are slotted in by order. The merge goes by the bounds alone: [1000, 1007] is not a bucket of
// this layout, since 8 * 128 is more than 1000.
TEST(Histogram, MergeOfDisjointExportsKeepsBothAscending) {
  const std::vector<Bucket> a = {{5, 5, 2}, {1000, 1007, 1}};
  const std::vector<Bucket> b = {{3, 3, 4}, {1000, 1007, 2}, {9000, 9063, 1}};
  const std::vector<Bucket> expect = {{3, 3, 4}, {5, 5, 2}, {1000, 1007, 3}, {9000, 9063, 1}};
  EXPECT_EQ(merge_buckets(a, b), expect);
}

TEST(Histogram, AssignRefusesBucketsOfAnotherLayout) {
  Histogram h;
  const std::vector<Bucket> bad_width = {{256, 258, 1}};  // this layout has [256, 257]
  EXPECT_FALSE(h.assign_buckets(bad_width));
  // A refused import leaves the empty histogram empty.
  EXPECT_EQ(h.count(), 0u);
  // bucket_index() puts such values into the last bucket, so an index lookup alone would accept
  // them; the bounds have to be compared too.
  const std::vector<Bucket> too_high = {{kMaxTrackedUs + 1, kMaxTrackedUs + 2, 1}};
  EXPECT_FALSE(h.assign_buckets(too_high));
}

// Eight threads record while this one drains over and over. A value lost or taken twice between
// the two would change the count or the sum, both of which are known beforehand.
TEST(SharedHistogram, ConcurrentRecordersAndADrainingReaderLoseNothing) {
  constexpr int kThreads = 8;
  constexpr uint64_t kEach = 100000;
  SharedHistogram shared;
  Histogram collected;
  std::atomic<int> running{kThreads};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // The values of thread t run from t * 1000 to t * 1000 + 976, so the threads' ranges do not
      // overlap and the largest value is 7976.
      for (uint64_t i = 0; i < kEach; ++i) shared.record(static_cast<uint64_t>(t) * 1000 + i % 977);
      // Counted down after the thread's last record, so the loop below goes on draining until all
      // threads are done.
      running.fetch_sub(1);
    });
  }
  int drains = 0;
  while (running.load() > 0) {
    shared.drain_into(collected);
    ++drains;
  }
  for (auto& th : threads) th.join();
  // Picks up what was recorded after the loop's last drain.
  shared.drain_into(collected);
  EXPECT_GT(drains, 0);
  EXPECT_EQ(collected.count(), kThreads * kEach);
  uint64_t sum = 0;
  for (int t = 0; t < kThreads; ++t) {
    for (uint64_t i = 0; i < kEach; ++i) sum += static_cast<uint64_t>(t) * 1000 + i % 977;
  }
  // The sum must survive the drains exactly; a mean estimated from the buckets would not match.
  EXPECT_DOUBLE_EQ(collected.mean(), static_cast<double>(sum) / (kThreads * kEach));
  EXPECT_EQ(collected.min(), 0u);
  EXPECT_EQ(collected.max(), 7000u + 976u);
  Histogram again;
  shared.drain_into(again);  // drained: nothing twice
  EXPECT_EQ(again.count(), 0u);
}

TEST(StatsBoard, WorkersMapOntoAtMostSixteenBlocksAndDrainTogether) {
  // Workers are dealt to the blocks in turn: with three blocks, workers 0 and 3 share one and
  // worker 1 has another.
  StatsBoard few(3 * kWorkersPerBlock);
  EXPECT_EQ(few.block_count(), 3u);
  EXPECT_NE(&few.block_for(0), &few.block_for(1));
  EXPECT_EQ(&few.block_for(0), &few.block_for(3));
  EXPECT_EQ(StatsBoard(kWorkersPerBlock).block_count(), 1u);
  // The number of blocks is rounded up, stops at kMaxBlocks and is at least 1, even for no
  // workers.
  EXPECT_EQ(StatsBoard(kWorkersPerBlock + 1).block_count(), 2u);
  StatsBoard many(10000);
  EXPECT_EQ(many.block_count(), kMaxBlocks);
  EXPECT_EQ(StatsBoard(0).block_count(), 1u);

  // One hundred workers share the blocks, each with its own value from 1000 to 1099, and every
  // tenth one adds a cause. One drain must gather all of it, whichever block it went to.
  for (size_t w = 0; w < 100; ++w) {
    many.block_for(w).record(Timing::kExchange, 1000 + w);
    if (w % 10 == 0) many.block_for(w).record_cause("timeout.first_byte");
  }
  many.block_for(5).record(Timing::kConnect, 77);
  many.block_for(7).record_handshake(Handshake::kFull);
  many.block_for(8).record_handshake(Handshake::kFull);
  many.block_for(9).record_handshake(Handshake::kResumed);
  Interval interval;
  many.drain_into(interval);
  EXPECT_EQ(interval.of(Timing::kExchange).count(), 100u);
  EXPECT_EQ(interval.of(Timing::kExchange).min(), 1000u);
  EXPECT_EQ(interval.of(Timing::kConnect).count(), 1u);
  EXPECT_EQ(interval.of(Timing::kFirstByte).count(), 0u);
  EXPECT_EQ(interval.causes.get("timeout.first_byte"), 10u);
  // The two full handshakes came from workers 7 and 8 and are summed; the resumed one is counted
  // apart.
  EXPECT_EQ(interval.count(Handshake::kFull), 2u);
  EXPECT_EQ(interval.count(Handshake::kResumed), 1u);

  // A longer total is built by adding drained intervals. Adding the same one twice must double the
  // timings, the causes and the handshakes alike, and leave the interval itself unchanged for the
  // second add.
  Interval run;
  run.add(interval);
  run.add(interval);
  EXPECT_EQ(run.of(Timing::kExchange).count(), 200u);
  EXPECT_EQ(run.causes.get("timeout.first_byte"), 20u);
  EXPECT_EQ(run.count(Handshake::kFull), 4u);
  Interval none;
  many.drain_into(none);  // drained: nothing twice
  EXPECT_EQ(none.count(Handshake::kFull), 0u);
  EXPECT_EQ(none.of(Timing::kExchange).count(), 0u);
}

// The names are spelled out here, so a renamed or reordered entry fails. The exchange log's header
// uses the same word with a unit, as in "exchange_us".
TEST(StatsBoard, TimingNames) {
  EXPECT_EQ(timing_name(Timing::kResolve), "resolve");
  EXPECT_EQ(timing_name(Timing::kConnect), "connect");
  EXPECT_EQ(timing_name(Timing::kOptions), "options");
  EXPECT_EQ(timing_name(Timing::kFirstByte), "first_byte");
  EXPECT_EQ(timing_name(Timing::kContinue), "continue");
  EXPECT_EQ(timing_name(Timing::kExchange), "exchange");
}

}  // namespace
}  // namespace stats
