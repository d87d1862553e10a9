// Connections: closing with a reset, taking over a new socket, the idle
// wait between exchanges; with them the failure records and the deadlines
// every wait of the layer is bounded by. Connecting is in connector.cc.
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

void vl_connection::Replace(vl_connection& fresh) {
  HardClose();
  fd_ = fresh.fd_;
  fresh.fd_ = -1;
  tls = std::move(fresh.tls);
  times = fresh.times;
  out_of_step = false;
  exchanges = 0;
  recv_timeout_ms = 0;
  seen_idle = false;
}

void vl_connection::HardClose() {
  tls.reset();
  if (fd_ < 0) return;
  struct linger lg = {1, 0};
  setsockopt(fd_, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  ::close(fd_);
  fd_ = -1;
}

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

int LeftMs(int64_t at, int cap) {
  if (at == 0) return cap;
  const int64_t now = SteadyNs(Clock::now());
  if (at <= now) return 0;
  const int64_t left_ms = (at - now + 999999) / 1000000;
  return left_ms < cap ? static_cast<int>(left_ms) : cap;
}

int StopLeftMs(const std::atomic<int64_t>* stop, int cap) {
  return LeftMs(stop ? stop->load(std::memory_order_relaxed) : 0, cap);
}

int DeadlinesLeftMs(const vl_request& request, int cap) {
  const int left = StopLeftMs(request.stop_deadline, cap);
  return left == 0 ? 0 : LeftMs(request.exchange_deadline, left);
}

bool ExchangeDeadlinePassed(const vl_request& request) {
  return request.exchange_deadline != 0 && request.exchange_deadline <= SteadyNs(Clock::now());
}

}  // namespace icapclient_internal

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
bool vl_connection_idle_ok(vl_connection* connection) {
  connection->seen_idle = false;
  if (connection->fd() < 0) return false;
  if (connection->tls != nullptr &&
      (connection->tls->HasUnsent() || connection->tls->HasBuffered()))
    return false;
  char byte;
  const ssize_t n = ::recv(connection->fd(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  connection->seen_idle = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  return connection->seen_idle;
}
