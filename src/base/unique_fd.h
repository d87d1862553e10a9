// base/unique_fd: a file descriptor owned by one scope.
//
// Thread safety: an object belongs to one thread; the descriptor is closed
// when the object goes.
#pragma once

#include <unistd.h>

// Owns `fd` (negative: none) and closes it at the end of its scope. Neither
// copied nor moved.
class vl_unique_fd {
 public:
  explicit vl_unique_fd(int fd) : fd_(fd) {}
  ~vl_unique_fd() {
    if (fd_ >= 0) close(fd_);
  }
  vl_unique_fd(const vl_unique_fd&) = delete;
  vl_unique_fd& operator=(const vl_unique_fd&) = delete;

  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_;
};
