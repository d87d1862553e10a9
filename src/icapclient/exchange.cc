// One ICAP exchange on a connection: OPTIONS (learnt once per service and
// cached), then REQMOD or RESPMOD with preview, 100 Continue, 204/206 and a
// full-duplex body stream.
//
// While request bytes wait to go out, every send and receive is non-blocking
// (MSG_DONTWAIT) and one poll() waits for either direction, so a server that
// answers while the body still goes out (an echo service) never deadlocks
// the exchange. Once only the answer is awaited, a plain blocking receive
// bounded by SO_RCVTIMEO saves the poll. Buffers are per thread and fixed:
// the body is read from the source in pieces of at most kBodyBuffer bytes,
// each piece is sent as one chunk before the next is read, and answer bytes
// are handed to the sink straight from the socket buffer.
//
// The connection is left in step (keep_alive 1) only when the whole request
// went out, the whole answer came in, nothing followed it, and the server did
// not ask to close. An answer that completes before the request has been sent
// completely (outside the wait after a preview) stops the sending at once and
// leaves keep_alive 0: the server has not read the rest, so the connection
// cannot be reused.
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>
#include <span>

#include "icapclient/internal.h"
#include "icapclient/out_queue.h"
#include "icapclient/scratch_buffer.h"

namespace icapclient_internal {
namespace {

using icap::WireError;

// The lowercase file extension of the URL in an HTTP request line
// ("GET http://x/a/b.EXE?q HTTP/1.1" gives "exe"), or "".
std::string UrlExtension(const vl_headers* http_request) {
  if (http_request == nullptr || http_request->lines.empty()) return "";
  std::string_view line = http_request->lines.front();
  size_t sp = line.find(' ');
  if (sp == std::string_view::npos) return "";
  std::string_view url = line.substr(sp + 1);
  // Up to the space that ends the URL, or its query or fragment, whichever
  // comes first.
  url = url.substr(0, url.find(' '));
  url = url.substr(0, std::min(url.find('?'), url.find('#')));
  size_t scheme = url.find("://");
  if (scheme != std::string_view::npos) url.remove_prefix(scheme + 3);
  size_t slash = url.rfind('/');
  if (slash == std::string_view::npos) return "";
  std::string_view name = url.substr(slash + 1);
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return "";
  std::string ext(name.substr(dot + 1));
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext;
}

// Transfer-Preview / Transfer-Complete: whether a body with this extension is
// to be previewed. Transfer-Ignore does not stop a load test from sending.
bool PreviewWanted(const ServiceOptions& o, const std::string& ext) {
  if (o.transfer_preview.empty() && o.transfer_complete.empty()) return true;
  if (!ext.empty()) {
    if (icap::ListHasToken(o.transfer_complete, ext)) return false;
    if (icap::ListHasToken(o.transfer_preview, ext)) return true;
  }
  return !icap::ListHasToken(o.transfer_complete, "*");
}

// Call-scoped I/O memory: the calling thread's buffers, lent to one
// vl_client_icapfilter call, with the marks of how much of them it used
// (read back when the call ends, see ScratchLease).
struct Scratch {
  std::span<char> in;    // socket input, kInputBuffer bytes
  std::span<char> body;  // body bytes drawn from the source
  size_t in_used = 0;    // most bytes one receive put into `in`
  size_t body_used = 0;  // highest offset written in `body`
};

// What one exchange sends and where its body comes from and goes.
struct ExchangeRequest {
  icap::Method method = icap::Method::kRespmod;
  int preview = -1;  // preview bytes, -1: no preview
  bool allow_204 = false;
  bool allow_206 = false;
  void* source = nullptr;  // null: no body
  vl_read_callback read_cb = nullptr;
  void* sink = nullptr;
  vl_write_callback write_cb = nullptr;
};

// One request and its answer on the record's connection. The head to send is
// in the record's state (`head`); the parsers there are reset by the caller.
class Exchange {
 public:
  Exchange(vl_request* request, int timeout_seconds, Scratch& scratch, const ExchangeRequest& what)
      : req_(request),
        st_(request->state.get()),
        fd_(st_->connection->fd()),
        timeout_ms_(TimeoutMs(timeout_seconds)),
        stop_(request->stop_deadline),
        scratch_(scratch),
        what_(what) {
    if (what_.read_cb == nullptr) what_.source = nullptr;
  }

  // Sends the request and reads its answer. Returns 0 when a whole answer was
  // read, else a VL_ERR_* code (the reason is logged at level 3 and recorded
  // in the request's failure). Writes this exchange's timings into the
  // request's times.
  int Run();

  int status() const { return status_; }
  bool in_step() const { return rx_ == Rx::kDone && tx_ == Tx::kDone && !close_ && !leftover_; }
  const icap::HeaderBlock& answer_head() const { return st_->icap_parser.block(); }

 private:
  // The sending side. Each state names what the output queue holds or what
  // the sending waits for; a drained queue moves it on (OnQueueDrained).
  enum class Tx {
    kPreview,        // the head and the preview with its last chunk are queued
    kAwaitContinue,  // the preview is out: waiting for 100 Continue or the final answer
    kBody,           // a piece of the body is queued, more follows
    kLastChunk,      // the queue ends the request (the last chunk, or a head without body)
    kDone,           // the whole request went out
    kStopped,        // sending ended early: the answer came whole first, or the source failed
    kSendFailed,     // a send failed: the answer may still be read, the connection is finished
  };
  // The receiving side.
  enum class Rx { kIcapHead, kHttpHead, kBody, kDone };

