// The split of a run's totals among its shards, and the option texts.
#include "run/shard.h"

#include <gtest/gtest.h>

namespace {

// The shares are checked two ways: against the table, and by their sum. 10 over 3 gives 4, 3, 3,
// and 2 over 3 leaves the last shard with 0.
TEST(ShardSplit, CountsAddUpAndRemaindersGoFirst) {
  struct Case {
    int64_t total;
    int n;
    std::vector<int64_t> shares;
  };
  const Case cases[] = {
      {10, 3, {4, 3, 3}}, {11, 3, {4, 4, 3}}, {9, 3, {3, 3, 3}},
      {2, 3, {1, 1, 0}},  {0, 3, {0, 0, 0}},  {7, 1, {7}},
  };
  for (const Case& c : cases) {
    int64_t sum = 0;
    for (int i = 1; i <= c.n; ++i) {
      const int64_t share = shard_count(c.total, Shard{i, c.n});
      // Shards are numbered from 1, so shard i has its share at i - 1.
      EXPECT_EQ(share, c.shares[static_cast<size_t>(i - 1)]) << c.total << " " << i << "/" << c.n;
      sum += share;
    }
    EXPECT_EQ(sum, c.total);
  }
  // A default Shard stands for an undivided run and gets the whole total.
  EXPECT_EQ(shard_count(10, Shard{}), 10);
}

// The rate divides as a real number, while threads and requests split as whole ones. Shard 2 of 3
// gets 3 of the 10 threads (4, 3, 3) and 33 of the 100 requests (34, 33, 33).
TEST(ShardSplit, RateIsAnExactThird) {
  const ShardTotals t = shard_split({900, 10, 100}, Shard{2, 3});
  EXPECT_DOUBLE_EQ(t.rate, 300);
  EXPECT_EQ(t.threads, 3);
  EXPECT_EQ(t.max_requests, 33);
  EXPECT_DOUBLE_EQ(shard_split({1000, 3, 0}, Shard{1, 3}).rate, 1000.0 / 3);
  // A total of 0 requests stays 0 in the share.
  EXPECT_EQ(shard_split({1000, 3, 0}, Shard{1, 3}).max_requests, 0);
}

TEST(ShardOptions, ParseShardAndStartAt) {
  Shard s;
  EXPECT_TRUE(parse_shard("2/3", &s));
  EXPECT_EQ(s.index, 2);
  EXPECT_EQ(s.count, 3);
  for (const char* bad : {"0/3", "4/3", "3", "/3", "1/", "a/b", "1/0", "-1/3", "1/10001"}) {
    EXPECT_FALSE(parse_shard(bad, &s)) << bad;
  }
  struct Case {
    const char* text;
    bool ok;
    double value;
  };
  const Case cases[] = {
      {"1799038800", true, 1799038800},
      {"1799038800.25", true, 1799038800.25},
      {"2027-01-04T05:00:00Z", true, 1799038800},
      {"2027-01-04T05:00:00.5Z", true, 1799038800.5},
      {"2027-01-04T05:00:00", false, 0},
      {"2027-13-04T05:00:00Z", false, 0},
      {"2027-01-04 05:00:00Z", false, 0},
      {"-5", false, 0},
      {"soon", false, 0},
  };
  for (const Case& c : cases) {
    double v = 0;
    EXPECT_EQ(parse_start_at(c.text, &v), c.ok) << c.text;
    // On refusal only the return value is checked, so nothing is promised here about the output.
    if (c.ok) {
      EXPECT_DOUBLE_EQ(v, c.value) << c.text;
    }
  }
}

TEST(ShardRunId, SameForTheShardsDifferentForOtherRuns) {
  const ShardTotals t{900, 10, 0};
  const std::string a = shard_default_run_id(1799038800, t, 3, "h:1344/echo respmod");
  EXPECT_EQ(a, shard_default_run_id(1799038800, t, 3, "h:1344/echo respmod"));
  // The prefix holds the start in milliseconds: 1799038800 s becomes 1799038800000.
  EXPECT_EQ(a.rfind("run-1799038800000-", 0), 0u) << a;
  EXPECT_NE(a, shard_default_run_id(1799038801, t, 3, "h:1344/echo respmod"));
  EXPECT_NE(a, shard_default_run_id(1799038800, t, 4, "h:1344/echo respmod"));
  EXPECT_NE(a, shard_default_run_id(1799038800, {901, 10, 0}, 3, "h:1344/echo respmod"));
}

}  // namespace
