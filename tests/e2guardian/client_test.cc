// The ICAP client layer against e2guardian, a server nobody here wrote.
//
// e2guardian's OPTIONS answers offer no Preview, and after a preview without
// "ieof" it answers with the preview bytes alone. So a body longer than the
// preview the record asks for comes back whole only if the layer read the
// OPTIONS answer right and sent no preview.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "e2g_peer.h"
#include "icapclient/icapclient.h"
#include "wire/wire_format.h"

namespace {

using namespace std::chrono_literals;
using e2g::random_bytes;

constexpr int kTimeout = 10;  // seconds, per exchange

// Body source over a string.
struct Source {
  const std::string* data;
  size_t pos = 0;
};
int read_source(void* p, char* buffer, int size) {
  auto* s = static_cast<Source*>(p);
  if (s->pos >= s->data->size()) return -2;
  size_t n = std::min(static_cast<size_t>(size), s->data->size() - s->pos);
  s->data->copy(buffer, n, s->pos);
  s->pos += n;
  return static_cast<int>(n);
}

// Body sink into a string.
int write_sink(void* p, const char* buffer, int length) {
  static_cast<std::string*>(p)->append(buffer, static_cast<size_t>(length));
  return length;
}

std::unique_ptr<vl_headers> lines(std::initializer_list<std::string> l) {
  auto h = vl_headers_create();
  for (const std::string& line : l) vl_headers_add(h.get(), line);
  return h;
}

class E2gClient : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { vl_client_library_init(); }
  static void TearDownTestSuite() { vl_client_library_release(); }

  void SetUp() override {
    E2G_REQUIRE_PEER(peer_);
    VL_DEBUG_LEVEL = 3;  // the layer's reasons for a failure go to stderr
  }

  std::unique_ptr<vl_connection> connect() {
    auto c = vl_connect_to(peer_.host.c_str(), peer_.port, 0, kTimeout);
    EXPECT_NE(c, nullptr) << "connect to " << peer_.host << ":" << peer_.port;
    return c;
  }

  // One RESPMOD of `body` on `r`, the answer's body into *echo. The record's
  // fields are set as the RESPMOD load sets them.
  int respmod(vl_request* r, const std::string& body, std::string* echo) {
    r->method = VL_METHOD_RESPMOD;
    r->preview_size = 512;
    r->allow_204 = 1;
    r->allow_206 = 1;
    vl_icap_add_xheader(r, e2g::kE2gRespmodHeader);
    auto req = lines({"GET http://127.0.0.1/e2g/body.dat HTTP/1.1", "Host: 127.0.0.1",
                      "User-Agent: e2g-interop"});
    auto res = lines(
        {"HTTP/1.1 200 OK", "Filetype: Unknown", "Content-Length: " + std::to_string(body.size())});
    Source src{&body};
    echo->clear();
    return vl_client_icapfilter(r, kTimeout, req.get(), res.get(), &src, read_source, echo,
                                write_sink);
  }

  e2g::Peer peer_;
};

