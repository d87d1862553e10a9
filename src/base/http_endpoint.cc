// base/http_endpoint: parse the address, bind, and the poll loop.
#include "base/http_endpoint.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace base {

namespace {

// A steady clock keeps the client deadlines right when the system time is changed.
int64_t now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// One client: the request head read so far, then the answer being written.
struct Client {
  int fd = -1;
  std::string in;
  std::string out;  // empty while the head is still coming
  size_t sent = 0;
  int64_t deadline_ms = 0;
};

std::string status_answer(int code, std::string_view reason, std::string_view extra,
                          std::string_view content_type, std::string_view body) {
  std::string a = "HTTP/1.1 " + std::to_string(code) + " " + std::string(reason) + "\r\n";
  a += "Content-Type: " + std::string(content_type) + "\r\n";
  a += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  a += extra;
  a += "Connection: close\r\n\r\n";
  a += body;
  return a;
}

}  // namespace

bool parse_http_address(std::string_view text, HttpAddress* out, std::string* error) {
  // The last colon separates the port, because an IPv6 host has colons of its own: "[::1]:9100"
  // splits into "[::1]" and "9100".
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos || colon + 1 == text.size()) {
    *error = "expected ADDRESS:PORT, not \"" + std::string(text) + "\"";
    return false;
  }
  std::string_view host = text.substr(0, colon);
  const std::string_view port_text = text.substr(colon + 1);
  int port = -1;
  const auto [end, ec] =
      std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // The `end` test refuses trailing text such as "80x"; "-1" parses as a number and is refused by
  // the range.
  if (ec != std::errc() || end != port_text.data() + port_text.size() || port < 0 || port > 65535) {
    *error = "the port of \"" + std::string(text) + "\" is not a number from 0 to 65535";
    return false;
  }
  HttpAddress a;
  a.port = port;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    a.host = std::string(host.substr(1, host.size() - 2));
    a.ipv6 = true;
    in6_addr probe{};
    if (inet_pton(AF_INET6, a.host.c_str(), &probe) != 1) {
      *error = "\"" + std::string(host) + "\" is not an IPv6 address";
      return false;
    }
  } else {
    // inet_pton takes only literals, so the one accepted name is replaced first; no name lookup
    // happens here.
    a.host = host == "localhost" ? "127.0.0.1" : std::string(host);
    in_addr probe{};
    if (inet_pton(AF_INET, a.host.c_str(), &probe) != 1) {
      *error = std::string(1, '"').append(host).append(
          "\" is not an IPv4 address, localhost or a bracketed IPv6 address");
      return false;
    }
  }
  *out = a;
  return true;
}

// Checks run in a fixed order: a malformed request line gives 400, then a wrong path 404, then a
// wrong method 405. A POST to an unknown path is thus a 404.
std::string http_answer(std::string_view head, std::string_view path,
                        const HttpEndpoint::Page& page) {
  const size_t line_end = head.find("\r\n");
  const std::string_view line = head.substr(0, line_end);
  const size_t sp1 = line.find(' ');
  // Without a first space `sp2` becomes npos too, so a single test below covers both missing
  // spaces.
  const size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || line.substr(sp2 + 1).substr(0, 5) != "HTTP/") {
    return status_answer(400, "Bad Request", "", "text/plain", "bad request\n");
  }
  const std::string_view method = line.substr(0, sp1);
  // For "GET /metrics?x=1 HTTP/1.1" the spaces are at 3 and 16, which gives the 12 characters
  // "/metrics?x=1"; the next line cuts the query off and leaves "/metrics".
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  target = target.substr(0, target.find('?'));
  if (target != path) return status_answer(404, "Not Found", "", "text/plain", "not found\n");
  if (method != "GET") {
    return status_answer(405, "Method Not Allowed", "Allow: GET\r\n", "text/plain",
                         "method not allowed\n");
  }
  return status_answer(200, "OK", "", page.content_type, page.body());
}

struct HttpEndpoint::Impl {
  int listen_fd = -1;
  int wake[2] = {-1, -1};
  std::string path;
  Page page;
  std::thread thread;
  std::vector<Client> clients;

  // Runs after the serving thread was joined, or when it never started, so nothing else uses these
  // descriptors. It also cleans up when open() fails halfway, where the -1 entries are skipped.
  ~Impl() {
    for (Client& c : clients) close(c.fd);
    for (int fd : {listen_fd, wake[0], wake[1]}) {
      if (fd >= 0) close(fd);
    }
  }
  void run();
  void accept_clients();
  // Reads or writes what `c` is ready for; false when it is done with.
  bool serve(Client& c);
};

// Takes connections until accept4 fails, which on this non-blocking socket is also how an empty
// queue shows.
void HttpEndpoint::Impl::accept_clients() {
  for (;;) {
    const int fd = accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;
    // A surplus connection is accepted and closed at once. Left in the queue, it would keep the
    // listening socket readable and poll would return without pause.
    if (clients.size() >= kMaxConnections) {
      close(fd);
      continue;
    }
    clients.push_back({fd, {}, {}, 0, now_ms() + kRequestTimeoutMs});
  }
}

