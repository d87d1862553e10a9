// The exchange machine's steps: sending, receiving and parsing, and how an
// exchange fails (the machine itself is described in exchange.h).
#include "icapclient/exchange.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <span>

#include "icapclient/burst_lease.h"

namespace icapclient_internal {

using icap::WireError;

// Wraps the caller's read callback. A result above 0 is a byte count within the buffer, 0 is the
// end of the source (the callback's 0 or -2), and -1 is a failure with its errno kept in
// source_errno_.
int Exchange::ReadSource(char* buffer, size_t size) {
  int want = static_cast<int>(std::min<size_t>(size, INT_MAX));
  // Cleared first, so that a callback that fails without setting errno leaves 0 and not the errno
  // of an earlier call.
  errno = 0;
  int n = what_.read_cb(what_.source, buffer, want);
  if (n == -2 || n == 0) return 0;
  // A count above what was asked for cannot be true of this buffer, so it fails the source too,
  // with no errno to report.
  if (n < 0 || n > want) {
    source_errno_ = n < 0 ? errno : 0;
    return -1;
  }
  return n;
}

Exchange::~Exchange() {
  GiveBody();
}

// Takes a buffer from this thread's pool at first use. The pointer holds until GiveBody, after
// which the next call may return another buffer.
char* Exchange::Body() {
  if (!body_) {
    body_ = BurstPool::ForThisThread().TakeOrBorrow();
    body_->body.Reserve(BodySize());
  }
  return body_->body.data();
}

// Does nothing when no buffer is held, so every end of sending, and the destructor, may call it.
// body_used_ is the highest offset written since the buffer was taken; it goes to Done and starts
// again at 0 for the next buffer.
void Exchange::GiveBody() {
  if (!body_) return;
  body_->body.Done(body_used_);
  body_used_ = 0;
  BurstPool::ForThisThread().Give(std::move(body_), Clock::now());
}

// Frees the body buffer for the wait on 100 Continue. The bytes read past the preview move to the
// stash, where they fit because StartPreview reads at most the stash's size beyond the preview.
// lookahead_off_ stays, so that Refill can put them back at the same offset.
void Exchange::PutBodyAside() {
  if (body_ && lookahead_len_ > 0) {
    std::memcpy(scratch_.stash.data(), body_->body.data() + lookahead_off_, lookahead_len_);
    scratch_.stash_used = std::max(scratch_.stash_used, lookahead_len_);
  }
  GiveBody();
}

int Exchange::QueueChunk(const char* data, size_t n) {
  if (out_.Push(chunk_head_, icap::FormatChunkHeader(chunk_head_, n)) && out_.Push(data, n) &&
      out_.Push(icap::kCrlf))
    return 0;
  return VL_ERR_IO;
}

// `next` tells OnQueueDrained what to do once these bytes have gone out.
int Exchange::QueueLast(std::string_view last_chunk, Tx next) {
  if (!out_.Push(last_chunk)) return VL_ERR_IO;
  tx_ = next;
  return 0;
}

int Exchange::StartSending() {
  out_.Clear();
  if (!out_.Push(st_->head)) return QueueFull();
  int e = 0;
  // No body: only the head is queued, and kLastChunk makes the drained queue end the request.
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
  // the preview) or the source ends (the preview holds it all: ieof). The
  // reads ask for no more than the call's stash holds past the preview, so
  // that a small body usually needs one read and, while the request waits
  // for 100 Continue, what was read past the preview waits in the stash.
  const size_t p = static_cast<size_t>(what_.preview);
  const size_t limit = p + scratch_.stash.size();
  char* body = Body();
  size_t have = 0;
  bool eof = false;
  // With a preview of 1024 and a source of exactly 1024 bytes, the first read leaves have == p, so
  // a second read is made; it returns 0 and the preview ends with ieof. With 1500 bytes, 1024 go
  // into the preview chunk and 476 become the lookahead at offset 1024.
  while (have <= p) {
    int n = ReadSource(body + have, limit - have);
    if (n < 0) return VL_ERR_SOURCE;
    if (n == 0) {
      eof = true;
      break;
    }
    have += static_cast<size_t>(n);
  }
  body_used_ = std::max(body_used_, have);
  ieof_ = eof;
  if (!eof) {
    lookahead_off_ = p;
    lookahead_len_ = have - p;
    have = p;
  }
  // A chunk of size 0 would end the body in chunked coding, so an empty preview sends the
  // last-chunk line alone.
  if (have > 0) {
    if (int e = QueueChunk(body, have); e != 0) return e;
  }
  return QueueLast(eof ? icap::kLastChunkIeof : icap::kLastChunk, Tx::kPreview);
}

// Queues one chunk from body + off, where `have` bytes already lie, and reads on behind them until
// the piece is full or the source ends. A source that gives little per read is thus called several
// times for one chunk.
int Exchange::FillAndQueue(size_t off, size_t have) {
  char* body = Body();
  // With off 1024 and have 476 the piece may reach to 1500 + kBodyBuffer: up to kBodyBuffer fresh
  // bytes after the lookahead, but never past the buffer's end.
  const size_t end = std::min(BodySize(), off + kBodyBuffer + have);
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
  body_used_ = std::max(body_used_, off + have);
  tx_ = Tx::kBody;
  if (have > 0) {
    if (int e = QueueChunk(body + off, have); e != 0) return e;
  }
  // At the source's end the last chunk joins the data in the same queue; otherwise tx_ stays kBody
  // and the drained queue calls Refill.
  return eof ? QueueLast(icap::kLastChunk, Tx::kLastChunk) : 0;
}

// Queues the next piece of the body. The lookahead is used once: its fields are cleared first, so
// later pieces start at offset 0 with nothing in hand.
int Exchange::Refill() {
  const size_t off = lookahead_off_, have = lookahead_len_;
  lookahead_off_ = lookahead_len_ = 0;
  // Without a buffer the lookahead waits in the stash (PutBodyAside). With one still held, the
  // bytes already lie at `off` and need no copy.
  if (!body_ && have > 0) std::memcpy(Body() + off, scratch_.stash.data(), have);
  return FillAndQueue(off, have);
}

int Exchange::BeginRest() {
  tx_ = Tx::kBody;
  return Refill();
}

// Moves the sending on when all queued bytes are out. It may queue more, so the caller must not
// take an empty queue for the end of the request.
int Exchange::OnQueueDrained() {
  switch (tx_) {
    case Tx::kPreview:
      if (ieof_) {
        tx_ = Tx::kDone;
        GiveBody();
      } else if (got_continue_) {
        return BeginRest();
      } else {
        tx_ = Tx::kAwaitContinue;
        PutBodyAside();
      }
      return 0;
    case Tx::kBody:
      return Refill();
    case Tx::kLastChunk:
      tx_ = Tx::kDone;
      GiveBody();
      return 0;
    case Tx::kAwaitContinue:
    case Tx::kDone:
    case Tx::kStopped:
    case Tx::kSendFailed:
      return 0;
  }
  return 0;
}

// Sends what the socket takes now. A failed send is not returned as an error but kept in tx_; only
// a failure to get or queue the next piece ends the exchange here.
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
  // If Sending() still holds after this send, no further write is tried until Advance is given an
  // event that clears the flag.
  write_blocked_ = Sending();
  if (n == 0) return 0;
  *wrote = true;
  req_->bytes_sent += n;
  Touch();
  if (!out_.empty()) return 0;
  // Must come before OnQueueDrained, which moves tx_ away from kPreview.
  if (tx_ == Tx::kPreview) preview_sent_ = now_;
  if (int e = OnQueueDrained(); e != 0) {
    tx_ = Tx::kStopped;
    out_.Clear();
    return SendFailure(e);
  }
  return 0;
}

