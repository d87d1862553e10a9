#include "icapclient/scratch_buffer.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <set>
#include <thread>
#include <vector>

namespace icapclient_internal {
namespace {

using std::chrono::milliseconds;

// The clock the buffer reads, set by the test.
ScratchBuffer::Clock::time_point g_now;
ScratchBuffer::Clock::time_point FakeNow() {
  return g_now;
}

// How many of the pages of [from, from + pages * page) are resident.
size_t ResidentPages(char* from, size_t pages) {
  if (pages == 0) return 0;
  const size_t page = ScratchBuffer::PageSize();
  std::vector<unsigned char> v(pages);
  EXPECT_EQ(::mincore(from, pages * page, v.data()), 0);
  size_t n = 0;
  for (unsigned char c : v) n += c & 1;
  return n;
}

TEST(ScratchBuffer, IsPageAlignedAndKeepsWhatRecentUsesTouched) {
  ScratchBuffer b;
  b.Reserve(64 * 1024);
  ASSERT_EQ(b.size(), 64u * 1024);
  const size_t page = ScratchBuffer::PageSize();
  const size_t pages = b.size() / page;
  ASSERT_EQ(reinterpret_cast<uintptr_t>(b.data()) % page, 0u);
  const auto t0 = std::chrono::steady_clock::now();

  // A buffer filled by every use keeps all its pages, interval after interval.
  for (int i = 0; i < 5; ++i) {
    std::memset(b.data(), 'x', b.size());
    g_now = t0 + milliseconds(600 * i);
    b.Done(b.size(), FakeNow);
    EXPECT_EQ(ResidentPages(b.data(), pages), pages) << i;
  }
  // Small uses from now on (the last full one began an interval at 2400
  // ms): nothing goes back within the interval; at its end the pages past
  // what it used go back, and the used pages keep their contents.
  std::memset(b.data(), 'y', 2 * page);
  g_now = t0 + milliseconds(3000);
  b.Done(2 * page, FakeNow);
  EXPECT_EQ(ResidentPages(b.data(), pages), pages) << "within the interval nothing goes back";
  g_now = t0 + milliseconds(3500);
  b.Done(page + 1, FakeNow);
  EXPECT_EQ(ResidentPages(b.data(), pages), 2u);
  EXPECT_EQ(b.data()[0], 'y');
  EXPECT_EQ(b.data()[2 * page - 1], 'y');
  // Given back pages read as zero.
  EXPECT_EQ(b.data()[2 * page], 0);

  // A buffer that only ever holds a small answer in its first page never
  // reads the clock.
  ScratchBuffer small;
  small.Reserve(64 * 1024);
  std::memset(small.data(), 'z', 1300);
  g_now = {};
  for (int i = 0; i < 3; ++i)
    small.Done(1300, [] {
      ADD_FAILURE() << "clock read";
      return g_now;
    });

  // Release gives back every page; Reserve keeps a buffer that is large
  // enough and replaces a smaller one.
  b.Release();
  EXPECT_EQ(ResidentPages(b.data(), pages), 0u);
  char* before = b.data();
  b.Reserve(1000);
  EXPECT_EQ(b.data(), before);
  b.Reserve(b.size() + 1);
  EXPECT_EQ(b.size(), 64u * 1024 + 1);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(b.data()) % page, 0u);
}

TEST(ScratchPool, HandsOutTheLastGivenPairAndTrimsIdleOnes) {
  ScratchPool pool;
  const auto t0 = std::chrono::steady_clock::now();
  const size_t page = ScratchBuffer::PageSize();
  auto a = std::make_unique<ScratchPair>();
  auto b = std::make_unique<ScratchPair>();
  ASSERT_NE(a.get(), b.get());
  for (ScratchPair* p : {a.get(), b.get()}) {
    p->in.Reserve(16 * page);
    p->body.Reserve(16 * page);
    std::memset(p->in.data(), 'i', 16 * page);
    std::memset(p->body.data(), 'b', 16 * page);
    p->in.Done(16 * page);
    p->body.Done(16 * page);
  }
  ScratchPair* const first = a.get();
  ScratchPair* const second = b.get();
  pool.Give(std::move(a), t0);
  pool.Give(std::move(b), t0 + milliseconds(100));
  EXPECT_EQ(pool.free_count(), 2u);
  // Last given, first taken.
  auto c = pool.TakeFree();
  EXPECT_EQ(c.get(), second);
  pool.Give(std::move(c), t0 + milliseconds(200));
  EXPECT_EQ(pool.trimmed_count(), 0u);
  EXPECT_EQ(ResidentPages(first->in.data(), 16), 16u);

  // The pair left in the pool for a second goes back whole at the next give.
  auto d = pool.TakeFree();
  EXPECT_EQ(d.get(), second);
  pool.Give(std::move(d), t0 + milliseconds(1100));
  EXPECT_EQ(pool.trimmed_count(), 1u);
  EXPECT_EQ(ResidentPages(first->in.data(), 16), 0u);
  EXPECT_EQ(ResidentPages(first->body.data(), 16), 0u);
  EXPECT_EQ(ResidentPages(second->in.data(), 16), 16u);

  // Taking both leaves none counted as trimmed; the trimmed pair is usable.
  auto e = pool.TakeFree();
  auto f = pool.TakeFree();
  EXPECT_EQ(f.get(), first);
  EXPECT_EQ(pool.trimmed_count(), 0u);
  EXPECT_EQ(pool.free_count(), 0u);
  f->in.data()[0] = 'n';
  EXPECT_EQ(f->in.data()[0], 'n');
  pool.Give(std::move(e), t0);
  pool.Give(std::move(f), t0);
}

// A bounded pool keeps at most kMaxFree pairs however many are given back:
// the oldest past that is freed, the most recently given stay (hottest first).
TEST(ScratchPool, ABoundedPoolKeepsNoMoreThanItsBound) {
  BasicScratchPool<BurstScratch> pool;
  constexpr size_t kBound = BasicScratchPool<BurstScratch>::kMaxFree;
  static_assert(kBound > 0);
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<ScratchPair*> given;
  for (size_t i = 0; i < 4 * kBound; ++i) {
    auto p = std::make_unique<ScratchPair>();
    p->in.Reserve(ScratchBuffer::PageSize());
    p->in.data()[0] = 'x';
    given.push_back(p.get());
    pool.Give(std::move(p), t0);
    EXPECT_LE(pool.free_count(), kBound) << "after " << i + 1 << " given";
  }
  EXPECT_EQ(pool.free_count(), kBound);
  for (size_t i = 0; i < kBound; ++i) {
    auto p = pool.TakeFree();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p.get(), given[given.size() - 1 - i]);
  }
  EXPECT_EQ(pool.TakeFree(), nullptr);
}

}  // namespace
// Threads are dealt the pools in turn, so that as many threads as there are
// pools each have one of their own; a thread keeps its pool.
TEST(ScratchPool, ThreadsAreDealtPoolsInTurn) {
  std::vector<const ScratchPool*> got(ScratchPool::kShards);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < got.size(); ++i)
    threads.emplace_back([&got, i] {
      const ScratchPool* first = &ScratchPool::ForThisThread();
      got[i] = first == &ScratchPool::ForThisThread() ? first : nullptr;
    });
  for (std::thread& t : threads) t.join();
  const std::set<const ScratchPool*> distinct(got.begin(), got.end());
  EXPECT_EQ(distinct.count(nullptr), 0u) << "a thread changed pools";
  EXPECT_EQ(distinct.size(), ScratchPool::kShards);
}

