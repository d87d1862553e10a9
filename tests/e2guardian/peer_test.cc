// What the e2guardian peer itself says on the wire, spoken raw: these are the
// facts the client-layer and end-to-end tests beside this file build on, and
// they prove that the harness really started an ICAP server.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "e2g_peer.h"

namespace {

using namespace std::chrono_literals;

class E2gPeer : public ::testing::Test {
 protected:
  void SetUp() override { E2G_REQUIRE_PEER(peer_); }

  std::string options(const std::string& service) {
    e2g::RawConnection c;
    EXPECT_TRUE(c.connect(peer_.port));
    std::string request = "OPTIONS icap://127.0.0.1:" + std::to_string(peer_.port) + "/" + service +
                          " ICAP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    EXPECT_TRUE(c.send_all(request));
    return c.read_header_block(5s);
  }

  e2g::Peer peer_;
};

TEST_F(E2gPeer, OptionsOfBothServicesOfferNoPreview) {
  struct Case {
    const char* service;
    const char* methods;
  };
  for (const Case& k : {Case{"response", "RESPMOD"}, Case{"request", "REQMOD"}}) {
    SCOPED_TRACE(k.service);
    std::string block = options(k.service);
    ASSERT_EQ(e2g::status_code(block), 200) << block;
    EXPECT_EQ(e2g::header_value(block, "Methods"), k.methods);
    EXPECT_EQ(e2g::header_value(block, "Allow"), "204");
    bool found = false;
    EXPECT_FALSE(e2g::header_value(block, "ISTag", &found).empty());
    EXPECT_TRUE(found);
    for (const char* absent : {"Preview", "Max-Connections", "Options-TTL", "Transfer-Preview"}) {
      e2g::header_value(block, absent, &found);
      EXPECT_FALSE(found) << absent << " in\n" << block;
    }
  }
}

// The RESPMOD request used below: a small HTTP request and response head,
// then `body` (already chunked), with `extra` ICAP header lines.
std::string respmod_request(int port, const std::string& extra, size_t content_length,
                            const std::string& body) {
  const std::string http_req = "GET http://127.0.0.1/x HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  const std::string http_res =
      "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(content_length) + "\r\n\r\n";
  return "RESPMOD icap://127.0.0.1:" + std::to_string(port) +
         "/response ICAP/1.0\r\nHost: 127.0.0.1\r\n" + extra +
         "Encapsulated: req-hdr=0, res-hdr=" + std::to_string(http_req.size()) +
         ", res-body=" + std::to_string(http_req.size() + http_res.size()) + "\r\n\r\n" + http_req +
         http_res + body;
}

TEST_F(E2gPeer, RespmodWithoutItsHeaderIsRefusedWith418AndAClose) {
  e2g::RawConnection c;
  ASSERT_TRUE(c.connect(peer_.port));
  ASSERT_TRUE(c.send_all(respmod_request(peer_.port, "", 2, "2\r\nok\r\n0\r\n\r\n")));
  std::string block = c.read_header_block(5s);
  EXPECT_EQ(e2g::status_code(block), 418) << block;
  EXPECT_TRUE(c.closed_within(5s));
}

// After a preview that does not end the body, e2guardian sends no
// "100 Continue": it answers 200 at once, with the preview bytes as the whole
// body. So a client that previewed would get a truncated echo; the client
// tests rely on this to tell whether a preview went out.
TEST_F(E2gPeer, APreviewIsAnsweredWithThePreviewBytesAlone) {
  e2g::RawConnection c;
  ASSERT_TRUE(c.connect(peer_.port));
  ASSERT_TRUE(c.send_all(respmod_request(peer_.port,
                                         std::string(e2g::kE2gRespmodHeader) + "\r\nPreview: 4\r\n",
                                         10, "4\r\nabcd\r\n0\r\n\r\n")));
  std::string icap = c.read_header_block(5s);
  ASSERT_EQ(e2g::status_code(icap), 200) << icap;
  std::string http = c.read_header_block(5s);
  EXPECT_EQ(http.rfind("HTTP/1.1 200", 0), 0u) << http;
  EXPECT_EQ(c.read_until("0\r\n\r\n", 5s), "4\r\nabcd\r\n0\r\n\r\n");
}

}  // namespace
