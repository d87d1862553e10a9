// Connecting: numeric addresses without the resolver, every address in turn
// within the time-out, the TLS handshake; the blocking connect calls and
// the non-blocking ones, all on one machine (Connector).
#include "icapclient/connector.h"

#include <arpa/inet.h>
#include <fcntl.h>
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

// Starts a non-blocking connect of one address: the socket, with 0 in *err
// when connected at once or EINPROGRESS when under way; -1 with the errno in
// *err when it failed.
int StartConnect(const addrinfo* ai, int* err) {
  int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
  if (fd < 0) {
    *err = errno;
    return -1;
  }
  int one = 1;
  *err = 0;
  if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) {
    *err = errno;
  } else if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
    *err = errno == EINTR ? EINPROGRESS : errno;
  }
  if (*err != 0 && *err != EINPROGRESS) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

namespace icapclient_internal {

namespace {

vl_wait WaitFor(vl_wait::what want, int fd, Clock::time_point deadline) {
  vl_wait w;
  w.want = want;
  w.fd = fd;
  w.deadline_ns = SteadyNs(deadline);
  return w;
}

}  // namespace

Connector::~Connector() {
  if (fd_ >= 0) ::close(fd_);
  if (list_ != nullptr) freeaddrinfo(list_);
}

vl_wait Connector::Open(const char* host, int port, int timeout, const std::atomic<int64_t>* stop,
                        Mode mode) {
  if (host == nullptr) {
    debug_print(3, "Cannot connect: no host\n");
    SetFailure(&failure_, vl_cause::connect_other, 0, "Cannot connect: no host");
    return End();
  }
  std::string name = host;
  if (name.size() > 2 && name.front() == '[' && name.back() == ']')
    name = name.substr(1, name.size() - 2);
  const int timeout_ms = StopLeftMs(stop, TimeoutMs(timeout));
  if (timeout_ms == 0) {
    SetConnectFailure(&failure_, name, port, ETIMEDOUT);
    return End();
  }
  return Start(name, port, timeout_ms, mode);
}

vl_wait Connector::Start(const std::string& host, int port, int timeout_ms, Mode mode) {
  host_ = host;
  port_ = port;
  timeout_ms_ = timeout_ms;
  mode_ = mode;
  stage_ = Stage::kConnect;
  times_ = vl_connect_times{};
  tls_deadline_ = Clock::now() + std::chrono::milliseconds(timeout_ms);
  if (host_.empty() || port <= 0 || port > 65535) {
    debug_print(3, "Cannot connect: bad address %s:%d\n", host_.c_str(), port);
    SetFailure(&failure_, vl_cause::connect_other, 0,
               "Cannot connect: bad address " + host_ + ":" + std::to_string(port));
    return End();
  }
  // A numeric address needs no resolver. Names go to getaddrinfo, without
  // AI_ADDRCONFIG: it opens a netlink socket on every call and can hide ::1
  // on machines whose only IPv6 address is the loopback.
  const bool numeric = NumericAddress(host_, port, &numeric_addr_, &numeric_ai_);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  const Clock::time_point t0 = Clock::now();
  int rc = numeric ? 0 : getaddrinfo(host_.c_str(), std::to_string(port).c_str(), &hints, &list_);
  resolved_ = Clock::now();
  if (!numeric) times_.resolve_us = Micros(t0, resolved_);
  if (rc != 0) {
    debug_print(3, "Cannot resolve %s: %s\n", host_.c_str(), gai_strerror(rc));
    SetFailure(&failure_, vl_cause::connect_dns, 0,
               "Cannot resolve " + host_ + ": " + gai_strerror(rc));
    return End();
  }
  next_ = numeric ? &numeric_ai_ : list_;
  return NextAddress();
}

vl_wait Connector::NextAddress() {
  while (next_ != nullptr) {
    const addrinfo* ai = next_;
    next_ = ai->ai_next;
    if (mode_ == Mode::kInKernel) {
      fd_ = ConnectOne(ai, timeout_ms_, &err_);
      if (fd_ >= 0) return Connected();
      continue;
    }
    fd_ = StartConnect(ai, &err_);
    if (fd_ < 0) continue;
    if (err_ == 0) return ResumeConnect(POLLOUT);
    addr_deadline_ = Clock::now() + std::chrono::milliseconds(timeout_ms_);
    return WaitFor(vl_wait::what::write, fd_, addr_deadline_);
  }
  debug_print(3, "Cannot connect to %s:%d: %s\n", host_.c_str(), port_,
              err_ == ETIMEDOUT ? "connect timed out" : std::strerror(err_));
  SetConnectFailure(&failure_, host_, port_, err_);
  return End();
}

vl_wait Connector::ResumeConnect(short revents) {
  if (revents == 0) {
    if (Clock::now() < addr_deadline_) return WaitFor(vl_wait::what::write, fd_, addr_deadline_);
    err_ = ETIMEDOUT;
  } else {
    socklen_t len = sizeof err_;
    if (getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err_, &len) != 0) err_ = errno;
    // Blocking again, as a connect in the kernel leaves the socket: the
    // exchanges choose per call whether to wait.
    if (err_ == 0 && fcntl(fd_, F_SETFL, 0) != 0) err_ = errno;
    if (err_ == 0) return Connected();
  }
  ::close(fd_);
  fd_ = -1;
  return NextAddress();
}

