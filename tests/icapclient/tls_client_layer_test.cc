// The client layer over TLS against pellidor-echo: connections with their
// handshake facts, resumption through a session cache, the TLS faults of the
// echo server failing cleanly within the time-out, and bodies echoed byte
// for byte through TLS records.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

#include "icapclient/icapclient.h"
#include "support/echo_server.h"
#include "support/generated_body.h"
#include "support/temp_dir.h"
#include "tls/test_certs.h"
#include "tls/tls.h"

namespace {

using pellidor::test::EchoServer;
using pellidor::test::TempDir;
using pellidor::test::TestPki;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

using Body = pellidor::test::GeneratedBody;
using Sink = pellidor::test::CheckedSink;
using pellidor::test::ReadGenerated;
using pellidor::test::WriteChecked;

class TlsClientLayer : public ::testing::Test {
 protected:
  void SetUp() override {
    vl_client_library_release();
    ASSERT_TRUE(pki_.WriteStandardSet());
    vl_tls_settings settings;
    settings.ca_file = pki_.ca_file();
    std::string error;
    client_ = vl_tls_client_create(settings, &error);
    ASSERT_NE(client_, nullptr) << error;
  }

  std::unique_ptr<EchoServer> Echo(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"--tls-cert", dir_.File("server.pem"), "--tls-key",
                                     dir_.File("server.key")};
    args.insert(args.end(), extra.begin(), extra.end());
    return EchoServer::Start(args);
  }

  // One RESPMOD exchange of `size` bytes on `c`.
  int Exchange(vl_connection* c, uint64_t size, Sink* sink, int timeout = 5) {
    auto req = vl_client_request(c, "localhost", "echo");
    req->allow_204 = 0;
    auto http_req = vl_headers_create();
    auto http_res = vl_headers_create();
    vl_headers_add(http_req.get(), "GET http://origin/x HTTP/1.1");
    vl_headers_add(http_res.get(), "HTTP/1.1 200 OK");
    Body body{size};
    int rc = vl_client_icapfilter(req.get(), timeout, http_req.get(), http_res.get(), &body,
                                  ReadGenerated, sink, WriteChecked);
    last_keep_alive_ = req->keep_alive;
    last_bytes_sent_ = req->bytes_sent;
    last_failure_ = req->failure.text;
    return rc;
  }

  // A pause of `pause_ms` on `c` (kept) that leaves the check to the next
  // exchange, which finds the connection unusable and fails before sending
  // a byte.
  void ExpectNextExchangeRefusedAfterPause(vl_connection* c, int pause_ms) {
    EXPECT_TRUE(vl_connection_idle_wait(c, pause_ms));
    Sink next;
    EXPECT_EQ(Exchange(c, 1000, &next), VL_ERR_IO);
    EXPECT_EQ(last_bytes_sent_, 0);
    EXPECT_EQ(last_keep_alive_, 0);
  }

  TempDir dir_;
  TestPki pki_{dir_.path()};
  std::shared_ptr<vl_tls_client> client_;
  int last_keep_alive_ = 0;
  int64_t last_bytes_sent_ = 0;
  std::string last_failure_;
};

TEST_F(TlsClientLayer, BodiesEchoedThroughTlsAndTheSessionResumed) {
  auto echo = Echo();
  ASSERT_TRUE(echo);
  auto sessions = vl_tls_sessions_create();
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    vl_failure info;
    auto c = vl_connect_tls("localhost", echo->port(), 5, client_, sessions.get(), &info);
    ASSERT_TRUE(c) << info.text;
    EXPECT_EQ(info.cause, vl_cause::none);
    const vl_connect_times& times = vl_connection_times(c.get());
    EXPECT_GE(times.tls_us, 0);
    EXPECT_GE(times.connect_us, 0);
    EXPECT_EQ(times.tls_resumed, round > 0);
    vl_connection_tls facts = vl_connection_tls_info(c.get());
    EXPECT_TRUE(facts.on);
    EXPECT_EQ(facts.resumed, round > 0);
    for (uint64_t size : {0ull, 1ull, 16383ull, 16385ull, 300000ull, 8ull << 20}) {
      SCOPED_TRACE(size);
      Sink sink;
      EXPECT_EQ(Exchange(c.get(), size, &sink, 10), 200);
      EXPECT_EQ(sink.length, size);
      EXPECT_EQ(sink.mismatches, 0u);
      EXPECT_EQ(last_keep_alive_, 1);
    }
  }
  vl_tls_counts counts = vl_tls_client_counts(*client_);
  EXPECT_EQ(counts.full, 1);
  EXPECT_EQ(counts.resumed, 2);
  ASSERT_TRUE(echo->Stop());
  for (const auto& e : echo->Records()) EXPECT_FALSE(e.tls.empty());
}

