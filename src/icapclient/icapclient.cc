// Library lifetime, command line, header lists,
// connections and request records. The exchange itself is in exchange.cc.
#include "icapclient/icapclient.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/cli.h"
#include "icapclient/internal.h"

#ifndef VL_BUILD_TYPE
#define VL_BUILD_TYPE "unknown"
#endif

namespace {

std::string g_program_name = "icapclient";
std::string g_program_version = "1.0.0";
std::string g_user_agent = "icapclient/1.0.0";

void StderrHook(void* /*context*/, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  std::vfprintf(stderr, format, ap);
  va_end(ap);
}

}  // namespace

// ---------------------------------------------------------------------------
// Library lifetime

void vl_client_library_init() {
  __log_error = StderrHook;
}

void vl_client_library_release() {
  icapclient_internal::OptionsCache::Clear();
}

void vl_set_program_info(const char* name, const char* version) {
  if (name) g_program_name = name;
  if (version) g_program_version = version;
  g_user_agent = g_program_name + "/" + g_program_version;
}

namespace icapclient_internal {

const std::string& UserAgent() {
  return g_user_agent;
}

bool IsSafeUrlPart(std::string_view s) {
  for (unsigned char c : s)
    if (c <= ' ' || c == 0x7f) return false;
  return true;
}

std::string UrlHost(const std::string& host) {
  if (host.find(':') != std::string::npos && host.front() != '[') return "[" + host + "]";
  return host;
}

}  // namespace icapclient_internal

// ---------------------------------------------------------------------------
// Command line

namespace {

// The table as the shared parser's spec: exact names, positional words to the
// first "$$" entry (a later one is only listed), a missing argument handed to
// the action as null, actions' refusals left to the actions to explain.
cli::Spec ClientSpec(const vl_option* table) {
  cli::Spec spec;
  spec.positionals = cli::Positionals::kWords;
  spec.missing = cli::MissingValue::kPassNull;
  spec.messages.unknown_option = "Unknown option: {word}";
  spec.messages.unexpected_argument = "Unexpected argument: {word}";
  for (const vl_option* o = table; o->name; ++o) {
    cli::Option row{o->name, o->parameter, "", nullptr, o->description ? o->description : ""};
    if (o->action) {
      row.action = [o](const cli::Occurrence& occ) {
        const char* args[2] = {occ.value, nullptr};
        return o->action(o->name, args, o->target) ? cli::Verdict::kAccept : cli::Verdict::kRefuse;
      };
    }
    if (!spec.positional && std::strcmp(o->name, "$$") == 0) {
      spec.positional = std::move(row);
    } else {
      spec.options.push_back(std::move(row));
    }
  }
  return spec;
}

}  // namespace

int vl_args_apply(int argc, char** argv, const vl_option* table) {
  if (table == nullptr) return 0;
  const cli::Result result = cli::Parse(argc, argv, ClientSpec(table));
  if (!result.message.empty()) debug_print(1, "%s\n", result.message.c_str());
  return result.ok() ? 1 : 0;
}

void vl_args_usage(const char* progname, const vl_option* table) {
  if (table == nullptr) return;
  const std::string text = cli::Usage(progname ? progname : g_program_name, ClientSpec(table));
  std::fputs(text.c_str(), stdout);
}

int vl_cfg_set_str(const char* name, const char** argv, void* setdata) {
  if (argv == nullptr || argv[0] == nullptr) {
    debug_print(1, "Missing argument for option %s\n", name ? name : "?");
    return 0;
  }
  *static_cast<const char**>(setdata) = argv[0];
  return 1;
}

int vl_cfg_set_int(const char* name, const char** argv, void* setdata) {
  if (argv == nullptr || argv[0] == nullptr) {
    debug_print(1, "Missing argument for option %s\n", name ? name : "?");
    return 0;
  }
  const char* text = argv[0];
  const char* digits = text + ((text[0] == '-' || text[0] == '+') ? 1 : 0);
  bool ok = *digits != '\0';
  for (const char* p = digits; ok && *p; ++p) ok = *p >= '0' && *p <= '9';
  long long value = 0;
  if (ok) {
    errno = 0;
    char* end = nullptr;
    value = std::strtoll(text, &end, 10);
    ok = errno == 0 && *end == '\0' && value >= INT_MIN && value <= INT_MAX;
  }
  if (!ok) {
    debug_print(1, "Option %s expects a whole number between %d and %d, not \"%s\"\n",
                name ? name : "?", INT_MIN, INT_MAX, text);
    return 0;
  }
  *static_cast<int*>(setdata) = static_cast<int>(value);
  return 1;
}