// The exchange is counted before anything is sent; MarkSilentServer relies on the count being 1
// during a connection's first exchange.
int Exchange::Begin() {
  ++st_->connection->exchanges;
  Touch();
  start_ = now_;
  return StartSending();
}

// Runs the exchange as far as it goes without blocking. `revents` are the poll bits of the last
// wait, 0 for none. On 0, `*wait` holds what to wait for next, or "done"; any other result is the
// exchange's error code.
int Exchange::Advance(short revents, vl_wait* wait) {
  if (revents != 0) {
    // Over TLS a read may need the socket writable and a write readable:
    // any event lets both directions try.
    const bool any = tls() != nullptr;
    // A hang-up or an error sets both directions going, so that the next receive or send brings
    // out what happened.
    if (any || (revents & (POLLIN | POLLHUP | POLLERR))) read_ready_ = true;
    if (any || (revents & (POLLOUT | POLLHUP | POLLERR))) write_blocked_ = false;
  }
  for (;;) {
    // Looked at before the deadline, so that an answer already complete is not turned into a
    // time-out.
    if (rx_ == Rx::kDone) {
      *wait = vl_wait{};
      return 0;
    }
    if (DeadlinePassed()) return Timeout();
    bool wrote = false;
    if (!write_blocked_) {
      if (int e = SendSome(&wrote); e != 0) return e;
    }
    // While the body goes out, a look for input after every piece, so that
    // an answer that comes early stops the sending.
    bool got = false;
    // Input the TLS link already holds may not make the socket readable again, so it must be read
    // before going to wait.
    const bool pending = tls() != nullptr && tls()->HasPending();
    if (pending || read_ready_ || (wrote && Sending())) {
      if (int e = ReadSome(/*wait=*/false, &got); e != 0) return e;
    }
    // Only a round that neither sent nor received ends the loop; any progress may have opened the
    // way for more.
    if (!wrote && !got) break;
  }
  if (Remaining() == 0) return Timeout();
  FillWait(wait);
  return 0;
}

