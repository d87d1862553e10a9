// Failure-cause tables.
#include "stats/causes.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace stats {
namespace {

// A drain moves the counts out: the second one adds nothing, and a name seen before it counts from
// zero again afterwards.
TEST(SharedCauseTable, CountsByNameAndDrainsOnce) {
  SharedCauseTable table;
  table.add("icap.404 Service Not Found");
  table.add("timeout.first_byte");
  table.add("icap.404 Service Not Found");
  CauseCounts counts;
  table.drain_into(counts);
  EXPECT_EQ(counts.get("icap.404 Service Not Found"), 2u);
  EXPECT_EQ(counts.get("timeout.first_byte"), 1u);
  EXPECT_EQ(counts.get("other"), 0u);
  EXPECT_EQ(counts.total(), 3u);
  CauseCounts again;
  table.drain_into(again);
  EXPECT_EQ(again.total(), 0u);
  table.add("timeout.first_byte");  // a known name after a drain
  table.drain_into(again);
  EXPECT_EQ(again.get("timeout.first_byte"), 1u);
}

// The first kCauseSlots distinct names each take a slot and the 8 after them fall into "other".
// The repeat of an early name still finds its slot in the full table, so the total is kCauseSlots
// + 8 + 1, under kCauseSlots + 1 names.
TEST(SharedCauseTable, NamesBeyondTheSlotsCountAsOther) {
  SharedCauseTable table;
  for (size_t i = 0; i < kCauseSlots + 8; ++i) table.add("icap.5" + std::to_string(i) + " Odd");
  table.add("icap.50 Odd");  // one of the kept names
  CauseCounts counts;
  table.drain_into(counts);
  EXPECT_EQ(counts.get("icap.50 Odd"), 2u);
  EXPECT_EQ(counts.get("other"), 8u);
  EXPECT_EQ(counts.total(), kCauseSlots + 9);
  EXPECT_EQ(counts.by_name().size(), kCauseSlots + 1);
}

TEST(SharedCauseTable, LongNamesAreCutAtACharacterBoundary) {
  // The prefix is 9 bytes and the x's fill up to kCauseNameMax - 1, so the two-byte character
  // straddles the limit and has to go as a whole.
  std::string name = "icap.500 " + std::string(kCauseNameMax - 10, 'x') + "\xC3\xA9tat";
  ASSERT_GT(name.size(), kCauseNameMax);
  const std::string_view cut = cut_cause_name(name);
  EXPECT_LE(cut.size(), kCauseNameMax);
  EXPECT_EQ(cut.back(), 'x');  // the two-byte character is not split
  SharedCauseTable table;
  table.add(name);
  table.add(std::string(cut) + "other text");  // equal after the cut
  CauseCounts counts;
  table.drain_into(counts);
  // The second name has a one-byte 'o' where the first had the two-byte character. That byte still
  // fits within the limit, so the two names stay distinct: one count for the cut name, two entries
  // in all.
  EXPECT_EQ(counts.get(cut), 1u);
  EXPECT_EQ(counts.by_name().size(), 2u);
}

TEST(SharedCauseTable, ConcurrentWritersOfTheSameNamesAddUp) {
  SharedCauseTable table;
  constexpr int kThreads = 8, kEach = 20000;
  const std::vector<std::string> names = {"closed.mid_answer", "reset.before_answer",
                                          "icap.503 Busy", "timeout.body"};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Each thread starts at another name, yet adds each of the four 5000 times, which makes
      // 40000 a name over the 8 threads.
      for (int i = 0; i < kEach; ++i) table.add(names[static_cast<size_t>(i + t) % names.size()]);
    });
  }
  CauseCounts counts;
  for (int i = 0; i < 50; ++i) table.drain_into(counts);
  for (auto& th : threads) th.join();
  // Only a drain after the joins is sure to see the last adds.
  table.drain_into(counts);
  for (const auto& name : names) EXPECT_EQ(counts.get(name), kThreads * kEach / 4u) << name;
  EXPECT_EQ(counts.get("other"), 0u);
}

// Equal counts are ordered by name, so "a" comes before "b" although it was added later.
TEST(CauseCounts, LargestFirstThenByName) {
  CauseCounts counts;
  counts.add("b", 3);
  counts.add("a", 3);
  counts.add("c", 7);
  counts.add("d", 1);
  counts.add("zero", 0);  // never kept
  const auto order = counts.largest_first();
  ASSERT_EQ(order.size(), 4u);
  EXPECT_EQ(order[0].first, "c");
  EXPECT_EQ(order[1].first, "a");
  EXPECT_EQ(order[2].first, "b");
  EXPECT_EQ(order[3].first, "d");
}

}  // namespace
}  // namespace stats