// The layer's own parser reads e2guardian's OPTIONS answers as they come off
// the wire, whole and a byte at a time: no Preview (so no preview is sent),
// Allow 204, and an ISTag that is unquoted and written without a space in the
// RESPMOD answer.
TEST_F(E2gClient, ParserReadsTheOptionsAnswersOfBothServices) {
  struct Case {
    const char* service;
    const char* methods;
  };
  for (const Case& k : {Case{"response", "RESPMOD"}, Case{"request", "REQMOD"}}) {
    SCOPED_TRACE(k.service);
    e2g::RawConnection raw;
    ASSERT_TRUE(raw.connect(peer_.port));
    ASSERT_TRUE(raw.send_all("OPTIONS icap://127.0.0.1:" + std::to_string(peer_.port) + "/" +
                             k.service + " ICAP/1.0\r\nHost: 127.0.0.1\r\n\r\n"));
    std::string wire = raw.read_header_block(5s);
    ASSERT_FALSE(wire.empty());
    wire += "\r\n";

    for (size_t step : {wire.size(), size_t{1}}) {
      SCOPED_TRACE("fed in pieces of " + std::to_string(step));
      icap::HeaderBlockParser p(icap::HeaderBlockParser::Kind::kIcapResponse);
      size_t used = 0;
      while (used < wire.size() && !p.done() && p.error() == icap::WireError::kNone)
        used += p.Feed(wire.data() + used, std::min(step, wire.size() - used));
      ASSERT_EQ(p.error(), icap::WireError::kNone) << icap::WireErrorName(p.error());
      ASSERT_TRUE(p.done());
      EXPECT_EQ(used, wire.size());
      EXPECT_EQ(p.status_line().status, 200);
      const icap::HeaderBlock& b = p.block();
      EXPECT_EQ(b.Find("Methods").value_or(""), k.methods);
      EXPECT_TRUE(icap::ListHasToken(b.Find("Allow").value_or(""), "204"));
      EXPECT_FALSE(b.Find("ISTag").value_or("").empty());
      EXPECT_FALSE(b.Find("Preview").has_value());
      EXPECT_FALSE(b.Find("Options-TTL").has_value());
      EXPECT_FALSE(b.Find("Max-Connections").has_value());
      icap::Encapsulated e;
      EXPECT_EQ(icap::ParseEncapsulated(b.Find("Encapsulated").value_or(""), &e),
                icap::WireError::kNone);
    }
  }
}

// RESPMOD bodies of several sizes come back byte for byte. 600 and more
// bytes are beyond the record's preview_size of 512: had the layer sent a
// preview, e2guardian would have echoed 512 bytes only. e2guardian starts
// answering a large body while it is still coming in, so 16 MiB needs the
// layer to read and write at the same time.
TEST_F(E2gClient, RespmodBodiesComeBackByteForByte) {
  for (size_t size : {size_t{0}, size_t{100}, size_t{600}, size_t{1} << 20, size_t{16} << 20}) {
    SCOPED_TRACE("body of " + std::to_string(size) + " bytes");
    auto c = connect();
    ASSERT_NE(c, nullptr);
    auto r = vl_client_request(c.get(), peer_.host.c_str(), "response");
    ASSERT_NE(r, nullptr);
    const std::string body = random_bytes(size, static_cast<uint32_t>(size) + 1);
    std::string echo;
    auto start = std::chrono::steady_clock::now();
    int rc = respmod(r.get(), body, &echo);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(rc, 200);
    EXPECT_EQ(r->status, 200);
    EXPECT_NE(r->keep_alive, 0);
    EXPECT_EQ(echo.size(), body.size());
    EXPECT_TRUE(echo == body) << "the echoed body differs";
    EXPECT_GT(r->bytes_sent, static_cast<int64_t>(body.size()));
    EXPECT_GT(r->bytes_received, static_cast<int64_t>(body.size()));
    EXPECT_LT(took, 8s);
    vl_request_destroy(std::move(r));
    vl_connection_hard_close(std::move(c));
  }
}

