#include "icapclient/scratch_buffer.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <chrono>
#include <cstring>
#include <vector>

namespace icapclient_internal {
namespace {

using std::chrono::milliseconds;

// The clock the buffer reads, set by the test.
ScratchBuffer::Clock::time_point g_now;
ScratchBuffer::Clock::time_point FakeNow() {
  return g_now;
}

// How many of the pages wholly inside [from, to) are resident.
size_t ResidentPages(char* from, char* to) {
  from = ScratchBuffer::PageUp(from);
  to = ScratchBuffer::PageDown(to);
  if (to <= from) return 0;
  const size_t page = ScratchBuffer::PageSize();
  std::vector<unsigned char> v(static_cast<size_t>(to - from) / page);
  EXPECT_EQ(::mincore(from, static_cast<size_t>(to - from), v.data()), 0);
  size_t n = 0;
  for (unsigned char c : v) n += c & 1;
  return n;
}

TEST(ScratchBuffer, GivesBackTouchedPagesAtMostOncePerInterval) {
  ScratchBuffer b;
  b.Reserve(64 * 1024);
  ASSERT_EQ(b.size(), 64u * 1024);
  const size_t page = ScratchBuffer::PageSize();
  char* const kept_end = ScratchBuffer::PageUp(b.data() + 1);  // the kept part ends here
  char* const end = b.data() + b.size();
  const size_t trimmable = static_cast<size_t>(ScratchBuffer::PageUp(end) - kept_end) / page;
  ASSERT_GE(trimmable, 15u);

  const auto t0 = std::chrono::steady_clock::now();
  std::memset(b.data(), 'x', b.size());
  EXPECT_EQ(ResidentPages(kept_end, ScratchBuffer::PageUp(end)), trimmable);
  // The first trim comes at once. The page that holds the first byte stays,
  // with its contents.
  g_now = t0;
  b.Done(b.size(), FakeNow);
  EXPECT_EQ(ResidentPages(kept_end, ScratchBuffer::PageUp(end)), 0u);
  for (char* p = b.data(); p < kept_end; p += 512) ASSERT_EQ(*p, 'x');

  // Within the interval nothing goes back, whatever was used; the first end
  // past it gives back what was owed, even after a small use.
  std::memset(b.data(), 'y', 6 * page);
  g_now = t0 + milliseconds(400);
  b.Done(6 * page, FakeNow);
  const size_t used =
      static_cast<size_t>(ScratchBuffer::PageUp(b.data() + 6 * page) - kept_end) / page;
  EXPECT_EQ(ResidentPages(kept_end, ScratchBuffer::PageUp(end)), used);
  g_now = t0 + milliseconds(1500);
  b.Done(10, FakeNow);
  EXPECT_EQ(ResidentPages(kept_end, ScratchBuffer::PageUp(end)), 0u);
  EXPECT_EQ(b.data()[0], 'y');
  std::memset(b.data(), 'z', 6 * page);
  g_now = t0 + milliseconds(1700);
  b.Done(6 * page, FakeNow);
  EXPECT_EQ(ResidentPages(kept_end, ScratchBuffer::PageUp(end)), used);
  g_now = t0 + milliseconds(2600);
  b.Done(0, FakeNow);
  EXPECT_EQ(ResidentPages(kept_end, ScratchBuffer::PageUp(end)), 0u);
  // Given back pages read as zero (reading maps them again: checked last).
  EXPECT_EQ(kept_end[0], 0);
  EXPECT_EQ(end[-1], 0);

  // Reserve keeps a buffer that is large enough and replaces a smaller one.
  char* before = b.data();
  b.Reserve(1000);
  EXPECT_EQ(b.data(), before);
  b.Reserve(b.size() + 1);
  EXPECT_EQ(b.size(), 64u * 1024 + 1);
}

}  // namespace
}  // namespace icapclient_internal
