#include "connection.h"

#include <cerrno>
#include <cstring>
#include <optional>

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "answers.h"
#include "request_head.h"
#include "server.h"

namespace echo {
namespace {

// Reading pauses while more than this much output waits to be written.
constexpr size_t kOutputHighWater = 256 * 1024;
// Buffers larger than this are released once empty, so idle connections
// stay small.
constexpr size_t kIdleBufferMax = 16 * 1024;
// Reads per readiness event before other connections get their turn.
constexpr int kReadsPerEvent = 4;
// Body bytes the drip fault keeps to echo.
constexpr size_t kDripBodyMax = 64 * 1024;
// How long a closing connection waits for the peer's close.
constexpr int64_t kLingerMs = 2000;
// Pause between the last bytes of a cut answer and the reset, so the peer
// sees the bytes before the reset.
constexpr int64_t kResetDelayMs = 50;

}  // namespace

struct Connection::Exchange {
  ExchangeRecord rec;
  icap::HeaderBlockParser head{icap::HeaderBlockParser::Kind::kIcapRequest};
  icap::Method method = icap::Method::kOptions;
  icap::Encapsulated encap;
  // Encapsulated header sections still to read, in order.
  icap::Section sections[2] = {};
  uint64_t section_length[2] = {};
  int section_count = 0;
  int section_index = 0;
  std::unique_ptr<icap::HeaderBlockParser> http;
  std::string req_hdr_raw;  // encapsulated blocks as received
  std::string res_hdr_raw;
  icap::ChunkedDecoder decoder;
  Plan plan = Plan::kEcho;
  Fault fault = Fault::kNone;
  int status = 0;          // for Plan::kStatus
  bool allow_204 = false;  // "Allow: 204" in the request
  bool has_body = false;
  int64_t preview = -1;  // announced preview; -1: none
  bool in_preview = false;
  uint64_t preview_bytes = 0;
  bool holding = false;  // echo output kept back until the preview ends
  std::string held;
  bool emitted_chunk = false;  // an echo chunk has been queued for the socket
  bool held_chunk = false;     // an echo chunk waits in `held`
  bool cut_pending = false;    // close/reset-mid-answer after the first chunk
  bool head_out = false;       // the echo answer has started towards the socket
  std::string drip_body;
  const char* outcome = "served";
};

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

void Connection::ReadSome() {
  for (int i = 0; i < kReadsPerEvent && !closed_ && (interest_ & EPOLLIN); ++i) {
    ssize_t n = transport_.Recv(loop_->scratch(), loop_->scratch_size());
    if (n > 0) {
      last_progress_ms_ = loop_->now_ms();
      if (phase_ == Phase::kIgnore || phase_ == Phase::kLingering) continue;
      in_.append(loop_->scratch(), static_cast<size_t>(n));
      Process();
      Flush();
      // A short read has emptied the socket, but TLS may hold more.
      if (static_cast<size_t>(n) < loop_->scratch_size() && !transport_.HasPending()) break;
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
// Request parsing

void Connection::BeginExchange() {
  ex_ = std::make_unique<Exchange>();
  head_start_ms_ = loop_->now_ms();
  ex_->rec.exchange = loop_->shared().counters.exchanges.fetch_add(1) + 1;
  ex_->rec.connection = id_;
  ex_->rec.thread = loop_->index();
  ex_->rec.tls = transport_.Describe();
}

void Connection::Process() {
  size_t pos = 0;
  while (pos < in_.size() && !closed_) {
    const char* p = in_.data() + pos;
    size_t n = in_.size() - pos;
    Phase before = phase_;
    size_t used = 0;
    switch (phase_) {
      case Phase::kHead:
        used = FeedHead(p, n);
        break;
      case Phase::kHttpHeaders:
        used = FeedHttpHeaders(p, n);
        break;
      case Phase::kBody:
        used = FeedBody(p, n);
        break;
      case Phase::kIgnore:
      case Phase::kLingering:
        used = n;
        break;
      case Phase::kAnswering:
      case Phase::kClosing:
        break;  // the next request waits until this answer is out
    }
    pos += used;
    if (used == 0 && phase_ == before) break;
  }
  if (closed_) return;
  if (phase_ == Phase::kIgnore || phase_ == Phase::kLingering) {
    std::string().swap(in_);  // nothing more is kept from this client
  } else {
    in_.erase(0, std::min(pos, in_.size()));
  }
  // Buffers shrink between exchanges only: within a body they are refilled
  // at once, and freeing them every time costs an allocation per read.
  if (in_.empty() && phase_ == Phase::kHead && in_.capacity() > kIdleBufferMax)
    std::string().swap(in_);
  // Both callers flush next, which sets the epoll interest once for what is
  // left to send.
}

size_t Connection::FeedHead(const char* p, size_t n) {
  if (!ex_) BeginExchange();
  size_t used = ex_->head.Feed(p, n);
  if (ex_->head.error() != icap::WireError::kNone) {
    Reject(400, std::string("bad ICAP header block: ") + icap::WireErrorName(ex_->head.error()));
  } else if (ex_->head.done()) {
    OnHead();
  }
  return used;
}

size_t Connection::FeedHttpHeaders(const char* p, size_t n) {
  Exchange& x = *ex_;
  icap::HeaderBlockParser& hp = *x.http;
  uint64_t length = x.section_length[x.section_index];
  size_t want = static_cast<size_t>(length - hp.size());
  size_t used = hp.Feed(p, std::min(n, want));
  if (hp.error() != icap::WireError::kNone) {
    Reject(400, std::string("bad encapsulated header block: ") + icap::WireErrorName(hp.error()));
  } else if (hp.done() ? hp.size() != length : used == want) {
    Reject(400, "encapsulated header block does not end at its Encapsulated offset");
  } else if (hp.done()) {
    std::string raw(hp.block().raw());
    if (x.sections[x.section_index] == icap::Section::kReqHdr) {
      if (Recording()) x.rec.req_hdr = BlockLines(raw);
      x.req_hdr_raw = std::move(raw);
    } else {
      if (Recording()) x.rec.res_hdr = BlockLines(raw);
      x.res_hdr_raw = std::move(raw);
    }
    ++x.section_index;
    StartHeaderSection();
  }
  return used;
}

size_t Connection::FeedBody(const char* p, size_t n) {
  size_t used = 0;
  std::string_view data;
  icap::WireError e = ex_->decoder.Feed(p, n, &used, &data);
  if (e != icap::WireError::kNone) {
    Reject(400, std::string("bad chunked body: ") + icap::WireErrorName(e));
    return used;
  }
  if (!data.empty()) OnBodyData(data);
  if (phase_ == Phase::kBody && ex_->decoder.done()) OnBodyEnd();
  return used;
}

void Connection::OnHead() {
  Exchange& x = *ex_;
  const icap::HeaderBlock& block = x.head.block();
  x.rec.request_line = std::string(block.start_line());
  if (Recording()) {
    std::vector<std::string> lines = BlockLines(block.raw());
    if (!lines.empty()) x.rec.icap_headers.assign(lines.begin() + 1, lines.end());
  }

  HeadFacts facts;
  int offered = loop_->config().preview;
  if (auto refusal = ReadHead(x.head, static_cast<uint64_t>(std::max(offered, 0)), &facts)) {
    Reject(refusal->status, refusal->note);
    return;
  }
  x.method = facts.method;
  x.encap = facts.encap;
  x.preview = facts.preview;
  x.rec.preview = facts.preview;
  x.allow_204 = facts.allow_204;
  if (facts.close) close_after_ = true;
  x.has_body = x.encap.body().section != icap::Section::kNullBody;
  x.rec.has_body = x.has_body;
  if (!x.has_body) x.preview = -1;  // nothing to preview

  ChoosePlan();
  if (x.plan == Plan::kResetRequest) {
    x.outcome = "fault";
    Finish();  // writes the record, then resets
    return;
  }
  if (x.method != icap::Method::kOptions) x.rec.delay_ms = StartHold();
  for (int i = 0; i + 1 < x.encap.count; ++i) {
    x.sections[x.section_count] = x.encap.entries[i].section;
    x.section_length[x.section_count] = x.encap.HeaderLength(x.encap.entries[i].section);
    ++x.section_count;
  }
  StartHeaderSection();
}

void Connection::ChoosePlan() {
  Exchange& x = *ex_;
  const Config& cfg = loop_->config();
  bool is_options = x.method == icap::Method::kOptions;
  x.fault = DrawFault(cfg, is_options, loop_->shared().counters.eligible, loop_->rng());
  x.rec.fault = x.fault;
  if (x.fault == Fault::kClose) close_after_ = true;

  std::string_view service = ServiceOf(x.head.request_line().uri);
  bool known = false;
  for (const auto& s : cfg.services)
    if (service == s) known = true;
  if (!known) {
    x.plan = Plan::kStatus;
    x.status = 404;
    x.rec.notes.push_back("unknown service");
    return;
  }
  PlanChoice choice =
      PlanFor(x.fault, is_options ? Plan::kOptions : Plan::kEcho, x.allow_204 || x.preview >= 0);
  x.plan = choice.plan;
  x.cut_pending = choice.cut;
  if (x.plan == Plan::kStatus) x.status = cfg.error_status;
}

void Connection::StartHeaderSection() {
  Exchange& x = *ex_;
  if (x.section_index < x.section_count) {
    uint64_t length = x.section_length[x.section_index];
    if (length > icap::kMaxHeaderBlock) {
      Reject(400, "encapsulated header block too large");
      return;
    }
    x.http = std::make_unique<icap::HeaderBlockParser>(icap::HeaderBlockParser::Kind::kHttp);
    phase_ = Phase::kHttpHeaders;
    return;
  }
  x.http.reset();
  AfterHeaders();
}

void Connection::AfterHeaders() {
  Exchange& x = *ex_;
  if (!x.has_body) {
    Answer();
    return;
  }
  x.in_preview = x.preview >= 0;
  if (x.plan == Plan::kEcho) {
    x.holding = x.in_preview;
    Emit(EchoHeadOf(close_after_));
    x.head_out = !x.holding;
  }
  phase_ = Phase::kBody;
}

bool Connection::Recording() const {
  const RecordWriter* record = loop_->shared().record;
  return record != nullptr && record->enabled();
}

void Connection::OnBodyData(std::string_view data) {
  Exchange& x = *ex_;
  // The body's hash and kept copy exist for the record alone; without one,
  // hashing every byte would cost more than the rest of the echo put together.
  if (Recording()) {
    x.rec.AddBody(data, loop_->config().record_body_max);
  } else {
    x.rec.body_length += data.size();
  }
  if (x.in_preview) {
    x.preview_bytes += data.size();
    if (x.preview_bytes > static_cast<uint64_t>(x.preview)) {
      Reject(400, "preview longer than its Preview header");
      return;
    }
  }
  if (x.plan == Plan::kEcho) {
    EmitChunk(data);
  } else if (x.plan == Plan::kDrip && x.drip_body.size() < kDripBodyMax) {
    x.drip_body.append(data.substr(0, kDripBodyMax - x.drip_body.size()));
  }
}

void Connection::OnBodyEnd() {
  Exchange& x = *ex_;
  if (x.in_preview && !x.decoder.ieof()) {
    PreviewEnd();
    return;
  }
  if (x.in_preview) {
    x.rec.preview_end = "ieof";
  } else if (x.decoder.ieof()) {
    x.rec.notes.push_back("ieof outside a preview");
  }
  x.in_preview = false;
  Answer();
}

bool Connection::AnswersAtPreview() const {
  switch (ex_->plan) {
    case Plan::kStatus:
    case Plan::kNoContent:
    case Plan::kStall:
    case Plan::kContinueClose:
    case Plan::kMalformed:
      return true;
    default:
      return false;
  }
}

void Connection::PreviewEnd() {
  Exchange& x = *ex_;
  x.in_preview = false;
  if (AnswersAtPreview()) {
    x.rec.preview_end = x.plan == Plan::kContinueClose ? "continue" : "answer";
    Answer();
    return;
  }
  x.rec.preview_end = "continue";
  x.decoder.Reset();
  out_.append(kContinue);
  if (x.holding) {
    x.head_out = true;
    ReleaseHeld();
    x.held.shrink_to_fit();
    if (x.held_chunk && x.cut_pending) Cut();
  }
}

// Sends the echo output kept back during the preview.
void Connection::ReleaseHeld() {
  Exchange& x = *ex_;
  x.holding = false;
  out_.append(x.held);
  x.held.clear();
  if (x.held_chunk) x.emitted_chunk = true;
}

// ---------------------------------------------------------------------------
// Answers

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
  if (out_pos_ < out_.size() && hold_until_ms_ == 0) want |= EPOLLOUT;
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
  if (in_idle_list_) loop_->RemoveIdle(idle_pos_);
  in_idle_list_ = false;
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
