// The body mix's draw: the weighted round-robin cycle, the pattern's share
// and the mix made from the settings.
#include "load/body_mix.h"

#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

struct CycleCase {
  std::vector<int> weights;
  std::vector<int> counts;  // per class in one cycle
  size_t longest_run;       // the longest run of one class in the cycle
};

TEST(MixCycle, GivesEachClassItsReducedWeightSpreadOut) {
  const std::vector<CycleCase> cases = {
      {{60, 30, 10}, {6, 3, 1}, 2}, {{3, 1}, {3, 1}, 2}, {{1}, {1}, 1},
      {{5, 5, 5}, {1, 1, 1}, 1},    {{7, 2}, {7, 2}, 3},
  };
  for (const CycleCase& c : cases) {
    const std::vector<int> cycle = mix_cycle(c.weights);
    std::vector<int> counts(c.weights.size(), 0);
    size_t run = 0, longest = 0;
    for (size_t i = 0; i < cycle.size(); ++i) {
      ++counts[static_cast<size_t>(cycle[i])];
      run = i > 0 && cycle[i] == cycle[i - 1] ? run + 1 : 1;
      longest = std::max(longest, run);
    }
    EXPECT_EQ(counts, c.counts) << c.weights.size();
    EXPECT_EQ(longest, c.longest_run) << c.weights[0];
  }
  EXPECT_TRUE(mix_cycle({1'000'000, 1}).empty());  // longer than kMaxMixCycle
  EXPECT_TRUE(mix_cycle({}).empty());
}

TEST(PatternForDraw, MarksExactlyTheShareOfEveryPrefix) {
  for (const int share : {0, 1, 500, 3333, 5000, 10000}) {
    uint64_t marked = 0;
    for (uint64_t c = 0; c < 20000; ++c) {
      marked += pattern_for_draw(c, share) ? 1 : 0;
      ASSERT_EQ(marked, (c + 1) * static_cast<uint64_t>(share) / 10000) << share << " " << c;
    }
  }
}

TEST(BodyMix, SyntheticBodiesHoldTheFillerAndThePattern) {
  Settings s;
  s.BODY_SIZES = {{"2k", 2048, 3}, {"10", 10, 1}};
  s.BODY_PATTERN = "MARK";
  s.BODY_PATTERN_SHARE = 5000;
  std::string why;
  const auto mix = BodyMix::make(s, &why);
  ASSERT_NE(mix, nullptr) << why;
  EXPECT_EQ(mix->class_names(), (std::vector<std::string>{"2k", "10"}));
  std::map<std::string, int> seen;
  for (int i = 0; i < 400; ++i) {
    const MixPick pick = mix->next();
    ASSERT_NE(pick.body, nullptr);
    ASSERT_EQ(pick.path, nullptr);
    const int64_t size = pick.klass == 0 ? 2048 : 10;
    ASSERT_EQ(pick.body->size, size);
    std::string bytes(static_cast<size_t>(size) + 1, '\0');
    ASSERT_EQ(pread(pick.body->fd->get(), bytes.data(), bytes.size(), 0), size);
    bytes.resize(static_cast<size_t>(size));
    const bool marked = bytes.rfind("MARK", 0) == 0;
    EXPECT_EQ(marked, pick.body->target.ends_with("-pattern")) << pick.body->target;
    EXPECT_EQ(bytes.substr(marked ? 4 : 0, 6), marked ? "idor s" : "pellid");
    ++seen[pick.body->target];
  }
  EXPECT_EQ(seen["synthetic-2k"], 150);
  EXPECT_EQ(seen["synthetic-2k-pattern"], 150);
  EXPECT_EQ(seen["synthetic-10"], 50);
  EXPECT_EQ(seen["synthetic-10-pattern"], 50);
}

TEST(BodyMix, FilesFollowTheirWeights) {
  Settings s;
  s.FILES = {"a", "b@2"};
  s.FILES_NUMBER = 2;
  s.FILE_WEIGHTS = {3, 1};
  std::string why;
  const auto mix = BodyMix::make(s, &why);
  ASSERT_NE(mix, nullptr) << why;
  std::map<std::string, int> seen;
  for (int i = 0; i < 4000; ++i) {
    const MixPick pick = mix->next();
    ASSERT_NE(pick.path, nullptr);
    EXPECT_EQ(*pick.path, s.FILES[static_cast<size_t>(pick.klass)]);
    ++seen[*pick.path];
  }
  EXPECT_EQ(seen["a"], 3000);
  EXPECT_EQ(seen["b@2"], 1000);
  Settings none;
  EXPECT_EQ(BodyMix::make(none, &why), nullptr);
}

}  // namespace
