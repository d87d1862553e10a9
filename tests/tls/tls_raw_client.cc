// tls_raw_client: the test client's poll loop.
#include "tls/tls_raw_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace pellidor::test {

using Clock = std::chrono::steady_clock;

TlsRawClient::TlsRawClient(tls::ClientContext& context, std::string host, tls::SessionCache* cache)
    : context_(context), host_(std::move(host)), cache_(cache) {}

// The session goes first because it was made over fd_, so the descriptor is still open while the
// session is torn down.
TlsRawClient::~TlsRawClient() {
  session_.reset();
  if (fd_ >= 0) close(fd_);
}

// Until Connect has made a session this is none_, so a failed socket or TCP connect leaves no
// detail here.
const tls::Failure& TlsRawClient::failure() const {
  return session_ != nullptr ? session_->failure() : none_;
}

// The deadline is a point in time, so a poll cut short by a signal resumes with only the time
// left. Less than 1 ms left rounds down to 0 and counts as expired.
bool TlsRawClient::Wait(tls::IoStatus status, Clock::time_point until) {
  pollfd p = {fd_, static_cast<short>(status == tls::IoStatus::want_write ? POLLOUT : POLLIN), 0};
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) return false;
    int rc = poll(&p, 1, static_cast<int>(left));
    if (rc > 0) return true;
    if (rc < 0 && errno != EINTR) return false;
  }
}

// One deadline covers both the TCP connect and the handshake. The connection goes to IPv4 loopback
// whatever host_ says; host_ is only handed to the session.
bool TlsRawClient::Connect(int port, std::chrono::milliseconds deadline) {
  const Clock::time_point until = Clock::now() + deadline;
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // A non-blocking connect that is under way ends when the socket turns writable, on failure
    // too, so SO_ERROR has to tell which it was.
    if (errno != EINPROGRESS || !Wait(tls::IoStatus::want_write, until)) return false;
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) return false;
  }
  std::string error;
  tls::ClientSessionOptions options;
  options.host = host_;
  options.cache = cache_;
  session_ = tls::Session::Client(context_, fd_, options, &error);
  if (session_ == nullptr) return false;
  for (;;) {
    tls::IoStatus s = session_->Handshake();
    if (s == tls::IoStatus::done) return true;
    if (s == tls::IoStatus::error || !Wait(s, until)) return false;
  }
}

// Needs the session Connect makes. On false, part of the bytes may already have been written.
bool TlsRawClient::SendAll(std::string_view bytes, std::chrono::milliseconds deadline) {
  const Clock::time_point until = Clock::now() + deadline;
  while (!bytes.empty()) {
    tls::IoResult r = session_->Write(bytes);
    if (r.status == tls::IoStatus::done) {
      bytes.remove_prefix(r.bytes);
      continue;
    }
    if (r.status != tls::IoStatus::want_read && r.status != tls::IoStatus::want_write) return false;
    if (!Wait(r.status, until)) return false;
  }
  return true;
}

// Returns the text through the terminator and keeps what follows for the next call: with
// "A\r\n\r\nB" buffered and "\r\n\r\n" asked for, "A\r\n\r\n" is returned and "B" stays. An empty
// result means timeout, end or error; bytes read so far stay in buffer_.
std::string TlsRawClient::ReadUntil(std::string_view terminator,
                                    std::chrono::milliseconds deadline) {
  const Clock::time_point until = Clock::now() + deadline;
  char buf[16384];
  for (;;) {
    // Searched before reading, since one read can bring several answers and waiting for more could
    // then time out.
    size_t at = buffer_.find(terminator);
    if (at != std::string::npos) {
      std::string out = buffer_.substr(0, at + terminator.size());
      buffer_.erase(0, at + terminator.size());
      return out;
    }
    tls::IoResult r = session_->Read(buf);
    if (r.status == tls::IoStatus::done) {
      buffer_.append(buf, r.bytes);
      continue;
    }
    if (r.status != tls::IoStatus::want_read && r.status != tls::IoStatus::want_write) return "";
    if (!Wait(r.status, until)) return "";
  }
}

std::string TlsRawClient::ReadToEnd(std::chrono::milliseconds deadline, tls::IoStatus* how) {
  const Clock::time_point until = Clock::now() + deadline;
  std::string out = std::move(buffer_);
  // A moved-from string has an unspecified value, so it is emptied explicitly.
  buffer_.clear();
  char buf[16384];
  for (;;) {
    tls::IoResult r = session_->Read(buf);
    if (r.status == tls::IoStatus::done) {
      out.append(buf, r.bytes);
      continue;
    }
    *how = r.status;
    if (r.status != tls::IoStatus::want_read && r.status != tls::IoStatus::want_write) return out;
    // A timeout is reported as want_read, whichever direction was awaited; any other ending keeps
    // the status Read gave.
    if (!Wait(r.status, until)) {
      *how = tls::IoStatus::want_read;
      return out;
    }
  }
}

void TlsRawClient::Shutdown() {
  if (session_ != nullptr) session_->Shutdown();
}

}  // namespace pellidor::test
