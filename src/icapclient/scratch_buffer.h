// ScratchBuffer and ScratchPool: the I/O scratch memory of exchanges, shared
// by the threads of the process, and given back to the system only where it
// has been left untouched for a while.
//
// Thread safety: a ScratchBuffer belongs to one thread at a time (the one
// whose exchange holds it); ScratchPool is safe to use from any thread.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <vector>

#include "base/base.h"

namespace icapclient_internal {

// Page-aligned scratch memory that follows what recent exchanges used: the
// pages past the extent that the exchanges of the last kTrimInterval
// reached go back to the system when that interval ends; pages in use stay.
// A buffer that every exchange fills (large bodies) thus keeps its pages and
// takes no page fault per exchange, one that mostly holds a small answer in
// its first page makes no system call at all, and the pages a rare large
// answer touched go back within about two intervals.
class ScratchBuffer {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr auto kTrimInterval = std::chrono::seconds(1);

  ScratchBuffer() = default;
  ScratchBuffer(const ScratchBuffer&) = delete;
  ScratchBuffer& operator=(const ScratchBuffer&) = delete;

  // Makes room for at least `size` bytes; the contents are not kept.
  // Throws std::bad_alloc.
  void Reserve(size_t size) {
    if (size <= size_) return;
    const size_t bytes = Pages(size) * PageSize();
    void* p = std::aligned_alloc(PageSize(), bytes);
    if (p == nullptr) throw std::bad_alloc();
    block_.reset(static_cast<char*>(p));
    size_ = size;
    resident_ = recent_ = 0;
  }
  // Ends a use that wrote into the first `used` bytes. When the current
  // interval has run out (checked only while more than the first page may be
  // resident), the pages past the extent used within it are given back and
  // a new interval begins.
  void Done(size_t used, Clock::time_point (*now)() = Clock::now) {
    if (!block_) return;
    used = std::min(used, size_);
    resident_ = std::max(resident_, used);
    recent_ = std::max(recent_, used);
    if (Pages(resident_) <= 1) return;
    const Clock::time_point t = now();
    if (t - interval_start_ < kTrimInterval) return;
    const size_t keep = Pages(recent_);
    if (keep < Pages(resident_)) {
      ::madvise(data() + keep * PageSize(), (Pages(resident_) - keep) * PageSize(), MADV_DONTNEED);
      resident_ = recent_;
    }
    recent_ = 0;
    interval_start_ = t;
  }
  // Gives every page back (the buffer stays usable; its contents are lost).
  void Release() {
    if (!block_) return;
    ::madvise(data(), Pages(size_) * PageSize(), MADV_DONTNEED);
    resident_ = recent_ = 0;
  }
  char* data() const { return block_.get(); }
  size_t size() const { return size_; }

  static size_t PageSize() {
    static const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    return page;
  }
  static size_t Pages(size_t bytes) { return (bytes + PageSize() - 1) / PageSize(); }

 private:
  struct Free {
    void operator()(char* p) const { std::free(p); }
  };
  std::unique_ptr<char, Free> block_;
  size_t size_ = 0;
  size_t resident_ = 0;  // bytes possibly resident: the most used since the last give-back
  size_t recent_ = 0;    // the most used within the current interval
  Clock::time_point interval_start_{};
};

// The two buffers a pool lends at once.
struct ScratchPair {
  ScratchBuffer in;                               // socket input
  ScratchBuffer body;                             // body bytes drawn from the source
  ScratchBuffer::Clock::time_point idle_since{};  // when it was last given to the pool
};

// Scratch pairs shared by threads: a user takes one for as long as it needs
// it and gives it back to the same pool. Only uses under way hold memory, so
// a process of thousands of mostly pausing workers keeps about as many pairs
// as uses run at once, not one per thread, and the most recently given pair
// (the one whose pages are hottest) is taken first. A pair left in the pool
// for kIdle is given back to the system whole, one per Give, oldest first;
// a pool of bounded kind (kMaxFree > 0) never keeps more than kMaxFree pairs:
// the oldest past that is given back and freed.
//
// `Kind` tells the families of pools apart (each has its own kShards pools):
// CallScratch, held by a call from start to end, and BurstScratch, lent for
// the length of one read of the socket or one body being sent.
template <typename Kind>
class BasicScratchPool {
 public:
  using Clock = ScratchBuffer::Clock;
  static constexpr auto kIdle = std::chrono::seconds(1);
  static constexpr size_t kMaxFree = Kind::kMaxFree;

  // Pools the process's threads share, kShards of them, so that threads in
  // back-to-back exchanges do not all queue on one lock.
  static constexpr size_t kShards = 16;