// REQMOD of a GET block on /request: e2guardian answers 200 with the request
// headers echoed (a req-hdr section and null-body), so more comes back than
// the ICAP head alone, and the connection stays usable.
TEST_F(E2gClient, ReqmodOfAGetBlock) {
  auto c = connect();
  ASSERT_NE(c, nullptr);
  auto r = vl_client_request(c.get(), peer_.host.c_str(), "request");
  ASSERT_NE(r, nullptr);
  const std::string get_line = "GET http://127.0.0.1/e2g/some/page.html?q=1 HTTP/1.1";
  auto req = lines({get_line, "Host: 127.0.0.1", "User-Agent: e2g-interop", "Accept: */*"});
  size_t block = 0;
  for (const std::string& l : req->lines) block += l.size() + 2;
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE("exchange " + std::to_string(i));
    r->method = VL_METHOD_REQMOD;
    r->preview_size = 0;
    r->allow_204 = 1;
    r->allow_206 = 0;
    std::string body;
    int rc = vl_client_icapfilter(r.get(), kTimeout, req.get(), nullptr, nullptr, read_source,
                                  &body, write_sink);
    EXPECT_EQ(rc, 200);
    EXPECT_EQ(r->status, 200);
    EXPECT_NE(r->keep_alive, 0);
    EXPECT_TRUE(body.empty()) << body;
    EXPECT_GT(r->bytes_received, static_cast<int64_t>(block));
    EXPECT_GT(r->bytes_sent, static_cast<int64_t>(block));
    vl_client_request_reuse(r.get());
  }
}

// REQMOD of a URL the package's lists block (the ".exe" extension): the
// answer is 200 with an HTTP response in place of the request, its body
// e2guardian's block page, which reaches the sink whole.
//
// After that, e2guardian 5.3.5 answers every further REQMOD on the same
// connection with "Encapsulated: req-hdr=0, res-body=N" and no body at all
// (state left over from the block page). The layer must refuse that answer
// at once instead of waiting for a body that never comes, and mark the
// connection unusable; a new connection works again.
TEST_F(E2gClient, ReqmodOfABlockedUrlBringsTheBlockPage) {
  auto plain = lines({"GET http://127.0.0.1/index.html HTTP/1.1", "Host: 127.0.0.1"});
  {
    auto c = connect();
    ASSERT_NE(c, nullptr);
    auto r = vl_client_request(c.get(), peer_.host.c_str(), "request");
    ASSERT_NE(r, nullptr);
    r->method = VL_METHOD_REQMOD;
    auto blocked = lines({"GET http://127.0.0.1/downloads/setup.exe HTTP/1.1", "Host: 127.0.0.1"});
    std::string page;
    EXPECT_EQ(vl_client_icapfilter(r.get(), kTimeout, blocked.get(), nullptr, nullptr, read_source,
                                   &page, write_sink),
              200);
    EXPECT_NE(r->keep_alive, 0);
    EXPECT_GT(page.size(), 1000u);
    EXPECT_EQ(page.rfind("<!DOCTYPE html", 0), 0u) << page.substr(0, 200);
    EXPECT_NE(page.find("</html>"), std::string::npos) << "block page cut short";
    EXPECT_GT(r->bytes_received, static_cast<int64_t>(page.size()));

    vl_client_request_reuse(r.get());
    std::string body;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(vl_client_icapfilter(r.get(), kTimeout, plain.get(), nullptr, nullptr, read_source,
                                   &body, write_sink),
              VL_ERR_PROTOCOL);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    EXPECT_EQ(r->keep_alive, 0);
    EXPECT_TRUE(body.empty());
    vl_request_destroy(std::move(r));
    vl_connection_hard_close(std::move(c));
  }
  // The left-over state belongs to the e2guardian worker that sent the
  // block page, not to the connection: now and then the worker that takes
  // the next connection is that one, and answers it the same way. Each such
  // answer is refused as above; a later connection works again.
  int served = 0;
  for (int attempt = 0; attempt < 5 && served == 0; ++attempt) {
    SCOPED_TRACE("new connection " + std::to_string(attempt));
    auto c = connect();
    ASSERT_NE(c, nullptr);
    auto r = vl_client_request(c.get(), peer_.host.c_str(), "request");
    ASSERT_NE(r, nullptr);
    r->method = VL_METHOD_REQMOD;
    std::string body;
    const int rc = vl_client_icapfilter(r.get(), kTimeout, plain.get(), nullptr, nullptr,
                                        read_source, &body, write_sink);
    if (rc == 200) {
      EXPECT_NE(r->keep_alive, 0);
      ++served;
    } else {
      EXPECT_EQ(rc, VL_ERR_PROTOCOL);
      EXPECT_EQ(r->keep_alive, 0);
    }
    vl_request_destroy(std::move(r));
    vl_connection_hard_close(std::move(c));
  }
  EXPECT_EQ(served, 1);
}

