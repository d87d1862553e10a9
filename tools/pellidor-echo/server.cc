#include "server.h"

#include <cerrno>
#include <cstring>
#include <ctime>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "answers.h"
#include "connection.h"

namespace echo {
namespace {

constexpr size_t kScratchSize = 64 * 1024;
constexpr int kMaxEvents = 256;
// Pause of the accept path after running out of descriptors.
constexpr int64_t kAcceptPauseMs = 100;

// epoll data of the non-connection descriptors of a loop.
char listen_tag;
char wake_tag;
char tls_listen_tag;

}  // namespace

int ConnectionCap(const Config& config, uint64_t fd_limit) {
  int64_t own = 4 + 3 * static_cast<int64_t>(config.threads);
  int64_t left = static_cast<int64_t>(std::min<uint64_t>(fd_limit, 1u << 30)) - own;
  int64_t room = left - std::min<int64_t>(kDescriptorReserve, left / 4);
  return static_cast<int>(std::max<int64_t>(1, std::min<int64_t>(config.max_connections, room)));
}

int64_t Loop::NowMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

int64_t Loop::NowUs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

void Shared::Fail(const std::string& what) {
  {
    vl_mutex_lock lock(mu_);
    if (!failure_.empty()) return;
    failure_ = what;
  }
  if (on_failure) on_failure();
}

std::string Shared::failure() const {
  vl_mutex_lock lock(mu_);
  return failure_;
}

Loop::Loop(Shared* shared, int index, int listen_fd, bool listen_tls, int tls_listen_fd)
    : shared_(shared),
      index_(index),
      listen_fd_(listen_fd),
      listen_tls_(listen_tls),
      tls_listen_fd_(tls_listen_fd),
      rng_(shared->config->seed + static_cast<uint64_t>(index) * 0x9e3779b97f4a7c15ull),
      scratch_(kScratchSize) {}

bool Loop::Init(std::string* error) {
  auto failed = [&](const char* call) {
    *error = std::string(call) + ": " + std::strerror(errno);
    return false;
  };
  epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
  if (epoll_fd_ < 0) return failed("epoll_create1");
  wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake_fd_ < 0) return failed("eventfd");
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.ptr = &listen_tag;
  if (epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, listen_fd_, &ev) != 0) return failed("epoll_ctl");
  ev.data.ptr = &tls_listen_tag;
  if (tls_listen_fd_ >= 0 && epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, tls_listen_fd_, &ev) != 0)
    return failed("epoll_ctl");
  ev.data.ptr = &wake_tag;
  if (epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wake_fd_, &ev) != 0) return failed("epoll_ctl");
  return true;
}

Loop::~Loop() {
  Join();
  connections_.clear();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  if (tls_listen_fd_ >= 0) ::close(tls_listen_fd_);
  if (wake_fd_ >= 0) ::close(wake_fd_);
  if (epoll_fd_ >= 0) ::close(epoll_fd_);
}

void Loop::Start() {
  thread_ = std::thread([this] { Run(); });
}

void Loop::Stop() {
  stop_.store(true);
  uint64_t one = 1;
  ssize_t n = ::write(wake_fd_, &one, sizeof one);
  (void)n;
}

void Loop::Join() {
  if (thread_.joinable()) thread_.join();
}

bool Loop::SetInterest(Connection* c, int fd, uint32_t events) {
  epoll_event ev{};
  ev.events = events;
  ev.data.ptr = c;
  return epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, fd, &ev) == 0;
}

void Loop::SetTimerUs(Connection* c, int64_t at_us) {
  auto it = timer_of_.find(c);
  if (it != timer_of_.end()) {
    timers_.erase(it->second);
    timer_of_.erase(it);
  }
  if (at_us != 0) timer_of_[c] = timers_.emplace(at_us, c);
}

void Loop::Retire(Connection* c) {
  SetTimer(c, 0);
  retired_.push_back(c);
}

std::list<Connection*>::iterator Loop::AddIdle(Connection* c) {
  return idle_.insert(idle_.end(), c);
}

