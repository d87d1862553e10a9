// The socket side of a connection: events, reading, writing and closing.
#include "connection.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "answers.h"
#include "exchange.h"
#include "request_head.h"
#include "server.h"

namespace echo {

Connection::Connection(Loop* loop, int fd, uint64_t id, bool tls)
    : loop_(loop),
      fd_(fd),
      id_(id),
      transport_(fd, tls ? loop->shared().tls.get() : nullptr, loop->config().tls_fault),
      last_progress_ms_(Loop::NowMs()) {
  if (!transport_.ok()) {
    Close();
    return;
  }
  UpdateInterest();
  AfterEvent();
}

Connection::~Connection() {
  if (in_idle_list_) loop_->RemoveIdle(idle_pos_);
  if (busy_exchange_ != 0) loop_->RemoveBusy(busy_pos_);
  if (fd_ >= 0) ::close(fd_);
}

// ---------------------------------------------------------------------------
// Events

void Connection::OnEvents(uint32_t events) {
  if (closed_) return;
  if (events & EPOLLOUT) Flush();
  if (closed_) return;
  // TLS: a read that waited for the socket to take bytes, a write that
  // waited for bytes to come.
  if ((events & EPOLLOUT) && transport_.ReadWantsWrite()) ReadSome();
  if (closed_) return;
  if ((events & EPOLLIN) && transport_.WriteWantsRead()) Flush();
  if (closed_) return;
  if ((events & (EPOLLIN | EPOLLHUP | EPOLLERR)) && (interest_ & EPOLLIN)) {
    ReadSome();
  } else if ((events & (EPOLLHUP | EPOLLERR)) && !(interest_ & EPOLLIN)) {
    // Not reading: the peer is gone if a write fails; with nothing to write
    // (drip pause, stall) give up on it now.
    Flush();
    if (events & EPOLLERR) NoteEnd("client-reset");
    if (!closed_ && out_pos_ >= out_.size()) Abort("connection reset by the client");
  }
  AfterEvent();
}

// How much the next read may take (see kOutputHighWater); drops the output
// already written first.
size_t Connection::ReadRoom() {
  if (out_pos_ > 0) {
    out_.erase(0, out_pos_);
    out_pos_ = 0;
  }
  size_t room = out_.size() < kOutputHighWater ? kOutputHighWater - out_.size() : 0;
  return std::clamp(room, kMinRead, loop_->scratch_size());
}

void Connection::ReadSome() {
  for (int i = 0; i < kReadsPerEvent && !closed_ && (interest_ & EPOLLIN); ++i) {
    size_t room = ReadRoom();
    ssize_t n = transport_.Recv(loop_->scratch(), room);
    if (n > 0) {
      last_progress_ms_ = loop_->now_ms();
      if (phase_ == Phase::kIgnore || phase_ == Phase::kLingering) continue;
      in_.append(loop_->scratch(), static_cast<size_t>(n));
      Process();
      Flush();
      // A short read has emptied the socket, but TLS may hold more.
      if (static_cast<size_t>(n) < room && !transport_.HasPending()) break;
    } else if (n == 0) {
      OnPeerClosed();
      return;
    } else {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
        if (transport_.ReadWantsWrite()) UpdateInterest();
        break;
      }
      if (errno == EPROTO) {
        loop_->shared().counters.tls_failed.fetch_add(1);
        if (ex_) {
          Abort("TLS failed: " + transport_.FailureText());
          return;
        }
        // A refused handshake: the alert went out; a close with the client's
        // bytes unread would reset the connection and lose it, so shut the
        // write side and let the client close first.
        GracefulClose();
        return;
      }
      if (errno == ECONNRESET) NoteEnd("client-reset");
      Abort(std::string("receive failed: ") + std::strerror(errno));
      return;
    }
  }
}

void Connection::OnPending() {
  in_pending_ = false;
  if (closed_) return;
  ReadSome();
  AfterEvent();
}

void Connection::NotePending() {
  if (closed_ || in_pending_ || !(interest_ & EPOLLIN) || !transport_.HasPending()) return;
  in_pending_ = true;
  loop_->AddPending(this);
}

