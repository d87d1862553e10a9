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
#include <climits>
#include <cstring>

#include "icapclient/internal.h"
#include "icapclient/scratch_buffer.h"

namespace icapclient_internal {
namespace {

using icap::WireError;

constexpr int kDefaultPort = 1344;

// Pieces of output waiting to be sent, written with one sendmsg.
class OutQueue {
 public:
  void Push(const char* p, size_t n) {
    if (n == 0) return;
    iov_[count_].iov_base = const_cast<char*>(p);
    iov_[count_].iov_len = n;
    ++count_;
  }
  void Push(std::string_view s) { Push(s.data(), s.size()); }
  bool empty() const { return first_ == count_; }
  void Clear() { first_ = count_ = 0; }
  // Bytes written (over TLS: taken by the link), 0 when the socket is
  // full, -1 on error (errno set).
  ssize_t Send(int fd, TlsLink* tls) {
    ssize_t n;
    if (tls != nullptr) {
      n = tls->SendV(std::span<const iovec>(iov_ + first_, static_cast<size_t>(count_ - first_)));
    } else {
      msghdr m{};
      m.msg_iov = iov_ + first_;
      m.msg_iovlen = static_cast<size_t>(count_ - first_);
      n = ::sendmsg(fd, &m, MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    if (n < 0) return (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) ? 0 : -1;
    size_t left = static_cast<size_t>(n);
    while (left > 0 && first_ < count_) {
      iovec& v = iov_[first_];
      if (left >= v.iov_len) {
        left -= v.iov_len;
        ++first_;
      } else {
        v.iov_base = static_cast<char*>(v.iov_base) + left;
        v.iov_len -= left;
        left = 0;
      }
    }
    if (first_ == count_) Clear();
    return n;
  }

 private:
  iovec iov_[8];
  int first_ = 0;
  int count_ = 0;
};

bool IsSafeUrlPart(std::string_view s) {
  for (unsigned char c : s)
    if (c <= ' ' || c == 0x7f) return false;
  return true;
}

// The lowercase file extension of the URL in an HTTP request line
// ("GET http://x/a/b.EXE?q HTTP/1.1" gives "exe"), or "".
std::string UrlExtension(const vl_headers* http_request) {
  if (http_request == nullptr || http_request->lines.empty()) return "";
  std::string_view line = http_request->lines.front();
  size_t sp = line.find(' ');
  if (sp == std::string_view::npos) return "";
  std::string_view url = line.substr(sp + 1);
  url = url.substr(0, url.find(' '));
  url = url.substr(0, url.find_first_of("?#"));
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

class Exchange {
 public:
  Exchange(vl_request* request, int timeout_seconds)
      : req_(request),
        st_(request->state.get()),
        fd_(st_->connection->fd()),
        timeout_ms_(TimeoutMs(timeout_seconds)) {}

  // Describes the request whose head is in st_->head.
  void SetRequest(icap::Method method, int preview, bool allow_204, bool allow_206, void* source,
                  vl_read_callback read_cb, void* sink, vl_write_callback write_cb) {
    method_ = method;
    preview_size_ = preview;
    allow_204_ = allow_204;
    allow_206_ = allow_206;
    source_ = read_cb ? source : nullptr;
    read_cb_ = read_cb;
    sink_ = sink;
    write_cb_ = write_cb;
  }

  // Sends the request and reads its answer. Returns 0 when a whole answer was
  // read, else a VL_ERR_* code (the reason is logged at level 3).
  int Run();

  int status() const { return status_; }
  bool in_step() const {
    return rx_ == Rx::kDone && send_done_ && !close_ && !leftover_ && !write_failed_;
  }
  const icap::HeaderBlock& answer_head() const { return st_->icap_parser.block(); }

 private:
  enum class Rx { kIcapHead, kHttpHead, kBody, kDone };

  int Fail(int code, const char* what, const char* detail = "") {
    debug_print(3, "ICAP exchange with %s:%d failed: %s%s%s\n", st_->connection->host().c_str(),
                st_->connection->port(), what, *detail ? ": " : "", detail);
    return code;
  }
  int Protocol(const char* what, WireError e) {
    return Fail(VL_ERR_PROTOCOL, what, icap::WireErrorName(e));
  }
  void Touch() { deadline_ = Clock::now() + std::chrono::milliseconds(timeout_ms_); }
  int Remaining() const {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
    return left > 0 ? static_cast<int>(std::min<int64_t>(left, INT_MAX)) : 0;
  }

  int ReadSource(char* buffer, size_t size);
  void QueueChunk(const char* data, size_t n);
  int StartPreview();
  // Reads into the body buffer after `have` bytes already held at `off`
  // until it is full or the source ends, then queues them as one chunk (and
  // the last chunk at the end of the source).
  int FillAndQueue(size_t off, size_t have);
  int StartFullBody();
  int Refill();
  int BeginRest();
  int OnQueueDrained();
  // Reads what has arrived; with `wait`, blocks until something arrives or
  // the time-out passes.
  int ReadSome(bool wait);
  // The same over TLS: the link waits (poll) where the socket would block.
  int ReadSomeTls(bool wait);
  // The connection's TLS link, or null (plain); read at each use, since a
  // reconnect after OPTIONS replaces it.
  TlsLink* tls() const { return st_->connection->tls.get(); }
  // Bytes the TLS link took that have not reached the socket yet.
  bool Unsent() const { return tls() != nullptr && tls()->HasUnsent(); }
  int Parse(const char* data, size_t n);
  int OnIcapHead();
  int NextSection();
  void Complete();

  vl_request* req_;
  vl_request_state* st_;
  int fd_;
  int timeout_ms_;
  Clock::time_point deadline_;

  icap::Method method_ = icap::Method::kRespmod;
  int preview_size_ = -1;
  bool allow_204_ = false;
  bool allow_206_ = false;
  void* source_ = nullptr;
  vl_read_callback read_cb_ = nullptr;
  void* sink_ = nullptr;
  vl_write_callback write_cb_ = nullptr;

  // Sending
  OutQueue out_;
  char chunk_head_[icap::kMaxChunkHeader];
  bool preview_ = false;      // a preview went (or goes) out
  bool ieof_ = false;         // the preview holds the whole body
  size_t lookahead_off_ = 0;  // body bytes read past the preview
  size_t lookahead_len_ = 0;
  bool terminator_queued_ = false;  // the queue ends the current chunk stream
  bool in_body_ = false;            // sending the body proper (no preview, or after 100)
  bool waiting_continue_ = false;   // preview sent, no answer yet
  bool send_done_ = false;          // the whole request went out
  bool stop_sending_ = false;
  bool write_failed_ = false;

  // Receiving
  Rx rx_ = Rx::kIcapHead;
  bool got_continue_ = false;
  int status_ = 0;
  bool close_ = false;
  bool leftover_ = false;
  icap::Encapsulated enc_;
  int section_ = 0;
  uint64_t section_left_ = 0;
};

int Exchange::ReadSource(char* buffer, size_t size) {
  int want = static_cast<int>(std::min<size_t>(size, INT_MAX));
  int n = read_cb_(source_, buffer, want);
  if (n == -2 || n == 0) return 0;
  if (n < 0 || n > want) return -1;
  return n;
}

void Exchange::QueueChunk(const char* data, size_t n) {
  out_.Push(chunk_head_, icap::FormatChunkHeader(chunk_head_, n));
  out_.Push(data, n);
  out_.Push(icap::kCrlf);
}

int Exchange::StartPreview() {
  // Read until one byte past the preview has come (the body goes on after
  // the preview) or the source ends (the preview holds it all: ieof). Each
  // read asks for the whole buffer, so a file usually needs one read.
  const size_t p = static_cast<size_t>(preview_size_);
  char* body = st_->body;
  size_t have = 0;
  bool eof = false;
  while (have <= p) {
    int n = ReadSource(body + have, st_->body_capacity - have);
    if (n < 0) return VL_ERR_SOURCE;
    if (n == 0) {
      eof = true;
      break;
    }
    have += static_cast<size_t>(n);
  }
  st_->body_used = std::max(st_->body_used, have);
  preview_ = true;
  ieof_ = eof;
  if (!eof) {
    lookahead_off_ = p;
    lookahead_len_ = have - p;
    have = p;
  }
  if (have > 0) QueueChunk(body, have);
  out_.Push(eof ? icap::kLastChunkIeof : icap::kLastChunk);
  terminator_queued_ = true;
  return 0;
}

int Exchange::FillAndQueue(size_t off, size_t have) {
  char* body = st_->body;
  const size_t end = std::min(st_->body_capacity, off + kBodyBuffer + have);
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
  st_->body_used = std::max(st_->body_used, off + have);
  if (have > 0) QueueChunk(body + off, have);
  if (eof) {
    out_.Push(icap::kLastChunk);
    terminator_queued_ = true;
  }
  return 0;
}

int Exchange::StartFullBody() {
  in_body_ = true;
  return FillAndQueue(0, 0);
}

int Exchange::Refill() {
  const size_t off = lookahead_off_, have = lookahead_len_;
  lookahead_off_ = lookahead_len_ = 0;
  return FillAndQueue(off, have);
}

int Exchange::BeginRest() {
  in_body_ = true;
  waiting_continue_ = false;
  return Refill();
}

int Exchange::OnQueueDrained() {
  if (terminator_queued_) {
    terminator_queued_ = false;
    if (preview_ && !in_body_) {
      if (ieof_) {
        send_done_ = true;
      } else if (got_continue_) {
        return BeginRest();
      } else {
        waiting_continue_ = true;
      }
    } else {
      send_done_ = true;
    }
    return 0;
  }
  return in_body_ ? Refill() : 0;
}

int Exchange::Run() {
  ++st_->connection->exchanges;
  out_.Clear();
  out_.Push(st_->head);
  if (source_ == nullptr) {
    in_body_ = true;
    terminator_queued_ = true;
  } else if (int e = preview_size_ >= 0 ? StartPreview() : StartFullBody(); e != 0) {
    return Fail(e, "the body source failed");
  }
  Touch();
  while (rx_ != Rx::kDone) {
    bool wrote = false;
    if (!stop_sending_ && (!out_.empty() || Unsent())) {
      ssize_t n = out_.Send(fd_, tls());
      if (n < 0) {
        // The peer may still have sent a whole answer (an error and a close):
        // keep reading it, but the connection is finished.
        debug_print(3, "ICAP send to %s:%d failed: %s\n", st_->connection->host().c_str(),
                    st_->connection->port(), std::strerror(errno));
        write_failed_ = stop_sending_ = true;
        out_.Clear();
      } else if (n > 0) {
        wrote = true;
        req_->bytes_sent += n;
        Touch();
        if (out_.empty()) {
          if (int e = OnQueueDrained(); e != 0) {
            stop_sending_ = true;
            return Fail(e, "the body source failed");
          }
        }
      }
    }
    const bool want_write = !stop_sending_ && (!out_.empty() || Unsent());
    if (tls() != nullptr && tls()->HasPending()) {
      // Decrypted answer bytes wait inside TLS, where poll does not see them.
      if (int e = ReadSome(/*wait=*/false); e != 0) return e;
      continue;
    }
    if (!want_write) {
      // Only the answer is awaited: one blocking receive, bounded by the
      // socket's receive time-out.
      if (int e = ReadSome(/*wait=*/true); e != 0) return e;
      continue;
    }
    const int wait_ms = wrote ? 0 : Remaining();
    pollfd p = {fd_, static_cast<short>(POLLIN | POLLOUT), 0};
    int rc = ::poll(&p, 1, wait_ms);
    if (rc < 0) {
      if (errno == EINTR) continue;
      return Fail(VL_ERR_IO, "poll failed", std::strerror(errno));
    }
    if (rc == 0) {
      if (Remaining() == 0) return Fail(VL_ERR_TIMEOUT, "no progress within the time-out");
      continue;
    }
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      if (int e = ReadSome(/*wait=*/false); e != 0) return e;
    }
  }
  return 0;
}

int Exchange::ReadSome(bool wait) {
  vl_connection& c = *st_->connection;
  if (c.tls != nullptr) return ReadSomeTls(wait);
  if (wait && c.recv_timeout_ms != timeout_ms_) {
    timeval tv = {timeout_ms_ / 1000, (timeout_ms_ % 1000) * 1000};
    if (setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0)
      return Fail(VL_ERR_IO, "cannot set the receive time-out", std::strerror(errno));
    c.recv_timeout_ms = timeout_ms_;
  }
  ssize_t n = ::recv(fd_, st_->in, kInputBuffer, wait ? 0 : MSG_DONTWAIT);
  if (n > 0) {
    st_->in_used = std::max(st_->in_used, static_cast<size_t>(n));
    req_->bytes_received += n;
    Touch();
    return Parse(st_->in, static_cast<size_t>(n));
  }
  if (n == 0) return Fail(VL_ERR_IO, "the server closed the connection before the answer ended");
  if (errno == EINTR) return 0;
  if (errno == EAGAIN || errno == EWOULDBLOCK) {
    if (wait) return Fail(VL_ERR_TIMEOUT, "no progress within the time-out");
    return 0;
  }
  return Fail(VL_ERR_IO, "receive failed", std::strerror(errno));
}

int Exchange::ReadSomeTls(bool wait) {
  TlsLink& link = *st_->connection->tls;
  ssize_t n = link.Recv(st_->in, kInputBuffer, wait, timeout_ms_);
  if (n > 0) {
    st_->in_used = std::max(st_->in_used, static_cast<size_t>(n));
    req_->bytes_received += n;
    Touch();
    return Parse(st_->in, static_cast<size_t>(n));
  }
  if (n == 0) {
    return Fail(VL_ERR_IO, link.closed_abrupt()
                               ? "the server closed the connection (without close_notify) before "
                                 "the answer ended"
                               : "the server closed the connection before the answer ended");
  }
  if (errno == EAGAIN) {
    if (wait) return Fail(VL_ERR_TIMEOUT, "no progress within the time-out");
    return 0;
  }
  if (link.failure().cause != tls::Cause::none && link.failure().cause != tls::Cause::io) {
    return Fail(VL_ERR_IO, "TLS failed", link.failure().detail.c_str());
  }
  return Fail(VL_ERR_IO, "receive failed", std::strerror(errno));
}

int Exchange::Parse(const char* data, size_t n) {
  size_t pos = 0;
  while (pos < n && rx_ != Rx::kDone) {
    switch (rx_) {
      case Rx::kIcapHead: {
        icap::HeaderBlockParser& p = st_->icap_parser;
        pos += p.Feed(data + pos, n - pos);
        if (p.error() != WireError::kNone) return Protocol("bad ICAP answer head", p.error());
        if (p.done()) {
          if (int e = OnIcapHead(); e != 0) return e;
        }
        break;
      }
      case Rx::kHttpHead: {
        icap::HeaderBlockParser& p = st_->http_parser;
        size_t take = static_cast<size_t>(std::min<uint64_t>(section_left_, n - pos));
        size_t used = p.Feed(data + pos, take);
        pos += used;
        section_left_ -= used;
        if (p.error() != WireError::kNone) return Protocol("bad encapsulated HTTP head", p.error());
        if (p.done() != (section_left_ == 0))
          return Fail(VL_ERR_PROTOCOL,
                      "encapsulated HTTP head does not match its Encapsulated offsets");
        if (p.done()) {
          if (int e = NextSection(); e != 0) return e;
        }
        break;
      }
      case Rx::kBody: {
        size_t used = 0;
        std::string_view piece;
        WireError e = st_->decoder.Feed(data + pos, n - pos, &used, &piece);
        pos += used;
        if (e != WireError::kNone) return Protocol("bad chunked body", e);
        if (!piece.empty() && write_cb_) {
          int len = static_cast<int>(piece.size());
          if (write_cb_(sink_, piece.data(), len) < len)
            return Fail(VL_ERR_SINK, "the body sink did not take the answer's bytes");
        }
        if (st_->decoder.done()) Complete();
        break;
      }
      case Rx::kDone:
        break;
    }
  }
  if (rx_ == Rx::kDone && pos < n) leftover_ = true;
  return 0;
}

int Exchange::OnIcapHead() {
  icap::HeaderBlockParser& p = st_->icap_parser;
  const int s = p.status_line().status;
  if (s == 100) {
    if (!preview_ || ieof_ || got_continue_ || in_body_)
      return Fail(VL_ERR_PROTOCOL, "100 Continue where none may come");
    got_continue_ = true;
    p.Reset();
    return waiting_continue_ ? BeginRest() : 0;
  }
  if (s < 200) return Fail(VL_ERR_PROTOCOL, "unexpected interim status");
  status_ = s;
  req_->status = s;
  // An answer to the preview ends the request there.
  const bool answers_preview = preview_ && !got_continue_;
  if (waiting_continue_) {
    waiting_continue_ = false;
    send_done_ = true;
  }
  const icap::HeaderBlock& h = p.block();
  if (auto c = h.Find("Connection"); c && icap::ListHasToken(*c, "close")) close_ = true;
  const size_t encapsulated = h.Count("Encapsulated");
  if (encapsulated > 1) return Fail(VL_ERR_PROTOCOL, "more than one Encapsulated header");
  if (s == 204 && !answers_preview && !allow_204_)
    return Fail(VL_ERR_PROTOCOL, "204 without Allow: 204 outside a preview");
  if (s == 206 && !allow_206_) return Fail(VL_ERR_PROTOCOL, "206 without Allow: 206");
  if (encapsulated == 0) {
    if ((s == 200 || s == 206) && method_ != icap::Method::kOptions)
      return Fail(VL_ERR_PROTOCOL, "answer without Encapsulated header");
    Complete();
    return 0;
  }
  if (WireError e = icap::ParseEncapsulated(*h.Find("Encapsulated"), &enc_); e != WireError::kNone)
    return Protocol("bad Encapsulated header", e);
  if (WireError e = icap::CheckEncapsulatedFor(enc_, method_, true); e != WireError::kNone)
    return Protocol("bad Encapsulated header", e);
  if (s == 204 && enc_.body().section != icap::Section::kNullBody)
    return Fail(VL_ERR_PROTOCOL, "204 with a body");
  section_ = 0;
  return NextSection();
}

int Exchange::NextSection() {
  const icap::Encapsulated::Entry& entry = enc_.entries[section_];
  if (!icap::IsBodySection(entry.section)) {
    uint64_t len = enc_.entries[section_ + 1].offset - entry.offset;
    if (len > icap::kMaxHeaderBlock)
      return Fail(VL_ERR_PROTOCOL, "encapsulated HTTP head too large");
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
  if (!send_done_) {
    stop_sending_ = true;
    out_.Clear();
  }
}

// A connection that has been idle between exchanges is in step only when
// nothing arrived on it meanwhile (no stray bytes, no close, no reset).
bool IdleConnectionInStep(int fd) {
  char c;
  ssize_t n = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

void AppendRequestLine(std::string* h, std::string_view method, vl_request_state& st) {
  if (st.request_target.empty()) {
    // Made once per record: " icap://host:port/service ICAP/1.0\r\nHost: ...".
    const int port = st.connection->port();
    std::string_view service = st.service;
    while (!service.empty() && service.front() == '/') service.remove_prefix(1);
    const std::string host = UrlHost(st.host);
    std::string& t = st.request_target;
    t = " icap://" + host + ":" + std::to_string(port) + "/";
    t.append(service);
    t.push_back(' ');
    t.append(icap::kIcapVersion);
    t.append(icap::kCrlf);
    icap::AppendHeader(&t, "Host", port == kDefaultPort ? host : host + ":" + std::to_string(port));
    icap::AppendHeader(&t, "User-Agent", UserAgent());
  }
  h->append(method);
  h->append(st.request_target);
}

// False when a line would break the framing (CR, LF or NUL inside it).
bool LinesSendable(const std::vector<std::string>& lines) {
  for (const std::string& line : lines)
    if (!line.empty() && !icap::IsSafeHeaderLine(line)) return false;
  return true;
}

// Size of an HTTP block made of the non-empty lines of `list`, 0 when none.
// The lines have passed LinesSendable: only empty ones are left out.
size_t BlockSize(const vl_headers* list) {
  size_t n = 0;
  if (list)
    for (const std::string& line : list->lines)
      if (!line.empty()) n += line.size() + 2;
  return n ? n + 2 : 0;
}

void AppendBlock(std::string* h, const vl_headers* list) {
  for (const std::string& line : list->lines) {
    if (!line.empty())
      icap::AppendLine(h, line);
    else
      debug_print(3, "Empty header line left out\n");
  }
  icap::AppendEndOfBlock(h);
}

void ApplyOptions(const icap::HeaderBlock& h, ServiceOptions* o) {
  uint64_t v = 0;
  if (auto p = h.Find("Preview")) {
    if (icap::ParseDecimal(*p, INT_MAX, &v))
      o->preview = static_cast<int>(v);
    else
      debug_print(3, "OPTIONS: bad Preview value ignored\n");
  }
  if (auto a = h.Find("Allow")) {
    o->allow_204 = icap::ListHasToken(*a, "204");
    o->allow_206 = icap::ListHasToken(*a, "206");
  }
  if (auto m = h.Find("Max-Connections"); m && icap::ParseDecimal(*m, INT_MAX, &v))
    o->max_connections = static_cast<int>(v);
  if (auto t = h.Find("Options-TTL"); t && icap::ParseDecimal(*t, INT_MAX, &v))
    o->ttl = static_cast<int>(v);
  if (auto i = h.Find("ISTag")) o->istag = *i;
  if (auto x = h.Find("Transfer-Preview")) o->transfer_preview = *x;
  if (auto x = h.Find("Transfer-Ignore")) o->transfer_ignore = *x;
  if (auto x = h.Find("Transfer-Complete")) o->transfer_complete = *x;
}

// Runs one OPTIONS exchange on the record's connection. On success fills
// `out` and returns the status (> 0); else a VL_ERR_* code. `in_step` tells
// whether the connection may carry another request.
int RunOptions(vl_request* request, int timeout, CachedOptions* out, bool* in_step) {
  vl_request_state& st = *request->state;
  st.head.clear();
  AppendRequestLine(&st.head, "OPTIONS", st);
  icap::AppendHeader(&st.head, "Encapsulated", "null-body=0");
  icap::AppendEndOfBlock(&st.head);
  st.icap_parser.Reset();
  Exchange x(request, timeout);
  x.SetRequest(icap::Method::kOptions, -1, false, false, nullptr, nullptr, nullptr, nullptr);
  int rc = x.Run();
  *in_step = rc == 0 && x.in_step();
  if (rc != 0) return rc;
  if (x.status() < 200 || x.status() > 299) {
    debug_print(3, "OPTIONS for service %s answered with status %d\n", st.service.c_str(),
                x.status());
    return VL_ERR_STATUS;
  }
  auto o = std::make_shared<ServiceOptions>();
  ApplyOptions(x.answer_head(), o.get());
  out->expires =
      o->ttl >= 0 ? Clock::now() + std::chrono::seconds(o->ttl) : Clock::time_point::max();
  out->options = std::move(o);
  return x.status();
}

std::string CacheKey(const vl_request_state& st) {
  std::string key = st.connection->host();
  key.push_back('\0');
  key += std::to_string(st.connection->port());
  key.push_back('\0');
  key += st.service;
  return key;
}

// The I/O buffers belong to the calling thread, not to the record: an
// exchange runs on one thread from start to end and leaves nothing in them,
// so a worker's reconnects (a new record each time) allocate nothing, and
// thousands of workers do not churn the allocator with large blocks.
struct ThreadBuffers {
  ScratchBuffer in;
  ScratchBuffer body;
};

ThreadBuffers& MyBuffers() {
  thread_local ThreadBuffers mine;
  return mine;
}

void EnsureBuffers(vl_request_state* st, size_t body_needed) {
  ThreadBuffers& mine = MyBuffers();
  mine.in.Reserve(kInputBuffer);
  mine.body.Reserve(std::max(body_needed, kBodyBuffer));
  st->in = mine.in.data();
  st->body = mine.body.data();
  st->body_capacity = mine.body.size();
}

// Ends one vl_client_icapfilter call's use of the thread's buffers.
class BuffersInUse {
 public:
  explicit BuffersInUse(vl_request_state* st) : st_(st) {}
  BuffersInUse(const BuffersInUse&) = delete;
  BuffersInUse& operator=(const BuffersInUse&) = delete;
  ~BuffersInUse() {
    ThreadBuffers& mine = MyBuffers();
    mine.in.Done(st_->in_used);
    mine.body.Done(st_->body_used);
    st_->in = st_->body = nullptr;
    st_->body_capacity = st_->in_used = st_->body_used = 0;
  }

 private:
  vl_request_state* st_;
};

// Gets the service's options: the record's copy while fresh, else the shared
// cache, else one OPTIONS exchange on this connection. Returns true when the
// options are known and the connection can carry the request; else false
// with the VL_ERR_* code in *error and *in_step cleared when the connection
// is no longer usable.
bool LearnOptions(vl_request* request, int timeout, int* error, bool* in_step) {
  vl_request_state& st = *request->state;
  *in_step = true;
  if (st.options.options && Clock::now() < st.options.expires) return true;
  const std::string key = CacheKey(st);
  switch (OptionsCache::Get(key, timeout, &st.options)) {
    case OptionsCache::Lookup::kFound:
      return true;
    case OptionsCache::Lookup::kTimedOut:
      debug_print(3, "Waiting for the OPTIONS of service %s timed out\n", st.service.c_str());
      *error = VL_ERR_TIMEOUT;
      return false;
    case OptionsCache::Lookup::kFetch:
      break;
  }
  CachedOptions fresh;
  int rc = RunOptions(request, timeout, &fresh, in_step);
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
    if (!st.connection->Reopen(timeout)) {
      *error = VL_ERR_IO;
      return false;
    }
    *in_step = true;
  }
  return true;
}

}  // namespace
}  // namespace icapclient_internal

using namespace icapclient_internal;

int vl_client_icapfilter(vl_request* request, int timeout, const vl_headers* http_request,
                         const vl_headers* http_response, void* source, vl_read_callback read_cb,
                         void* sink, vl_write_callback write_cb) {
  request->keep_alive = 0;
  request->status = 0;
  request->bytes_received = 0;
  request->bytes_sent = 0;
  vl_request_state* st = request->state.get();
  vl_connection* conn = st ? st->connection : nullptr;
  if (conn == nullptr || conn->fd() < 0) {
    debug_print(3, "ICAP exchange without an open connection\n");
    return VL_ERR_IO;
  }
  const bool idle_in_step =
      conn->tls != nullptr ? conn->tls->IdleInStep() : IdleConnectionInStep(conn->fd());
  if (conn->out_of_step || (conn->exchanges > 0 && !idle_in_step)) {
    debug_print(3, "ICAP connection to %s:%d is closed or out of step\n", conn->host().c_str(),
                conn->port());
    conn->out_of_step = true;
    return VL_ERR_IO;
  }
  if (!IsSafeUrlPart(st->host) || !IsSafeUrlPart(st->service)) {
    debug_print(3, "ICAP host or service holds spaces or control characters\n");
    return VL_ERR_PROTOCOL;
  }
  if (!LinesSendable(st->xheaders) || (http_request && !LinesSendable(http_request->lines)) ||
      (http_response && !LinesSendable(http_response->lines))) {
    debug_print(3, "ICAP exchange refused: a header line holds CR, LF or NUL\n");
    return VL_ERR_REQUEST;
  }
  BuffersInUse in_use(st);
  EnsureBuffers(st, 0);

  bool in_step = true;
  int rc = 0;
  if (!LearnOptions(request, timeout, &rc, &in_step)) {
    conn->out_of_step = !in_step;
    return rc;
  }
  const ServiceOptions& opts = *st->options.options;

  if (request->method == VL_METHOD_OPTIONS) {
    // An explicit OPTIONS exchange also refreshes the cache.
    CachedOptions fresh;
    rc = RunOptions(request, timeout, &fresh, &in_step);
    if (rc > 0) {
      OptionsCache::Store(CacheKey(*st), fresh);
      st->options = fresh;
    }
    request->keep_alive = rc > 0 && in_step;
    conn->out_of_step = !in_step;
    return rc;
  }

  const bool respmod = request->method != VL_METHOD_REQMOD;
  const icap::Method method = respmod ? icap::Method::kRespmod : icap::Method::kReqmod;
  const bool has_body = source != nullptr && read_cb != nullptr;
  int preview = -1;
  if (has_body && request->preview_size > 0 && opts.preview >= 0 &&
      PreviewWanted(opts, UrlExtension(http_request)))
    preview = std::min({request->preview_size, opts.preview, kMaxPreview});
  const bool allow_204 = request->allow_204 != 0;
  const bool allow_206 = request->allow_206 != 0 && opts.allow_206;
  if (preview > 0) EnsureBuffers(st, static_cast<size_t>(preview) + kBodyBuffer);

  // Head: ICAP request line and headers, then the HTTP blocks.
  const size_t req_len = BlockSize(http_request);
  const size_t res_len = respmod ? BlockSize(http_response) : 0;
  if (!respmod && BlockSize(http_response) > 0)
    debug_print(3, "REQMOD carries no HTTP response block; it is left out\n");
  icap::Encapsulated enc;
  uint64_t offset = 0;
  if (req_len) {
    enc.entries[enc.count++] = {icap::Section::kReqHdr, offset};
    offset += req_len;
  }
  if (res_len) {
    enc.entries[enc.count++] = {icap::Section::kResHdr, offset};
    offset += res_len;
  }
  icap::Section body = !has_body ? icap::Section::kNullBody
                       : respmod ? icap::Section::kResBody
                                 : icap::Section::kReqBody;
  enc.entries[enc.count++] = {body, offset};

  std::string& h = st->head;
  h.clear();
  AppendRequestLine(&h, respmod ? "RESPMOD" : "REQMOD", *st);
  if (allow_204 && allow_206)
    icap::AppendHeader(&h, "Allow", "204, 206");
  else if (allow_204 || allow_206)
    icap::AppendHeader(&h, "Allow", allow_204 ? "204" : "206");
  if (preview >= 0) icap::AppendHeader(&h, "Preview", std::to_string(preview));
  for (const std::string& line : st->xheaders) {
    if (!line.empty())
      icap::AppendLine(&h, line);
    else
      debug_print(3, "Empty ICAP header line left out\n");
  }
  h.append("Encapsulated: ");
  icap::AppendEncapsulated(&h, enc);
  h.append(icap::kCrlf);
  icap::AppendEndOfBlock(&h);
  if (req_len) AppendBlock(&h, http_request);
  if (res_len) AppendBlock(&h, http_response);

  st->icap_parser.Reset();
  request->status = 0;  // not the OPTIONS answer's
  Exchange x(request, timeout);
  x.SetRequest(method, preview, allow_204, allow_206, has_body ? source : nullptr, read_cb, sink,
               write_cb);
  rc = x.Run();
  // A failure leaves keep_alive 0 even when the connection is still in step
  // (a whole error answer): callers drop the connection after any failure.
  const bool success = rc == 0 && x.status() >= 200 && x.status() <= 299;
  request->keep_alive = success && x.in_step();
  conn->out_of_step = !(rc == 0 && x.in_step());
  if (rc != 0) return rc;
  if (success) return x.status();
  debug_print(3, "ICAP server %s:%d answered with status %d\n", conn->host().c_str(), conn->port(),
              x.status());
  return VL_ERR_STATUS;
}