void Loop::RemoveIdle(std::list<Connection*>::iterator it) {
  idle_.erase(it);
}

std::list<Connection*>::iterator Loop::AddBusy(Connection* c) {
  return busy_.insert(busy_.end(), c);
}

void Loop::RemoveBusy(std::list<Connection*>::iterator it) {
  busy_.erase(it);
}

// At the cap: closes the connection that has made the least progress (see
// kEvictAfterMs). False when there is none.
bool Loop::MakeRoom() {
  Connection* idle = nullptr;
  Connection* busy = nullptr;
  if (!idle_.empty() && now_ms_ - idle_.front()->idle_since_ms() >= kEvictAfterMs)
    idle = idle_.front();
  if (!busy_.empty() && now_ms_ - busy_.front()->busy_since_ms() >= kEvictBusyAfterMs)
    busy = busy_.front();
  if (idle != nullptr && busy != nullptr)
    (idle->idle_since_ms() <= busy->busy_since_ms() ? busy : idle) = nullptr;
  Connection* victim = idle != nullptr ? idle : busy;
  if (victim == nullptr) return false;
  victim->Evict();
  return true;
}

// Tells a client the server is full and closes. The answer is small enough
// for an empty socket buffer; the client has not been read from.
void Loop::Refuse(int fd, bool tls) {
  shared_->counters.refused.fetch_add(1);
  if (tls) {
    ::close(fd);  // no TLS session to say it in
    return;
  }
  std::string a = StatusAnswer(503, config().istag, true);
  ssize_t n = ::send(fd, a.data(), a.size(), MSG_NOSIGNAL);
  (void)n;  // nothing more can be done for this client
  ::shutdown(fd, SHUT_WR);
  ::close(fd);
}

void Loop::Accept(int listen_fd, bool tls) {
  for (int i = 0; i < 64; ++i) {
    int fd = accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // Out of descriptors: stop accepting for a moment instead of spinning.
        epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, listen_fd_, nullptr);
        if (tls_listen_fd_ >= 0) epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, tls_listen_fd_, nullptr);
        accept_paused_ = true;
        accept_resume_ms_ = NowMs() + kAcceptPauseMs;
      }
      return;
    }
    if (shared_->counters.open.load() >= config().connection_cap && !MakeRoom()) {
      Refuse(fd, tls);
      continue;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    epoll_event ev{};
    ev.events = 0;
    if (epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev) != 0) {
      ::close(fd);
      continue;
    }
    uint64_t id = shared_->counters.connections.fetch_add(1) + 1;
    shared_->counters.open.fetch_add(1);
    auto conn = std::make_unique<Connection>(this, fd, id, tls);
    Connection* raw = conn.get();
    connections_.emplace(raw, std::move(conn));
  }
}

void Loop::FireTimers() {
  int64_t now = NowUs();
  while (!timers_.empty() && timers_.begin()->first <= now) {
    Connection* c = timers_.begin()->second;
    timer_of_.erase(c);
    timers_.erase(timers_.begin());
    c->OnTimer();
  }
}

// Microseconds until the first timer (or the end of an accept pause); -1:
// none.
int64_t Loop::WaitTimeout() const {
  int64_t timeout = -1;
  int64_t now = NowUs();
  if (!timers_.empty()) timeout = std::max<int64_t>(0, timers_.begin()->first - now);
  if (accept_paused_) {
    int64_t left = std::max<int64_t>(0, accept_resume_ms_ * 1000 - now);
    timeout = timeout < 0 ? left : std::min(timeout, left);
  }
  return timeout;
}