// REQMOD of a file:// URL: e2guardian answers 200 with an encapsulated
// "HTTP/1.1 400 Bad Request" whose status line ends in a bare LF and whose
// header section has no empty line (the chunked body follows the last field
// directly). That answer is malformed; the layer must refuse it promptly,
// not wait for the time-out, and not offer the connection again.
TEST_F(E2gClient, ReqmodOfAFileUrlGetsAMalformedAnswerAndFailsCleanly) {
  auto c = connect();
  ASSERT_NE(c, nullptr);
  auto r = vl_client_request(c.get(), peer_.host.c_str(), "request");
  ASSERT_NE(r, nullptr);
  r->method = VL_METHOD_REQMOD;
  auto req = lines({"GET file:///tmp/some/file.txt HTTP/1.1", "Host: 127.0.0.1"});
  std::string body;
  auto start = std::chrono::steady_clock::now();
  int rc = vl_client_icapfilter(r.get(), kTimeout, req.get(), nullptr, nullptr, read_source, &body,
                                write_sink);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(rc, VL_ERR_PROTOCOL);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->keep_alive, 0);
  EXPECT_GT(r->bytes_sent, 0);
  EXPECT_LT(took, 2s);
}

// Fifty exchanges on one connection and one record, sizes varying, every
// echo exact and the connection kept each time.
TEST_F(E2gClient, FiftyExchangesOnOneConnection) {
  auto c = connect();
  ASSERT_NE(c, nullptr);
  auto r = vl_client_request(c.get(), peer_.host.c_str(), "response");
  ASSERT_NE(r, nullptr);
  int served = 0;
  for (int i = 0; i < 50; ++i) {
    const size_t size = static_cast<size_t>((i * 7919) % 5000);
    const std::string body = random_bytes(size, static_cast<uint32_t>(i));
    std::string echo;
    int rc = respmod(r.get(), body, &echo);
    ASSERT_EQ(rc, 200) << "exchange " << i;
    ASSERT_NE(r->keep_alive, 0) << "exchange " << i;
    ASSERT_TRUE(echo == body) << "exchange " << i << ": echo of " << echo.size() << " bytes, sent "
                              << size;
    ++served;
    vl_client_request_reuse(r.get());
  }
  EXPECT_EQ(served, 50);
}

// Eight connections at once, from an empty OPTIONS cache (all of them want
// the service's options at the same moment), twenty exchanges each: every
// echo exact.
TEST_F(E2gClient, ConnectionsInParallelShareTheOptions) {
  vl_client_library_release();  // empties the OPTIONS cache
  vl_client_library_init();
  constexpr int kThreads = 8, kExchanges = 20;
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  std::vector<std::string> errors(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      auto c = vl_connect_to(peer_.host.c_str(), peer_.port, 0, kTimeout);
      if (c == nullptr) {
        errors[t] = "no connection";
        return;
      }
      auto r = vl_client_request(c.get(), peer_.host.c_str(), "response");
      for (int i = 0; i < kExchanges; ++i) {
        const std::string body =
            random_bytes(static_cast<size_t>((t * 131 + i * 977) % 3000), t * 100 + i);
        std::string echo;
        int rc = respmod(r.get(), body, &echo);
        if (rc != 200 || echo != body || r->keep_alive == 0) {
          errors[t] = "exchange " + std::to_string(i) + ": rc " + std::to_string(rc) + ", " +
                      std::to_string(echo.size()) + " of " + std::to_string(body.size()) +
                      " bytes back";
          return;
        }
        good.fetch_add(1);
        vl_client_request_reuse(r.get());
      }
    });
  }
  for (std::thread& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(errors[t], "") << "thread " << t;
  EXPECT_EQ(good.load(), kThreads * kExchanges);
}

