// base/http_endpoint: a very small HTTP/1.1 server for one read-only page
// (a metrics endpoint): GET of one path answers 200 with a body the owner
// provides, any other path 404, any other method 405; every answer ends the
// connection (Connection: close).
//
// One thread of its own, poll-based, non-blocking sockets: it holds at most
// kMaxConnections connections, reads at most kMaxRequestBytes of a request
// head and gives a client kRequestTimeoutMs to send it and take the answer;
// whoever goes beyond is closed. The page comes from the `body` function,
// called on the endpoint's thread for each GET of the path: it must be
// thread-safe towards the owner (typically a copy of a prepared text under a
// short lock).
//
// Lifetime: open() binds and listens at once (so an address that cannot be
// bound is refused before anything else starts); start() runs the thread;
// stop() (or the destructor) ends it and closes every socket.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace base {

// A listening address: IPv4 literal, "localhost" (127.0.0.1) or a bracketed
// IPv6 literal ("[::1]"), then ':' and a port 1..65535 (0 too: a free port).
struct HttpAddress {
  std::string host;  // the literal to bind, brackets removed
  int port = 0;
  bool ipv6 = false;
};
// The address in `text`, or false with *error saying what is wrong.
bool parse_http_address(std::string_view text, HttpAddress* out, std::string* error);

class HttpEndpoint {
 public:
  static constexpr int kMaxConnections = 4;
  static constexpr size_t kMaxRequestBytes = 8192;
  static constexpr int kRequestTimeoutMs = 5000;

  // What a GET of the path answers: the body and its Content-Type.
  struct Page {
    std::string content_type;
    std::function<std::string()> body;
  };

  // Binds and listens on `address` ("127.0.0.1:9100", "localhost:0",
  // "[::1]:9100"); null with *error set (parse or bind failure, named).
  static std::unique_ptr<HttpEndpoint> open(std::string_view address, std::string path, Page page,
                                            std::string* error);
  ~HttpEndpoint();
  HttpEndpoint(const HttpEndpoint&) = delete;
  HttpEndpoint& operator=(const HttpEndpoint&) = delete;

  // The port actually bound (the one asked, or the free one picked for 0).
  int port() const { return port_; }
  // Starts the serving thread. False when it cannot be created.
  bool start();
  // Ends the thread (any thread but the endpoint's own); idempotent.
  void stop();

 private:
  HttpEndpoint() = default;
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
};

// The answer to one request head `head` (up to the blank line) for the page
// at `path`: "HTTP/1.1 ..." with Content-Length and Connection: close. Pure
// but for the call of page.body on a 200.
std::string http_answer(std::string_view head, std::string_view path,
                        const HttpEndpoint::Page& page);

}  // namespace base
