#include "icapclient/scratch_buffer.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <chrono>
#include <cstring>
#include <vector>

namespace icapclient_internal {
namespace {

using std::chrono::milliseconds;

// Which pages of the buffer are resident.
std::vector<bool> Resident(const ScratchBuffer& b) {
  const size_t page = ScratchBuffer::PageSize();
  std::vector<unsigned char> v(b.size() / page);
  EXPECT_EQ(::mincore(b.data(), b.size(), v.data()), 0);
  std::vector<bool> out;
  for (unsigned char c : v) out.push_back((c & 1) != 0);
  return out;
}

size_t CountResident(const ScratchBuffer& b) {
  size_t n = 0;
  for (bool r : Resident(b)) n += r;
  return n;
}

TEST(ScratchBuffer, GivesBackTouchedPagesAtMostOncePerInterval) {
  ScratchBuffer b;
  b.Reserve(64 * 1024);
  ASSERT_NE(b.data(), nullptr);
  const size_t page = ScratchBuffer::PageSize();
  const size_t pages = b.size() / page;
  ASSERT_GE(pages, 16u);
  EXPECT_EQ(CountResident(b), 0u);

  const auto t0 = std::chrono::steady_clock::now();
  std::memset(b.data(), 'x', b.size());
  EXPECT_EQ(CountResident(b), pages);
  // The first trim comes at once; the first page stays, with its contents.
  b.Done(b.size(), t0);
  EXPECT_EQ(Resident(b), [&] {
    std::vector<bool> v(pages, false);
    v[0] = true;
    return v;
  }());
  EXPECT_EQ(b.data()[page - 1], 'x');

  // Within the interval nothing goes back, whatever was used; the first end
  // past it gives back what was owed, even after a small use.
  std::memset(b.data(), 'y', 3 * page);
  b.Done(3 * page, t0 + milliseconds(400));
  EXPECT_EQ(CountResident(b), 3u);
  b.Done(10, t0 + milliseconds(1500));
  EXPECT_EQ(CountResident(b), 1u);
  EXPECT_EQ(b.data()[0], 'y');
  std::memset(b.data(), 'z', 2 * page);
  b.Done(2 * page, t0 + milliseconds(1700));
  EXPECT_EQ(CountResident(b), 2u);
  b.Done(0, t0 + milliseconds(2600));
  EXPECT_EQ(CountResident(b), 1u);

  // Reserve keeps a buffer that is large enough, and maps a larger one anew.
  char* before = b.data();
  b.Reserve(1000);
  EXPECT_EQ(b.data(), before);
  b.Reserve(b.size() + 1);
  EXPECT_GT(b.size(), pages * page);
  EXPECT_EQ(CountResident(b), 0u);
}

}  // namespace
}  // namespace icapclient_internal
