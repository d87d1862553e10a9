/*
 * Relays TCP connections while recording the bytes travelling from client to upstream. One thread
 * accepts, and it gives each connection a Link whose two threads copy in opposite directions until
 * their source ends. The recorded bytes and the end-of-client flags are shared under mu_, which
 * the waiting and reading calls also take. Stop ends the accepting thread first and the copying
 * threads after it, and leaves the Links in place for later reading.
 */
#include "recording_relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "e2g_peer.h"

namespace e2g {

struct RecordingRelay::Link {
  int client_fd = -1;
  int server_fd = -1;
  std::string sent;          // guarded by the relay's mu_
  bool client_done = false;  // guarded by the relay's mu_
  std::thread to_server;
  std::thread to_client;
};

namespace {

int connect_upstream(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const sockaddr_in addr = loopback_address(port);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// One read; 0 at the end of the stream or on an error (a reset).
ssize_t read_some(int fd, char* buffer, size_t size) {
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, size, 0);
    if (n < 0 && errno == EINTR) continue;
    // An error counts as the end of the stream, so the callers' loops need only test for more than
    // 0.
    return n < 0 ? 0 : n;
  }
}

}  // namespace

RecordingRelay::RecordingRelay() = default;

RecordingRelay::~RecordingRelay() {
  Stop();
}

bool RecordingRelay::Start(int upstream_port) {
  upstream_port_ = upstream_port;
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) return false;
  // Port 0 lets the kernel pick a free port; getsockname then writes the chosen one back into
  // addr.
  sockaddr_in addr = loopback_address(0);
  socklen_t len = sizeof addr;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 128) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(listen_fd_);
    // With -1 here, Stop, and so the destructor, returns early after a failed start.
    listen_fd_ = -1;
    return false;
  }
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { AcceptLoop(); });
  return true;
}

void RecordingRelay::AcceptLoop() {
  while (!stopping_.load()) {
    const int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;  // the listening socket was shut down by Stop
    }
    const int server = connect_upstream(upstream_port_);
    if (server < 0) {
      ++failed_connects_;
      ::close(client);
      continue;
    }
    // Held until both threads are stored, so Stop never sees a Link half filled in. The threads
    // keep a plain Link pointer, which stays valid when links_ grows because the vector holds
    // unique_ptrs.
    std::lock_guard<std::mutex> lock(mu_);
    links_.push_back(std::make_unique<Link>());
    Link* link = links_.back().get();
    link->client_fd = client;
    link->server_fd = server;
    link->to_server = std::thread([this, link] { CopyToServer(link); });
    link->to_client = std::thread([this, link] { CopyToClient(link); });
  }
}

void RecordingRelay::CopyToServer(Link* link) {
  char buffer[65536];
  bool forwarding = true;
  for (ssize_t n; (n = read_some(link->client_fd, buffer, sizeof buffer)) > 0;) {
    {
      // Recorded before it is forwarded, so bytes the upstream has received are already in Sent().
      // The lock is dropped before the send, which may block.
      std::lock_guard<std::mutex> lock(mu_);
      link->sent.append(buffer, static_cast<size_t>(n));
    }
    if (forwarding) forwarding = send_all(link->server_fd, {buffer, static_cast<size_t>(n)});
  }
  ::shutdown(link->server_fd, SHUT_WR);
  std::lock_guard<std::mutex> lock(mu_);
  link->client_done = true;
  client_ended_.notify_all();
}

void RecordingRelay::CopyToClient(Link* link) {
  char buffer[65536];
  for (ssize_t n; (n = read_some(link->server_fd, buffer, sizeof buffer)) > 0;)
    if (!send_all(link->client_fd, {buffer, static_cast<size_t>(n)})) break;
  ::shutdown(link->client_fd, SHUT_WR);
}

bool RecordingRelay::WaitForClientsToClose(std::chrono::milliseconds deadline) {
  std::unique_lock<std::mutex> lock(mu_);
  // With no connection accepted yet this is true at once.
  return client_ended_.wait_for(lock, deadline, [this] {
    for (const auto& link : links_)
      if (!link->client_done) return false;
    return true;
  });
}

std::vector<std::string> RecordingRelay::Sent() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<std::string> sent;
  for (const auto& link : links_) sent.push_back(link->sent);
  return sent;
}

void RecordingRelay::Stop() {
  if (listen_fd_ < 0) return;
  stopping_ = true;
  ::shutdown(listen_fd_, SHUT_RDWR);  // wakes the blocked accept
  if (acceptor_.joinable()) acceptor_.join();
  ::close(listen_fd_);
  listen_fd_ = -1;
  // The joins below must run without mu_, since CopyToServer takes it to finish. The acceptor has
  // been joined, so no Link can be added after this copy.
  std::vector<Link*> links;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& link : links_) links.push_back(link.get());
  }
  for (Link* link : links) {
    ::shutdown(link->client_fd, SHUT_RDWR);
    ::shutdown(link->server_fd, SHUT_RDWR);
    link->to_server.join();
    link->to_client.join();
    ::close(link->client_fd);
    ::close(link->server_fd);
  }
}

}  // namespace e2g
