// The time side of a connection: its one timer (drip, reset, linger,
// deadline, hold), the idle, header and body time-outs, the --delay hold
// and its place on the loop's idle list.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>

#include <sys/socket.h>

#include "connection.h"
#include "exchange.h"
#include "server.h"

namespace echo {

// ---------------------------------------------------------------------------
// Holding answers (--delay)

int64_t Connection::StartHold() {
  const Config& cfg = loop_->config();
  if (cfg.delay_ms == 0 && cfg.delay_jitter_ms == 0) return 0;
  if ((loop_->shared().counters.delayable.fetch_add(1) + 1) % cfg.delay_every != 0) return 0;
  int64_t ms = cfg.delay_ms;
  if (cfg.delay_jitter_ms > 0)
    ms += std::uniform_int_distribution<int64_t>(0, cfg.delay_jitter_ms)(loop_->rng());
  if (ms == 0) return 0;
  // Counted from now, when the head has been read: after the client sent it.
  hold_until_us_ = Loop::NowUs() + ms * 1000;
  timer_ = Timer::kHold;
  loop_->SetTimerUs(this, hold_until_us_);
  return ms;
}

// A refusal or a stall is not held.
void Connection::EndHold() {
  hold_until_us_ = 0;
  if (timer_ == Timer::kHold) SetTimer(Timer::kNone, 0);
}

// True while the current answer is held; ends the hold once it is due.
bool Connection::Held() {
  if (hold_until_us_ == 0) return false;
  if (Loop::NowUs() < hold_until_us_) return true;
  hold_until_us_ = 0;
  last_progress_ms_ = Loop::NowMs();  // the hold is not the client's silence
  return false;
}

// ---------------------------------------------------------------------------
// Time-outs and the idle list

bool Connection::Idle() const {
  if (closed_ || ex_ || out_pos_ < out_.size()) return false;
  return (phase_ == Phase::kHead && in_.empty()) || phase_ == Phase::kIgnore;
}

// When the current state times out; 0: it does not (another timer runs, or
// the time-out is off).
int64_t Connection::Deadline() const {
  const Config& cfg = loop_->config();
  auto after = [](int64_t from, int64_t ms) { return ms > 0 ? from + ms : 0; };
  auto first = [](int64_t a, int64_t b) { return a == 0 ? b : b == 0 ? a : std::min(a, b); };
  const int64_t whole = after(head_start_ms_, cfg.request_timeout_ms);
  switch (phase_) {
    case Phase::kHead:
      if (ex_) return first(after(head_start_ms_, cfg.header_timeout_ms), whole);
      return after(last_progress_ms_, cfg.idle_timeout_ms);
    case Phase::kHttpHeaders:
      return first(after(head_start_ms_, cfg.header_timeout_ms), whole);
    case Phase::kBody:
      return first(after(last_progress_ms_, cfg.body_timeout_ms), whole);
    case Phase::kAnswering:
    case Phase::kClosing:
      if (out_pos_ >= out_.size() || !drip_.empty()) return 0;
      return after(last_progress_ms_, cfg.body_timeout_ms);
    case Phase::kIgnore:
      return after(last_progress_ms_, cfg.idle_timeout_ms);
    case Phase::kWaitWorker:  // the server's wait, not the client's
    case Phase::kLingering:
      return 0;
  }
  return 0;
}

// Keeps the connection on the busy list while an exchange is under way, at
// the place of that exchange's start.
void Connection::UpdateBusy() {
  uint64_t now = closed_ || !ex_ ? 0 : ex_->rec.exchange;
  if (now == busy_exchange_) return;
  if (busy_exchange_ != 0) loop_->RemoveBusy(busy_pos_);
  if (now != 0) busy_pos_ = loop_->AddBusy(this);
  busy_exchange_ = now;
}

void Connection::AfterEvent() {
  if (closed_) return;
  NotePending();
  UpdateBusy();
  bool idle = Idle();
  if (idle != in_idle_list_) {
    if (idle) {
      idle_pos_ = loop_->AddIdle(this);
    } else {
      loop_->RemoveIdle(idle_pos_);
    }
    in_idle_list_ = idle;
  }
  if (timer_ != Timer::kNone && timer_ != Timer::kDeadline) return;
  int64_t at = Deadline();
  // A deadline timer due before `at` re-arms itself when it fires.
  if (at == 0 || (timer_ == Timer::kDeadline && deadline_at_ms_ <= at)) return;
  timer_ = Timer::kDeadline;
  deadline_at_ms_ = at;
  loop_->SetTimer(this, at);
}

// Whether the current request has passed --request-timeout-ms.
bool Connection::RequestTooSlow() const {
  int64_t ms = loop_->config().request_timeout_ms;
  return ex_ && ms > 0 && loop_->now_ms() >= head_start_ms_ + ms;
}

void Connection::TimeOut() {
  if ((phase_ == Phase::kHead || phase_ == Phase::kHttpHeaders || phase_ == Phase::kBody) &&
      RequestTooSlow()) {
    if (ex_->head_out) {
      Abort("no whole request within the request time-out");
      return;
    }
    Reject(408, "no whole request within the request time-out");
    Flush();
    return;
  }
  switch (phase_) {
    case Phase::kHead:
    case Phase::kHttpHeaders:
      if (!ex_) {
        Close();  // idle
        return;
      }
      Reject(408, "no whole request head within the header time-out");
      Flush();
      return;
    case Phase::kIgnore:
      Close();
      return;
    default:
      Abort("no progress within the body time-out");
      return;
  }
}

void Connection::Evict() {
  Abort("closed to make room at the connection cap");
}

void Connection::SetTimer(Timer kind, int64_t delay_ms) {
  timer_ = kind;
  loop_->SetTimer(this, kind == Timer::kNone ? 0 : Loop::NowMs() + delay_ms);
}

// ---------------------------------------------------------------------------
// Timer events

void Connection::OnTimer() {
  if (closed_) return;
  Timer t = timer_;
  timer_ = Timer::kNone;
  switch (t) {
    case Timer::kNone:
      break;
    case Timer::kDrip:
      DripOne();
      break;
    case Timer::kReset:
      ResetNow();
      break;
    case Timer::kLinger:
      Close();
      break;
    case Timer::kDeadline: {
      int64_t at = Deadline();
      if (at != 0 && loop_->now_ms() >= at) TimeOut();
      break;
    }
    case Timer::kHold:
      if (Held()) {
        timer_ = Timer::kHold;
        loop_->SetTimerUs(this, hold_until_us_);
      } else {
        Flush();
      }
      break;
  }
  AfterEvent();
}

void Connection::DripOne() {
  if (Held()) {
    timer_ = Timer::kDrip;
    loop_->SetTimerUs(this, hold_until_us_);
    return;
  }
  if (out_pos_ < out_.size()) Flush();
  if (closed_) return;
  if (drip_pos_ < drip_.size() && out_pos_ >= out_.size()) {
    ssize_t n = transport_.Send(drip_.data() + drip_pos_, 1);
    if (n == 1) {
      ++drip_pos_;
    } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      Abort(std::string("send failed: ") + std::strerror(errno));
      return;
    }
  }
  if (drip_pos_ < drip_.size()) {
    SetTimer(Timer::kDrip, loop_->config().drip_interval_ms);
  } else {
    drip_.clear();
    drip_pos_ = 0;
    Flush();
  }
}

}  // namespace echo
