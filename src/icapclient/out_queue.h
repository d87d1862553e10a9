// OutQueue: the pieces of one exchange's output waiting to be sent, written
// with one sendmsg per call. Internal to the client layer.
//
// Thread safety: none; a queue belongs to one exchange.
#pragma once

#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstddef>
#include <span>
#include <string_view>

#include "icapclient/tls_link.h"

namespace icapclient_internal {

class OutQueue {
 public:
  // Most pieces queued at once. An exchange queues at most five: the head,
  // one chunk (its size line, its data, its CRLF) and a last chunk.
  static constexpr int kMaxPieces = 8;

  // Queues `n` bytes at `p` (not copied: they must stay valid until sent).
  // An empty piece is passed over. False, with nothing queued, when the
  // queue already holds kMaxPieces pieces.
  [[nodiscard]] bool Push(const char* p, size_t n) {
    if (n == 0) return true;
    if (count_ == kMaxPieces) return false;
    iov_[count_].iov_base = const_cast<char*>(p);
    iov_[count_].iov_len = n;
    ++count_;
    return true;
  }
  [[nodiscard]] bool Push(std::string_view s) { return Push(s.data(), s.size()); }
  bool empty() const { return first_ == count_; }
  void Clear() { first_ = count_ = 0; }
  // Writes what the socket (or, with `tls`, the TLS link) takes now. Returns
  // the bytes written, 0 when the socket is full, -1 on error (errno set).
  // The pieces not yet written, and the rest of a piece written in part,
  // stay queued.
  ssize_t Send(int fd, TlsLink* tls = nullptr) {
    ssize_t n;
    if (tls != nullptr) {
      n = tls->SendV(std::span<const iovec>(iov_ + first_, static_cast<size_t>(count_ - first_)));
    } else {
      msghdr m{};
      m.msg_iov = iov_ + first_;
      m.msg_iovlen = static_cast<size_t>(count_ - first_);
      n = ::sendmsg(fd, &m, MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    if (n < 0) return (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) ? 0 : -1;
    size_t left = static_cast<size_t>(n);
    while (left > 0 && first_ < count_) {
      iovec& v = iov_[first_];
      if (left >= v.iov_len) {
        left -= v.iov_len;
        ++first_;
      } else {
        v.iov_base = static_cast<char*>(v.iov_base) + left;
        v.iov_len -= left;
        left = 0;
      }
    }
    if (first_ == count_) Clear();
    return n;
  }

 private:
  iovec iov_[kMaxPieces];
  int first_ = 0;
  int count_ = 0;
};

}  // namespace icapclient_internal
