// vl_client_icapfilter and vl_call_start/resume/finish: one call of the
// client layer, around the exchange itself (exchange.cc), as one machine
// (Call) that the blocking call runs to its end and the non-blocking one
// steps. Before any byte goes out: the checks of the record,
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
#include <optional>
#include <span>
#include <utility>

#include "icapclient/connector.h"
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
// call as a Scratch value (its `in` buffer: the receives that wait; its
// `body` buffer: the stash of the bytes read past a preview) and, when the
// call ends, tells the buffers how much of them the call used
// (ScratchBuffer::Done) and gives the pair back. An exchange runs on one
// thread from start to end and leaves nothing in it.
class ScratchLease {
 public:
  ScratchLease() : pool_(ScratchPool::ForThisThread()), pair_(pool_.TakeOrBorrow()) {
    pair_->in.Reserve(kCallInput);
    pair_->body.Reserve(kPreviewStash);
    scratch_.in = {pair_->in.data(), kCallInput};
    scratch_.stash = {pair_->body.data(), kPreviewStash};
  }
  ScratchLease(const ScratchLease&) = delete;
  ScratchLease& operator=(const ScratchLease&) = delete;
  ~ScratchLease() {
    pair_->in.Done(scratch_.in_used);
    pair_->body.Done(scratch_.stash_used);
    pool_.Give(std::move(pair_), Clock::now());
  }
  Scratch& scratch() { return scratch_; }

 private:
  ScratchPool& pool_;
  std::unique_ptr<ScratchPair> pair_;
  Scratch scratch_;
};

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

// One vl_client_icapfilter call as a machine: the checks, the service's
// options (the record's copy, the shared cache, or an OPTIONS exchange, and
// the reconnect after an OPTIONS answer that closed), the exchange itself
// and its result. In kBlocking mode Start() runs it to its end, every stage
// waiting where it must (the exchange in Exchange::Run, the cache on its
// condition, the reconnect in the connector's poll driver); in
// kNonBlocking mode each stage goes as far as it can and says what it waits
// for. The call holds its scratch buffers from Start to its end.
class Call {
 public:
  enum class Mode { kBlocking, kNonBlocking };
  Call(Mode mode, vl_request* request, int timeout, const vl_headers* http_request,
       const vl_headers* http_response, void* source, vl_read_callback read_cb, void* sink,
       vl_write_callback write_cb)
      : mode_(mode),
        req_(request),
        timeout_(timeout),
        http_request_(http_request),
        http_response_(http_response),
        source_(source),
        read_cb_(read_cb),
        sink_(sink),
        write_cb_(write_cb) {}
  ~Call();
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;

  vl_wait Start();
  vl_wait Resume(short revents);
  // The call's result; a call not yet ended is ended first, as by its
  // time-out. The scratch buffers go back to the pool.
  int Finish();

 private:
  enum class Stage { kCacheWait, kOptions, kReconnect, kExchange, kDone };
  // What an OPTIONS exchange is for: learning the options before the
  // request, or the request itself (method OPTIONS, which also refreshes
  // the cache).
  enum class Purpose { kLearn, kRefresh };

  vl_connection& connection() const { return *st_->connection; }
  vl_wait Learn();
  vl_wait LookUp(Clock::time_point until);
  vl_wait BeginOptions(Purpose purpose);
  vl_wait OptionsEnded(int rc);
  int OptionsResult(int rc, CachedOptions* fresh);
  vl_wait Reconnect();
  vl_wait Reconnected();
  vl_wait AfterOptions();
  vl_wait RunExchange();
  vl_wait StepExchange(short revents);
  vl_wait ExchangeEnded(int rc);
  void Expire();
  // A failure before the request: the connection stays in step unless the
  // OPTIONS exchange left it out of step.
  vl_wait FailLearn(int rc) {
    connection().out_of_step = !in_step_;
    return End(rc);
  }
  vl_wait End(int rc) {
    result_ = rc;
    stage_ = Stage::kDone;
    return vl_wait{};
  }

  const Mode mode_;
  vl_request* const req_;
  const int timeout_;
  const vl_headers* const http_request_;
  const vl_headers* const http_response_;
  void* const source_;
  const vl_read_callback read_cb_;
  void* const sink_;
  const vl_write_callback write_cb_;

  vl_request_state* st_ = nullptr;
  Stage stage_ = Stage::kDone;
  Purpose purpose_ = Purpose::kLearn;
  int result_ = 0;
  bool in_step_ = true;    // the connection may carry the request
  bool fetching_ = false;  // this call fetches the OPTIONS for the cache (Store or Abandon owed)
  Clock::time_point options_until_;         // the wait for another's OPTIONS ends then
  int64_t in_before_ = 0, out_before_ = 0;  // byte counts before the OPTIONS exchange
  ExchangePlan plan_;
  std::optional<ScratchLease> lease_;
  std::optional<Exchange> x_;
  std::optional<Connector> connector_;
};

Call::~Call() {
  if (fetching_) OptionsCache::Abandon(st_->cache_key);
  if (stage_ != Stage::kDone && st_ != nullptr) connection().out_of_step = true;
}

