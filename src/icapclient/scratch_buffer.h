// ScratchBuffer: I/O scratch memory that gives back the pages a large
// exchange touched.
//
// Thread safety: none; each buffer belongs to one thread.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace icapclient_internal {

// Scratch memory whose pages past its first can be handed back to the system
// while the buffer is kept, so that the pages one large exchange touched do
// not stay resident. A thread's resident size then follows the exchange
// under way, not the largest answer it has ever seen: with thousands of
// workers that is the difference between a few and a hundred megabytes.
// The memory is an ordinary heap block (a mapping of its own per thread
// would contend with thread starts for the address-space lock), one page
// longer than asked for: every page the buffer's bytes reach past the first
// then lies wholly inside the block, so all of them can be handed back
// without touching the allocator's data around it.
class ScratchBuffer {
 public:
  ScratchBuffer() = default;
  ScratchBuffer(const ScratchBuffer&) = delete;
  ScratchBuffer& operator=(const ScratchBuffer&) = delete;

  // Makes room for at least `size` bytes; the contents are not kept.
  // Throws std::bad_alloc.
  void Reserve(size_t size) {
    if (size <= size_) return;
    block_.reset(new char[size + PageSize()]);
    size_ = size;
    high_ = 0;
  }
  // Ends a call that wrote into the first `used` bytes. The whole pages past
  // the one that holds the first byte are given back at most once per
  // kTrimInterval: a thread keeps what a usual exchange needs without a
  // system call per exchange, and the pages that a large or rare answer
  // touched go back within a second or so. `now` is only called when there
  // are pages to give back, so a usual exchange does not read the clock.
  using Clock = std::chrono::steady_clock;
  void Done(size_t used, Clock::time_point (*now)() = Clock::now) {
    if (!block_) return;
    high_ = std::max(high_, std::min(used, size_));
    char* from = PageUp(data() + 1);
    char* to = std::min(PageUp(data() + high_), PageDown(data() + size_ + PageSize()));
    if (to <= from) return;
    const Clock::time_point t = now();
    if (t - last_trim_ < kTrimInterval) return;
    ::madvise(from, static_cast<size_t>(to - from), MADV_DONTNEED);
    high_ = 0;
    last_trim_ = t;
  }
  char* data() const { return block_.get(); }
  size_t size() const { return size_; }

  static constexpr auto kTrimInterval = std::chrono::seconds(1);
  static size_t PageSize() {
    static const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    return page;
  }
  static char* PageUp(char* p) {
    const uintptr_t a = reinterpret_cast<uintptr_t>(p);
    return p + (PageSize() - a % PageSize()) % PageSize();
  }
  static char* PageDown(char* p) { return p - reinterpret_cast<uintptr_t>(p) % PageSize(); }

 private:
  std::unique_ptr<char[]> block_;
  size_t size_ = 0;
  size_t high_ = 0;  // bytes possibly touched since the last trim
  Clock::time_point last_trim_{};
};

}  // namespace icapclient_internal
