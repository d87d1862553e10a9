// transport: plain and TLS byte moves of a connection.
#include "transport.h"

#include <sys/socket.h>

#include <cerrno>

namespace echo {

namespace {

// A session call's result as recv or send gives it: the bytes moved; for a
// closed session 0 (`closed_is_eof`, a read) or -1 with EPIPE (a write);
// -1 with EAGAIN when the socket must be waited for; -1 with the socket's
// errno, or EPROTO, when the session failed.
ssize_t AsSocketResult(const tls::IoResult& r, const tls::Session& session, bool closed_is_eof) {
  switch (r.status) {
    case tls::IoStatus::done:
      return static_cast<ssize_t>(r.bytes);
    case tls::IoStatus::closed_clean:
    case tls::IoStatus::closed_abrupt:
      if (closed_is_eof) return 0;
      errno = EPIPE;
      return -1;
    case tls::IoStatus::want_read:
    case tls::IoStatus::want_write:
      errno = EAGAIN;
      return -1;
    case tls::IoStatus::error:
      break;
  }
  const tls::Failure& f = session.failure();
  errno = f.cause == tls::Cause::io && f.sys_errno != 0 ? f.sys_errno : EPROTO;
  return -1;
}

}  // namespace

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
  return AsSocketResult(r, *session_, /*closed_is_eof=*/true);
}

ssize_t Transport::Send(const char* data, size_t size) {
  if (fault_ == TlsFault::kHandshakeStall) {
    errno = EAGAIN;
    return -1;
  }
  if (session_ == nullptr) return ::send(fd_, data, size, MSG_NOSIGNAL);
  tls::IoResult r = session_->Write(std::span<const char>(data, size));
  write_wants_read_ = r.status == tls::IoStatus::want_read;
  return AsSocketResult(r, *session_, /*closed_is_eof=*/false);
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
