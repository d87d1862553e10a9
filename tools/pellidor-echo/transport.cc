// transport: plain and TLS byte moves of a connection.
#include "transport.h"

#include <sys/socket.h>

#include <cerrno>

namespace echo {

Transport::Transport(int fd, tls::ServerContext* context, TlsFault fault)
    : fd_(fd), fault_(context != nullptr ? fault : TlsFault::kNone) {
  if (context == nullptr || fault_ == TlsFault::kHandshakeStall) return;
  std::string error;
  session_ = tls::Session::Server(*context, fd, &error);
  ok_ = session_ != nullptr;
}

Transport::~Transport() = default;

ssize_t Transport::Recv(char* buffer, size_t size) {
  if (fault_ == TlsFault::kHandshakeStall) {
    // Takes the client's handshake bytes and never answers them.
    ssize_t n = ::recv(fd_, buffer, size, 0);
    if (n > 0) {
      errno = EAGAIN;
      return -1;
    }
    return n;
  }
  if (session_ == nullptr) return ::recv(fd_, buffer, size, 0);
  tls::IoResult r = session_->Read(std::span<char>(buffer, size));
  read_wants_write_ = r.status == tls::IoStatus::want_write;
  switch (r.status) {
    case tls::IoStatus::done:
      return static_cast<ssize_t>(r.bytes);
    case tls::IoStatus::closed_clean:
    case tls::IoStatus::closed_abrupt:
      return 0;
    case tls::IoStatus::want_read:
    case tls::IoStatus::want_write:
      errno = EAGAIN;
      return -1;
    case tls::IoStatus::error:
      break;
  }
  const tls::Failure& f = session_->failure();
  errno = f.cause == tls::Cause::io && f.sys_errno != 0 ? f.sys_errno : EPROTO;
  return -1;
}

ssize_t Transport::Send(const char* data, size_t size) {
  if (fault_ == TlsFault::kHandshakeStall) {
    errno = EAGAIN;
    return -1;
  }
  if (session_ == nullptr) return ::send(fd_, data, size, MSG_NOSIGNAL);
  tls::IoResult r = session_->Write(std::span<const char>(data, size));
  write_wants_read_ = r.status == tls::IoStatus::want_read;
  switch (r.status) {
    case tls::IoStatus::done:
      return static_cast<ssize_t>(r.bytes);
    case tls::IoStatus::want_read:
    case tls::IoStatus::want_write:
      errno = EAGAIN;
      return -1;
    case tls::IoStatus::closed_clean:
    case tls::IoStatus::closed_abrupt:
      errno = EPIPE;
      return -1;
    case tls::IoStatus::error:
      break;
  }
  const tls::Failure& f = session_->failure();
  errno = f.cause == tls::Cause::io && f.sys_errno != 0 ? f.sys_errno : EPROTO;
  return -1;
}

void Transport::CloseNotify() {
  if (session_ == nullptr || fault_ == TlsFault::kNoCloseNotify) return;
  session_->Shutdown();
}

std::string Transport::Describe() const {
  if (session_ == nullptr || !session_->handshake_done()) return "";
  return std::string(session_->resumed() ? "resumed " : "full ") + session_->version();
}

std::string Transport::FailureText() const {
  if (session_ == nullptr || session_->failure().cause == tls::Cause::none) return "";
  return tls::CauseName(session_->failure()) + ": " + session_->failure().detail;
}

}  // namespace echo