// The pause between two exchanges over TLS: after a quiet pause the next
// exchange runs on the same connection; when the server ends the idle
// connection during the pause (its close_notify, or only the FIN), the next
// exchange fails before sending a byte.
TEST_F(TlsClientLayer, IdleWaitWatchesTheTlsConnection) {
  for (bool notify : {true, false}) {
    SCOPED_TRACE(notify ? "close_notify" : "no close_notify");
    vl_client_library_release();
    std::vector<std::string> flags = {"--idle-timeout-ms", "300"};
    if (!notify) flags.insert(flags.end(), {"--tls-fault", "no-close-notify"});
    auto echo = Echo(flags);
    ASSERT_TRUE(echo);
    vl_failure info;
    auto c = vl_connect_tls("localhost", echo->port(), 5, client_, nullptr, &info);
    ASSERT_TRUE(c) << info.text;
    Sink sink;
    ASSERT_EQ(Exchange(c.get(), 1000, &sink), 200);
    EXPECT_TRUE(vl_connection_idle_wait(c.get(), 50));
    Sink second;
    ASSERT_EQ(Exchange(c.get(), 1000, &second), 200);
    EXPECT_EQ(last_keep_alive_, 1);
    EXPECT_GT(last_bytes_sent_, 0);
    // The server's idle time-out (300 ms) ends the connection during this wait.
    ExpectNextExchangeRefusedAfterPause(c.get(), 1500);
    ASSERT_TRUE(echo->Stop());
  }
}

TEST_F(TlsClientLayer, APlainConnectionHasNoTlsFacts) {
  auto echo = EchoServer::Start();
  ASSERT_TRUE(echo);
  vl_failure info;
  auto c = vl_connect_tls("127.0.0.1", echo->port(), 5, nullptr, nullptr, &info);
  ASSERT_TRUE(c);
  EXPECT_FALSE(vl_connection_tls_info(c.get()).on);
  EXPECT_EQ(vl_connection_times(c.get()).tls_us, -1);
  Sink sink;
  EXPECT_EQ(Exchange(c.get(), 1000, &sink), 200);
}

TEST_F(TlsClientLayer, AStalledHandshakeFailsWithinTheTimeout) {
  auto echo = Echo({"--tls-fault", "handshake-stall"});
  ASSERT_TRUE(echo);
  vl_failure info;
  auto t0 = Clock::now();
  auto c = vl_connect_tls("localhost", echo->port(), 1, client_, nullptr, &info);
  auto took = Clock::now() - t0;
  EXPECT_FALSE(c);
  EXPECT_EQ(vl_cause_name(info), "tls.handshake");
  EXPECT_NE(info.text.find("time-out"), std::string::npos) << info.text;
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 1800ms);
}

TEST_F(TlsClientLayer, TlsToAPlainServerFailsTheHandshake) {
  auto echo = EchoServer::Start();
  ASSERT_TRUE(echo);
  vl_failure info;
  auto t0 = Clock::now();
  auto c = vl_connect_tls("localhost", echo->port(), 2, client_, nullptr, &info);
  EXPECT_FALSE(c);
  EXPECT_EQ(vl_cause_name(info), "tls.handshake") << info.text;
  EXPECT_LT(Clock::now() - t0, 2500ms);
}