// Input is watched even while sending, so that an early answer wakes the caller. Over TLS the link
// picks the events, since a read there may need a writable socket.
void Exchange::FillWait(vl_wait* wait) const {
  const bool sending = Sending();
  const short events = tls() != nullptr ? tls()->PollEvents(sending)
                                        : static_cast<short>(sending ? POLLIN | POLLOUT : POLLIN);
  using W = vl_wait::what;
  wait->want = (events & POLLIN) ? ((events & POLLOUT) ? W::read_write : W::read) : W::write;
  wait->fd = fd_;
  wait->deadline_ns = DeadlineNs();
}

// The earliest of the three deadlines. For the stop and the exchange deadline 0 means none, so
// they are compared only when set: 30 for the time-out, 20 for the stop and 0 for the exchange
// give 20, not 0.
int64_t Exchange::DeadlineNs() const {
  int64_t at = SteadyNs(deadline_);
  const int64_t stop = stop_ ? stop_->load(std::memory_order_relaxed) : 0;
  if (stop != 0) at = std::min(at, stop);
  if (req_->exchange_deadline != 0) at = std::min(at, req_->exchange_deadline);
  return at;
}

void Exchange::Report() const {
  ReportTimes(&req_->times);
}

// Ends the exchange as timed out without looking at the clock; the cause still comes from how far
// it got.
int Exchange::Expire() {
  return Timeout();
}

