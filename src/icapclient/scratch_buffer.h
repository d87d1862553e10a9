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
#include <new>

namespace icapclient_internal {

// Scratch memory mapped on its own, so that the pages one large exchange
// touched can be handed back to the system when it ends. A thread's resident
// size then follows the exchange under way, not the largest answer it has
// ever seen: with thousands of workers that is the difference between a few
// and a hundred megabytes.
class ScratchBuffer {
 public:
  ScratchBuffer() = default;
  ScratchBuffer(const ScratchBuffer&) = delete;
  ScratchBuffer& operator=(const ScratchBuffer&) = delete;
  ~ScratchBuffer() {
    if (data_) ::munmap(data_, size_);
  }

  // Makes room for at least `size` bytes; the contents are not kept.
  // Throws std::bad_alloc when the system refuses the mapping.
  void Reserve(size_t size) {
    if (size <= size_) return;
    size = (size + PageSize() - 1) / PageSize() * PageSize();
    void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    if (data_) ::munmap(data_, size_);
    data_ = static_cast<char*>(p);
    size_ = size;
    high_ = 0;
  }
  // Ends a call that wrote into the first `used` bytes. The pages past the
  // first are given back at most once per kTrimInterval: a thread keeps one
  // page between exchanges without a system call per exchange, and the pages
  // that a large or rare answer touched go back within a second or so.
  void Done(size_t used, std::chrono::steady_clock::time_point now) {
    const size_t page = PageSize();
    high_ = std::max(high_, std::min(used, size_));
    if (high_ <= page || now - last_trim_ < kTrimInterval) return;
    const size_t to = (high_ + page - 1) / page * page;
    ::madvise(data_ + page, to - page, MADV_DONTNEED);
    high_ = 0;
    last_trim_ = now;
  }
  char* data() const { return data_; }
  size_t size() const { return size_; }

  static constexpr auto kTrimInterval = std::chrono::seconds(1);
  static size_t PageSize() {
    static const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    return page;
  }

 private:
  char* data_ = nullptr;
  size_t size_ = 0;
  size_t high_ = 0;  // bytes possibly touched since the last trim
  std::chrono::steady_clock::time_point last_trim_{};
};

}  // namespace icapclient_internal