vl_wait Call::Start() {
  ClearResults(req_);
  if (int e = CheckCall(req_, http_request_, http_response_); e != 0) return End(e);
  st_ = req_->state.get();
  lease_.emplace();
  return Learn();
}

vl_wait Call::Learn() {
  if (st_->options.options && Clock::now() < st_->options.expires) return AfterOptions();
  CacheKey(*st_);
  const int wait_ms = DeadlinesLeftMs(*req_, TimeoutMs(timeout_));
  options_until_ = Clock::now() + std::chrono::milliseconds(wait_ms);
  return LookUp(mode_ == Mode::kBlocking ? options_until_ : Clock::now());
}

// Looks in the cache, waiting until `until` for another's fetch. A
// non-blocking call looks again every VL_OPTIONS_POLL_MS until its own
// wait ends.
vl_wait Call::LookUp(Clock::time_point until) {
  switch (OptionsCache::Get(st_->cache_key, until, &st_->options)) {
    case OptionsCache::Lookup::kFound:
      return AfterOptions();
    case OptionsCache::Lookup::kFetch:
      fetching_ = true;
      return BeginOptions(Purpose::kLearn);
    case OptionsCache::Lookup::kTimedOut:
      break;
  }
  const Clock::time_point now = Clock::now();
  if (mode_ == Mode::kNonBlocking && now < options_until_) {
    stage_ = Stage::kCacheWait;
    const Clock::time_point next =
        std::min(options_until_, now + std::chrono::milliseconds(VL_OPTIONS_POLL_MS));
    vl_wait w;
    w.want = vl_wait::what::read;
    w.fd = connection().fd();
    w.deadline_ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(next.time_since_epoch()).count();
    return w;
  }
  debug_print(3, "Waiting for the OPTIONS of service %s timed out\n", st_->service.c_str());
  SetFailure(&req_->failure, vl_cause::timeout_options, 0,
             "time-out waiting for the OPTIONS of service " + st_->service);
  return FailLearn(VL_ERR_TIMEOUT);
}

vl_wait Call::BeginOptions(Purpose purpose) {
  purpose_ = purpose;
  icap::RequestHead head;
  head.method = icap::Method::kOptions;
  head.target = RequestTarget(*st_);
  st_->head.clear();
  icap::ComposeRequestHead(&st_->head, head);
  st_->icap_parser.Reset();
  ExchangeRequest what;
  what.method = icap::Method::kOptions;
  in_before_ = req_->bytes_received;
  out_before_ = req_->bytes_sent;
  stage_ = Stage::kOptions;
  x_.emplace(req_, timeout_, lease_->scratch(), what);
  return RunExchange();
}

// The OPTIONS exchange's result: its status (> 0) with `*fresh` filled, or
// a VL_ERR_* code.
int Call::OptionsResult(int rc, CachedOptions* fresh) {
  req_->options_bytes_received += req_->bytes_received - in_before_;
  req_->options_bytes_sent += req_->bytes_sent - out_before_;
  in_step_ = rc == 0 && x_->in_step();
  if (rc != 0) return rc;
  const int status = x_->status();
  if (status < 200 || status > 299) {
    debug_print(3, "OPTIONS for service %s answered with status %d\n", st_->service.c_str(),
                status);
    StatusFailure(req_, "OPTIONS", status);
    return VL_ERR_STATUS;
  }
  auto o = std::make_shared<ServiceOptions>();
  ApplyOptions(x_->answer_head(), o.get());
  fresh->expires =
      o->ttl >= 0 ? Clock::now() + std::chrono::seconds(o->ttl) : Clock::time_point::max();
  fresh->options = std::move(o);
  return status;
}

vl_wait Call::OptionsEnded(int rc) {
  CachedOptions fresh;
  const int result = OptionsResult(rc, &fresh);
  x_.reset();
  if (purpose_ == Purpose::kRefresh) {
    if (result > 0) {
      OptionsCache::Store(CacheKey(*st_), fresh);
      st_->options = fresh;
    }
    req_->keep_alive = result > 0 && in_step_;
    connection().out_of_step = !in_step_;
    return End(result);
  }
  const bool fetching = std::exchange(fetching_, false);
  if (result <= 0) {
    if (fetching) OptionsCache::Abandon(st_->cache_key);
    return FailLearn(result);
  }
  OptionsCache::Store(st_->cache_key, fresh);
  st_->options = fresh;
  return in_step_ ? AfterOptions() : Reconnect();
}

