// The answer side of a connection: what goes out for each plan, and how
// an exchange ends.
#include "connection.h"

#include <cerrno>
#include <cstring>

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "answers.h"
#include "exchange.h"
#include "request_head.h"
#include "scanner.h"
#include "server.h"

namespace echo {

void Connection::Emit(std::string_view bytes) {
  if (ex_->holding) {
    ex_->held.append(bytes);
  } else {
    out_.append(bytes);
  }
}

void Connection::EmitChunk(std::string_view data) {
  Exchange& x = *ex_;
  if (x.holding) {
    icap::AppendChunk(&x.held, data);
    x.held_chunk = true;
    return;
  }
  icap::AppendChunk(&out_, data);
  x.emitted_chunk = true;
  if (x.cut_pending) Cut();
}

std::string Connection::EchoHeadOf(bool close) const {
  const Exchange& x = *ex_;
  bool req = x.method == icap::Method::kReqmod;
  return EchoHead(req, req ? x.req_hdr_raw : x.res_hdr_raw, x.has_body, loop_->config().istag,
                  close);
}

void Connection::Answer() {
  Exchange& x = *ex_;
  const std::string& istag = loop_->config().istag;
  switch (x.plan) {
    case Plan::kEcho:
    case Plan::kOptions:
      AnswerNormal();
      return;
    case Plan::kStatus:
      out_.append(StatusAnswer(x.status, istag, close_after_));
      Queued(x.status, x.status / 100 == 2 ? "served" : "error");
      return;
    case Plan::kNoContent:
    case Plan::kUnallowed204:
      out_.append(StatusAnswer(204, istag, close_after_));
      Queued(204, x.plan == Plan::kNoContent ? "served" : "fault");
      return;
    case Plan::kStall:
      EndHold();
      ReleaseWorker();  // no answer will come
      x.rec.outcome = "stall";
      loop_->shared().record->Write(x.rec);
      ex_.reset();
      phase_ = Phase::kIgnore;
      std::string().swap(in_);
      return;
    case Plan::kContinueClose:
    case Plan::kMalformed: {
      bool req = x.method == icap::Method::kReqmod;
      out_.append(x.plan == Plan::kContinueClose
                      ? std::string(kContinue)
                      : MalformedAnswer(x.fault, req, req ? x.req_hdr_raw : x.res_hdr_raw, istag));
      close_after_ = true;
      Queued(x.plan == Plan::kContinueClose     ? 100
             : x.fault == Fault::kGarbageStatus ? 0
                                                : 200,
             "fault");
      phase_ = Phase::kClosing;
      return;
    }
    case Plan::kDrip:
      AnswerDrip();
      return;
    case Plan::kResetRequest:
    case Plan::kRefused:
      return;  // answered (or not) where they were decided
  }
}

void Connection::AnswerNormal() {
  Exchange& x = *ex_;
  if (x.scan && x.has_body) {
    AnswerScanned();
    return;
  }
  if (x.plan == Plan::kOptions) {
    out_.append(OptionsAnswer(loop_->config(), close_after_));
  } else if (!x.has_body) {
    out_.append(EchoHeadOf(close_after_));
  }
  if (x.holding) ReleaseHeld();
  if (x.cut_pending) {
    if (!x.emitted_chunk) {
      // Nothing of the body went out: cut the head itself in half if it
      // is still here, else withhold the last chunk.
      size_t waiting = out_.size() - out_pos_;
      if (waiting > 1) out_.resize(out_pos_ + waiting / 2);
    }
    Cut();
    return;
  }
  if (x.has_body && x.plan == Plan::kEcho) out_.append(icap::kLastChunk);
  Queued(200, "served");
}

// The scanner's answer at the end of the body (or of a preview that held
// the pattern): the 403 page, or the body echoed whole, changed with
// --modify.
void Connection::AnswerScanned() {
  Exchange& x = *ex_;
  const Config& cfg = loop_->config();
  if (!x.threat.empty()) {
    out_.append(BlockedAnswer(x.threat, cfg.istag, close_after_));
    x.rec.scan = "blocked " + x.threat;
    Queued(200, "served");
    return;
  }
  bool req = x.method == icap::Method::kReqmod;
  std::string block = req ? x.req_hdr_raw : x.res_hdr_raw;
  if (cfg.modify) {
    x.scan_body.append(kModifiedMarker);
    block = WithContentLength(block, x.scan_body.size());
  }
  x.rec.scan = cfg.modify ? "modified" : "clean";
  out_.append(EchoHead(req, block, true, cfg.istag, close_after_));
  icap::AppendChunk(&out_, x.scan_body);
  out_.append(icap::kLastChunk);
  std::string().swap(x.scan_body);
  Queued(200, "served");
}

void Connection::AnswerDrip() {
  Exchange& x = *ex_;
  bool options = x.method == icap::Method::kOptions;
  drip_ = options ? OptionsAnswer(loop_->config(), close_after_) : EchoHeadOf(close_after_);
  if (x.has_body && !options) {
    icap::AppendChunk(&drip_, x.drip_body);
    drip_.append(icap::kLastChunk);
    if (x.drip_body.size() < x.rec.body_length) x.rec.notes.push_back("drip body cut to 64 KiB");
  }
  drip_pos_ = 0;
  x.drip_body.clear();
  Queued(200, "served");
  SetTimer(Timer::kDrip, 0);
}

void Connection::Queued(int status, const char* outcome) {
  ex_->rec.status = status;
  ex_->outcome = outcome;
  if (phase_ != Phase::kClosing) phase_ = Phase::kAnswering;
}

void Connection::Cut() {
  Exchange& x = *ex_;
  x.cut_pending = false;
  x.rec.status = 200;
  x.outcome = "fault";
  close_after_ = true;
  reset_after_ = x.fault == Fault::kResetMidAnswer;
  phase_ = Phase::kClosing;
}

// A request that cannot be served gets its status and a close, whatever the
// fault: the exchange ends as soon as the status is out.
void Connection::Reject(int status, const std::string& note) {
  if (!ex_) BeginExchange();
  ex_->rec.notes.push_back(note);
  ex_->holding = false;
  ex_->plan = Plan::kRefused;
  EndHold();
  close_after_ = true;
  if (ex_->head_out) {
    // An echo answer is already on its way: it cannot be followed by a
    // status, so the connection just ends after what was queued.
    ex_->rec.notes.push_back("answer cut");
  } else {
    out_.append(StatusAnswer(status, loop_->config().istag, true));
    ex_->rec.status = status;
  }
  ex_->outcome = "error";
  phase_ = Phase::kClosing;
}

// ---------------------------------------------------------------------------
// Ending an exchange

void Connection::Finish() {
  ReleaseWorker();  // the answer has been handed to the socket
  Exchange& x = *ex_;
  x.rec.outcome = x.outcome;
  bool reset_now = x.fault == Fault::kResetMidRequest;
  if (x.rec.outcome == "served") loop_->shared().counters.served.fetch_add(1);
  loop_->shared().record->Write(x.rec);
  ex_.reset();
  if (reset_now) {
    ResetNow();
  } else if (reset_after_) {
    NoteEnd("server");
    phase_ = Phase::kClosing;
    SetTimer(Timer::kReset, kResetDelayMs);
    UpdateInterest();
  } else if (close_after_) {
    GracefulClose();
  } else {
    phase_ = Phase::kHead;
  }
}

void Connection::Abort(const std::string& note) {
  if (ex_) {
    ex_->rec.notes.push_back(note);
    ex_->rec.outcome = "aborted";
    loop_->shared().record->Write(ex_->rec);
    ex_.reset();
  }
  Close();
}

}  // namespace echo
