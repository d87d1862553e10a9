// tls_link: the exchange's byte moves over a TLS session.
#include "icapclient/tls_link.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>

namespace icapclient_internal {

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kStageSize = 16 * 1024;  // one TLS record's plaintext

int MsUntil(Clock::time_point deadline) {
  auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(std::min<int64_t>(left, INT_MAX)) : 0;
}

// Waits until fd is ready for what `status` asks or the deadline; false on
// expiry.
bool WaitFor(int fd, tls::IoStatus status, Clock::time_point deadline) {
  pollfd p = {fd, static_cast<short>(status == tls::IoStatus::want_write ? POLLOUT : POLLIN), 0};
  for (;;) {
    int ms = MsUntil(deadline);
    if (ms == 0) return false;
    int rc = ::poll(&p, 1, ms);
    if (rc > 0) return true;
    if (rc < 0 && errno != EINTR) return false;
  }
}

}  // namespace

std::unique_ptr<TlsLink> TlsLink::Client(tls::ClientContext& context, tls::SessionCache* sessions,
                                         int fd, const std::string& host,
                                         const std::string& cache_key, tls::Failure* failure) {
  std::unique_ptr<TlsLink> link(new TlsLink());
  link->fd_ = fd;
  tls::ClientSessionOptions options;
  options.host = host;
  options.cache = sessions;
  options.cache_key = cache_key;
  std::string error;
  link->session_ = tls::Session::Client(context, fd, options, &error);
  if (link->session_ == nullptr) {
    *failure = {tls::Cause::handshake, -1, 0, error};
    return nullptr;
  }
  return link;
}

TlsLink::~TlsLink() = default;

int TlsLink::ErrnoFor(tls::IoStatus status) const {
  switch (status) {
    case tls::IoStatus::want_read:
    case tls::IoStatus::want_write:
      return EAGAIN;
    case tls::IoStatus::closed_clean:
    case tls::IoStatus::closed_abrupt:
      return EPIPE;
    default:
      break;
  }
  const tls::Failure& f = session_->failure();
  if (f.cause == tls::Cause::io && f.sys_errno != 0) return f.sys_errno;
  return EPROTO;
}

bool TlsLink::Flush() {
  write_wants_read_ = false;
  while (stage_pos_ < stage_.size()) {
    tls::IoResult r = session_->Write(
        std::span<const char>(stage_.data() + stage_pos_, stage_.size() - stage_pos_));
    if (r.status == tls::IoStatus::done) {
      stage_pos_ += r.bytes;
      continue;
    }
    if (r.status == tls::IoStatus::want_read) write_wants_read_ = true;
    errno = ErrnoFor(r.status);
    return errno == EAGAIN;
  }
  stage_.clear();
  stage_pos_ = 0;
  return true;
}

ssize_t TlsLink::SendV(std::span<const iovec> pieces) {
  if (!Flush()) return -1;
  if (HasUnsent()) {
    errno = EAGAIN;
    return -1;
  }
  // Stage, send, and stage again while the socket takes everything. The
  // stage is refilled only once it has gone out whole: a write that waits
  // must be offered the same bytes again.
  size_t taken = 0;
  for (;;) {
    size_t skip = taken;  // bytes of `pieces` already taken
    for (const iovec& v : pieces) {
      if (stage_.size() == kStageSize) break;
      if (skip >= v.iov_len) {
        skip -= v.iov_len;
        continue;
      }
      size_t n = std::min(kStageSize - stage_.size(), v.iov_len - skip);
      stage_.append(static_cast<const char*>(v.iov_base) + skip, n);
      taken += n;
      skip = 0;
    }
    if (stage_.empty()) return static_cast<ssize_t>(taken);
    if (!Flush()) return taken > 0 ? static_cast<ssize_t>(taken) : -1;
    if (HasUnsent()) return static_cast<ssize_t>(taken);
  }
}

bool TlsLink::SetReceiveTimeout(int ms) {
  if (ms == receive_timeout_ms_) return true;
  timeval tv = {ms / 1000, (ms % 1000) * 1000};
  if (setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return false;
  receive_timeout_ms_ = ms;
  return true;
}

ssize_t TlsLink::Recv(char* buffer, size_t size, bool wait, int timeout_ms) {
  // A read that does not wait needs no deadline (and no clock read).
  const Clock::time_point deadline =
      wait ? Clock::now() + std::chrono::milliseconds(timeout_ms) : Clock::time_point{};
  // The first wait in the receive call itself, as the clear path does: one
  // system call where a read that finds nothing and a poll would be two.
  bool wait_in_read = wait && timeout_ms > 0 && SetReceiveTimeout(timeout_ms);
  for (;;) {
    const std::span<char> into(buffer, size);
    tls::IoResult r = wait_in_read ? session_->ReadWaiting(into) : session_->Read(into);
    wait_in_read = false;
    read_wants_write_ = r.status == tls::IoStatus::want_write;
    switch (r.status) {
      case tls::IoStatus::done:
        return static_cast<ssize_t>(r.bytes);
      case tls::IoStatus::closed_clean:
        return 0;
      case tls::IoStatus::closed_abrupt:
        closed_abrupt_ = true;
        return 0;
      case tls::IoStatus::want_read:
      case tls::IoStatus::want_write:
        if (!wait || !WaitFor(fd_, r.status, deadline)) {
          errno = EAGAIN;
          return -1;
        }
        continue;
      case tls::IoStatus::error:
        errno = ErrnoFor(r.status);
        return -1;
    }
  }
}

short TlsLink::PollEvents(bool sending) const {
  short events = POLLIN;
  // A write that waits for the peer's bytes (want_read) needs no POLLOUT.
  if (((sending || HasUnsent()) && !write_wants_read_) || read_wants_write_) events |= POLLOUT;
  return events;
}

bool TlsLink::IdleInStep() {
  if (HasUnsent() || session_->HasBuffered()) return false;
  char c;
  ssize_t n = ::recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

void TlsLink::Close() {
  if (!HasUnsent()) session_->Shutdown();
}

}  // namespace icapclient_internal