// One round: waits for events, handles them and the timers due. False when
// epoll fails.
bool Loop::Wait(int64_t timeout_us) {
  epoll_event events[kMaxEvents];
  if (!pending_.empty()) timeout_us = 0;
  timespec ts{static_cast<time_t>(timeout_us / 1000000),
              static_cast<long>(timeout_us % 1000000) * 1000};
  int n = epoll_pwait2(epoll_fd_, events, kMaxEvents, timeout_us < 0 ? nullptr : &ts, nullptr);
  if (n < 0 && errno == ENOSYS) {
    // An older kernel: whole milliseconds, rounded up so no timer is early.
    int ms = timeout_us < 0
                 ? -1
                 : static_cast<int>(std::min<int64_t>((timeout_us + 999) / 1000, 1 << 30));
    n = epoll_wait(epoll_fd_, events, kMaxEvents, ms);
  }
  now_ms_ = NowMs();
  if (n < 0 && errno != EINTR) {
    shared_->Fail("event loop " + std::to_string(index_) + ": epoll_wait: " + std::strerror(errno));
    return false;
  }
  for (int i = 0; i < n; ++i) {
    void* p = events[i].data.ptr;
    if (p == &listen_tag) {
      Accept(listen_fd_, listen_tls_);
    } else if (p == &tls_listen_tag) {
      Accept(tls_listen_fd_, true);
    } else if (p == &wake_tag) {
      // Stop() (the loop condition ends the loop) or a worker grant.
      uint64_t count = 0;
      ssize_t got = ::read(wake_fd_, &count, sizeof count);
      (void)got;  // nothing to read: another round took it
      DeliverGrants();
    } else {
      static_cast<Connection*>(p)->OnEvents(events[i].events);
    }
  }
  FireTimers();
  RunPending();
  return true;
}

// The connections that asked in the round before (those that ask now wait
// for the next round: one connection cannot hold the loop).
void Loop::RunPending() {
  if (pending_.empty()) return;
  std::vector<Connection*> due;
  due.swap(pending_);
  for (Connection* c : due) c->OnPending();
}

void Loop::Grant(uint64_t ticket) {
  {
    vl_mutex_lock lock(grants_mu_);
    grants_.push_back(ticket);
  }
  uint64_t one = 1;
  ssize_t n = ::write(wake_fd_, &one, sizeof one);
  (void)n;  // the counter cannot overflow with one write per grant
}

void Loop::DeliverGrants() {
  std::vector<uint64_t> due;
  {
    vl_mutex_lock lock(grants_mu_);
    due.swap(grants_);
  }
  for (uint64_t ticket : due) {
    auto it = waiting_.find(ticket);
    if (it == waiting_.end()) {
      shared_->workers->Release();  // its exchange is gone
      continue;
    }
    Connection* c = it->second;
    waiting_.erase(it);
    c->OnWorker();
  }
}

bool Loop::ResumeAccept() {
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.ptr = &listen_tag;
  bool ok = epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, listen_fd_, &ev) == 0;
  ev.data.ptr = &tls_listen_tag;
  if (ok && tls_listen_fd_ >= 0) ok = epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, tls_listen_fd_, &ev) == 0;
  if (!ok) {
    shared_->Fail("event loop " + std::to_string(index_) + ": epoll_ctl: " + std::strerror(errno));
    return false;
  }
  accept_paused_ = false;
  return true;
}

void Loop::Run() {
  // Timers are kept to the microsecond (--delay): no timer slack beyond one.
  prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
  while (!stop_.load()) {
    if (!Wait(WaitTimeout())) break;
    if (accept_paused_ && NowMs() >= accept_resume_ms_ && !ResumeAccept()) break;
    for (Connection* c : retired_) connections_.erase(c);
    retired_.clear();
  }
  for (auto& [raw, conn] : connections_) conn->Shutdown();
  retired_.clear();
  connections_.clear();
}

namespace {

// A resolved listening address.
struct ListenAddress {
  sockaddr_storage addr{};
  socklen_t len = 0;
  int family = AF_INET;

  void SetPort(int port) {
    uint16_t p = htons(static_cast<uint16_t>(port));
    if (family == AF_INET6) {
      reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port = p;
    } else {
      reinterpret_cast<sockaddr_in*>(&addr)->sin_port = p;
    }
  }
};

bool Resolve(const std::string& host, ListenAddress* out, std::string* error) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.c_str(), "0", &hints, &res);
  if (rc != 0 || res == nullptr) {
    *error = "cannot resolve listen address \"" + host + "\": " + gai_strerror(rc);
    return false;
  }
  out->len = static_cast<socklen_t>(res->ai_addrlen);
  std::memcpy(&out->addr, res->ai_addr, res->ai_addrlen);
  out->family = res->ai_family;
  freeaddrinfo(res);
  return true;
}