  // Logs the failure at level 3 and records it in the request.
  int Fail(int code, vl_cause cause, int err, std::string_view text, const char* what,
           const char* detail = "") {
    debug_print(3, "ICAP exchange with %s:%d failed: %s%s%s\n", st_->connection->host().c_str(),
                st_->connection->port(), what, *detail ? ": " : "", detail);
    SetFailure(&req_->failure, cause, err, text);
    return code;
  }
  // An answer the client cannot take: `what` is also the cause's detail.
  int Violation(const char* what) {
    Fail(VL_ERR_PROTOCOL, vl_cause::protocol, 0, what, what);
    req_->failure.detail = what;
    return VL_ERR_PROTOCOL;
  }
  int Protocol(const char* what, WireError e);
  int Timeout();
  int Closed();
  int IoFail(const char* what, int err);
  // A TLS failure of the session (an alert, a bad record): its own cause.
  int TlsFail(const TlsLink& link);
  // Reads over TLS: the link waits (poll) where the socket would block.
  ssize_t RecvTls(bool wait, int wait_ms);
  // The connection's TLS link, or null (plain); read at each use, since a
  // reconnect after OPTIONS replaces it.
  TlsLink* tls() const { return st_->connection->tls.get(); }
  // Bytes the TLS link took that have not reached the socket yet.
  bool Unsent() const { return tls() != nullptr && tls()->HasUnsent(); }
  int QueueFull() {
    return Fail(VL_ERR_IO, vl_cause::io_error, ENOBUFS, "the output queue is full",
                "the output queue is full");
  }
  int SendFailure(int e) {
    if (e != VL_ERR_SOURCE) return QueueFull();
    const std::string text =
        "the body source failed" +
        (source_errno_ ? ": " + std::string(std::strerror(source_errno_)) : "");
    return Fail(e, vl_cause::source, source_errno_, text, "the body source failed");
  }
  std::string Where() const {
    return st_->connection->host() + ":" + std::to_string(st_->connection->port());
  }
  void Touch() {
    now_ = Clock::now();
    deadline_ = now_ + std::chrono::milliseconds(timeout_ms_);
  }
  // Milliseconds the next wait may last: to the silence time-out, the stop
  // deadline or the exchange deadline, whichever comes first; 0 once one has
  // passed.
  int Remaining() const {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
    const int silence = left > 0 ? static_cast<int>(std::min<int64_t>(left, INT_MAX)) : 0;
    return DeadlinesLeftMs(*req_, silence);
  }
  bool StopPassed() const { return stop_ && StopLeftMs(stop_, 1) == 0; }
  bool DeadlinePassed() const { return DeadlinesLeftMs(*req_, 1) == 0; }
  // A byte of the final answer (not a 100 Continue) has come.
  bool FinalAnswerStarted() const { return rx_ != Rx::kIcapHead || st_->icap_parser.size() > 0; }
  void ReportTimes(vl_exchange_times* t) const;
  bool previewing() const { return what_.preview >= 0 && what_.source != nullptr; }

  int ReadSource(char* buffer, size_t size);
  int QueueChunk(const char* data, size_t n);
  int QueueLast(std::string_view last_chunk, Tx next);
  int StartSending();
  int StartPreview();
  // Reads into the body buffer after `have` bytes already held at `off`
  // until it is full or the source ends, then queues them as one chunk (and
  // the last chunk at the end of the source).
  int FillAndQueue(size_t off, size_t have);
  int Refill();
  int BeginRest();
  int OnQueueDrained();
  // One sendmsg of what is queued; `*wrote` tells whether bytes went out.
  int SendSome(bool* wrote);
  // Waits for either direction while output is queued.
  int PollBoth(bool wrote);
  // Reads what has arrived; with `wait`, blocks until something arrives or
  // the time-out passes.
  int ReadSome(bool wait);
  int Parse(const char* data, size_t n);
  int ParseIcapHead(const char* data, size_t n, size_t* pos);
  int ParseHttpHead(const char* data, size_t n, size_t* pos);
  int ParseBody(const char* data, size_t n, size_t* pos);
  int OnIcapHead();
  int OnContinue();
  // What the final answer head says of the connection and its sections, in
  // one pass over its fields.
  struct AnswerFields {
    explicit AnswerFields(const icap::HeaderBlock& h);
    std::optional<std::string_view> connection;    // the first Connection value
    std::optional<std::string_view> encapsulated;  // the first Encapsulated value
    size_t encapsulated_count = 0;                 // how many Encapsulated fields
  };
  int CheckFinalHead(int s, size_t encapsulated, bool answers_preview);
  int NextSection();
  void Complete();

  vl_request* req_;
  vl_request_state* st_;
  int fd_;
  int timeout_ms_;
  const std::atomic<int64_t>* stop_;  // the request's stop deadline, or null
  Clock::time_point deadline_;
  // Times of this exchange (Clock::time_point{}: not reached), all taken
  // from the clock reads Touch() makes anyway.
  Clock::time_point now_;           // the last progress
  Clock::time_point start_;         // the request began
  Clock::time_point first_byte_;    // the answer's first byte came
  Clock::time_point preview_sent_;  // the preview's last byte went out
  Clock::time_point continue_;      // the 100 Continue or the answer to the preview came
  Clock::time_point end_;           // the answer's last byte came
  Scratch& scratch_;
  ExchangeRequest what_;

  // Sending
  Tx tx_ = Tx::kLastChunk;
  OutQueue out_;
  char chunk_head_[icap::kMaxChunkHeader];
  bool ieof_ = false;         // the preview holds the whole body
  int source_errno_ = 0;      // errno the source left when it failed
  size_t lookahead_off_ = 0;  // body bytes read past the preview
  size_t lookahead_len_ = 0;

