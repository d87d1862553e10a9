// stunnel4 terminating TLS in front of e2guardian (run-in-netns.sh
// --stunnel), spoken raw through the tls library: the facts the TLS runs of
// pellidor against it build on. ICAP answers come through the tunnel as in
// the clear, stunnel resumes sessions, and its certificate is checked.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "e2g_peer.h"
#include "tls/tls_raw_client.h"

namespace {

using namespace std::chrono_literals;
using pellidor::test::TlsRawClient;

class StunnelPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    E2G_REQUIRE_PEER(peer_);
    const char* port = std::getenv("PELLIDOR_E2G_TLS_PORT");
    const char* dir = std::getenv("PELLIDOR_E2G_TLS_DIR");
    if (port == nullptr || dir == nullptr) GTEST_SKIP() << "no stunnel: run-in-netns.sh --stunnel";
    tls_port_ = std::atoi(port);
    dir_ = dir;
    tls::ClientConfig config;
    config.ca_file = dir_ + "/ca.pem";
    std::string error;
    context_ = tls::ClientContext::Create(config, &error);
    ASSERT_NE(context_, nullptr) << error;
  }

  std::string options_request(const std::string& service) {
    return "OPTIONS icap://127.0.0.1:" + std::to_string(tls_port_) + "/" + service +
           " ICAP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
  }

  e2g::Peer peer_;
  int tls_port_ = 0;
  std::string dir_;
  std::shared_ptr<tls::ClientContext> context_;
};

TEST_F(StunnelPeer, OptionsThroughTheTunnel) {
  TlsRawClient c(*context_, "127.0.0.1");
  ASSERT_TRUE(c.Connect(tls_port_, 5s)) << c.failure().detail;
  ASSERT_TRUE(c.SendAll(options_request("response"), 5s));
  std::string block = c.ReadUntil("\r\n\r\n", 5s);
  ASSERT_EQ(e2g::status_code(block), 200) << block;
  EXPECT_EQ(e2g::header_value(block, "Methods"), "RESPMOD");
}

TEST_F(StunnelPeer, RespmodBodyComesBackThroughTheTunnel) {
  TlsRawClient c(*context_, "localhost");
  ASSERT_TRUE(c.Connect(tls_port_, 5s)) << c.failure().detail;
  const std::string body(100000, 'b');
  const std::string http_req = "GET http://127.0.0.1/x HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  const std::string http_res =
      "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", body.size());
  const std::string request =
      "RESPMOD icap://127.0.0.1/response ICAP/1.0\r\nHost: 127.0.0.1\r\n" +
      std::string(e2g::kE2gRespmodHeader) +
      "\r\nEncapsulated: req-hdr=0, res-hdr=" + std::to_string(http_req.size()) +
      ", res-body=" + std::to_string(http_req.size() + http_res.size()) + "\r\n\r\n" + http_req +
      http_res + size + body + "\r\n0\r\n\r\n";
  ASSERT_TRUE(c.SendAll(request, 10s));
  std::string head = c.ReadUntil("\r\n\r\n", 10s);
  ASSERT_EQ(e2g::status_code(head), 200) << head;
  std::string rest = c.ReadUntil("\r\n0\r\n\r\n", 10s);
  size_t bs = 0;
  for (size_t at = 0; (at = rest.find('b', at)) != std::string::npos; ++at) ++bs;
  EXPECT_EQ(bs, body.size());
}

TEST_F(StunnelPeer, ReconnectsResumeTheSession) {
  tls::SessionCache cache;
  int resumed = 0;
  for (int i = 0; i < 10; ++i) {
    TlsRawClient c(*context_, "localhost", &cache);
    ASSERT_TRUE(c.Connect(tls_port_, 5s)) << c.failure().detail;
    ASSERT_TRUE(c.SendAll(options_request("request"), 5s));
    ASSERT_EQ(e2g::status_code(c.ReadUntil("\r\n\r\n", 5s)), 200);
    if (c.session()->resumed()) ++resumed;
    EXPECT_EQ(c.session()->resumed(), i > 0) << i;
  }
  EXPECT_EQ(resumed, 9);
  EXPECT_EQ(context_->counts().full.load(), 1);
}

TEST_F(StunnelPeer, ItsCertificateIsCheckedByName) {
  TlsRawClient c(*context_, "other.invalid");
  EXPECT_FALSE(c.Connect(tls_port_, 5s));
  EXPECT_EQ(tls::CauseName(c.failure()), "tls.name_mismatch") << c.failure().detail;
}

}  // namespace