  // The pool of the calling thread: one of the kShards, dealt to threads in
  // turn when they first ask. Never destroyed: threads still in an exchange
  // at exit may give their pair back.
  static BasicScratchPool& ForThisThread() {
    static std::atomic<size_t> next{0};
    thread_local BasicScratchPool* const mine =
        &Pools()[next.fetch_add(1, std::memory_order_relaxed) % kShards];
    return *mine;
  }
  // The kShards pools.
  static BasicScratchPool* Pools() {
    static BasicScratchPool* const pools = new BasicScratchPool[kShards];
    return pools;
  }

  // A pair (buffers not yet reserved) from this pool, else from another one, else new, so that the
  // pools together hold no more pairs than exchanges ran at once. Throws
  // std::bad_alloc.
  std::unique_ptr<ScratchPair> TakeOrBorrow() {
    if (std::unique_ptr<ScratchPair> p = TakeFree()) return p;
    for (size_t i = 0; i < kShards; ++i)
      if (std::unique_ptr<ScratchPair> p = Pools()[i].TakeFree()) return p;
    auto fresh = std::make_unique<ScratchPair>();
    vl_mutex_lock lock(m_);
    ++lent_;
    return fresh;
  }
  // The most recently given pair, or null when the pool is empty.
  std::unique_ptr<ScratchPair> TakeFree() {
    vl_mutex_lock lock(m_);
    if (free_.empty()) return nullptr;
    std::unique_ptr<ScratchPair> p = std::move(free_.back());
    free_.pop_back();
    ++lent_;
    trimmed_ = std::min(trimmed_, free_.size());
    return p;
  }
  // Puts `pair` back at `now`; gives back the oldest pair's pages when it
  // has been idle for kIdle, and frees the oldest pair when the pool would
  // hold more than kMaxFree.
  void Give(std::unique_ptr<ScratchPair> pair, Clock::time_point now) {
    if (!pair) return;
    pair->idle_since = now;
    std::unique_ptr<ScratchPair> surplus;
    {
      vl_mutex_lock lock(m_);
      --lent_;
      free_.push_back(std::move(pair));
      if (kMaxFree > 0 && free_.size() > kMaxFree) {
        surplus = std::move(free_.front());
        free_.erase(free_.begin());
        if (trimmed_ > 0) --trimmed_;
      } else if (trimmed_ + 1 < free_.size() && now - free_[trimmed_]->idle_since >= kIdle) {
        free_[trimmed_]->in.Release();
        free_[trimmed_]->body.Release();
        ++trimmed_;
      }
    }
    if (surplus) {
      surplus->in.Release();
      surplus->body.Release();
    }
  }
  // Pairs in the pool, and of them those whose pages were given back.
  size_t free_count() {
    vl_mutex_lock lock(m_);
    return free_.size();
  }
  size_t trimmed_count() {
    vl_mutex_lock lock(m_);
    return trimmed_;
  }
  // Pairs taken from the kShards pools (TakeFree, TakeOrBorrow) and not yet
  // given back, over all of them.
  static int64_t LentCount() {
    int64_t n = 0;
    for (size_t i = 0; i < kShards; ++i) {
      vl_mutex_lock lock(Pools()[i].m_);
      n += Pools()[i].lent_;
    }
    return n;
  }

 private:
  vl_mutex m_;
  // Most recently given last.
  std::vector<std::unique_ptr<ScratchPair>> free_ VL_GUARDED_BY(m_);
  // free_[0, trimmed_) have given their pages back.
  size_t trimmed_ VL_GUARDED_BY(m_) = 0;
  // Pairs taken from this pool (or made by it) less those given to it: it
  // may go below 0 in one pool, a pair given to another than it came from.
  int64_t lent_ VL_GUARDED_BY(m_) = 0;
};

// Pairs a call holds from its start to its end: their `in` buffer for the
// receives that wait (kCallInput bytes), their `body` buffer for the bytes
// read past a preview (kPreviewStash bytes). As many as calls run
// at once: unbounded.
struct CallScratch {
  static constexpr size_t kMaxFree = 0;
};
// Pairs lent for one burst: `in` for one receive that does not wait
// (kBurstInput bytes), `body` for the pieces of one body while they are read
// and sent. Few are in use at once (threads on a core, bodies waiting for a
// full socket), so each pool keeps at most kMaxFree of them.
struct BurstScratch {
  static constexpr size_t kMaxFree = 8;
};
using ScratchPool = BasicScratchPool<CallScratch>;
using BurstPool = BasicScratchPool<BurstScratch>;

}  // namespace icapclient_internal