void Connection::OnPeerClosed() {
  NoteEnd("client-fin");
  peer_closed_ = true;
  switch (phase_) {
    case Phase::kHead:
      if (ex_ || !in_.empty()) {
        Abort("connection closed by the client during the ICAP header block");
      } else {
        Close();
      }
      break;
    case Phase::kHttpHeaders:
    case Phase::kBody:
    case Phase::kWaitWorker:
      Abort("connection closed by the client during the request");
      break;
    case Phase::kAnswering:
    case Phase::kClosing:
      close_after_ = true;  // finish the answer, then close
      UpdateInterest();
      break;
    case Phase::kIgnore:
    case Phase::kLingering:
      Close();
      break;
  }
}

void Connection::Shutdown() {
  if (closed_) return;
  if (ex_) {
    Abort("server stopped");
  } else {
    Close();
  }
}

// ---------------------------------------------------------------------------
// Socket

// Writes what waits in out_. False when the connection failed (and is
// closed) or the socket is full.
bool Connection::WriteOut() {
  if (out_pos_ < out_.size() && Held()) return false;
  while (out_pos_ < out_.size()) {
    ssize_t n = transport_.Send(out_.data() + out_pos_, out_.size() - out_pos_);
    if (n > 0) {
      out_pos_ += static_cast<size_t>(n);
      last_progress_ms_ = loop_->now_ms();
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
    if (n < 0 && errno == EINTR) continue;
    Abort(std::string("send failed: ") + std::strerror(n < 0 ? errno : EPIPE));
    return false;
  }
  out_.clear();
  out_pos_ = 0;
  return true;
}

void Connection::Flush() {
  while (!closed_) {
    if (!WriteOut()) break;
    // The answer is out: end the exchange, then take up pipelined bytes.
    bool answered = ex_ && drip_.empty() &&
                    (phase_ == Phase::kAnswering || phase_ == Phase::kClosing) && !ex_->holding;
    if (!answered) break;
    if (out_.capacity() > kIdleBufferMax) std::string().swap(out_);
    Finish();
    if (closed_ || phase_ != Phase::kHead) break;
    if (peer_closed_) {
      Close();
      return;
    }
    if (in_.empty()) break;
    Process();
  }
  if (!closed_) UpdateInterest();
}

void Connection::UpdateInterest() {
  if (closed_) return;
  uint32_t want = 0;
  bool reading = !peer_closed_ && (phase_ == Phase::kHead || phase_ == Phase::kHttpHeaders ||
                                   phase_ == Phase::kBody || phase_ == Phase::kIgnore ||
                                   phase_ == Phase::kLingering);
  if (reading && out_.size() - out_pos_ < kOutputHighWater) want |= EPOLLIN;
  if (out_pos_ < out_.size() && hold_until_us_ == 0) want |= EPOLLOUT;
  if (transport_.ReadWantsWrite()) want |= EPOLLOUT;
  if (transport_.WriteWantsRead()) want |= EPOLLIN;
  if (want == interest_) return;
  if (!loop_->SetInterest(this, fd_, want)) {
    Abort(std::string("epoll_ctl: ") + std::strerror(errno));
    return;
  }
  interest_ = want;
}

void Connection::GracefulClose() {
  NoteEnd("server");
  transport_.CloseNotify();
  ::shutdown(fd_, SHUT_WR);
  phase_ = Phase::kLingering;
  std::string().swap(in_);
  if (peer_closed_) {
    Close();
    return;
  }
  SetTimer(Timer::kLinger, kLingerMs);
  UpdateInterest();
}

void Connection::ResetNow() {
  struct linger lg = {1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  Close();
}

void Connection::Close() {
  if (closed_) return;
  closed_ = true;
  ReleaseWorker();
  if (in_idle_list_) loop_->RemoveIdle(idle_pos_);
  in_idle_list_ = false;
  if (busy_exchange_ != 0) loop_->RemoveBusy(busy_pos_);
  busy_exchange_ = 0;
  loop_->shared().counters.open.fetch_sub(1);
  if (timer_ != Timer::kNone) loop_->SetTimer(this, 0);
  timer_ = Timer::kNone;
  NoteEnd("server");
  loop_->shared().record->WriteConnectionEnd(id_, ended_by_);
  ::close(fd_);
  fd_ = -1;
  loop_->Retire(this);
}

}  // namespace echo
