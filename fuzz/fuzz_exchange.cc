// Fuzzes a whole client exchange against a hostile server: a listener on
// 127.0.0.1 answers OPTIONS with a fixed, valid answer and every RESPMOD or
// REQMOD request with the fuzzer's bytes, then closes its side. The client
// runs vl_client_icapfilter on a fresh connection per input.
//
// Checks: no crash or leak, a result that is a 2xx status or one of the
// VL_ERR_* values, no more body bytes handed to the sink than the server
// sent, and a success only when the bytes hold a complete status line of
// that status.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "fuzz_util.h"
#include "icapclient/icapclient.h"
#include "wire/wire_format.h"

namespace {

constexpr char kOptions[] =
    "ICAP/1.0 200 OK\r\nMethods: RESPMOD, REQMOD\r\nISTag: \"fuzz-1\"\r\nAllow: 204\r\n"
    "Preview: 16\r\nOptions-TTL: 3600\r\nMax-Connections: 100\r\nEncapsulated: null-body=0\r\n\r\n";

void QuietHook(void*, const char* format, ...) {
  char buf[256];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
}

class Listener {
 public:
  Listener() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    FUZZ_CHECK(bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0);
    socklen_t len = sizeof a;
    FUZZ_CHECK(getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0);
    port_ = ntohs(a.sin_port);
    FUZZ_CHECK(listen(fd_, 16) == 0);
    std::thread([this] { Serve(); }).detach();
  }
  int port() const { return port_; }
  // The bytes the next non-OPTIONS request gets.
  void SetAnswer(std::string_view answer) {
    std::lock_guard<std::mutex> lock(mu_);
    answer_.assign(answer);
  }