int vl_cfg_enable(const char* /*name*/, const char** /*argv*/, void* setdata) {
  *static_cast<int*>(setdata) = 1;
  return 1;
}

int vl_cfg_version(const char* /*name*/, const char** /*argv*/, void* setdata) {
  std::printf("%s %s\n", g_program_name.c_str(), g_program_version.c_str());
  std::fflush(stdout);
  if (setdata) *static_cast<int*>(setdata) = 1;
  return 1;
}

int vl_cfg_build_info(const char* /*name*/, const char** /*argv*/, void* setdata) {
  std::printf("%s %s\n", g_program_name.c_str(), g_program_version.c_str());
#if defined(__clang__)
  std::printf("Compiler: clang %s\n", __clang_version__);
#elif defined(__GNUC__)
  std::printf("Compiler: GCC %s\n", __VERSION__);
#endif
  std::printf("Build type: %s\n", VL_BUILD_TYPE);
  std::printf("C++ standard: %ld\n", static_cast<long>(__cplusplus));
  std::fflush(stdout);
  if (setdata) *static_cast<int*>(setdata) = 1;
  return 1;
}

// ---------------------------------------------------------------------------
// Header lists

std::unique_ptr<vl_headers> vl_headers_create() {
  auto list = std::make_unique<vl_headers>();
  // Room for a usual HTTP block at once, not a reallocation per added line.
  list->lines.reserve(8);
  return list;
}

int vl_headers_add(vl_headers* list, std::string_view line) {
  list->lines.emplace_back(line);
  return 1;
}

int vl_headers_addheaders(vl_headers* list, const vl_headers* source) {
  if (source == nullptr) return 1;
  if (source == list) {
    const size_t n = list->lines.size();
    for (size_t i = 0; i < n; ++i) list->lines.push_back(list->lines[i]);
    return 1;
  }
  list->lines.insert(list->lines.end(), source->lines.begin(), source->lines.end());
  return 1;
}

void vl_headers_destroy(std::unique_ptr<vl_headers> /*list*/) {}

// ---------------------------------------------------------------------------
// Connections

vl_connection::~vl_connection() {
  if (tls) tls->Close();  // close_notify, if the socket takes it now
  tls.reset();
  if (fd_ >= 0) ::close(fd_);
}

void vl_connection::HardClose() {
  tls.reset();
  if (fd_ < 0) return;
  struct linger lg = {1, 0};
  setsockopt(fd_, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  ::close(fd_);
  fd_ = -1;
}

namespace {

using icapclient_internal::Clock;

// Waits for a connect under way on `fd` (after EINTR), at most
// `timeout_ms`. 0 when connected, else the errno (ETIMEDOUT after the wait).
int AwaitConnect(int fd, int timeout_ms) {
  pollfd p = {fd, POLLOUT, 0};
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  int rc;
  for (;;) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    rc = ::poll(&p, 1, left > 0 ? static_cast<int>(left) : 0);
    if (rc < 0 && errno == EINTR) continue;
    break;
  }
  if (rc == 0) return ETIMEDOUT;
  int err = 0;
  socklen_t len = sizeof err;
  if (rc < 0 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
  return err;
}

// Connects one address within `timeout_ms`; returns the socket, or -1 with
// the errno in *err. The socket blocks from the start and the connect waits
// in the kernel, bounded by SO_SNDTIMEO: three system calls fewer per
// connect than a non-blocking connect with poll, SO_ERROR and two fcntl.
// The send time-out stays set; the exchange's sends never block
// (MSG_DONTWAIT).
int ConnectOne(const addrinfo* ai, int timeout_ms, int* err) {
  int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
  if (fd < 0) {
    *err = errno;
    return -1;
  }
  const timeval tv = {timeout_ms / 1000, (timeout_ms % 1000) * 1000};
  int one = 1;
  *err = 0;
  if (setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0 ||
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) {
    *err = errno;
  } else if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
    // The time-out ran out (EINPROGRESS), or a signal came (EINTR: the
    // connect goes on and is waited for like a non-blocking one).
    *err = errno == EINTR ? AwaitConnect(fd, timeout_ms) : errno;
    if (*err == EINPROGRESS) *err = ETIMEDOUT;
  }
  if (*err != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The failure of a connect that ended with `err`.
void SetConnectFailure(vl_failure* f, const std::string& host, int port, int err) {
  const std::string where = host + ":" + std::to_string(port);
  vl_cause cause = vl_cause::connect_other;
  std::string text;
  if (err == ECONNREFUSED) {
    cause = vl_cause::connect_refused;
    text = "Connection refused by " + where;
  } else if (err == ETIMEDOUT) {
    cause = vl_cause::connect_timeout;
    text = "Connect to " + where + " timed out";
  } else {
    if (err == ENETUNREACH || err == EHOSTUNREACH) cause = vl_cause::connect_unreachable;
    text = "Cannot connect to " + where + ": " + std::strerror(err);
  }
  icapclient_internal::SetFailure(f, cause, err, text);
}

// A numeric IPv4 or IPv6 address with its port, as getaddrinfo would give
// it for a stream socket, in `*storage` and `*ai`; false for a name (or an
// address with a scope, which getaddrinfo resolves).
bool NumericAddress(const std::string& host, int port, sockaddr_storage* storage, addrinfo* ai) {
  *storage = {};
  *ai = {};
  auto* v4 = reinterpret_cast<sockaddr_in*>(storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(storage);
  if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(port));
    ai->ai_addrlen = sizeof *v4;
  } else if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(port));
    ai->ai_addrlen = sizeof *v6;
  } else {
    return false;
  }
  ai->ai_family = storage->ss_family;
  ai->ai_socktype = SOCK_STREAM;
  ai->ai_protocol = IPPROTO_TCP;
  ai->ai_addr = reinterpret_cast<sockaddr*>(storage);
  return true;
}

}  // namespace