// The server closes after OPTIONS (or left bytes behind): the request goes
// out on a new connection to the same server.
vl_wait Call::Reconnect() {
  vl_connection& c = connection();
  debug_print(3, "The OPTIONS answer closed the connection to %s:%d; reconnecting\n",
              c.host().c_str(), c.port());
  const int connect_ms = DeadlinesLeftMs(*req_, TimeoutMs(timeout_));
  if (mode_ == Mode::kBlocking) {
    if (!c.Reopen(connect_ms, &req_->failure)) return FailLearn(VL_ERR_IO);
    in_step_ = true;
    return AfterOptions();
  }
  c.HardClose();
  connector_.emplace(c.tls_client, c.tls_sessions);
  connector_->KeepSocketAfterTlsFailure();
  stage_ = Stage::kReconnect;
  const vl_wait w =
      connector_->Start(c.host(), c.port(), connect_ms, Connector::Mode::kNonBlocking);
  return w.want == vl_wait::what::done ? Reconnected() : w;
}

vl_wait Call::Reconnected() {
  const bool connected = connection().Adopt(*connector_, &req_->failure);
  connector_.reset();
  if (!connected) return FailLearn(VL_ERR_IO);
  in_step_ = true;
  return AfterOptions();
}

vl_wait Call::AfterOptions() {
  if (req_->method == VL_METHOD_OPTIONS) return BeginOptions(Purpose::kRefresh);
  const bool has_body = source_ != nullptr && read_cb_ != nullptr;
  plan_ = PlanExchange(*req_, *st_->options.options, http_request_, has_body);
  ComposeHead(*st_, plan_, http_request_, http_response_, has_body);
  st_->icap_parser.Reset();
  req_->status = 0;  // not the OPTIONS answer's
  const ExchangeRequest what{
      plan_.method, plan_.preview, plan_.allow_204, plan_.allow_206, has_body ? source_ : nullptr,
      read_cb_,     sink_,         write_cb_};
  stage_ = Stage::kExchange;
  x_.emplace(req_, timeout_, lease_->scratch(), what);
  return RunExchange();
}

vl_wait Call::RunExchange() {
  if (mode_ == Mode::kBlocking) return ExchangeEnded(x_->Run());
  if (int e = x_->Begin(); e != 0) {
    x_->Report();
    return ExchangeEnded(e);
  }
  return StepExchange(0);
}

vl_wait Call::StepExchange(short revents) {
  vl_wait w;
  const int e = x_->Advance(revents, &w);
  if (e == 0 && w.want != vl_wait::what::done) return w;
  x_->Report();
  return ExchangeEnded(e);
}

vl_wait Call::ExchangeEnded(int rc) {
  if (stage_ == Stage::kOptions) return OptionsEnded(rc);
  const int result = MapResult(req_, plan_.method, *x_, rc);
  x_.reset();
  return End(result);
}

vl_wait Call::Resume(short revents) {
  switch (stage_) {
    case Stage::kCacheWait:
      // The idle connection turned readable: no more waiting for another's
      // fetch (the connection would stay readable), an OPTIONS exchange of
      // its own finds out what came.
      if (revents != 0) return BeginOptions(Purpose::kLearn);
      return LookUp(Clock::now());
    case Stage::kOptions:
    case Stage::kExchange:
      return StepExchange(revents);
    case Stage::kReconnect: {
      const vl_wait w = connector_->Resume(revents);
      return w.want == vl_wait::what::done ? Reconnected() : w;
    }
    case Stage::kDone:
      break;
  }
  return vl_wait{};
}

void Call::Expire() {
  switch (stage_) {
    case Stage::kCacheWait:
      options_until_ = Clock::now();
      LookUp(options_until_);
      break;
    case Stage::kOptions:
    case Stage::kExchange: {
      const int e = x_->Expire();
      x_->Report();
      ExchangeEnded(e);
      break;
    }
    case Stage::kReconnect:
      connector_->Expire();
      Reconnected();
      break;
    case Stage::kDone:
      break;
  }
}

int Call::Finish() {
  if (stage_ != Stage::kDone) Expire();
  lease_.reset();
  return result_;
}

}  // namespace
}  // namespace icapclient_internal

using namespace icapclient_internal;

int vl_client_icapfilter(vl_request* request, int timeout, const vl_headers* http_request,
                         const vl_headers* http_response, void* source, vl_read_callback read_cb,
                         void* sink, vl_write_callback write_cb) {
  Call call(Call::Mode::kBlocking, request, timeout, http_request, http_response, source, read_cb,
            sink, write_cb);
  call.Start();
  return call.Finish();
}

struct vl_call {
  template <typename... Args>
  explicit vl_call(Args... args) : call(Call::Mode::kNonBlocking, args...) {}
  Call call;
};

void std::default_delete<vl_call>::operator()(vl_call* call) const {
  delete call;
}

std::unique_ptr<vl_call> vl_call_start(vl_request* request, int timeout,
                                       const vl_headers* http_request,
                                       const vl_headers* http_response, void* source,
                                       vl_read_callback read_cb, void* sink,
                                       vl_write_callback write_cb, vl_wait* next) {
  auto call = std::make_unique<vl_call>(request, timeout, http_request, http_response, source,
                                        read_cb, sink, write_cb);
  *next = call->call.Start();
  return call;
}

vl_wait vl_call_resume(vl_call* call, short revents) {
  return call->call.Resume(revents);
}

int vl_call_finish(std::unique_ptr<vl_call> call) {
  return call->call.Finish();
}