// The blocking form: steps the machine through Advance and waits between the steps until the
// answer is complete or the exchange fails.
int Exchange::Run() {
  // Its destructor writes the times on every return, failures included; what never happened is
  // then -1.
  struct TimesOnReturn {
    const Exchange* x;
    ~TimesOnReturn() { x->ReportTimes(&x->req_->times); }
  } times_on_return{this};
  if (int e = Begin(); e != 0) return e;
  short revents = 0;
  for (;;) {
    vl_wait w;
    if (int e = Advance(revents, &w); e != 0) return e;
    // An event counts once: the blocking receive below goes round again without a poll, and old
    // bits must not be seen as new.
    revents = 0;
    if (w.want == vl_wait::what::done) return 0;
    if (w.want == vl_wait::what::read && !Sending()) {
      // Only the answer is awaited: one blocking receive bounded by the
      // socket's receive time-out saves the poll.
      if (int e = ReadSome(/*wait=*/true); e != 0) return e;
      continue;
    }
    pollfd p = {fd_, WaitEvents(w.want), 0};
    const int rc = ::poll(&p, 1, Remaining());
    // An interrupted or expired poll leaves revents 0, and the next Advance checks the deadlines
    // itself.
    if (rc < 0 && errno != EINTR) return IoFail("poll failed", errno);
    if (rc > 0) revents = p.revents;
  }
}

// One receive and the parsing of what it brought. With `wait` it blocks, bounded by the time-out
// and the request's deadlines; without, it takes only what is there.
int Exchange::ReadSome(bool wait, bool* got) {
  vl_connection& c = *st_->connection;
  const int wait_ms = wait ? DeadlinesLeftMs(*req_, timeout_ms_) : timeout_ms_;
  if (wait_ms == 0) return Timeout();
  // The set value is remembered on the connection, so exchanges with the same time-out skip the
  // system call; Replace sets it to 0 for a new socket. 30500 ms becomes 30 s and 500000 us.
  if (wait && c.tls == nullptr && c.recv_timeout_ms != wait_ms) {
    timeval tv = {wait_ms / 1000, (wait_ms % 1000) * 1000};
    if (setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0)
      return IoFail("cannot set the receive time-out", errno);
    c.recv_timeout_ms = wait_ms;
  }
  if (wait) {
    const ssize_t n = Recv(scratch_.in.data(), scratch_.in.size(), true, wait_ms);
    if (n > 0) scratch_.in_used = std::max(scratch_.in_used, static_cast<size_t>(n));
    return Received(scratch_.in.data(), scratch_.in.size(), n, true, got);
  }
  // While a body buffer is held, its pair's input buffer takes the receive:
  // one pair's pages, not two, stay hot.
  BurstLease burst(body_.get());
  const ssize_t n = Recv(burst.data(), kBurstInput, false, wait_ms);
  if (n > 0) burst.Used(static_cast<size_t>(n));
  return Received(burst.data(), kBurstInput, n, false, got);
}

// Sorts out one receive's result. For n < 0 it reads errno, so nothing that may change errno can
// come between the receive and this call.
int Exchange::Received(const char* buffer, size_t size, ssize_t n, bool wait, bool* got) {
  vl_connection& c = *st_->connection;
  if (n > 0) {
    if (got != nullptr) *got = true;
    // A clear socket is drained by a read that did not fill the buffer; a
    // TLS one is read until it says so.
    read_ready_ = c.tls != nullptr || static_cast<size_t>(n) == size;
    req_->bytes_received += n;
    Touch();
    // Tested before received_ grows, so only the first bytes of the answer set the time.
    if (received_ == 0) first_byte_ = now_;
    received_ += n;
    return Parse(buffer, static_cast<size_t>(n));
  }
  if (n == 0) return Closed();
  if (errno == EINTR) return 0;
  if (errno == EAGAIN || errno == EWOULDBLOCK) {
    read_ready_ = false;
    // On a blocking receive EAGAIN means that the receive time-out ran out; on the others, just
    // that nothing is there yet.
    return wait ? Timeout() : 0;
  }
  if (errno == EPROTO && c.tls != nullptr) return TlsFail(*c.tls);
  return IoFail("receive failed", errno);
}

ssize_t Exchange::Recv(char* buffer, size_t size, bool wait, int wait_ms) {
  if (TlsLink* link = tls()) return link->Recv(buffer, size, wait, wait_ms);
  return ::recv(fd_, buffer, size, wait ? 0 : MSG_DONTWAIT);
}