namespace icapclient_internal {

void SetFailure(vl_failure* f, vl_cause cause, int code, std::string_view text) {
  if (f == nullptr) return;
  f->cause = cause;
  f->code = code;
  f->detail.clear();
  f->text.assign(text);
}

std::string ErrnoName(int err) {
  const char* name = strerrorname_np(err);
  return name ? name : "errno " + std::to_string(err);
}

namespace {

int64_t SteadyNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

// Milliseconds (rounded up) before `at` (steady-clock nanoseconds; 0: none),
// capped at `cap`; 0 once it has passed.
int LeftMs(int64_t at, int cap) {
  if (at == 0) return cap;
  const int64_t now = SteadyNowNs();
  if (at <= now) return 0;
  const int64_t left_ms = (at - now + 999999) / 1000000;
  return left_ms < cap ? static_cast<int>(left_ms) : cap;
}

}  // namespace

int StopLeftMs(const std::atomic<int64_t>* stop, int cap) {
  return LeftMs(stop ? stop->load(std::memory_order_relaxed) : 0, cap);
}

int DeadlinesLeftMs(const vl_request& request, int cap) {
  const int left = StopLeftMs(request.stop_deadline, cap);
  return left == 0 ? 0 : LeftMs(request.exchange_deadline, left);
}

bool ExchangeDeadlinePassed(const vl_request& request) {
  return request.exchange_deadline != 0 && request.exchange_deadline <= SteadyNowNs();
}

int ConnectSocket(const std::string& host, int port, int timeout_ms, vl_failure* failure,
                  vl_connect_times* times) {
  *times = vl_connect_times{};
  if (host.empty() || port <= 0 || port > 65535) {
    debug_print(3, "Cannot connect: bad address %s:%d\n", host.c_str(), port);
    SetFailure(failure, vl_cause::connect_other, 0,
               "Cannot connect: bad address " + host + ":" + std::to_string(port));
    return -1;
  }
  // A numeric address needs no resolver. Names go to getaddrinfo, without
  // AI_ADDRCONFIG: it opens a netlink socket on every call and can hide ::1
  // on machines whose only IPv6 address is the loopback.
  sockaddr_storage numeric_addr;
  addrinfo numeric_ai;
  const bool numeric = NumericAddress(host, port, &numeric_addr, &numeric_ai);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* list = nullptr;
  const Clock::time_point t0 = Clock::now();
  int rc = numeric ? 0 : getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list);
  const Clock::time_point t1 = Clock::now();
  if (!numeric) times->resolve_us = Micros(t0, t1);
  if (rc != 0) {
    debug_print(3, "Cannot resolve %s: %s\n", host.c_str(), gai_strerror(rc));
    SetFailure(failure, vl_cause::connect_dns, 0,
               "Cannot resolve " + host + ": " + gai_strerror(rc));
    return -1;
  }
  int err = 0;
  int fd = -1;
  for (const addrinfo* ai = numeric ? &numeric_ai : list; ai && fd < 0; ai = ai->ai_next)
    fd = ConnectOne(ai, timeout_ms, &err);
  if (list != nullptr) freeaddrinfo(list);
  if (fd < 0) {
    debug_print(3, "Cannot connect to %s:%d: %s\n", host.c_str(), port,
                err == ETIMEDOUT ? "connect timed out" : std::strerror(err));
    SetConnectFailure(failure, host, port, err);
    return -1;
  }
  times->connect_us = Micros(t1, Clock::now());
  if (failure) failure->Clear();
  return fd;
}

}  // namespace icapclient_internal

