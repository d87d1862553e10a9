// Fuzzes a whole client exchange against a hostile server: a listener on
// 127.0.0.1 answers OPTIONS with a fixed, valid answer and every RESPMOD or
// REQMOD request with an answer taken from the input, then closes its side.
// The client runs vl_client_icapfilter on a fresh connection per input.
//
// The first byte chooses the mode:
//  - kOracleMode: the rest describes an answer (a status, a chunked body, a
//    cut, a bad line or chunk size, Connection: close, trailing bytes, how to
//    split and delay it). The target builds the bytes and knows the outcome
//    by construction; the client's result, status, keep_alive, failure cause
//    and the exact body bytes handed to the sink must equal it, and a whole
//    answer must be read to its last byte and no further. These checks use
//    no parser of the code under test.
//  - kRawSplitMode: a split seed, a delay flag, the request byte, then raw
//    answer bytes, sent in pieces.
//  - any other value: the request byte of the raw mode, followed by the raw
//    answer, sent at once.
// The raw modes check: no crash or leak, a result that is a 2xx status or
// one of the VL_ERR_* values, no more body bytes handed to the sink than the
// server sent, and a success only when the bytes hold a complete status line
// of that status. Every mode checks that every failure and only a failure
// has a cause and a text.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "fuzz_util.h"
#include "icapclient/icapclient.h"
#include "wire/wire_format.h"

namespace {

constexpr uint8_t kOracleMode = 0xc3;
constexpr uint8_t kRawSplitMode = 0xc4;
// The preview the service offers, and the one the oracle mode asks for.
constexpr int kPreview = 16;

constexpr char kOptions[] =
    "ICAP/1.0 200 OK\r\nMethods: RESPMOD, REQMOD\r\nISTag: \"fuzz-1\"\r\nAllow: 204\r\n"
    "Preview: 16\r\nOptions-TTL: 3600\r\nMax-Connections: 100\r\nEncapsulated: null-body=0\r\n\r\n";
constexpr std::string_view kContinue = "ICAP/1.0 100 Continue\r\n\r\n";

void QuietHook(void*, const char* format, ...) {
  char buf[256];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
}

// What the listener does with the next non-OPTIONS request.
struct Script {
  std::string answer;
  // Read the whole request (up to its last chunk) before answering.
  bool whole_request = false;
  // After the preview, send 100 Continue and read the rest first.
  bool send_continue = false;
  // Pieces of 1..max_piece bytes from split_seed; 0: send at once.
  uint32_t split_seed = 0;
  size_t max_piece = 0;
  // Pieces after which the listener sleeps 1 ms (at most kMaxDelays).
  uint32_t delay_mask = 0;
  // The last `glue` bytes go out in one send (trailing bytes with the
  // answer's last byte).
  size_t glue = 0;
};
constexpr int kMaxDelays = 4;

class Listener {
 public:
  Listener() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    FUZZ_CHECK(bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0);
    socklen_t len = sizeof a;
    FUZZ_CHECK(getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0);
    port_ = ntohs(a.sin_port);
    FUZZ_CHECK(listen(fd_, 16) == 0);
    std::thread([this] { Serve(); }).detach();
  }
  int port() const { return port_; }
  void SetScript(Script script) {
    std::lock_guard<std::mutex> lock(mu_);
    script_ = std::move(script);
  }

