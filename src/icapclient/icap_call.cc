// vl_client_icapfilter and vl_call_start/resume/finish: one call of the
// client layer, around the exchange itself (exchange.cc), as one machine
// (Call) that the blocking call runs to its end and the non-blocking one
// steps: the checks and the plan of what to send (call_plan.h), the
// service's options (the record's copy, the shared cache, or an OPTIONS
// exchange), the exchange, and after it the call's result from the
// exchange's and the record's failure.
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

#include "icapclient/call_plan.h"
#include "icapclient/connector.h"
#include "icapclient/exchange.h"
#include "icapclient/internal.h"
#include "icapclient/scratch_buffer.h"

namespace icapclient_internal {
namespace {

using icap::WireError;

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
    w.deadline_ns = SteadyNs(next);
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