int BoundPort(int fd) {
  sockaddr_storage got{};
  socklen_t len = sizeof got;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&got), &len) != 0) return -1;
  return ntohs(got.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&got)->sin6_port
                                         : reinterpret_cast<sockaddr_in*>(&got)->sin_port);
}

// A socket bound to `port`, shared with this process's other listeners
// when `share`; SO_REUSEADDR unless `fresh_port` (see TryListeners).
// Returns -1 with *error set.
int BindSocket(ListenAddress& a, int port, bool share, const std::string& where, std::string* error,
               bool fresh_port = false) {
  int fd = socket(a.family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *error = std::string("socket: ") + std::strerror(errno);
    return -1;
  }
  int one = 1;
  bool ok =
      (fresh_port || setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) == 0) &&
      (!share || setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) == 0) &&
      (a.family != AF_INET6 || setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one) == 0);
  if (!ok) {
    *error = std::string("setsockopt: ") + std::strerror(errno);
    ::close(fd);
    return -1;
  }
  a.SetPort(port);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a.addr), a.len) != 0) {
    *error = "cannot listen on " + where + ":" + std::to_string(port) + ": " + std::strerror(errno);
    ::close(fd);
    return -1;
  }
  return fd;
}

// Probes that `port` is free (0: picks a free one) and returns it; -1 with
// *error set when another socket holds it.
int ProbePort(ListenAddress& a, int port, const std::string& where, std::string* error) {
  int fd = BindSocket(a, port, false, where, error);
  if (fd < 0) return -1;
  int got = BoundPort(fd);
  if (got < 0) *error = std::string("getsockname: ") + std::strerror(errno);
  ::close(fd);
  return got;
}

// The listeners of one port. With --port 0 the first listener takes a port
// of the kernel's choice itself and listens at once, without SO_REUSEADDR:
// a port picked by a probe and released would be free for a moment, and
// another process of the same user could bind it with SO_REUSEPORT in that
// moment and share its connections (the kernel never hands a port of a
// listening SO_REUSEPORT group to a bind to port 0). A given port is probed
// without SO_REUSEPORT first, so that one already in use is refused.
std::vector<int> TryListeners(ListenAddress& a, const Config& config, int count, int* bound_port,
                              std::string* error) {
  const bool fresh = config.port == 0;
  int port = fresh ? 0 : ProbePort(a, config.port, config.listen, error);
  if (port < 0) return {};
  std::vector<int> fds;
  for (int i = 0; i < count && error->empty(); ++i) {
    int fd = BindSocket(a, port, true, config.listen, error, fresh && i == 0);
    if (fd < 0) break;
    fds.push_back(fd);
    if (listen(fd, 65535) != 0) *error = std::string("listen: ") + std::strerror(errno);
    if (port == 0 && error->empty() && (port = BoundPort(fd)) < 0)
      *error = std::string("getsockname: ") + std::strerror(errno);
  }
  if (!error->empty()) {
    for (int fd : fds) ::close(fd);
    return {};
  }
  *bound_port = port;
  return fds;
}

}  // namespace

std::vector<int> OpenListeners(const Config& config, int count, int* bound_port,
                               std::string* error) {
  ListenAddress a;
  if (!Resolve(config.listen, &a, error)) return {};
  // With --port 0 a listener that fails to join the first one's port is
  // tried again on another port.
  const int attempts = config.port == 0 ? 5 : 1;
  for (int i = 0; i < attempts; ++i) {
    error->clear();
    std::vector<int> fds = TryListeners(a, config, count, bound_port, error);
    if (!fds.empty()) return fds;
  }
  return {};
}

}  // namespace echo