  // Receiving
  Rx rx_ = Rx::kIcapHead;
  bool got_continue_ = false;
  int status_ = 0;
  bool close_ = false;
  bool leftover_ = false;
  int64_t received_ = 0;  // answer bytes read by this exchange
  icap::Encapsulated enc_;
  int section_ = 0;
  uint64_t section_left_ = 0;
};

int Exchange::ReadSource(char* buffer, size_t size) {
  int want = static_cast<int>(std::min<size_t>(size, INT_MAX));
  errno = 0;
  int n = what_.read_cb(what_.source, buffer, want);
  if (n == -2 || n == 0) return 0;
  if (n < 0 || n > want) {
    source_errno_ = n < 0 ? errno : 0;
    return -1;
  }
  return n;
}

int Exchange::QueueChunk(const char* data, size_t n) {
  if (out_.Push(chunk_head_, icap::FormatChunkHeader(chunk_head_, n)) && out_.Push(data, n) &&
      out_.Push(icap::kCrlf))
    return 0;
  return VL_ERR_IO;
}

int Exchange::QueueLast(std::string_view last_chunk, Tx next) {
  if (!out_.Push(last_chunk)) return VL_ERR_IO;
  tx_ = next;
  return 0;
}

int Exchange::StartSending() {
  out_.Clear();
  if (!out_.Push(st_->head)) return QueueFull();
  int e = 0;
  if (what_.source == nullptr)
    tx_ = Tx::kLastChunk;
  else if (previewing())
    e = StartPreview();
  else
    e = FillAndQueue(0, 0);
  return e != 0 ? SendFailure(e) : 0;
}

int Exchange::StartPreview() {
  // Read until one byte past the preview has come (the body goes on after
  // the preview) or the source ends (the preview holds it all: ieof). Each
  // read asks for the whole buffer, so a file usually needs one read.
  const size_t p = static_cast<size_t>(what_.preview);
  char* body = scratch_.body.data();
  size_t have = 0;
  bool eof = false;
  while (have <= p) {
    int n = ReadSource(body + have, scratch_.body.size() - have);
    if (n < 0) return VL_ERR_SOURCE;
    if (n == 0) {
      eof = true;
      break;
    }
    have += static_cast<size_t>(n);
  }
  scratch_.body_used = std::max(scratch_.body_used, have);
  ieof_ = eof;
  if (!eof) {
    lookahead_off_ = p;
    lookahead_len_ = have - p;
    have = p;
  }
  if (have > 0) {
    if (int e = QueueChunk(body, have); e != 0) return e;
  }
  return QueueLast(eof ? icap::kLastChunkIeof : icap::kLastChunk, Tx::kPreview);
}

int Exchange::FillAndQueue(size_t off, size_t have) {
  char* body = scratch_.body.data();
  const size_t end = std::min(scratch_.body.size(), off + kBodyBuffer + have);
  bool eof = false;
  while (off + have < end) {
    int n = ReadSource(body + off + have, end - off - have);
    if (n < 0) return VL_ERR_SOURCE;
    if (n == 0) {
      eof = true;
      break;
    }
    have += static_cast<size_t>(n);
  }
  scratch_.body_used = std::max(scratch_.body_used, off + have);
  tx_ = Tx::kBody;
  if (have > 0) {
    if (int e = QueueChunk(body + off, have); e != 0) return e;
  }
  return eof ? QueueLast(icap::kLastChunk, Tx::kLastChunk) : 0;
}

int Exchange::Refill() {
  const size_t off = lookahead_off_, have = lookahead_len_;
  lookahead_off_ = lookahead_len_ = 0;
  return FillAndQueue(off, have);
}

int Exchange::BeginRest() {
  tx_ = Tx::kBody;
  return Refill();
}

int Exchange::OnQueueDrained() {
  switch (tx_) {
    case Tx::kPreview:
      if (ieof_) {
        tx_ = Tx::kDone;
      } else if (got_continue_) {
        return BeginRest();
      } else {
        tx_ = Tx::kAwaitContinue;
      }
      return 0;
    case Tx::kBody:
      return Refill();
    case Tx::kLastChunk:
      tx_ = Tx::kDone;
      return 0;
    case Tx::kAwaitContinue:
    case Tx::kDone:
    case Tx::kStopped:
    case Tx::kSendFailed:
      return 0;
  }
  return 0;
}

int Exchange::SendSome(bool* wrote) {
  *wrote = false;
  if (out_.empty() && !Unsent()) return 0;
  ssize_t n = out_.Send(fd_, tls());
  if (n < 0) {
    // The peer may still have sent a whole answer (an error and a close):
    // keep reading it, but the connection is finished.
    debug_print(3, "ICAP send to %s:%d failed: %s\n", st_->connection->host().c_str(),
                st_->connection->port(), std::strerror(errno));
    tx_ = Tx::kSendFailed;
    out_.Clear();
    return 0;
  }
  if (n == 0) return 0;
  *wrote = true;
  req_->bytes_sent += n;
  Touch();
  if (!out_.empty()) return 0;
  if (tx_ == Tx::kPreview) preview_sent_ = now_;
  if (int e = OnQueueDrained(); e != 0) {
    tx_ = Tx::kStopped;
    out_.Clear();
    return SendFailure(e);
  }
  return 0;
}

int Exchange::PollBoth(bool wrote) {
  const int wait_ms = wrote ? 0 : Remaining();
  const short events = tls() != nullptr ? tls()->PollEvents(true) : POLLIN | POLLOUT;
  pollfd p = {fd_, events, 0};
  int rc = ::poll(&p, 1, wait_ms);
  if (rc < 0) {
    if (errno == EINTR) return 0;
    return IoFail("poll failed", errno);
  }
  if (rc == 0) return Remaining() == 0 ? Timeout() : 0;
  if (p.revents & (POLLIN | POLLHUP | POLLERR)) return ReadSome(/*wait=*/false);
  return 0;
}

int Exchange::Run() {
  struct TimesOnReturn {
    const Exchange* x;
    ~TimesOnReturn() { x->ReportTimes(&x->req_->times); }
  } times_on_return{this};
  ++st_->connection->exchanges;
  Touch();
  start_ = now_;
  if (int e = StartSending(); e != 0) return e;
  while (rx_ != Rx::kDone) {
    if (DeadlinePassed()) return Timeout();
    bool wrote = false;
    if (int e = SendSome(&wrote); e != 0) return e;
    // Once only the answer is awaited, one blocking receive bounded by the
    // socket's receive time-out saves the poll. Over TLS, decrypted bytes
    // that wait inside the session are read first: poll does not see them.
    const bool sending = !out_.empty() || Unsent();
    const bool pending = tls() != nullptr && tls()->HasPending();
    int e =
        pending ? ReadSome(/*wait=*/false) : (sending ? PollBoth(wrote) : ReadSome(/*wait=*/true));
    if (e != 0) return e;
  }
  return 0;
}

int Exchange::ReadSome(bool wait) {
  vl_connection& c = *st_->connection;
  const int wait_ms = wait ? DeadlinesLeftMs(*req_, timeout_ms_) : timeout_ms_;
  if (wait_ms == 0) return Timeout();
  if (wait && c.tls == nullptr && c.recv_timeout_ms != wait_ms) {
    timeval tv = {wait_ms / 1000, (wait_ms % 1000) * 1000};
    if (setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0)
      return IoFail("cannot set the receive time-out", errno);
    c.recv_timeout_ms = wait_ms;
  }
  ssize_t n = c.tls != nullptr
                  ? RecvTls(wait, wait_ms)
                  : ::recv(fd_, scratch_.in.data(), scratch_.in.size(), wait ? 0 : MSG_DONTWAIT);
  if (n > 0) {
    scratch_.in_used = std::max(scratch_.in_used, static_cast<size_t>(n));
    req_->bytes_received += n;
    Touch();
    if (received_ == 0) first_byte_ = now_;
    received_ += n;
    return Parse(scratch_.in.data(), static_cast<size_t>(n));
  }
  if (n == 0) return Closed();
  if (errno == EINTR) return 0;
  if (errno == EAGAIN || errno == EWOULDBLOCK) return wait ? Timeout() : 0;
  if (errno == EPROTO && c.tls != nullptr) return TlsFail(*c.tls);
  return IoFail("receive failed", errno);
}

ssize_t Exchange::RecvTls(bool wait, int wait_ms) {
  return st_->connection->tls->Recv(scratch_.in.data(), scratch_.in.size(), wait, wait_ms);
}

int Exchange::TlsFail(const TlsLink& link) {
  const tls::Failure& f = link.failure();
  vl_failure* out = &req_->failure;
  const std::string text = "TLS with " + Where() + " failed: " + f.detail;
  Fail(VL_ERR_IO, TlsCause(f), f.sys_errno, text, "TLS failed", f.detail.c_str());
  if (f.cause == tls::Cause::alert) out->detail = tls::AlertName(f.alert);
  return VL_ERR_IO;
}

int Exchange::Parse(const char* data, size_t n) {
  size_t pos = 0;
  while (pos < n && rx_ != Rx::kDone) {
    int e = 0;
    switch (rx_) {
      case Rx::kIcapHead:
        e = ParseIcapHead(data, n, &pos);
        break;
      case Rx::kHttpHead:
        e = ParseHttpHead(data, n, &pos);
        break;
      case Rx::kBody:
        e = ParseBody(data, n, &pos);
        break;
      case Rx::kDone:
        break;
    }
    if (e != 0) return e;
  }
  if (rx_ == Rx::kDone && pos < n) leftover_ = true;
  return 0;
}

int Exchange::ParseIcapHead(const char* data, size_t n, size_t* pos) {
  icap::HeaderBlockParser& p = st_->icap_parser;
  *pos += p.Feed(data + *pos, n - *pos);
  if (p.error() != WireError::kNone) return Protocol("bad ICAP answer head", p.error());
  return p.done() ? OnIcapHead() : 0;
}

int Exchange::ParseHttpHead(const char* data, size_t n, size_t* pos) {
  icap::HeaderBlockParser& p = st_->http_parser;
  size_t take = static_cast<size_t>(std::min<uint64_t>(section_left_, n - *pos));
  size_t used = p.Feed(data + *pos, take);
  *pos += used;
  section_left_ -= used;
  if (p.error() != WireError::kNone) return Protocol("bad encapsulated HTTP head", p.error());
  if (p.done() != (section_left_ == 0))
    return Violation("encapsulated HTTP head does not match its Encapsulated offsets");
  return p.done() ? NextSection() : 0;
}

int Exchange::ParseBody(const char* data, size_t n, size_t* pos) {
  size_t used = 0;
  std::string_view piece;
  WireError e = st_->decoder.Feed(data + *pos, n - *pos, &used, &piece);
  *pos += used;
  if (e != WireError::kNone) return Protocol("bad chunked body", e);
  if (!piece.empty() && what_.write_cb) {
    int len = static_cast<int>(piece.size());
    if (what_.write_cb(what_.sink, piece.data(), len) < len)
      return Fail(VL_ERR_SINK, vl_cause::sink, 0, "the body sink did not take the answer's bytes",
                  "the body sink did not take the answer's bytes");
  }
  if (st_->decoder.done()) Complete();
  return 0;
}

int Exchange::OnContinue() {
  if (!previewing() || ieof_ || got_continue_) return Violation("100 Continue where none may come");
  got_continue_ = true;
  st_->icap_parser.Reset();
  return tx_ == Tx::kAwaitContinue ? BeginRest() : 0;
}

int Exchange::OnIcapHead() {
  icap::HeaderBlockParser& p = st_->icap_parser;
  const int s = p.status_line().status;
  if (previewing() && !got_continue_ && continue_ == Clock::time_point{}) continue_ = now_;
  if (s == 100) return OnContinue();
  if (s < 200) return Violation("unexpected interim status");
  status_ = s;
  req_->status = s;
  // An answer to the preview ends the request there.
  const bool answers_preview = previewing() && !got_continue_;
  if (tx_ == Tx::kAwaitContinue) tx_ = Tx::kDone;
  const AnswerFields fields(p.block());
  if (fields.connection && icap::ListHasToken(*fields.connection, "close")) close_ = true;
  if (int e = CheckFinalHead(s, fields.encapsulated_count, answers_preview); e != 0) return e;
  if (fields.encapsulated_count == 0) {
    Complete();
    return 0;
  }
  if (WireError e = icap::ParseEncapsulated(*fields.encapsulated, &enc_); e != WireError::kNone)
    return Protocol("bad Encapsulated header", e);
  if (WireError e = icap::CheckEncapsulatedFor(enc_, what_.method, true); e != WireError::kNone)
    return Protocol("bad Encapsulated header", e);
  if (s == 204 && enc_.body().section != icap::Section::kNullBody)
    return Violation("204 with a body");
  section_ = 0;
  return NextSection();
}

Exchange::AnswerFields::AnswerFields(const icap::HeaderBlock& h) {
  for (const icap::HeaderBlock::Field& f : h.fields()) {
    if (!connection && f.name.size() == 10 && icap::EqualsIgnoreCase(f.name, "Connection")) {
      connection = f.value;
    } else if (f.name == "Encapsulated" ||
               (f.name.size() == 12 && icap::EqualsIgnoreCase(f.name, "Encapsulated"))) {
      if (encapsulated_count++ == 0) encapsulated = f.value;
    }
  }
}

int Exchange::CheckFinalHead(int s, size_t encapsulated, bool answers_preview) {
  if (encapsulated > 1) return Violation("more than one Encapsulated header");
  if (s == 204 && !answers_preview && !what_.allow_204)
    return Violation("204 without Allow: 204 outside a preview");
  if (s == 206 && !what_.allow_206) return Violation("206 without Allow: 206");
  if (encapsulated == 0 && (s == 200 || s == 206) && what_.method != icap::Method::kOptions)
    return Violation("answer without Encapsulated header");
  return 0;
}

int Exchange::NextSection() {
  const icap::Encapsulated::Entry& entry = enc_.entries[section_];
  if (!icap::IsBodySection(entry.section)) {
    uint64_t len = enc_.entries[section_ + 1].offset - entry.offset;
    if (len > icap::kMaxHeaderBlock) return Violation("encapsulated HTTP head too large");
    st_->http_parser.Reset(static_cast<size_t>(len));
    section_left_ = len;
    ++section_;
    rx_ = Rx::kHttpHead;
    return 0;
  }
  if (entry.section == icap::Section::kNullBody) {
    Complete();
  } else {
    st_->decoder.Reset();
    rx_ = Rx::kBody;
  }
  return 0;
}

void Exchange::Complete() {
  rx_ = Rx::kDone;
  end_ = now_;
  if (tx_ != Tx::kDone) {
    if (tx_ != Tx::kSendFailed) tx_ = Tx::kStopped;
    out_.Clear();
  }
}

int Exchange::Protocol(const char* what, WireError e) {
  const char* name = icap::WireErrorName(e);
  const bool not_icap = e == WireError::kBadVersion && rx_ == Rx::kIcapHead;
  Fail(VL_ERR_PROTOCOL, vl_cause::protocol, 0,
       std::string(not_icap ? "not an ICAP answer" : what) + ": " + name, what, name);
  req_->failure.detail = name;
  return VL_ERR_PROTOCOL;
}

int Exchange::Timeout() {
  vl_cause cause = vl_cause::timeout_first_byte;
  const char* waiting = "waiting for the answer from ";
  if (what_.method == icap::Method::kOptions) {
    cause = vl_cause::timeout_options;
    waiting = "in the OPTIONS exchange with ";
  } else if (!out_.empty()) {
    cause = vl_cause::timeout_send;
    waiting = "sending the request to ";
  } else if (tx_ == Tx::kAwaitContinue) {
    cause = vl_cause::timeout_continue;
    waiting = "waiting for 100 Continue from ";
  } else if (FinalAnswerStarted()) {
    cause = vl_cause::timeout_body;
    waiting = "in the middle of the answer from ";
  }
  const bool stopping = StopPassed();
  const bool over = !stopping && ExchangeDeadlinePassed(*req_);
  const char* why = stopping ? "the stop deadline passed"
                    : over   ? "the exchange deadline passed"
                             : "no progress within the time-out";
  const std::string text = std::string("time-out ") + waiting + Where() +
                           (stopping || over ? std::string(" (") + why + ")" : "");
  return Fail(VL_ERR_TIMEOUT, cause, 0, text, why);
}

int Exchange::Closed() {
  const bool mid = received_ > 0;
  const std::string text = Where() + " closed the connection " +
                           (mid ? "in the middle of the answer" : "before answering");
  return Fail(VL_ERR_IO, mid ? vl_cause::closed_mid_answer : vl_cause::closed_before_answer, 0,
              text, "the server closed the connection before the answer ended");
}

int Exchange::IoFail(const char* what, int err) {
  const bool mid = received_ > 0;
  vl_cause cause = vl_cause::io_error;
  std::string text = std::string(what) + " (" + Where() + "): " + std::strerror(err);
  if (err == ECONNRESET || err == ECONNABORTED || err == EPIPE) {
    cause = mid ? vl_cause::reset_mid_answer : vl_cause::reset_before_answer;
    text = "connection reset by " + Where() +
           (mid ? " in the middle of the answer" : " before answering");
  }
  return Fail(VL_ERR_IO, cause, err, text, what, std::strerror(err));
}

void Exchange::ReportTimes(vl_exchange_times* t) const {
  const Clock::time_point none{};
  if (what_.method == icap::Method::kOptions) {
    t->options_us = end_ != none ? Micros(start_, end_) : -1;
    return;
  }
  t->start_ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(start_.time_since_epoch()).count();
  t->first_byte_us = first_byte_ != none ? Micros(start_, first_byte_) : -1;
  const Clock::time_point from = preview_sent_ != none ? preview_sent_ : start_;
  t->continue_us = continue_ != none ? std::max<int64_t>(0, Micros(from, continue_)) : -1;
  t->exchange_us = end_ != none ? Micros(start_, end_) : -1;
}

// A connection that has been idle between exchanges is in step only when
// nothing arrived on it meanwhile (no stray bytes, no close, no reset).
// Otherwise `*f` says what came.
bool IdleConnectionInStep(const vl_connection& c, vl_failure* f) {
  if (c.tls != nullptr && (c.tls->HasUnsent() || c.tls->HasBuffered())) {
    SetFailure(f, vl_cause::protocol, 0, "TLS bytes left on an idle connection");
    f->detail = "bytes on an idle connection";
    return false;
  }
  char byte;
  ssize_t n = ::recv(c.fd(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
  const std::string where = c.host() + ":" + std::to_string(c.port());
  if (n > 0) {
    SetFailure(f, vl_cause::protocol, 0, "bytes from " + where + " on an idle connection");
    f->detail = "bytes on an idle connection";
  } else if (n == 0) {
    SetFailure(f, vl_cause::closed_before_answer, 0, where + " closed the idle connection");
  } else {
    SetFailure(f, vl_cause::reset_before_answer, errno,
               "the idle connection to " + where + " failed: " + std::strerror(errno));
  }
  return false;
}

// Records that the server answered the `method` request with a status that
// is not 2xx: "OPTIONS for service avscan answered 404 Service Not Found".
void StatusFailure(vl_request* request, std::string_view method, int status) {
  constexpr size_t kMaxReason = 64;
  const vl_request_state& st = *request->state;
  const std::string_view reason = st.icap_parser.status_line().reason.substr(0, kMaxReason);
  std::string text =
      std::string(method) + " for service " + st.service + " answered " + std::to_string(status);
  if (!reason.empty()) text.append(" ").append(reason);
  SetFailure(&request->failure, vl_cause::icap_status, status, text);
  request->failure.detail.assign(reason);
}

// The record's request line after the method, with Host and User-Agent:
// made at the record's first use, unless the thread's last record left one
// for the same host, service, port and User-Agent (SetAddress).
std::string_view RequestTarget(vl_request_state& st) {
  if (st.request_target.empty()) {
    st.target_port = st.connection->port();
    st.target_agent = UserAgent();
    icap::AppendRequestTarget(&st.request_target, UrlHost(st.host), st.target_port, st.service,
                              st.target_agent);
  }
  return st.request_target;
}

// False when a line would break the framing (CR, LF or NUL inside it).
bool LinesSendable(const std::vector<std::string>& lines) {
  for (const std::string& line : lines)
    if (!line.empty() && !icap::IsSafeHeaderLine(line)) return false;
  return true;
}

std::span<const std::string> LinesOf(const vl_headers* list) {
  return list ? std::span<const std::string>(list->lines) : std::span<const std::string>();
}

bool HasLine(const vl_headers* list) {
  for (const std::string& line : LinesOf(list))
    if (!line.empty()) return true;
  return false;
}

// The empty lines ComposeRequestHead leaves out, said at level 3.
void LogEmptyLines(icap::Method method, const std::vector<std::string>& xheaders,
                   const vl_headers* http_request, const vl_headers* http_response) {
  if (method == icap::Method::kReqmod && HasLine(http_response))
    debug_print(3, "REQMOD carries no HTTP response block; it is left out\n");
  for (const std::string& line : xheaders)
    if (line.empty()) debug_print(3, "Empty ICAP header line left out\n");
  const vl_headers* blocks[2] = {http_request,
                                 method == icap::Method::kRespmod ? http_response : nullptr};
  for (const vl_headers* block : blocks) {
    if (!HasLine(block)) continue;
    for (const std::string& line : block->lines)
      if (line.empty()) debug_print(3, "Empty header line left out\n");
  }
}

void ApplyOptions(const icap::HeaderBlock& h, ServiceOptions* o) {
  uint64_t v = 0;
  if (auto p = h.Find("Preview")) {
    if (icap::ParseDecimal(*p, INT_MAX, &v))
      o->preview = static_cast<int>(v);
    else
      debug_print(3, "OPTIONS: bad Preview value ignored\n");
  }
  if (auto a = h.Find("Allow")) o->allow_206 = icap::ListHasToken(*a, "206");
  if (auto t = h.Find("Options-TTL"); t && icap::ParseDecimal(*t, INT_MAX, &v))
    o->ttl = static_cast<int>(v);
  if (auto x = h.Find("Transfer-Preview")) o->transfer_preview = *x;
  if (auto x = h.Find("Transfer-Complete")) o->transfer_complete = *x;
}

// Runs one OPTIONS exchange on the record's connection. On success fills
// `out` and returns the status (> 0); else a VL_ERR_* code. `in_step` tells
// whether the connection may carry another request.
int RunOptions(vl_request* request, int timeout, Scratch& scratch, CachedOptions* out,
               bool* in_step) {
  vl_request_state& st = *request->state;
  icap::RequestHead head;
  head.method = icap::Method::kOptions;
  head.target = RequestTarget(st);
  st.head.clear();
  icap::ComposeRequestHead(&st.head, head);
  st.icap_parser.Reset();
  ExchangeRequest what;
  what.method = icap::Method::kOptions;
  Exchange x(request, timeout, scratch, what);
  int rc = x.Run();
  *in_step = rc == 0 && x.in_step();
  if (rc != 0) return rc;
  if (x.status() < 200 || x.status() > 299) {
    debug_print(3, "OPTIONS for service %s answered with status %d\n", st.service.c_str(),
                x.status());
    StatusFailure(request, "OPTIONS", x.status());
    return VL_ERR_STATUS;
  }
  auto o = std::make_shared<ServiceOptions>();
  ApplyOptions(x.answer_head(), o.get());
  out->expires =
      o->ttl >= 0 ? Clock::now() + std::chrono::seconds(o->ttl) : Clock::time_point::max();
  out->options = std::move(o);
  return x.status();
}

// Host, port and service, written into the record's own string.
const std::string& CacheKey(vl_request_state& st) {
  char port[16];
  const auto [end, ec] = std::to_chars(port, port + sizeof port, st.connection->port());
  std::string& key = st.cache_key;
  key.assign(st.connection->host());
  key.push_back('\0');
  key.append(port, ec == std::errc() ? end : port);
  key.push_back('\0');
  key.append(st.service);
  return key;
}

// Lends a pair of the shared pool's buffers to one vl_client_icapfilter
// call as a Scratch value and, when the call ends, tells the buffers how
// much of them it used (ScratchBuffer::Done) and gives the pair back. An
// exchange runs on one thread from start to end and leaves nothing in them.
class ScratchLease {
 public:
  ScratchLease() : pool_(ScratchPool::ForThisThread()), pair_(pool_.TakeOrBorrow()) { Grow(0); }
  ScratchLease(const ScratchLease&) = delete;
  ScratchLease& operator=(const ScratchLease&) = delete;
  ~ScratchLease() {
    pair_->in.Done(scratch_.in_used);
    pair_->body.Done(scratch_.body_used);
    pool_.Give(std::move(pair_), Clock::now());
  }
  // Makes the body buffer hold at least `body_needed` bytes (at least
  // kBodyBuffer); its contents are not kept.
  void Grow(size_t body_needed) {
    pair_->in.Reserve(kInputBuffer);
    pair_->body.Reserve(std::max(body_needed, kBodyBuffer));
    scratch_.in = {pair_->in.data(), kInputBuffer};
    scratch_.body = {pair_->body.data(), pair_->body.size()};
  }
  Scratch& scratch() { return scratch_; }

 private:
  ScratchPool& pool_;
  std::unique_ptr<ScratchPair> pair_;
  Scratch scratch_;
};

// Gets the service's options: the record's copy while fresh, else the shared
// cache, else one OPTIONS exchange on this connection. Returns true when the
// options are known and the connection can carry the request; else false
// with the VL_ERR_* code in *error and *in_step cleared when the connection
// is no longer usable.
bool LearnOptions(vl_request* request, int timeout, Scratch& scratch, int* error, bool* in_step) {
  vl_request_state& st = *request->state;
  *in_step = true;
  if (st.options.options && Clock::now() < st.options.expires) return true;
  const std::string& key = CacheKey(st);
  const int wait_ms = DeadlinesLeftMs(*request, TimeoutMs(timeout));
  const Clock::time_point until = Clock::now() + std::chrono::milliseconds(wait_ms);
  switch (OptionsCache::Get(key, until, &st.options)) {
    case OptionsCache::Lookup::kFound:
      return true;
    case OptionsCache::Lookup::kTimedOut:
      debug_print(3, "Waiting for the OPTIONS of service %s timed out\n", st.service.c_str());
      SetFailure(&request->failure, vl_cause::timeout_options, 0,
                 "time-out waiting for the OPTIONS of service " + st.service);
      *error = VL_ERR_TIMEOUT;
      return false;
    case OptionsCache::Lookup::kFetch:
      break;
  }
  CachedOptions fresh;
  int rc = RunOptions(request, timeout, scratch, &fresh, in_step);
  if (rc <= 0) {
    OptionsCache::Abandon(key);
    *error = rc;
    return false;
  }
  OptionsCache::Store(key, fresh);
  st.options = fresh;
  if (!*in_step) {
    // The server closes after OPTIONS (or left bytes behind): the request
    // goes out on a new connection to the same server.
    debug_print(3, "The OPTIONS answer closed the connection to %s:%d; reconnecting\n",
                st.connection->host().c_str(), st.connection->port());
    const int connect_ms = DeadlinesLeftMs(*request, TimeoutMs(timeout));
    if (!st.connection->Reopen(connect_ms, &request->failure)) {
      *error = VL_ERR_IO;
      return false;
    }
    *in_step = true;
  }
  return true;
}

// An explicit OPTIONS exchange: it also refreshes the cache.
int RefreshOptions(vl_request* request, int timeout, Scratch& scratch) {
  vl_request_state& st = *request->state;
  CachedOptions fresh;
  bool in_step = true;
  const int rc = RunOptions(request, timeout, scratch, &fresh, &in_step);
  if (rc > 0) {
    OptionsCache::Store(CacheKey(st), fresh);
    st.options = fresh;
  }
  request->keep_alive = rc > 0 && in_step;
  st.connection->out_of_step = !in_step;
  return rc;
}

// What a REQMOD or RESPMOD exchange sends, decided before any byte goes out
// from the record's settings and the service's options.
struct ExchangePlan {
  icap::Method method = icap::Method::kRespmod;
  int preview = -1;  // preview bytes, -1: no preview
  bool allow_204 = false;
  bool allow_206 = false;  // only where the service offers 206
};

ExchangePlan PlanExchange(const vl_request& r, const ServiceOptions& o,
                          const vl_headers* http_request, bool has_body) {
  ExchangePlan plan;
  plan.method = r.method == VL_METHOD_REQMOD ? icap::Method::kReqmod : icap::Method::kRespmod;
  if (has_body && r.preview_size > 0 && o.preview >= 0 &&
      PreviewWanted(o, UrlExtension(http_request)))
    plan.preview = std::min({r.preview_size, o.preview, kMaxPreview});
  plan.allow_204 = r.allow_204 != 0;
  plan.allow_206 = r.allow_206 != 0 && o.allow_206;
  return plan;
}

// Checks made before anything is sent. 0 when the exchange may run, else the
// VL_ERR_* code it fails with.
int Refuse(vl_request* request, int code, const std::string& text) {
  SetFailure(&request->failure, vl_cause::request_refused, 0, text);
  return code;
}

int CheckCall(vl_request* request, const vl_headers* http_request,
              const vl_headers* http_response) {
  vl_request_state* st = request->state.get();
  vl_connection* conn = st ? st->connection : nullptr;
  if (conn == nullptr || conn->fd() < 0) {
    debug_print(3, "ICAP exchange without an open connection\n");
    return Refuse(request, VL_ERR_IO, "ICAP exchange without an open connection");
  }
  const bool seen_idle = conn->seen_idle;
  conn->seen_idle = false;
  if (conn->out_of_step ||
      (conn->exchanges > 0 && !seen_idle && !IdleConnectionInStep(*conn, &request->failure))) {
    debug_print(3, "ICAP connection to %s:%d is closed or out of step\n", conn->host().c_str(),
                conn->port());
    if (conn->out_of_step)
      Refuse(request, 0,
             "the connection to " + conn->host() + ":" + std::to_string(conn->port()) +
                 " is out of step after a failed exchange");
    conn->out_of_step = true;
    return VL_ERR_IO;
  }
  if (!st->url_parts_safe) {
    debug_print(3, "ICAP host or service holds spaces or control characters\n");
    return Refuse(request, VL_ERR_PROTOCOL,
                  "the ICAP host or service holds spaces or control characters");
  }
  if (!LinesSendable(st->xheaders) || (http_request && !LinesSendable(http_request->lines)) ||
      (http_response && !LinesSendable(http_response->lines))) {
    debug_print(3, "ICAP exchange refused: a header line holds CR, LF or NUL\n");
    return Refuse(request, VL_ERR_REQUEST, "a header line holds CR, LF or NUL");
  }
  const int m = request->method;
  if (m != VL_METHOD_OPTIONS && m != VL_METHOD_REQMOD && m != VL_METHOD_RESPMOD) {
    debug_print(3, "ICAP exchange refused: unknown method value %d\n", m);
    return Refuse(request, VL_ERR_REQUEST, "unknown ICAP method value " + std::to_string(m));
  }
  return 0;
}

void ComposeHead(vl_request_state& st, const ExchangePlan& plan, const vl_headers* http_request,
                 const vl_headers* http_response, bool has_body) {
  if (VL_DEBUG_LEVEL >= 3) LogEmptyLines(plan.method, st.xheaders, http_request, http_response);
  icap::RequestHead head;
  head.method = plan.method;
  head.target = RequestTarget(st);
  head.allow_204 = plan.allow_204;
  head.allow_206 = plan.allow_206;
  head.preview = plan.preview;
  head.icap_lines = st.xheaders;
  head.http_request = LinesOf(http_request);
  head.http_response = LinesOf(http_response);
  head.has_body = has_body;
  st.head.clear();
  icap::ComposeRequestHead(&st.head, head);
}

// The call's result from the exchange's: a failure leaves keep_alive 0 even
// when the connection is still in step (a whole error answer), since callers
// drop the connection after any failure.
int MapResult(vl_request* request, icap::Method method, const Exchange& x, int rc) {
  vl_connection& conn = *request->state->connection;
  const bool success = rc == 0 && x.status() >= 200 && x.status() <= 299;
  request->keep_alive = success && x.in_step();
  conn.out_of_step = !(rc == 0 && x.in_step());
  if (rc != 0) return rc;
  if (success) return x.status();
  debug_print(3, "ICAP server %s:%d answered with status %d\n", conn.host().c_str(), conn.port(),
              x.status());
  StatusFailure(request, icap::MethodName(method), x.status());
  return VL_ERR_STATUS;
}

}  // namespace
}  // namespace icapclient_internal

using namespace icapclient_internal;

int vl_client_icapfilter(vl_request* request, int timeout, const vl_headers* http_request,
                         const vl_headers* http_response, void* source, vl_read_callback read_cb,
                         void* sink, vl_write_callback write_cb) {
  ClearResults(request);
  if (int e = CheckCall(request, http_request, http_response); e != 0) return e;
  vl_request_state* st = request->state.get();
  ScratchLease lease;

  bool in_step = true;
  int rc = 0;
  if (!LearnOptions(request, timeout, lease.scratch(), &rc, &in_step)) {
    st->connection->out_of_step = !in_step;
    return rc;
  }
  if (request->method == VL_METHOD_OPTIONS)
    return RefreshOptions(request, timeout, lease.scratch());

  const bool has_body = source != nullptr && read_cb != nullptr;
  const ExchangePlan plan = PlanExchange(*request, *st->options.options, http_request, has_body);
  if (plan.preview > 0) lease.Grow(static_cast<size_t>(plan.preview) + kBodyBuffer);
  ComposeHead(*st, plan, http_request, http_response, has_body);

  st->icap_parser.Reset();
  request->status = 0;  // not the OPTIONS answer's
  ExchangeRequest what{
      plan.method, plan.preview, plan.allow_204, plan.allow_206, has_body ? source : nullptr,
      read_cb,     sink,         write_cb};
  Exchange x(request, timeout, lease.scratch(), what);
  return MapResult(request, plan.method, x, x.Run());
}