 private:
  // Reads until a header block end is in `buf`; false on EOF, error or time-out.
  static bool ReadHead(int c, std::string* buf, size_t* end) {
    for (;;) {
      size_t at = buf->find("\r\n\r\n");
      if (at != std::string::npos) {
        *end = at + 4;
        return true;
      }
      pollfd p = {c, POLLIN, 0};
      if (poll(&p, 1, 2000) <= 0) return false;
      char tmp[8192];
      ssize_t n = read(c, tmp, sizeof tmp);
      if (n <= 0) return false;
      buf->append(tmp, static_cast<size_t>(n));
    }
  }
  static void WriteAll(int c, std::string_view data) {
    while (!data.empty()) {
      pollfd p = {c, POLLOUT, 0};
      if (poll(&p, 1, 2000) <= 0) return;
      ssize_t n = send(c, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      data.remove_prefix(static_cast<size_t>(n));
    }
  }
  void Serve() {
    for (;;) {
      int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string buf;
      size_t end = 0;
      while (ReadHead(c, &buf, &end)) {
        bool options = buf.compare(0, 8, "OPTIONS ") == 0;
        buf.erase(0, end);
        if (options) {
          WriteAll(c, kOptions);
          continue;
        }
        std::string answer;
        {
          std::lock_guard<std::mutex> lock(mu_);
          answer = answer_;
        }
        WriteAll(c, answer);
        break;
      }
      shutdown(c, SHUT_WR);
      // Drain until the client goes away.
      char tmp[8192];
      for (;;) {
        pollfd p = {c, POLLIN, 0};
        if (poll(&p, 1, 2000) <= 0) break;
        if (read(c, tmp, sizeof tmp) <= 0) break;
      }
      close(c);
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::mutex mu_;
  std::string answer_;
};

struct Source {
  std::string_view data;
  size_t pos = 0;
};
int ReadBody(void* source, char* buffer, int size) {
  auto* s = static_cast<Source*>(source);
  if (s->pos >= s->data.size()) return -2;
  size_t n = std::min(s->data.size() - s->pos, static_cast<size_t>(size));
  std::memcpy(buffer, s->data.data() + s->pos, n);
  s->pos += n;
  return static_cast<int>(n);
}
int SinkBody(void* sink, const char*, int length) {
  *static_cast<uint64_t*>(sink) += static_cast<uint64_t>(length);
  return length;
}

// The status of the first non-100 status line of `in`, or 0.
int FinalStatus(std::string_view in) {
  for (int i = 0; i < 4; ++i) {
    icap::HeaderBlockParser p(icap::HeaderBlockParser::Kind::kIcapResponse);
    size_t used = p.Feed(in.data(), in.size());
    if (!p.done()) return 0;
    if (p.status_line().status != 100) return p.status_line().status;
    in.remove_prefix(used);
  }
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Listener* listener = [] {
    vl_client_library_init();
    __log_error = QuietHook;
    VL_DEBUG_LEVEL = 0;
    return new Listener();
  }();
  if (size < 1 || size > 70000) return 0;
  // First byte: the request to make.
  const uint8_t how = data[0];
  std::string_view answer(reinterpret_cast<const char*>(data + 1), size - 1);
  listener->SetAnswer(answer);

  auto conn = vl_connect_to("127.0.0.1", listener->port(), 0, 2);
  FUZZ_CHECK(conn != nullptr);
  auto req = vl_client_request(conn.get(), "127.0.0.1", "echo");
  FUZZ_CHECK(req != nullptr);
  const bool reqmod = how & 1;
  req->method = reqmod ? VL_METHOD_REQMOD : VL_METHOD_RESPMOD;
  req->preview_size = (how & 2) ? 512 : 0;
  req->allow_204 = (how & 4) ? 1 : 0;
  req->allow_206 = (how & 8) ? 1 : 0;
  static const std::string body_text(300, 'b');
  const size_t body_len = (how >> 4) == 0 ? 0 : (how >> 4) * 20;
  Source source{std::string_view(body_text).substr(0, body_len)};
  uint64_t sunk = 0;

  auto http_req = vl_headers_create();
  vl_headers_add(http_req.get(), "GET http://fuzz.test/x HTTP/1.1");
  vl_headers_add(http_req.get(), "Host: fuzz.test");
  auto http_res = vl_headers_create();
  vl_headers_add(http_res.get(), "HTTP/1.1 200 OK");
  vl_headers_add(http_res.get(), "Content-Length: " + std::to_string(body_len));
  int rc = vl_client_icapfilter(req.get(), 2, http_req.get(), reqmod ? nullptr : http_res.get(),
                                reqmod ? nullptr : &source, ReadBody, &sunk, SinkBody);

  FUZZ_CHECK(rc > 0 || rc == VL_ERR_STATUS || rc == VL_ERR_IO || rc == VL_ERR_TIMEOUT ||
             rc == VL_ERR_PROTOCOL || rc == VL_ERR_SOURCE || rc == VL_ERR_SINK);
  FUZZ_CHECK(sunk <= answer.size());
  FUZZ_CHECK(req->bytes_received >= 0 && req->bytes_sent >= 0);
  FUZZ_CHECK(static_cast<uint64_t>(req->bytes_received) <= answer.size() + sizeof kOptions);
  if (rc > 0) {
    FUZZ_CHECK(rc >= 200 && rc <= 299);
    FUZZ_CHECK(FinalStatus(answer) == rc);
    FUZZ_CHECK(req->status == rc);
  }
  // Every failure says why, a success says nothing; timings are ordered.
  FUZZ_CHECK((rc > 0) == (req->failure.cause == vl_cause::none));
  FUZZ_CHECK((rc > 0) == vl_cause_name(req->failure).empty());
  FUZZ_CHECK((rc > 0) == req->failure.text.empty());
  if (rc == VL_ERR_STATUS)
    FUZZ_CHECK(req->failure.cause == vl_cause::icap_status && req->failure.code >= 100);
  const vl_exchange_times& t = req->times;
  FUZZ_CHECK(t.exchange_us == -1 || t.exchange_us >= t.first_byte_us);
  FUZZ_CHECK(rc <= 0 || (t.exchange_us >= 0 && t.first_byte_us >= 0 && t.start_ns > 0));
  vl_request_destroy(std::move(req));
  vl_connection_hard_close(std::move(conn));
  return 0;
}