bool vl_connection::Reopen(int timeout_ms, vl_failure* failure) {
  const auto deadline = icapclient_internal::Clock::now() + std::chrono::milliseconds(timeout_ms);
  HardClose();
  fd_ = icapclient_internal::ConnectSocket(host_, port_, timeout_ms, failure, &times);
  out_of_step = false;
  exchanges = 0;
  recv_timeout_ms = 0;
  if (fd_ < 0) return false;
  return tls_client == nullptr || icapclient_internal::StartTls(*this, deadline, failure);
}

std::unique_ptr<vl_connection> vl_connect(const char* host, int port, int timeout,
                                          vl_failure* failure,
                                          const std::atomic<int64_t>* stop_deadline) {
  using namespace icapclient_internal;
  if (host == nullptr) {
    debug_print(3, "Cannot connect: no host\n");
    SetFailure(failure, vl_cause::connect_other, 0, "Cannot connect: no host");
    return nullptr;
  }
  std::string name = host;
  if (name.size() > 2 && name.front() == '[' && name.back() == ']')
    name = name.substr(1, name.size() - 2);
  const int timeout_ms = StopLeftMs(stop_deadline, TimeoutMs(timeout));
  if (timeout_ms == 0) {
    SetConnectFailure(failure, name, port, ETIMEDOUT);
    return nullptr;
  }
  vl_connect_times times;
  int fd = ConnectSocket(name, port, timeout_ms, failure, &times);
  if (fd < 0) return nullptr;
  auto c = std::make_unique<vl_connection>(fd, name, port);
  c->times = times;
  return c;
}

std::unique_ptr<vl_connection> vl_connect_to(const char* host, int port, int /*flags*/,
                                             int timeout) {
  return vl_connect(host, port, timeout, nullptr);
}

const vl_connect_times& vl_connection_times(const vl_connection* connection) {
  return connection->times;
}

void vl_connection_hard_close(std::unique_ptr<vl_connection> connection) {
  if (connection) connection->HardClose();
}

bool vl_connection_idle_wait(vl_connection* connection, int ms, int wake_fd) {
  using icapclient_internal::Clock;
  connection->seen_idle = false;
  const Clock::time_point end = Clock::now() + std::chrono::milliseconds(ms > 0 ? ms : 0);
  bool watching = connection->fd() >= 0;
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now()).count();
    pollfd p[2] = {{wake_fd, POLLIN, 0}, {watching ? connection->fd() : -1, POLLIN, 0}};
    const int rc = ::poll(p, 2, left > 0 ? static_cast<int>(std::min<int64_t>(left, INT_MAX)) : 0);
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) {
      watching = false;  // not seen: the exchange checks for itself
      break;
    }
    if (rc > 0 && (p[0].revents & (POLLIN | POLLHUP | POLLERR))) return false;
    // Something came on the connection: the exchange's check says what.
    if (rc > 0 && p[1].revents != 0) watching = false;
    if (Clock::now() >= end) break;
  }
  // Bytes a TLS session holds, sent or received, are not on the socket: the
  // exchange's own check looks at them.
  if (connection->tls != nullptr &&
      (connection->tls->HasUnsent() || connection->tls->HasBuffered()))
    watching = false;
  connection->seen_idle = watching;
  return true;
}

// ---------------------------------------------------------------------------
// Request records

// Host, service and what is made from them (request_target, with the port
// and User-Agent it names, and url_parts_safe) stay for SetAddress to
// compare.
void vl_request_state::Clear() {
  connection = nullptr;
  xheaders.clear();
  head.clear();
  cache_key.clear();
  icap_parser.Reset(icap::kMaxHeaderBlock);  // the limit of a new parser
  http_parser.Reset(icap::kMaxHeaderBlock);
  decoder.Reset();
  options = {};
}