 private:
  // Reads more bytes into `buf`; false on EOF, error or time-out.
  static bool ReadMore(int c, std::string* buf) {
    pollfd p = {c, POLLIN, 0};
    if (poll(&p, 1, 2000) <= 0) return false;
    char tmp[8192];
    ssize_t n = read(c, tmp, sizeof tmp);
    if (n <= 0) return false;
    buf->append(tmp, static_cast<size_t>(n));
    return true;
  }
  // Reads until a header block end is in `buf`.
  static bool ReadHead(int c, std::string* buf, size_t* end) {
    for (;;) {
      size_t at = buf->find("\r\n\r\n");
      if (at != std::string::npos) {
        *end = at + 4;
        return true;
      }
      if (!ReadMore(c, buf)) return false;
    }
  }
  // Reads until `buf` holds more than `from` bytes and ends with a last chunk
  // (the body the client sends is all 'b', so no chunk data looks like one).
  static bool ReadToLastChunk(int c, std::string* buf, size_t from, bool* ieof) {
    for (;;) {
      std::string_view b(*buf);
      if (b.size() > from && b.ends_with("\r\n0\r\n\r\n")) return true;
      if (b.size() > from && b.ends_with("\r\n0; ieof\r\n\r\n")) {
        *ieof = true;
        return true;
      }
      if (!ReadMore(c, buf)) return false;
    }
  }
  static bool WriteAll(int c, std::string_view data) {
    while (!data.empty()) {
      pollfd p = {c, POLLOUT, 0};
      if (poll(&p, 1, 2000) <= 0) return false;
      ssize_t n = send(c, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  static void WritePieces(int c, const Script& s) {
    std::string_view data(s.answer);
    if (s.max_piece == 0) {
      WriteAll(c, data);
      return;
    }
    const size_t glue = std::min(s.glue, data.size());
    std::string_view last = data.substr(data.size() - glue);
    data.remove_suffix(glue);
    fuzz::Splitter split(s.split_seed, s.max_piece);
    int delays = 0;
    for (int piece = 0; !data.empty(); ++piece) {
      size_t n = std::min(split.Next(), data.size());
      if (!WriteAll(c, data.substr(0, n))) return;
      data.remove_prefix(n);
      if (piece < 32 && (s.delay_mask >> piece & 1) && delays < kMaxDelays && !data.empty()) {
        ++delays;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    WriteAll(c, last);
  }
  // Answers one request whose head ends at `end` of `buf`.
  static void Answer(int c, const Script& s, std::string* buf, size_t end) {
    if (s.whole_request) {
      bool ieof = false;
      if (!ReadToLastChunk(c, buf, end, &ieof)) return;
      if (s.send_continue && !ieof) {
        size_t mark = buf->size();
        if (!WriteAll(c, kContinue) || !ReadToLastChunk(c, buf, mark, &ieof)) return;
      }
    }
    WritePieces(c, s);
  }
  void Serve() {
    for (;;) {
      int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      // Each piece goes out in a segment of its own.
      int one = 1;
      setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      std::string buf;
      size_t end = 0;
      while (ReadHead(c, &buf, &end)) {
        if (buf.compare(0, 8, "OPTIONS ") == 0) {
          buf.erase(0, end);
          WriteAll(c, kOptions);
          continue;
        }
        Script s;
        {
          std::lock_guard<std::mutex> lock(mu_);
          s = script_;
        }
        Answer(c, s, &buf, end);
        break;
      }
      shutdown(c, SHUT_WR);
      // Drain until the client goes away.
      char tmp[8192];
      for (;;) {
        pollfd p = {c, POLLIN, 0};
        if (poll(&p, 1, 2000) <= 0) break;
        if (read(c, tmp, sizeof tmp) <= 0) break;
      }
      close(c);
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::mutex mu_;
  Script script_;
};

Listener& TheListener() {
  static Listener* listener = [] {
    vl_client_library_init();
    __log_error = QuietHook;
    VL_DEBUG_LEVEL = 0;
    return new Listener();
  }();
  return *listener;
}

struct Source {
  std::string_view data;
  size_t pos = 0;
};
int ReadBody(void* source, char* buffer, int size) {
  auto* s = static_cast<Source*>(source);
  if (s->pos >= s->data.size()) return -2;
  size_t n = std::min(s->data.size() - s->pos, static_cast<size_t>(size));
  std::memcpy(buffer, s->data.data() + s->pos, n);
  s->pos += n;
  return static_cast<int>(n);
}
int SinkBody(void* sink, const char* data, int length) {
  static_cast<std::string*>(sink)->append(data, static_cast<size_t>(length));
  return length;
}

// The checks every exchange gets: the result is a known value, every failure
// and only a failure says why, timings are ordered.
void CheckContract(int rc, const vl_request& req) {
  FUZZ_CHECK(rc > 0 || rc == VL_ERR_STATUS || rc == VL_ERR_IO || rc == VL_ERR_TIMEOUT ||
             rc == VL_ERR_PROTOCOL || rc == VL_ERR_SOURCE || rc == VL_ERR_SINK);
  FUZZ_CHECK(rc <= 0 || (rc >= 200 && rc <= 299 && req.status == rc));
  FUZZ_CHECK(rc > 0 || req.keep_alive == 0);
  FUZZ_CHECK(req.bytes_received >= 0 && req.bytes_sent >= 0);
  FUZZ_CHECK((rc > 0) == (req.failure.cause == vl_cause::none));
  FUZZ_CHECK((rc > 0) == vl_cause_name(req.failure).empty());
  FUZZ_CHECK((rc > 0) == req.failure.text.empty());
  if (rc == VL_ERR_STATUS)
    FUZZ_CHECK(req.failure.cause == vl_cause::icap_status && req.failure.code >= 100);
  const vl_exchange_times& t = req.times;
  FUZZ_CHECK(t.exchange_us == -1 || t.exchange_us >= t.first_byte_us);
  FUZZ_CHECK(rc <= 0 || (t.exchange_us >= 0 && t.first_byte_us >= 0 && t.start_ns > 0));
}

// What one exchange asks for.
struct Ask {
  bool reqmod = false;
  int preview = 0;
  bool allow_204 = false;
  bool allow_206 = false;
  size_t body_len = 0;  // RESPMOD body bytes, all 'b'
};

// Runs one exchange on a fresh connection; the body handed to the sink goes
// to `sunk`. Returns the result; `*out` gets the record's fields.
struct Outcome {
  int rc = 0;
  int status = 0;
  int keep_alive = 0;
  int64_t bytes_received = 0;
  vl_cause cause = vl_cause::none;
  int code = 0;
  std::string cause_name;
  bool options = false;  // the call ran the OPTIONS exchange first
};
Outcome RunExchange(const Ask& ask, std::string* sunk) {
  Listener& listener = TheListener();
  auto conn = vl_connect_to("127.0.0.1", listener.port(), 0, 2);
  FUZZ_CHECK(conn != nullptr);
  auto req = vl_client_request(conn.get(), "127.0.0.1", "echo");
  FUZZ_CHECK(req != nullptr);
  req->method = ask.reqmod ? VL_METHOD_REQMOD : VL_METHOD_RESPMOD;
  req->preview_size = ask.preview;
  req->allow_204 = ask.allow_204 ? 1 : 0;
  req->allow_206 = ask.allow_206 ? 1 : 0;
  static const std::string body_text(300, 'b');
  Source source{std::string_view(body_text).substr(0, ask.body_len)};

  auto http_req = vl_headers_create();
  vl_headers_add(http_req.get(), "GET http://fuzz.test/x HTTP/1.1");
  vl_headers_add(http_req.get(), "Host: fuzz.test");
  auto http_res = vl_headers_create();
  vl_headers_add(http_res.get(), "HTTP/1.1 200 OK");
  vl_headers_add(http_res.get(), "Content-Length: " + std::to_string(ask.body_len));
  // Time-out 1 s: a stall fails the exchange quickly.
  int rc = vl_client_icapfilter(req.get(), 1, http_req.get(), ask.reqmod ? nullptr : http_res.get(),
                                ask.reqmod ? nullptr : &source, ReadBody, sunk, SinkBody);
  CheckContract(rc, *req);
  Outcome o{rc,
            req->status,
            req->keep_alive,
            req->bytes_received,
            req->failure.cause,
            req->failure.code,
            rc > 0 ? "" : vl_cause_name(req->failure),
            req->times.options_us >= 0};
  vl_request_destroy(std::move(req));
  vl_connection_hard_close(std::move(conn));
  return o;
}

// Reads the description, byte by byte; zeros past the end.
struct Reader {
  const uint8_t* data;
  size_t size;
  size_t pos = 0;
  uint8_t Byte() { return pos < size ? data[pos++] : 0; }
  std::string_view Rest(size_t most) {
    size_t n = pos < size ? std::min(size - pos, most) : 0;
    std::string_view r(reinterpret_cast<const char*>(data + pos), n);
    pos += n;
    return r;
  }
};

// ---------------------------------------------------------------------------
// Raw modes

// The status of the first non-100 status line of `in`, or 0.
int FinalStatus(std::string_view in) {
  for (int i = 0; i < 4; ++i) {
    icap::HeaderBlockParser p(icap::HeaderBlockParser::Kind::kIcapResponse);
    size_t used = p.Feed(in.data(), in.size());
    if (!p.done()) return 0;
    if (p.status_line().status != 100) return p.status_line().status;
    in.remove_prefix(used);
  }
  return 0;
}

void RunRaw(uint8_t how, std::string_view answer, Script script) {
  script.answer.assign(answer);
  TheListener().SetScript(std::move(script));
  Ask ask;
  ask.reqmod = how & 1;
  ask.preview = (how & 2) ? 512 : 0;
  ask.allow_204 = how & 4;
  ask.allow_206 = how & 8;
  ask.body_len = (how >> 4) * 20;
  std::string sunk;
  Outcome o = RunExchange(ask, &sunk);
  FUZZ_CHECK(sunk.size() <= answer.size());
  FUZZ_CHECK(static_cast<uint64_t>(o.bytes_received) <= answer.size() + sizeof kOptions);
  if (o.rc > 0) FUZZ_CHECK(FinalStatus(answer) == o.rc);
}

// ---------------------------------------------------------------------------
// Oracle mode: answers built from a description, outcomes known by
// construction. Nothing here parses what the client is given.

enum class Kind : uint8_t {
  kOk,              // 200, a chunked body (or a null body)
  kNoContent,       // 204, null body
  kNoContentBody,   // 204 with a body section
  kError,           // a whole non-2xx answer
  kBadLine,         // a malformed status line
  kBadChunk,        // a bad chunk size line, or chunk data without its CRLF
  kCut,             // the 200 answer cut short, then the server closes
  kPartial,         // 206, which the service does not offer
  kNoEncapsulated,  // 200 without Encapsulated
  kInterim,         // a 1xx other than 100
  kStrayContinue,   // 100 Continue where no preview was sent, then a 200
  kCount
};

// The answer and what the client must make of it.
struct Expect {
  std::string answer;
  size_t tail = 0;  // trailing bytes after the answer (sent with its last byte)
  int rc = 0;
  int status = 0;
  bool keep_alive = false;
  vl_cause cause = vl_cause::none;
  std::string sink;        // the exact bytes the sink must get
  size_t cut = 0;          // kCut: bytes sent
  bool continued = false;  // the listener sends 100 Continue before the answer
};

// Body chunks written for an answer: sizes from a splitter, hex as asked.
struct ChunkStyle {
  bool upper = false;
  bool leading_zero = false;
  bool extension = false;
};
std::string ChunkSize(size_t n, const ChunkStyle& style) {
  char hex[24];
  std::snprintf(hex, sizeof hex, style.upper ? "%zX" : "%zx", n);
  std::string s = style.leading_zero ? "00" : "";
  s += hex;
  if (style.extension) s += ";x=\"y\"";
  return s + "\r\n";
}

// The head and HTTP block of a 200 answer; `body` false: null body.
std::string OkHead(int status, bool close, bool body) {
  static constexpr std::string_view kHttp = "HTTP/1.1 200 OK\r\nContent-Type: x/y\r\n\r\n";
  std::string h = "ICAP/1.0 " + std::to_string(status) + " OK\r\nISTag: \"o-1\"\r\n";
  if (close) h += "Connection: close\r\n";
  h += std::string("Encapsulated: res-hdr=0, ") + (body ? "res-body=" : "null-body=") +
       std::to_string(kHttp.size()) + "\r\n\r\n";
  return h + std::string(kHttp);
}

constexpr size_t kNoFault = SIZE_MAX;

// Appends `body` as chunks. Chunk number `bad` (the last chunk when there
// are fewer data chunks; kNoFault: none) gets a bad size line (variant 0..2)
// or loses the CRLF after its data (variant 3; a bad size line on the last
// chunk). `*sunk` gets the body bytes the client takes before the fault,
// `*offsets` (when not null) the answer offset of every body byte.
void AppendChunks(std::string* a, std::string_view body, fuzz::Splitter& split,
                  const ChunkStyle& style, size_t bad, int variant, std::string* sunk,
                  std::vector<size_t>* offsets) {
  static constexpr const char* kBadSizes[] = {"zz\r\n", "-1\r\n", "fffffffffffffffff1\r\n"};
  size_t index = 0;
  bool faulted = false;
  while (!body.empty() && !faulted) {
    size_t n = std::min(split.Next(), body.size());
    if (index == bad && variant < 3) {
      *a += kBadSizes[variant];
      return;
    }
    *a += ChunkSize(n, style);
    for (size_t i = 0; i < n; ++i)
      if (offsets) offsets->push_back(a->size() + i);
    a->append(body.substr(0, n));
    sunk->append(body.substr(0, n));
    faulted = index == bad;
    *a += faulted ? "XX" : "\r\n";
    body.remove_prefix(n);
    ++index;
  }
  if (faulted) return;
  // Past the last data chunk: a fault asked for falls on the last chunk.
  *a += bad != kNoFault ? kBadSizes[variant % 3] : "0\r\n\r\n";
}

// The description's fields, as read from the input.
struct Description {
  Kind kind = Kind::kOk;
  bool close = false;
  bool trailing = false;
  bool null_body = false;
  bool send_continue = false;
  ChunkStyle style;
  int variant = 0;
  uint16_t where = 0;  // kCut: the cut; kBadChunk: the chunk; kError, kBadLine: the table row
  uint32_t chunk_seed = 0;
  size_t max_chunk = 1;
  std::string_view body;
};

// A 200 answer with the description's body; see AppendChunks.
void BuildOk(const Description& d, size_t bad, Expect* e, std::vector<size_t>* offsets) {
  e->answer = OkHead(200, d.close, !d.null_body);
  if (d.null_body) return;
  fuzz::Splitter split(d.chunk_seed, d.max_chunk);
  AppendChunks(&e->answer, d.body, split, d.style, bad, d.variant, &e->sink, offsets);
}

void BuildFailure(const Description& d, bool answers_preview, const Ask& ask, Expect* e) {
  static constexpr int kErrors[] = {400, 403, 404, 405, 418, 500, 503, 505};
  static constexpr const char* kBadLines[] = {
      "ICAP/1.0 20 OK",  "ICAP/1.0 2000 OK", "ICAP/2.0 200 OK", "HTTP/1.1 200 OK",
      "ICAP/1.0 2x0 OK", "ICAP/1.0200 OK",   "ICAP/1.0 099 OK", "ICAP/1.0 600 OK"};
  e->rc = VL_ERR_PROTOCOL;
  e->cause = vl_cause::protocol;
  switch (d.kind) {
    case Kind::kNoContentBody:
      e->answer = OkHead(204, d.close, true) + "0\r\n\r\n";
      e->status = 204;
      break;
    case Kind::kError:
      e->status = kErrors[d.where % 8];
      e->answer = "ICAP/1.0 " + std::to_string(e->status) + " No Way\r\nISTag: \"o-1\"\r\n" +
                  (d.null_body ? "Encapsulated: null-body=0\r\n" : "") + "\r\n";
      e->rc = VL_ERR_STATUS;
      e->cause = vl_cause::icap_status;
      break;
    case Kind::kBadLine:
      e->answer = std::string(kBadLines[d.where % 8]) + "\r\nEncapsulated: null-body=0\r\n\r\n";
      break;
    case Kind::kPartial:
      e->answer = OkHead(206, d.close, false);
      e->status = 206;
      break;
    case Kind::kNoEncapsulated:
      e->answer = "ICAP/1.0 200 OK\r\nISTag: \"o-1\"\r\n\r\n";
      e->status = 200;
      break;
    case Kind::kInterim:
      e->answer = "ICAP/1.0 101 Switching\r\n\r\n" + OkHead(200, false, false);
      break;
    case Kind::kStrayContinue:
      e->answer = std::string(kContinue) + OkHead(200, false, false);
      break;
    default:
      // kNoContent that the client may not take.
      FUZZ_CHECK(d.kind == Kind::kNoContent && !answers_preview && !ask.allow_204);
      e->answer = OkHead(204, d.close, false);
      e->status = 204;
      break;
  }
}

Description Describe(Reader& r, Ask* ask, Script* script) {
  static constexpr size_t kBodyLens[] = {1, 5, 15, 17, 30, 47, 100, 250};
  Description d;
  const uint8_t req = r.Byte();
  const uint8_t kind = r.Byte();
  const uint8_t flags = r.Byte();
  d.where = static_cast<uint16_t>(r.Byte() | r.Byte() << 8);
  script->split_seed = static_cast<uint32_t>(r.Byte() | r.Byte() << 8);
  const uint8_t piece = r.Byte();
  d.max_chunk = 1 + r.Byte();
  d.chunk_seed = static_cast<uint32_t>(r.Byte() | r.Byte() << 8);
  d.body = r.Rest(4096);

  d.kind = static_cast<Kind>(kind % static_cast<uint8_t>(Kind::kCount));
  ask->preview = (req & 1) && d.kind != Kind::kStrayContinue ? kPreview : 0;
  ask->allow_204 = req & 2;
  d.send_continue = req & 4;
  ask->allow_206 = req & 8;
  ask->body_len = kBodyLens[(req >> 4) & 7];
  d.style.extension = req & 0x80;
  d.close = flags & 1;
  d.trailing = flags & 2;
  d.null_body = (flags & 4) && d.kind != Kind::kBadChunk;
  d.style.upper = flags & 8;
  d.style.leading_zero = flags & 0x10;
  d.variant = flags >> 6;

  script->whole_request = true;
  script->send_continue = ask->preview > 0 && d.send_continue;
  script->max_piece = piece == 0 ? 0 : 1 + piece % 64;
  if (flags & 0x20) script->delay_mask = script->split_seed * 2654435761u | 1;
  return d;
}

// Builds the answer of `d` and its outcome.
Expect Build(const Description& d, const Ask& ask) {
  Expect e;
  // The client sent the whole body in the preview (ieof) when it is shorter.
  const bool ieof = ask.preview > 0 && ask.body_len < static_cast<size_t>(ask.preview);
  const bool answers_preview = ask.preview > 0 && (ieof || !d.send_continue);
  const bool takes_204 = answers_preview || ask.allow_204;
  e.continued = ask.preview > 0 && d.send_continue && !ieof;
  if (d.kind == Kind::kOk || (d.kind == Kind::kNoContent && takes_204)) {
    if (d.kind == Kind::kOk)
      BuildOk(d, kNoFault, &e, nullptr);
    else
      e.answer = OkHead(204, d.close, false);
    e.rc = e.status = d.kind == Kind::kOk ? 200 : 204;
    e.keep_alive = !d.close && !d.trailing;
    if (d.trailing) {
      e.tail = 4;
      e.answer += "ICAP";
    }
  } else if (d.kind == Kind::kBadChunk) {
    BuildOk(d, d.where % 8, &e, nullptr);
    e.rc = VL_ERR_PROTOCOL;
    e.status = 200;
    e.cause = vl_cause::protocol;
  } else if (d.kind == Kind::kCut) {
    std::vector<size_t> offsets;
    BuildOk(d, kNoFault, &e, &offsets);
    e.cut = d.where % e.answer.size();
    const size_t head = e.answer.find("\r\n\r\n") + 4;
    e.answer.resize(e.cut);
    size_t keep = 0;
    while (keep < offsets.size() && offsets[keep] < e.cut) ++keep;
    e.sink.resize(keep);
    e.rc = VL_ERR_IO;
    e.status = e.cut >= head ? 200 : 0;
    // A 100 Continue read before the close counts as part of the answer.
    const bool answer_byte = e.cut > 0 || e.continued;
    e.cause = answer_byte ? vl_cause::closed_mid_answer : vl_cause::closed_before_answer;
  } else {
    BuildFailure(d, answers_preview, ask, &e);
  }
  return e;
}

void RunOracle(const uint8_t* data, size_t size) {
  Reader r{data, size};
  Ask ask;
  Script script;
  const Description d = Describe(r, &ask, &script);
  const Expect e = Build(d, ask);
  script.answer = e.answer;
  script.glue = e.tail > 0 ? e.tail + 1 : 0;
  TheListener().SetScript(std::move(script));
  std::string sunk;
  const Outcome o = RunExchange(ask, &sunk);

  FUZZ_CHECK(o.rc == e.rc);
  FUZZ_CHECK(o.status == e.status);
  FUZZ_CHECK(o.keep_alive == (e.keep_alive ? 1 : 0));
  FUZZ_CHECK(o.cause == e.cause);
  FUZZ_CHECK(sunk == e.sink);
  if (e.cause == vl_cause::icap_status) {
    FUZZ_CHECK(o.code == e.status);
    FUZZ_CHECK(o.cause_name == "icap." + std::to_string(e.status) + " No Way");
  }
  if (e.cause == vl_cause::protocol) FUZZ_CHECK(o.cause_name.starts_with("protocol."));
  // A whole answer is read to its end and no further than the bytes sent
  // with it, plus the OPTIONS answer when the call fetched it.
  const uint64_t sent = e.answer.size() + (e.continued ? kContinue.size() : 0) +
                        (o.options ? sizeof kOptions - 1 : 0);
  const uint64_t got = static_cast<uint64_t>(o.bytes_received);
  FUZZ_CHECK(o.rc > 0 ? got == sent : got <= sent);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 70000) return 0;
  if (data[0] == kOracleMode) {
    RunOracle(data + 1, size - 1);
  } else if (data[0] == kRawSplitMode) {
    Reader r{data + 1, size - 1};
    Script script;
    script.split_seed = static_cast<uint32_t>(r.Byte() | r.Byte() << 8);
    const uint8_t piece = r.Byte();
    script.max_piece = 1 + piece % 64;
    if (piece & 0x80) script.delay_mask = script.split_seed * 2654435761u | 1;
    const uint8_t how = r.Byte();
    RunRaw(how, r.Rest(70000), std::move(script));
  } else {
    RunRaw(data[0], std::string_view(reinterpret_cast<const char*>(data + 1), size - 1), Script{});
  }
  return 0;
}