vl_wait Connector::Connected() {
  times_.connect_us = Micros(resolved_, Clock::now());
  conn_ = std::make_unique<vl_connection>(fd_, host_, port_);
  fd_ = -1;
  conn_->times = times_;
  if (tls_client_ == nullptr) return End();
  conn_->tls_client = tls_client_;
  conn_->tls_sessions = sessions_;
  stage_ = Stage::kHandshake;
  tls_start_ = Clock::now();
  const std::string key = host_ + ":" + std::to_string(port_);
  link_ = TlsLink::Client(TlsContext(*tls_client_), TlsCache(sessions_), conn_->fd(), host_, key,
                          &why_);
  if (link_ == nullptr) return EndTls(nullptr);
  return StepHandshake();
}

vl_wait Connector::StepHandshake() {
  const tls::IoStatus s = link_->Handshake();
  if (s == tls::IoStatus::done) return EndTls(std::move(link_));
  if (s == tls::IoStatus::error) {
    why_ = link_->failure();
    return EndTls(nullptr);
  }
  if (Clock::now() >= tls_deadline_) return HandshakeTimedOut();
  return WaitFor(s == tls::IoStatus::want_write ? vl_wait::what::write : vl_wait::what::read,
                 conn_->fd(), tls_deadline_);
}

vl_wait Connector::HandshakeTimedOut() {
  why_ = {tls::Cause::handshake, -1, 0, "no handshake within the time-out"};
  return EndTls(nullptr);
}

vl_wait Connector::EndTls(std::unique_ptr<TlsLink> link) {
  link_.reset();
  const int64_t elapsed_us = Micros(tls_start_, Clock::now());
  if (!FinishTls(*conn_, std::move(link), why_, elapsed_us, &failure_)) {
    if (keep_after_tls_failure_) {
      tls_failed_ = std::move(conn_);
    } else {
      conn_->HardClose();
      conn_.reset();
    }
  }
  return End();
}

vl_wait Connector::Resume(short revents) {
  switch (stage_) {
    case Stage::kConnect:
      return ResumeConnect(revents);
    case Stage::kHandshake:
      if (revents == 0 && Clock::now() >= tls_deadline_) return HandshakeTimedOut();
      return StepHandshake();
    case Stage::kDone:
      break;
  }
  return vl_wait{};
}

void Connector::Expire() {
  if (stage_ == Stage::kConnect) {
    addr_deadline_ = Clock::now();
    next_ = nullptr;
    ResumeConnect(0);
  } else if (stage_ == Stage::kHandshake) {
    HandshakeTimedOut();
  }
}

void Connector::Drive(vl_wait next) {
  while (next.want != vl_wait::what::done) {
    pollfd p = {next.fd, WaitEvents(next.want), 0};
    const int rc = ::poll(&p, 1, LeftMs(next.deadline_ns, INT_MAX));
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) {
      Expire();
      return;
    }
    next = Resume(rc > 0 ? p.revents : 0);
  }
}

std::unique_ptr<vl_connection> Connector::Take(vl_failure* failure) {
  if (!done()) Expire();
  if (failure != nullptr) {
    if (conn_ != nullptr)
      failure->Clear();
    else
      *failure = std::move(failure_);
  }
  return std::move(conn_);
}

}  // namespace icapclient_internal

using icapclient_internal::Connector;

bool vl_connection::Reopen(int timeout_ms, vl_failure* failure) {
  HardClose();
  Connector c(tls_client, tls_sessions);
  c.KeepSocketAfterTlsFailure();
  c.Drive(c.Start(host_, port_, timeout_ms, Connector::Mode::kInKernel));
  return Adopt(c, failure);
}

bool vl_connection::Adopt(Connector& connector, vl_failure* failure) {
  std::unique_ptr<vl_connection> fresh = connector.Take(failure);
  std::unique_ptr<vl_connection> without_tls = fresh ? nullptr : connector.TakeTlsFailed();
  if (fresh != nullptr || without_tls != nullptr) Replace(fresh ? *fresh : *without_tls);
  out_of_step = false;
  exchanges = 0;
  recv_timeout_ms = 0;
  return fresh != nullptr;
}

std::unique_ptr<vl_connection> vl_connect(const char* host, int port, int timeout,
                                          vl_failure* failure,
                                          const std::atomic<int64_t>* stop_deadline) {
  Connector c(nullptr, nullptr);
  c.Drive(c.Open(host, port, timeout, stop_deadline, Connector::Mode::kInKernel));
  return c.Take(failure);
}

std::unique_ptr<vl_connection> vl_connect_tls(const char* host, int port, int timeout,
                                              const std::shared_ptr<vl_tls_client>& tls,
                                              vl_tls_sessions* sessions, vl_failure* failure,
                                              const std::atomic<int64_t>* stop_deadline) {
  Connector c(tls, sessions);
  c.Drive(c.Open(host, port, timeout, stop_deadline, Connector::Mode::kInKernel));
  return c.Take(failure);
}

struct vl_connect_op {
  explicit vl_connect_op(const std::shared_ptr<vl_tls_client>& tls, vl_tls_sessions* sessions)
      : connector(tls, sessions) {}
  Connector connector;
};

void std::default_delete<vl_connect_op>::operator()(vl_connect_op* op) const {
  delete op;
}

std::unique_ptr<vl_connect_op> vl_connect_start(const char* host, int port, int timeout,
                                                const std::shared_ptr<vl_tls_client>& tls,
                                                vl_tls_sessions* sessions, vl_wait* next,
                                                const std::atomic<int64_t>* stop_deadline) {
  auto op = std::make_unique<vl_connect_op>(tls, sessions);
  *next = op->connector.Open(host, port, timeout, stop_deadline, Connector::Mode::kNonBlocking);
  return op;
}

vl_wait vl_connect_resume(vl_connect_op* op, short revents) {
  return op->connector.Resume(revents);
}

std::unique_ptr<vl_connection> vl_connect_finish(std::unique_ptr<vl_connect_op> op,
                                                 vl_failure* failure) {
  return op->connector.Take(failure);
}