// RESPMOD without the X-ICAP-E2G header: "418 Bad composition" and a close.
// The layer reports the status as a failure and does not offer the
// connection again; with a 1 MiB body the close may cut the upload short,
// which must still be a failure and not a hang.
TEST_F(E2gClient, RespmodWithoutTheE2gHeaderIsRefused) {
  for (size_t size : {size_t{100}, size_t{1} << 20}) {
    SCOPED_TRACE("body of " + std::to_string(size) + " bytes");
    auto c = connect();
    ASSERT_NE(c, nullptr);
    auto r = vl_client_request(c.get(), peer_.host.c_str(), "response");
    ASSERT_NE(r, nullptr);
    r->method = VL_METHOD_RESPMOD;
    r->preview_size = 512;
    const std::string body = random_bytes(size, 11);
    auto req = lines({"GET http://127.0.0.1/x HTTP/1.1", "Host: 127.0.0.1"});
    auto res = lines({"HTTP/1.1 200 OK", "Content-Length: " + std::to_string(size)});
    Source src{&body};
    std::string echo;
    auto start = std::chrono::steady_clock::now();
    int rc = vl_client_icapfilter(r.get(), kTimeout, req.get(), res.get(), &src, read_source, &echo,
                                  write_sink);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    if (size == 100) {
      EXPECT_EQ(rc, VL_ERR_STATUS);
      EXPECT_EQ(r->status, 418);
    } else {
      EXPECT_LE(rc, 0);
    }
    EXPECT_EQ(r->keep_alive, 0);
    EXPECT_TRUE(echo.empty());
    EXPECT_GT(r->bytes_sent, 0);
  }
}

// A service e2guardian does not have: it answers "400 Bad request" and a
// Service line, never ends the header block and keeps the connection open.
// The layer must fail the exchange within its time-out, leave the connection
// marked unusable, and a good service must still work afterwards.
TEST_F(E2gClient, UnknownServiceFailsCleanly) {
  constexpr int kShortTimeout = 2;
  {
    auto c = connect();
    ASSERT_NE(c, nullptr);
    auto r = vl_client_request(c.get(), peer_.host.c_str(), "no-such-service");
    ASSERT_NE(r, nullptr);
    r->method = VL_METHOD_RESPMOD;
    r->preview_size = 512;
    vl_icap_add_xheader(r.get(), e2g::kE2gRespmodHeader);
    const std::string body = random_bytes(1000, 7);
    auto req = lines({"GET http://127.0.0.1/x HTTP/1.1", "Host: 127.0.0.1"});
    auto res = lines({"HTTP/1.1 200 OK", "Content-Length: 1000"});
    Source src{&body};
    std::string echo;
    auto start = std::chrono::steady_clock::now();
    int rc = vl_client_icapfilter(r.get(), kShortTimeout, req.get(), res.get(), &src, read_source,
                                  &echo, write_sink);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LE(rc, 0);
    EXPECT_EQ(r->keep_alive, 0);
    EXPECT_TRUE(echo.empty());
    // Every wait is bounded by the time-out; allow for an OPTIONS wait and
    // an exchange wait in a row.
    EXPECT_LT(took, std::chrono::seconds(2 * kShortTimeout + 2));
    vl_request_destroy(std::move(r));
    vl_connection_hard_close(std::move(c));
  }
  auto c = connect();
  ASSERT_NE(c, nullptr);
  auto r = vl_client_request(c.get(), peer_.host.c_str(), "response");
  ASSERT_NE(r, nullptr);
  const std::string body = random_bytes(700, 8);
  std::string echo;
  EXPECT_EQ(respmod(r.get(), body, &echo), 200);
  EXPECT_TRUE(echo == body);
}

}  // namespace
