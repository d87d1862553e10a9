// Connections: connecting (numeric addresses without the resolver, a
// bounded wait for connect), reopening, closing with a reset and the idle
// wait between exchanges; with them the failure records and the deadlines
// every wait of the layer is bounded by.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>

#include "icapclient/icapclient.h"
#include "icapclient/internal.h"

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
  f->hint = vl_hint::none;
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