int Exchange::TlsFail(const TlsLink& link) {
  const tls::Failure& f = link.failure();
  vl_failure* out = &req_->failure;
  const std::string text = "TLS with " + Where() + " failed: " + f.detail;
  Fail(VL_ERR_IO, TlsCause(f), f.sys_errno, text, "TLS failed", f.detail.c_str());
  // Written after Fail, so that an alert's name is what stays in the detail.
  if (f.cause == tls::Cause::alert) out->detail = tls::AlertName(f.alert);
  return VL_ERR_IO;
}

// Feeds one receive's bytes through the stages. A single receive may hold the ICAP head, the HTTP
// heads and body chunks, and any of them may be cut anywhere: rx_ and the parsers in the record's
// state carry over to the next call.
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
  // Bytes after the answer's end belong to no exchange; they are not parsed, only noted.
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
  // Never hands the parser bytes beyond this head's section, so the next section starts at its
  // declared offset.
  size_t take = static_cast<size_t>(std::min<uint64_t>(section_left_, n - *pos));
  size_t used = p.Feed(data + *pos, take);
  *pos += used;
  section_left_ -= used;
  if (p.error() != WireError::kNone) return Protocol("bad encapsulated HTTP head", p.error());
  // The head's end and the section's end must fall together. For a declared 120 bytes, a head that
  // ends after 100 leaves 20 over and fails, as does one unfinished after all 120. Unfinished with
  // bytes still to come is fine.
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
    // The sink must take the whole piece; a smaller count, negative ones included, fails the
    // exchange.
    if (what_.write_cb(what_.sink, piece.data(), len) < len)
      return Fail(VL_ERR_SINK, vl_cause::sink, 0, "the body sink did not take the answer's bytes",
                  "the body sink did not take the answer's bytes");
  }
  if (st_->decoder.done()) Complete();
  return 0;
}

// A 100 is accepted once, and only after a preview that did not hold the whole body. The parser is
// reset because the final answer's head follows. If the preview is still going out, OnQueueDrained
// starts the rest later.
int Exchange::OnContinue() {
  if (!previewing() || ieof_ || got_continue_) return Violation("100 Continue where none may come");
  got_continue_ = true;
  st_->icap_parser.Reset();
  return tx_ == Tx::kAwaitContinue ? BeginRest() : 0;
}

int Exchange::OnIcapHead() {
  icap::HeaderBlockParser& p = st_->icap_parser;
  const int s = p.status_line().status;
  // Takes the time of the first head after a preview, be it 100 Continue or a final answer.
  if (previewing() && !got_continue_ && continue_ == Clock::time_point{}) continue_ = now_;
  if (s == 100) return OnContinue();
  if (s < 200) return Violation("unexpected interim status");
  status_ = s;
  req_->status = s;
  // An answer to the preview ends the request there.
  const bool answers_preview = previewing() && !got_continue_;
  // A final answer in place of 100 Continue: the rest of the body is not wanted and the request
  // counts as fully sent, so Complete does not mark it stopped.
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
      // Counts on past the first one, whose value is kept, so that CheckFinalHead can refuse a
      // repeated header.
      if (encapsulated_count++ == 0) encapsulated = f.value;
    }
  }
}

// Checks the final status against what the request allowed. A 204 may answer a preview even
// without Allow: 204. OPTIONS answers, and statuses other than 200 and 206, may come without an
// Encapsulated header.
int Exchange::CheckFinalHead(int s, size_t encapsulated, bool answers_preview) {
  if (encapsulated > 1) return Violation("more than one Encapsulated header");
  if (s == 204 && !answers_preview && !what_.allow_204)
    return Violation("204 without Allow: 204 outside a preview");
  if (s == 206 && !what_.allow_206) return Violation("206 without Allow: 206");
  if (encapsulated == 0 && (s == 200 || s == 206) && what_.method != icap::Method::kOptions)
    return Violation("answer without Encapsulated header");
  return 0;
}