// Answers cut short, with and without close_notify, and resets: clean
// failures within the time-out, the connection not kept.
TEST_F(TlsClientLayer, CutAnswersFailCleanly) {
  struct Case {
    std::vector<std::string> flags;
    int result;
  } cases[] = {
      {{"--fault", "close-mid-answer"}, VL_ERR_IO},
      {{"--fault", "close-mid-answer", "--tls-fault", "no-close-notify"}, VL_ERR_IO},
      {{"--fault", "reset-mid-answer"}, VL_ERR_IO},
      {{"--fault", "stall"}, VL_ERR_TIMEOUT},
      {{"--fault", "close", "--tls-fault", "no-close-notify"}, 200},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.flags.back());
    vl_client_library_release();
    auto echo = Echo(k.flags);
    ASSERT_TRUE(echo);
    vl_failure info;
    auto c = vl_connect_tls("localhost", echo->port(), 5, client_, nullptr, &info);
    ASSERT_TRUE(c) << info.text;
    Sink sink;
    auto t0 = Clock::now();
    EXPECT_EQ(Exchange(c.get(), 100000, &sink, 1), k.result);
    EXPECT_LT(Clock::now() - t0, 1800ms);
    EXPECT_EQ(last_keep_alive_, 0);
    EXPECT_EQ(sink.mismatches, 0u);
    ASSERT_TRUE(echo->Stop());
  }
}