// An empty `out` means the head is still being read. Once the blank line has come, the answer is
// built and its first part is sent in the same call; what does not fit waits for the next POLLOUT.
bool HttpEndpoint::Impl::serve(Client& c) {
  if (c.out.empty()) {
    char buf[2048];
    const ssize_t n = read(c.fd, buf, sizeof buf);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return false;
    if (n > 0) c.in.append(buf, static_cast<size_t>(n));
    const size_t end = c.in.find("\r\n\r\n");
    // The size limit applies only while the head is incomplete: at 8191 bytes the client may go
    // on, at 8192 it is dropped.
    if (end == std::string::npos) return c.in.size() < kMaxRequestBytes;
    // `end + 2` keeps the line end of the last header line and leaves out the blank line.
    c.out = http_answer(std::string_view(c.in).substr(0, end + 2), path, page);
  }
  // MSG_NOSIGNAL turns a write to a client that has gone into an error return; a SIGPIPE would by
  // default end the whole process.
  const ssize_t n = send(c.fd, c.out.data() + c.sent, c.out.size() - c.sent, MSG_NOSIGNAL);
  if (n < 0) return errno == EAGAIN || errno == EINTR;
  c.sent += static_cast<size_t>(n);
  if (c.sent < c.out.size()) return true;
  shutdown(c.fd, SHUT_WR);
  return false;
}

void HttpEndpoint::Impl::run() {
  std::vector<pollfd> fds;
  for (;;) {
    // The list is rebuilt each round with fixed places: the wake pipe at 0, the listening socket
    // at 1, client i at i + 2.
    fds.assign({{wake[0], POLLIN, 0}, {listen_fd, POLLIN, 0}});
    for (const Client& c : clients) {
      fds.push_back({c.fd, static_cast<short>(c.out.empty() ? POLLIN : POLLOUT), 0});
    }
    // Idle: sleep until a connection or the stop; else wake for the time-outs.
    const int wait_ms = clients.empty() ? -1 : 200;
    if (poll(fds.data(), fds.size(), wait_ms) < 0 && errno != EINTR) return;
    // Tested first, so a stop wins over waiting clients; the byte in the pipe is never read
    // because the loop ends here.
    if (fds[0].revents != 0) return;
    if (fds[1].revents != 0) accept_clients();
    const int64_t now = now_ms();
    std::vector<Client> kept;
    for (size_t i = 0; i < clients.size(); ++i) {
      Client& c = clients[i];
      // accept_clients may just have added clients that have no pollfd yet. With one client polled
      // `fds` has 3 entries, so a new client at index 1 fails 3 < 3 and waits for the next round.
      const bool ready = i + 2 < fds.size() && fds[i + 2].revents != 0;
      // The deadline is set once, at accept, and progress does not extend it: it covers both the
      // request and the answer. An expired client is closed even when it is ready.
      const bool keep = now < c.deadline_ms && (!ready || serve(c));
      if (keep) {
        kept.push_back(std::move(c));
      } else {
        close(c.fd);
      }
    }
    clients = std::move(kept);
  }
}

std::unique_ptr<HttpEndpoint> HttpEndpoint::open(std::string_view address, std::string path,
                                                 Page page, std::string* error) {
  HttpAddress a;
  if (!parse_http_address(address, &a, error)) return nullptr;
  auto impl = std::make_unique<Impl>();
  impl->path = std::move(path);
  impl->page = std::move(page);
  const int family = a.ipv6 ? AF_INET6 : AF_INET;
  impl->listen_fd = socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (a.ipv6) {
    auto* s6 = reinterpret_cast<sockaddr_in6*>(&ss);
    s6->sin6_family = AF_INET6;
    s6->sin6_port = htons(static_cast<uint16_t>(a.port));
    inet_pton(AF_INET6, a.host.c_str(), &s6->sin6_addr);
    len = sizeof *s6;
  } else {
    auto* s4 = reinterpret_cast<sockaddr_in*>(&ss);
    s4->sin_family = AF_INET;
    s4->sin_port = htons(static_cast<uint16_t>(a.port));
    inet_pton(AF_INET, a.host.c_str(), &s4->sin_addr);
    len = sizeof *s4;
  }
  const int one = 1;
  if (impl->listen_fd >= 0) setsockopt(impl->listen_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // The calls run left to right and stop at the first failure, so errno belongs to the step that
  // failed. Returning null destroys `impl`, which closes whatever was opened.
  if (impl->listen_fd < 0 || bind(impl->listen_fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 ||
      listen(impl->listen_fd, 16) != 0 || pipe2(impl->wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    *error = "cannot listen on " + std::string(address) + ": " + std::strerror(errno);
    return nullptr;
  }
  // Asks the kernel for the bound address, since port 0 is replaced by a free port at bind.
  getsockname(impl->listen_fd, reinterpret_cast<sockaddr*>(&ss), &len);
  std::unique_ptr<HttpEndpoint> e(new HttpEndpoint);
  e->port_ = ntohs(a.ipv6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                          : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  e->impl_ = std::move(impl);
  return e;
}

bool HttpEndpoint::start() {
  // Refuses a second start while a thread exists, and a start after stop(), which has dropped
  // `impl_`.
  if (!impl_ || impl_->thread.joinable()) return false;
  Impl* impl = impl_.get();
  try {
    // The thread holds a plain pointer, valid because stop() joins before it destroys the Impl.
    impl->thread = std::thread([impl] { impl->run(); });
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

void HttpEndpoint::stop() {
  if (!impl_) return;
  if (impl_->thread.joinable()) {
    const char byte = 1;
    // An idle loop sleeps in poll without a time limit, so only this byte is sure to wake it for
    // the join.
    ssize_t ignored = write(impl_->wake[1], &byte, 1);
    (void)ignored;
    impl_->thread.join();
  }
  impl_.reset();
}

HttpEndpoint::~HttpEndpoint() {
  stop();
}

}  // namespace base