void vl_request_state::SetAddress(std::string_view new_host, std::string_view new_service,
                                  int port) {
  if (host != new_host || service != new_service) {
    host.assign(new_host);
    service.assign(new_service);
    request_target.clear();
    url_parts_safe =
        icapclient_internal::IsSafeUrlPart(host) && icapclient_internal::IsSafeUrlPart(service);
  }
  if (port != target_port || target_agent != icapclient_internal::UserAgent())
    request_target.clear();
}

bool vl_request_state::TooLargeToKeep() const {
  constexpr size_t kKeepText = 16 * 1024;  // bytes held by the head and the other strings
  constexpr size_t kKeepLines = 64;        // extra header lines
  return head.capacity() + request_target.capacity() + target_agent.capacity() + host.capacity() +
                 service.capacity() + cache_key.capacity() >
             kKeepText ||
         xheaders.capacity() > kKeepLines;
}

namespace icapclient_internal {
namespace {

// The state the thread's last record left, kept for its next record. The
// flag, which needs no destructor, tells that the spare is gone at the
// thread's exit, when records that other thread-local objects destroy may
// still give their state back.
thread_local bool t_spare_gone = false;
struct SpareState {
  std::unique_ptr<vl_request_state> state;
  ~SpareState() { t_spare_gone = true; }
};
thread_local SpareState t_spare;

}  // namespace

std::unique_ptr<vl_request_state> TakeState() {
  if (!t_spare_gone && t_spare.state) return std::move(t_spare.state);
  return std::make_unique<vl_request_state>();
}

void GiveState(std::unique_ptr<vl_request_state> state) {
  if (!state || t_spare_gone || t_spare.state || state->TooLargeToKeep()) return;
  state->Clear();
  t_spare.state = std::move(state);
}

}  // namespace icapclient_internal

vl_request::vl_request() = default;
vl_request::~vl_request() {
  icapclient_internal::GiveState(std::move(state));
}

std::unique_ptr<vl_request> vl_client_request(vl_connection* connection, const char* host,
                                              const char* service) {
  auto r = std::make_unique<vl_request>();
  r->state = icapclient_internal::TakeState();
  r->state->connection = connection;
  r->state->SetAddress(host && *host ? std::string_view(host)
                       : connection  ? std::string_view(connection->host())
                                     : std::string_view(),
                       service ? service : "", connection ? connection->port() : -1);
  return r;
}

void vl_icap_add_xheader(vl_request* request, std::string_view line) {
  request->state->xheaders.emplace_back(line);
}

void vl_icap_append_xheaders(vl_request* request, const vl_headers* list) {
  if (list == nullptr) return;
  auto& x = request->state->xheaders;
  x.insert(x.end(), list->lines.begin(), list->lines.end());
}

namespace icapclient_internal {

void ClearResults(vl_request* request) {
  request->keep_alive = 0;
  request->status = 0;
  request->bytes_received = 0;
  request->bytes_sent = 0;
  request->times = vl_exchange_times{};
  request->failure.Clear();
}

}  // namespace icapclient_internal

void vl_client_request_reuse(vl_request* request) {
  request->state->xheaders.clear();
  icapclient_internal::ClearResults(request);
}

std::string vl_cause_name(const vl_failure& f) {
  using icapclient_internal::ErrnoName;
  switch (f.cause) {
    case vl_cause::none:
      return "";
    case vl_cause::icap_status:
      return "icap." + std::to_string(f.code) + (f.detail.empty() ? "" : " " + f.detail);
    case vl_cause::protocol:
      return "protocol." + f.detail;
    case vl_cause::source:
      return f.code ? "source." + ErrnoName(f.code) : "source.read failed";
    case vl_cause::io_error:
      return "io." + ErrnoName(f.code);
    default:
      break;
  }
  if (f.cause == vl_cause::tls_alert) return "tls.alert " + f.detail;
  static constexpr const char* kNames[] = {
      "",
      "connect.refused",
      "connect.unreachable",
      "connect.dns",
      "connect.timeout",
      "connect.other",
      "timeout.options",
      "timeout.send",
      "timeout.first_byte",
      "timeout.continue",
      "timeout.body",
      "closed.before_answer",
      "closed.mid_answer",
      "reset.before_answer",
      "reset.mid_answer",
      "",
      "",
      "",
      "sink.refused",
      "request.refused",
      "",
      "tls.handshake",
      "tls.untrusted",
      "tls.name_mismatch",
  };
  const auto i = static_cast<size_t>(f.cause);
  return i < std::size(kNames) ? kNames[i] : "";
}

void vl_request_destroy(std::unique_ptr<vl_request> /*request*/) {}

void std::default_delete<vl_connection>::operator()(vl_connection* connection) const {
  delete connection;
}