// A TLS server of one connection, run on a thread of the test: it answers
// the OPTIONS and one RESPMOD, and right behind the answer sends `stray` as
// a record of its own in the same TCP segment (the socket corked), so that
// a client reading ahead holds those bytes inside its session, not on the
// socket, once it has read the answer. Every wait is bounded (5 s). It
// speaks TLS up to `max_version`.
class StrayRecordServer {
 public:
  StrayRecordServer(const std::string& cert, const std::string& key, std::string stray,
                    tls::Version max_version = tls::Version::tls1_3)
      : stray_(std::move(stray)) {
    tls::ServerConfig config;
    config.cert_file = cert;
    config.key_file = key;
    config.max_version = max_version;
    std::string error;
    context_ = tls::ServerContext::Create(config, &error);
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (!context_ || listener_ < 0 ||
        ::bind(listener_, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
        ::listen(listener_, 1) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return;
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { ok_ = Serve(); });
  }
  ~StrayRecordServer() {
    if (thread_.joinable()) thread_.join();
    if (listener_ >= 0) ::close(listener_);
  }
  int port() const { return port_; }
  // Waits for the script to end; true when every step went as planned.
  bool Finish() {
    if (thread_.joinable()) thread_.join();
    return ok_;
  }

 private:
  bool Serve() {
    pollfd p = {listener_, POLLIN, 0};
    if (::poll(&p, 1, 5000) != 1) return false;
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return false;
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    fd_ = fd;
    std::string error;
    auto session = tls::Session::Server(*context_, fd, &error);
    bool ok = session && Script(*session, fd);
    ::close(fd);
    return ok;
  }
  bool Script(tls::Session& s, int fd) {
    for (tls::IoStatus h = s.Handshake(); h != tls::IoStatus::done; h = s.Handshake()) {
      if (!WaitFor(h)) return false;
    }
    if (!ReadUntil(s, "\r\n\r\n")) return false;  // OPTIONS
    if (!WriteAll(s,
                  "ICAP/1.0 200 OK\r\nMethods: RESPMOD\r\nISTag: \"t1\"\r\n"
                  "Encapsulated: null-body=0\r\n\r\n"))
      return false;
    if (!ReadUntil(s, "0\r\n\r\n")) return false;  // RESPMOD, the whole body
    int on = 1, off = 0;
    ::setsockopt(fd, IPPROTO_TCP, TCP_CORK, &on, sizeof on);
    const bool sent = WriteAll(s,
                               "ICAP/1.0 200 OK\r\nISTag: \"t1\"\r\n"
                               "Encapsulated: res-hdr=0, res-body=19\r\n\r\n"
                               "HTTP/1.1 200 OK\r\n\r\n0\r\n\r\n") &&
                      WriteAll(s, stray_);
    ::setsockopt(fd, IPPROTO_TCP, TCP_CORK, &off, sizeof off);
    if (!sent) return false;
    char buf[4096];  // until the client closes (or the time-out)
    for (int i = 0; i < 1000; ++i) {
      const tls::IoResult r = s.Read(buf);
      if (r.status != tls::IoStatus::done && !WaitFor(r.status)) break;
    }
    return true;
  }
  bool ReadUntil(tls::Session& s, std::string_view end) {
    for (int i = 0; i < 1000; ++i) {
      if (got_.find(end) != std::string::npos) {
        got_.erase(0, got_.find(end) + end.size());
        return true;
      }
      char buf[4096];
      const tls::IoResult r = s.Read(buf);
      if (r.status == tls::IoStatus::done)
        got_.append(buf, r.bytes);
      else if (!WaitFor(r.status))
        return false;
    }
    return false;
  }
  bool WriteAll(tls::Session& s, std::string_view data) {
    for (int i = 0; i < 1000 && !data.empty(); ++i) {
      const tls::IoResult r = s.Write(data);
      if (r.status == tls::IoStatus::done)
        data.remove_prefix(r.bytes);
      else if (!WaitFor(r.status))
        return false;
    }
    return data.empty();
  }
  // Waits (5 s at most) for what a session call asked for; false when it
  // asked for nothing to wait on (an end, an error) or the time ran out.
  bool WaitFor(tls::IoStatus status) {
    if (status != tls::IoStatus::want_read && status != tls::IoStatus::want_write) return false;
    pollfd p = {fd_, static_cast<short>(status == tls::IoStatus::want_read ? POLLIN : POLLOUT), 0};
    return ::poll(&p, 1, 5000) == 1;
  }

  std::shared_ptr<tls::ServerContext> context_;
  std::string stray_;
  std::string got_;
  int listener_ = -1;
  int fd_ = -1;  // the accepted connection
  int port_ = 0;
  bool ok_ = false;
  std::thread thread_;
};

// Bytes that came behind the answer as a record of their own wait inside the
// client's TLS session (it reads ahead), where no poll of the socket sees
// them: the pause after the exchange leaves the check to the next exchange,
// which finds them and fails before sending a byte.
TEST_F(TlsClientLayer, BytesHeldInTheSessionAfterAnAnswerAreSeenAfterThePause) {
  StrayRecordServer server(dir_.File("server.pem"), dir_.File("server.key"), "stray");
  ASSERT_NE(server.port(), 0);
  vl_failure info;
  auto c = vl_connect_tls("localhost", server.port(), 5, client_, nullptr, &info);
  ASSERT_TRUE(c) << info.text;
  Sink sink;
  ASSERT_EQ(Exchange(c.get(), 1000, &sink), 200) << last_failure_;
  EXPECT_EQ(last_keep_alive_, 1);
  ExpectNextExchangeRefusedAfterPause(c.get(), 100);
  vl_connection_hard_close(std::move(c));
  EXPECT_TRUE(server.Finish());
}

// What the handshakes of one client negotiated: nothing before the first,
// then the version and cipher they all agreed on, "mixed" once one differs
// (a server that stops at TLS 1.2).
TEST_F(TlsClientLayer, NegotiatedVersionAndCipherOfEveryHandshake) {
  EXPECT_EQ(vl_tls_client_negotiated(*client_).version, "");
  EXPECT_EQ(vl_tls_client_negotiated(*client_).cipher, "");
  auto echo = Echo();
  ASSERT_TRUE(echo);
  for (int round = 0; round < 2; ++round) {
    vl_failure info;
    auto c = vl_connect_tls("localhost", echo->port(), 5, client_, nullptr, &info);
    ASSERT_TRUE(c) << info.text;
    const vl_tls_negotiated agreed = vl_tls_client_negotiated(*client_);
    EXPECT_EQ(agreed.version, "TLSv1.3");
    EXPECT_EQ(agreed.cipher, "TLS_AES_256_GCM_SHA384");
  }
  StrayRecordServer older(dir_.File("server.pem"), dir_.File("server.key"), "",
                          tls::Version::tls1_2);
  ASSERT_NE(older.port(), 0);
  vl_failure info;
  auto c = vl_connect_tls("localhost", older.port(), 5, client_, nullptr, &info);
  ASSERT_TRUE(c) << info.text;
  const vl_tls_negotiated agreed = vl_tls_client_negotiated(*client_);
  EXPECT_EQ(agreed.version, "mixed");
  EXPECT_EQ(agreed.cipher, "mixed");
  vl_connection_hard_close(std::move(c));
}

}  // namespace