// A thread whose pool is empty takes a pair another thread's pool holds
// before it makes a new one: the pools together hold no more pairs than
// exchanges ran at once.
TEST(ScratchPool, AnEmptyPoolTakesFromAnotherBeforeMakingAPair) {
  std::vector<std::unique_ptr<ScratchPair>> held;  // every pair already pooled
  for (size_t i = 0; i < ScratchPool::kShards; ++i)
    while (auto p = ScratchPool::Pools()[i].TakeFree()) held.push_back(std::move(p));
  ScratchPair* given = nullptr;
  const ScratchPool* giver = nullptr;
  std::thread([&] {
    auto p = std::make_unique<ScratchPair>();
    p->in.Reserve(ScratchBuffer::PageSize());
    p->in.data()[0] = 'g';  // told apart from a new pair made at the same address
    given = p.get();
    giver = &ScratchPool::ForThisThread();
    ScratchPool::ForThisThread().Give(std::move(p), std::chrono::steady_clock::now());
  }).join();
  std::unique_ptr<ScratchPair> taken;
  const ScratchPool* taker = nullptr;
  std::thread([&] {
    ScratchPool& mine = ScratchPool::ForThisThread();
    taker = &mine;
    taken = mine.TakeOrBorrow();
  }).join();
  EXPECT_NE(taker, giver);
  EXPECT_EQ(taken.get(), given);
  ASSERT_GT(taken->in.size(), 0u);
  EXPECT_EQ(taken->in.data()[0], 'g');
  held.push_back(std::move(taken));
  for (auto& p : held) ScratchPool::Pools()[0].Give(std::move(p), std::chrono::steady_clock::now());
}

}  // namespace icapclient_internal
