// Helpers of the client-layer tests against the scripted fake server: a
// body source and sink, the OPTIONS step, a connection with its record and
// HTTP blocks, and the usual answers.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>

#include "fake_server.h"
#include "icapclient/icapclient.h"

namespace client_test {

using Clock = std::chrono::steady_clock;

struct Source {
  std::string data;
  size_t pos = 0;
  size_t step = 1 << 20;  // largest piece handed out per call
  int reads = 0;
};

inline int ReadBody(void* p, char* buffer, int size) {
  auto* s = static_cast<Source*>(p);
  ++s->reads;
  if (s->pos == s->data.size()) return -2;
  size_t n = std::min({static_cast<size_t>(size), s->data.size() - s->pos, s->step});
  std::memcpy(buffer, s->data.data() + s->pos, n);
  s->pos += n;
  return static_cast<int>(n);
}

inline int WriteBody(void* p, const char* buffer, int length) {
  static_cast<std::string*>(p)->append(buffer, static_cast<size_t>(length));
  return length;
}

inline std::string OptionsAnswer(const std::string& extra) {
  return "ICAP/1.0 200 OK\r\nMethods: RESPMOD, REQMOD\r\nISTag: \"t1\"\r\n" + extra +
         "Encapsulated: null-body=0\r\n\r\n";
}

// The fake server's first steps: one OPTIONS exchange.
inline FakeServer& ScriptOptions(FakeServer& s, const std::string& extra) {
  return s.Expect("OPTIONS ").Expect("\r\n\r\n").Send(OptionsAnswer(extra));
}

inline constexpr char kHttpReq[] = "GET http://origin/file.bin HTTP/1.1";
inline constexpr char kHttpRes[] = "HTTP/1.1 200 OK";

struct Client {
  std::unique_ptr<vl_connection> conn;
  std::unique_ptr<vl_request> req;
  std::unique_ptr<vl_headers> http_req = vl_headers_create();
  std::unique_ptr<vl_headers> http_res = vl_headers_create();
  std::string out;

  bool Connect(const char* host, int port, int timeout = 2) {
    conn = vl_connect_to(host, port, 0, timeout);
    if (!conn) return false;
    req = vl_client_request(conn.get(), host, "echo");
    vl_headers_add(http_req.get(), kHttpReq);
    vl_headers_add(http_res.get(), kHttpRes);
    vl_headers_add(http_res.get(), "Content-Length: 11");
    return true;
  }
  int Run(Source* body, int timeout = 2) {
    out.clear();
    return vl_client_icapfilter(req.get(), timeout, http_req.get(), http_res.get(), body,
                                body ? ReadBody : nullptr, &out, WriteBody);
  }
};

inline const std::string k204 =
    "ICAP/1.0 204 No Content\r\nISTag: \"t1\"\r\nEncapsulated: null-body=0\r\n\r\n";
inline const std::string k100 = "ICAP/1.0 100 Continue\r\n\r\n";
// A 200 whose res-hdr block is "HTTP/1.1 200 OK\r\n\r\n" (19 bytes).
inline std::string Answer200Head() {
  return "ICAP/1.0 200 OK\r\nISTag: \"t1\"\r\nEncapsulated: res-hdr=0, res-body=19\r\n\r\n"
         "HTTP/1.1 200 OK\r\n\r\n";
}
inline std::string Answer200(const std::string& body) {
  std::string a = Answer200Head();
  if (!body.empty()) a += std::to_string(body.size()) + "\r\n" + body + "\r\n";  // < 10 bytes
  return a + "0\r\n\r\n";
}

}  // namespace client_test
