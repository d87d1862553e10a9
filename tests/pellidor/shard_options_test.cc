// The split of a sharded run's settings: the rate, the stages' rates, the
// workers and the request limit, and the refusals.
#include "pellidor/shard_options.h"

#include <gtest/gtest.h>

#include <string>

#include "pellidor/capacity_search.h"
#include "run/settings.h"

namespace {

// The index counts from 1. Ten workers do not divide evenly by three, which brings out how the
// remainder is shared.
Settings Sharded(int index, int count) {
  Settings s;
  s.shards.shard = {index, count};
  s.threadsnum = 10;
  s.MAX_REQUESTS = 0;
  return s;
}

TEST(ShardOptions, StagesRatesAreSplitLikeTheRate) {
  for (const int index : {1, 2, 3}) {
    Settings s = Sharded(index, 3);
    // A stage is its seconds and its target rate. The rate is divided, 900 / 3 = 300 and 1800 / 3
    // = 600, while the seconds stay whole, because the shards run side by side.
    s.STAGES = {{3, 900}, {3, 900}, {3, 1800}};
    std::string why;
    ASSERT_TRUE(settle_shard(s, &why)) << why;
    ASSERT_EQ(s.STAGES.size(), 3u);
    EXPECT_DOUBLE_EQ(s.STAGES[0].to, 300);
    EXPECT_DOUBLE_EQ(s.STAGES[2].to, 600);
    EXPECT_DOUBLE_EQ(s.STAGES[2].seconds, 3);
    // 10 workers over 3 shards make 4, 3 and 3: the first shard takes the one left over.
    EXPECT_EQ(s.threadsnum, index == 1 ? 4 : 3);
  }
}

TEST(ShardOptions, UnshardedStagesStayAsGiven) {
  Settings s;
  s.STAGES = {{2, 500}};
  std::string why;
  ASSERT_TRUE(settle_shard(s, &why)) << why;
  EXPECT_DOUBLE_EQ(s.STAGES[0].to, 500);
}

TEST(ShardOptions, ASearchIsNotSharded) {
  Settings s = Sharded(1, 2);
  SearchSettings search;
  search.FIND_CAPACITY = 1;
  std::vector<Slo> slos(1);
  std::string why;
  EXPECT_FALSE(settle_search_options(s, search, slos, false, &why));
  EXPECT_NE(why.find("search from one process"), std::string::npos) << why;
}

}  // namespace
