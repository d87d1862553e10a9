// vl_client_icapfilter: one call of the client layer, around the exchange
// itself (exchange.cc). Before any byte goes out: the checks of the record,
// its connection and its header lines; the service's options (the record's
// copy, the shared cache, or an OPTIONS exchange); the plan of what to send
// (method, preview, Allow) and the composed head. After: the call's result
// from the exchange's, and the record's failure.
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>
#include <span>

#include "icapclient/exchange.h"
#include "icapclient/internal.h"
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
  const int64_t in_before = request->bytes_received, out_before = request->bytes_sent;
  int rc = x.Run();
  request->options_bytes_received += request->bytes_received - in_before;
  request->options_bytes_sent += request->bytes_sent - out_before;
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

// The preview the record asks for where the service offers `o.preview`
// bytes (>= 0): -1 for none.
int PreviewBytes(const vl_request& r, const ServiceOptions& o) {
  switch (r.preview_mode) {
    case VL_PREVIEW_ZERO:
      return 0;
    case VL_PREVIEW_SERVICE:
      return std::min(o.preview, kMaxPreview);
    case VL_PREVIEW_NONE:
      return -1;
    default:
      return r.preview_size > 0 ? std::min({r.preview_size, o.preview, kMaxPreview}) : -1;
  }
}

ExchangePlan PlanExchange(const vl_request& r, const ServiceOptions& o,
                          const vl_headers* http_request, bool has_body) {
  ExchangePlan plan;
  plan.method = r.method == VL_METHOD_REQMOD ? icap::Method::kReqmod : icap::Method::kRespmod;
  if (has_body && o.preview >= 0) {
    plan.preview = PreviewBytes(r, o);
    if (plan.preview >= 0 && !PreviewWanted(o, UrlExtension(http_request))) plan.preview = -1;
  }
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