// Sets up the parser for the entry at section_. A head's length is the gap to the next entry: for
// res-hdr=0, res-body=137 the head gets 137 bytes, and the next call finds the body entry and
// starts the chunk decoder.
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
  // The answer ended before the request was all out: what is queued is dropped. A failed send
  // keeps its own state, so the two can still be told apart.
  if (tx_ != Tx::kDone) {
    if (tx_ != Tx::kSendFailed) tx_ = Tx::kStopped;
    out_.Clear();
  }
}

int Exchange::Protocol(const char* what, WireError e) {
  const char* name = icap::WireErrorName(e);
  // A bad version at the very head means that the peer speaks something else, so the text says
  // that instead of naming the part.
  const bool not_icap = e == WireError::kBadVersion && rx_ == Rx::kIcapHead;
  Fail(VL_ERR_PROTOCOL, vl_cause::protocol, 0,
       std::string(not_icap ? "not an ICAP answer" : what) + ": " + name, what, name);
  req_->failure.detail = name;
  return VL_ERR_PROTOCOL;
}

// Picks the cause from how far the exchange got, and the order matters: OPTIONS has one cause for
// all its stages, and unsent bytes come before any wait for an answer.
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
  // When both deadlines have passed, the stop deadline is the one named.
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
  // Any byte counts, so a close after a mere 100 Continue is also "in the middle of the answer".
  const bool mid = received_ > 0;
  const std::string text = Where() + " closed the connection " +
                           (mid ? "in the middle of the answer" : "before answering");
  Fail(VL_ERR_IO, mid ? vl_cause::closed_mid_answer : vl_cause::closed_before_answer, 0, text,
       "the server closed the connection before the answer ended");
  MarkSilentServer();
  return VL_ERR_IO;
}

// Adds the hint only when a clear connection's very first exchange was OPTIONS and not one byte
// came back.
void Exchange::MarkSilentServer() {
  const vl_connection& c = *st_->connection;
  const bool first_options = what_.method == icap::Method::kOptions && c.exchanges == 1;
  if (received_ == 0 && c.tls == nullptr && first_options)
    req_->failure.hint = vl_hint::server_may_speak_tls;
}

// `err` is the errno saved by the caller. The three reset errors get their own causes, split by
// whether any byte of an answer had come.
int Exchange::IoFail(const char* what, int err) {
  const bool mid = received_ > 0;
  vl_cause cause = vl_cause::io_error;
  std::string text = std::string(what) + " (" + Where() + "): " + std::strerror(err);
  if (err == ECONNRESET || err == ECONNABORTED || err == EPIPE) {
    cause = mid ? vl_cause::reset_mid_answer : vl_cause::reset_before_answer;
    text = "connection reset by " + Where() +
           (mid ? " in the middle of the answer" : " before answering");
  }
  Fail(VL_ERR_IO, cause, err, text, what, std::strerror(err));
  if (cause == vl_cause::reset_before_answer) MarkSilentServer();
  return VL_ERR_IO;
}

void Exchange::ReportTimes(vl_exchange_times* t) const {
  const Clock::time_point none{};
  // An OPTIONS exchange writes its own field alone and leaves the other times as they are.
  if (what_.method == icap::Method::kOptions) {
    t->options_us = end_ != none ? Micros(start_, end_) : -1;
    return;
  }
  t->start_ns = SteadyNs(start_);
  t->first_byte_us = first_byte_ != none ? Micros(start_, first_byte_) : -1;
  const Clock::time_point from = preview_sent_ != none ? preview_sent_ : start_;
  // Counted from the end of the preview, or from the start if that was never reached. A head that
  // came at 5 ms, before the preview was all out at 6 ms, would give -1 ms, which could be taken
  // for "none"; it is reported as 0.
  t->continue_us = continue_ != none ? std::max<int64_t>(0, Micros(from, continue_)) : -1;
  t->exchange_us = end_ != none ? Micros(start_, end_) : -1;
}

}  // namespace icapclient_internal
