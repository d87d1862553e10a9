// Exchanges of the client layer against the real pellidor-echo: bodies echoed
// byte for byte, keep-alive, OPTIONS single-flight, and every named fault
// failing cleanly within the time-out.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "echo_server.h"
#include "fake_server.h"
#include "icapclient/icapclient.h"

namespace {

using pellidor::test::EchoServer;
using pellidor::test::RecordedExchange;
using Clock = std::chrono::steady_clock;

// Starting value and multiplier of 64-bit FNV-1a. The hash made with them is compared with the
// body_fnv the echo server records, so both sides must use the same variant.
constexpr uint64_t kFnvOffset = 14695981039346656037ULL;
constexpr uint64_t kFnvPrime = 1099511628211ULL;

// A deterministic body of `size` bytes, made as it is read (never held whole).
struct GeneratedBody {
  uint64_t size = 0;
  uint64_t pos = 0;
  uint64_t fnv = kFnvOffset;
  // The value depends on the offset alone, so sender, sink and the later hash check agree without
  // sharing a buffer. The product is computed in 64 bits and the cast keeps bits 13 to 20: offset
  // 0 gives 0, offset 1 gives 324027 after the shift, whose low byte is 187.
  static char ByteAt(uint64_t i) { return static_cast<char>((i * 2654435761u) >> 13); }
};

// Body source callback: fills the buffer from the current offset and returns the count, or -2 once
// the body is used up. With a 1024-byte buffer a body of 1025 bytes gives 1024, then 1, then -2;
// an empty body gives -2 at the first call.
int ReadGenerated(void* p, char* buffer, int size) {
  auto* b = static_cast<GeneratedBody*>(p);
  if (b->pos == b->size) return -2;
  // The minimum is taken in 64 bits before narrowing; it cannot exceed size, so the cast to int
  // loses nothing.
  int n = static_cast<int>(std::min<uint64_t>(static_cast<uint64_t>(size), b->size - b->pos));
  for (int i = 0; i < n; ++i) {
    buffer[i] = GeneratedBody::ByteAt(b->pos + static_cast<uint64_t>(i));
    // Without the unsigned cast, a negative char would be sign-extended and change the upper bits
    // of the hash.
    b->fnv = (b->fnv ^ static_cast<unsigned char>(buffer[i])) * kFnvPrime;
  }
  b->pos += static_cast<uint64_t>(n);
  return n;
}

// Checks the echoed bytes against the generator as they arrive.
struct CheckingSink {
  uint64_t length = 0;
  uint64_t mismatches = 0;
};

// Body sink callback. The length so far is the offset of the first byte of this piece, so the
// answer may arrive cut at any point; it must move on only after the loop. The generator has no
// end of its own, so surplus or missing bytes at the end are not mismatches, and tests that need a
// whole body check length as well.
int WriteChecked(void* p, const char* buffer, int length) {
  auto* s = static_cast<CheckingSink*>(p);
  for (int i = 0; i < length; ++i)
    if (buffer[i] != GeneratedBody::ByteAt(s->length + static_cast<uint64_t>(i))) ++s->mismatches;
  s->length += static_cast<uint64_t>(length);
  return length;
}

// One client connection with its request and HTTP header blocks. The request is made from the raw
// connection pointer, so conn is declared first: members are destroyed in reverse order and the
// request goes before the connection.
struct EchoClient {
  std::unique_ptr<vl_connection> conn;
  std::unique_ptr<vl_request> req;
  std::unique_ptr<vl_headers> http_req = vl_headers_create();
  std::unique_ptr<vl_headers> http_res = vl_headers_create();

  bool Connect(const EchoServer& echo, int timeout = 2) {
    conn = vl_connect_to(echo.host().c_str(), echo.port(), 0, timeout);
    if (!conn) return false;
    req = vl_client_request(conn.get(), echo.host().c_str(), "echo");
    // This is only what the client asks for: NoPreviewWhenTheServiceOffersNone keeps this value
    // and still expects no Preview header to go out.
    req->preview_size = 1024;
    vl_headers_add(http_req.get(), "GET http://origin/data.bin HTTP/1.1");
    vl_headers_add(http_req.get(), "Host: origin");
    vl_headers_add(http_res.get(), "HTTP/1.1 200 OK");
    vl_headers_add(http_res.get(), "Content-Type: application/octet-stream");
    return true;
  }
  // Each call generates the body anew from offset 0, so the sink must be a fresh one too: its
  // length doubles as the offset to compare against. The result is positive on success, such as
  // 200 or 204, and otherwise one of the VL_ERR codes.
  int Send(uint64_t size, CheckingSink* sink, int timeout = 2) {
    GeneratedBody body{size};
    return vl_client_icapfilter(req.get(), timeout, http_req.get(), http_res.get(), &body,
                                ReadGenerated, sink, WriteChecked);
  }
};

class EchoExchangeTest : public testing::Test {
 protected:
  // The OPTIONS answer is shared between connections, and several tests expect a new server to see
  // an OPTIONS request first, so library-wide state is released before each test.
  void SetUp() override { vl_client_library_release(); }
};

TEST_F(EchoExchangeTest, BodiesEchoedByteForByte) {
  auto echo = EchoServer::Start({"--preview", "1024"});
  ASSERT_TRUE(echo);
  EchoClient c;
  ASSERT_TRUE(c.Connect(*echo, 5));
  c.req->allow_204 = 0;  // the echo must send every byte back
  struct Size {
    uint64_t bytes;
    const char* preview_end;
  };
  // The sizes sit on both sides of the 1024-byte preview: up to 1024 the whole body fits and the
  // preview ends with "ieof", while 1025 leaves one byte that may go out only after the server
  // says to continue. The last entry is 67,108,864 bytes.
  const std::vector<Size> sizes = {{0, "ieof"},
                                   {1, "ieof"},
                                   {1024, "ieof"},
                                   {1025, "continue"},
                                   {100 * 1000, "continue"},
                                   {64ull << 20, "continue"}};
  for (const Size& s : sizes) {
    SCOPED_TRACE(s.bytes);
    CheckingSink sink;
    EXPECT_EQ(c.Send(s.bytes, &sink, 10), 200);
    EXPECT_EQ(sink.length, s.bytes);
    EXPECT_EQ(sink.mismatches, 0u);
    EXPECT_EQ(c.req->keep_alive, 1);
    // Strictly greater, even for the empty body, because headers and chunk framing are counted
    // along with the body.
    EXPECT_GT(c.req->bytes_sent, static_cast<int64_t>(s.bytes));
    EXPECT_GT(c.req->bytes_received, static_cast<int64_t>(s.bytes));
    vl_client_request_reuse(c.req.get());
  }
  ASSERT_TRUE(echo->Stop());
  std::vector<RecordedExchange> rec = echo->Records();
  // Six sizes make seven records, so the exchange for sizes[i] is rec[i + 1]. A second OPTIONS
  // request would break this pairing.
  ASSERT_EQ(rec.size(), sizes.size() + 1);  // OPTIONS first
  EXPECT_EQ(rec[0].method, "OPTIONS");
  for (size_t i = 0; i < sizes.size(); ++i) {
    const RecordedExchange& r = rec[i + 1];
    SCOPED_TRACE(sizes[i].bytes);
    EXPECT_EQ(r.method, "RESPMOD");
    EXPECT_EQ(r.preview, 1024);
    EXPECT_EQ(r.preview_end, sizes[i].preview_end);
    EXPECT_EQ(r.body_length, sizes[i].bytes);
    GeneratedBody b{sizes[i].bytes};
    std::vector<char> buf(1 << 16);
    // Drains the generator only for its hash, which does not depend on how the body is cut into
    // pieces. The loop ends on the -2 that marks the end of the body.
    while (ReadGenerated(&b, buf.data(), static_cast<int>(buf.size())) > 0) {
    }
    EXPECT_EQ(r.body_fnv, b.fnv);
    EXPECT_EQ(r.connection, rec[0].connection);
    // Connect adds two lines to each HTTP block: the request or status line and one header.
    EXPECT_EQ(r.req_hdr.size(), 2u);
    EXPECT_EQ(r.res_hdr.size(), 2u);
  }
}

TEST_F(EchoExchangeTest, NoPreviewWhenTheServiceOffersNone) {
  auto echo = EchoServer::Start({"--preview", "-1"});
  ASSERT_TRUE(echo);
  EchoClient c;
  ASSERT_TRUE(c.Connect(*echo));
  CheckingSink sink;
  c.req->allow_204 = 0;
  // 5000 bytes exceed the 1024 the client would like to preview, so the missing Preview header
  // comes from the service's offer and not from a short body.
  EXPECT_EQ(c.Send(5000, &sink), 200);
  EXPECT_EQ(sink.length, 5000u);
  ASSERT_TRUE(echo->Stop());
  auto rec = echo->Records();
  ASSERT_EQ(rec.size(), 2u);
  EXPECT_EQ(rec[1].preview, -1);
  EXPECT_FALSE(rec[1].IcapHeader("Preview").has_value());
  EXPECT_EQ(rec[1].body_length, 5000u);
}

TEST_F(EchoExchangeTest, HundredExchangesOnOneConnection) {
  auto echo = EchoServer::Start(std::vector<std::string>{});
  ASSERT_TRUE(echo);
  EchoClient c;
  ASSERT_TRUE(c.Connect(*echo));
  c.req->allow_204 = 0;
  // The checks inside the loop are fatal because the later rounds need the same connection to be
  // still usable.
  for (int i = 0; i < 100; ++i) {
    CheckingSink sink;
    vl_icap_add_xheader(c.req.get(), "X-Round: " + std::to_string(i));
    // Lengths run from 0 to 3663 bytes. Rounds 0 to 27 fit into the 1024 bytes Connect asks to
    // preview (27 * 37 = 999), and from round 28 on (1036) they do not.
    ASSERT_EQ(c.Send(static_cast<uint64_t>(i) * 37, &sink), 200) << i;
    ASSERT_EQ(c.req->keep_alive, 1) << i;
    ASSERT_EQ(sink.length, static_cast<uint64_t>(i) * 37);
    vl_client_request_reuse(c.req.get());
  }
  ASSERT_TRUE(echo->Stop());
  auto rec = echo->Records();
  ASSERT_EQ(rec.size(), 101u);
  for (size_t i = 1; i < rec.size(); ++i) {
    EXPECT_EQ(rec[i].connection, rec[0].connection);
    // rec[0] is the OPTIONS exchange, so rec[1] must carry round 0. This shows both the order and
    // that a round's header reaches its own request.
    EXPECT_EQ(rec[i].IcapHeader("X-Round").value_or("?"), std::to_string(i - 1));
  }
}

TEST_F(EchoExchangeTest, ReqmodWithoutBody) {
  auto echo = EchoServer::Start(std::vector<std::string>{});
  ASSERT_TRUE(echo);
  EchoClient c;
  ASSERT_TRUE(c.Connect(*echo));
  c.req->method = VL_METHOD_REQMOD;
  CheckingSink sink;
  // With no response headers and no body source, only the HTTP request block is sent.
  int rc = vl_client_icapfilter(c.req.get(), 2, c.http_req.get(), nullptr, nullptr, nullptr, &sink,
                                WriteChecked);
  // allow_204 is left as it was created, so the test takes any success instead of insisting on
  // 200.
  EXPECT_GT(rc, 0);
  EXPECT_EQ(c.req->keep_alive, 1);
  ASSERT_TRUE(echo->Stop());
  auto rec = echo->Records();
  ASSERT_EQ(rec.size(), 2u);
  EXPECT_EQ(rec[1].method, "REQMOD");
  // The offset is the length of the request block: 35 + 2 for the request line, 12 + 2 for the
  // Host line and 2 for the blank line make 53. Changing the lines in Connect changes this number.
  EXPECT_EQ(rec[1].IcapHeader("Encapsulated").value_or("?"), "req-hdr=0, null-body=53");
  EXPECT_FALSE(rec[1].has_body);
  EXPECT_EQ(rec[1].req_hdr.size(), 2u);
}

// The clients start with no OPTIONS answer at hand and compete for the first one. All 72 exchanges
// must succeed, yet the server may have seen a single OPTIONS request.
TEST_F(EchoExchangeTest, OptionsFetchedOnceByManyThreads) {
  auto echo = EchoServer::Start(std::vector<std::string>{});
  ASSERT_TRUE(echo);
  constexpr int kThreads = 24;
  std::atomic<int> served{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      EchoClient c;
      // A thread that cannot connect just returns; its three missing exchanges then show up in the
      // total checked after the join.
      if (!c.Connect(*echo, 5)) return;
      for (int i = 0; i < 3; ++i) {
        CheckingSink sink;
        if (c.Send(2000, &sink, 5) > 0) ++served;
        vl_client_request_reuse(c.req.get());
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(served.load(), kThreads * 3);
  ASSERT_TRUE(echo->Stop());
  size_t options = 0;
  for (const auto& r : echo->Records()) options += r.method == "OPTIONS";
  EXPECT_EQ(options, 1u);
}

struct FaultCase {
  const char* fault;
  int allow_204;
  int result;      // expected result; 1 stands for "any success"
  int keep_alive;  // expected keep_alive
};

TEST_F(EchoExchangeTest, EveryFaultFailsCleanlyWithinTheTimeout) {
  // A success does not imply a reusable connection: "close" succeeds with keep_alive 0. The 204
  // rows differ by what the client allowed: "always-204" with allow_204 set returns 204, while
  // "unallowed-204" without it is a protocol error.
  const std::vector<FaultCase> cases = {
      {"always-204", 1, 204, 1},
      {"close", 0, 1, 0},
      {"error", 0, VL_ERR_STATUS, 0},
      {"close-mid-answer", 0, VL_ERR_IO, 0},
      {"reset-mid-answer", 0, VL_ERR_IO, 0},
      {"reset-mid-request", 0, VL_ERR_IO, 0},
      {"stall", 0, VL_ERR_TIMEOUT, 0},
      {"garbage-status", 0, VL_ERR_PROTOCOL, 0},
      {"oversized-headers", 0, VL_ERR_PROTOCOL, 0},
      {"continue-then-close", 0, VL_ERR_IO, 0},
      {"unallowed-204", 0, VL_ERR_PROTOCOL, 0},
      {"bad-chunk-size", 0, VL_ERR_PROTOCOL, 0},
      {"chunk-overflow", 0, VL_ERR_PROTOCOL, 0},
      {"encapsulated-order", 0, VL_ERR_PROTOCOL, 0},
      {"encapsulated-past-end", 0, VL_ERR_PROTOCOL, 0},
      {"no-header-end", 0, VL_ERR_IO, 0},
      {"huge-header", 0, VL_ERR_PROTOCOL, 0},
      {"long-status", 0, VL_ERR_PROTOCOL, 0},
      {"drip", 0, VL_ERR_TIMEOUT, 0},
  };
  for (const FaultCase& f : cases) {
    SCOPED_TRACE(f.fault);
    vl_client_library_release();
    // The 1500 ms between dripped bytes is longer than the 1 s time-out passed to Send below,
    // which is why "drip" is expected to time out. Raising that time-out above the interval would
    // change the outcome.
    auto echo = EchoServer::Start({"--fault", f.fault, "--drip-interval-ms", "1500"});
    ASSERT_TRUE(echo);
    EchoClient c;
    ASSERT_TRUE(c.Connect(*echo));
    c.req->allow_204 = f.allow_204;
    CheckingSink sink;
    auto t0 = Clock::now();
    int rc = c.Send(3000, &sink, 1);
    auto took = Clock::now() - t0;
    if (f.result == 1)
      EXPECT_GT(rc, 0);
    else
      EXPECT_EQ(rc, f.result);
    EXPECT_EQ(c.req->keep_alive, f.keep_alive);
    // Leaves 0.8 s of room over the 1 s time-out but stays below two of them, so an exchange that
    // waits out the time-out twice fails here.
    EXPECT_LT(took, std::chrono::milliseconds(1800));
    EXPECT_GT(c.req->bytes_sent, 0);
    // Holds for failed exchanges too: whatever reached the sink before the failure must be the
    // right bytes. The length is not checked, since an answer may break off partway.
    EXPECT_EQ(sink.mismatches, 0u);
    EXPECT_TRUE(echo->Stop());
  }
}

TEST_F(EchoExchangeTest, FaultsOnOptionsFailTheExchange) {
  const std::vector<std::pair<const char*, int>> cases = {
      {"stall", VL_ERR_TIMEOUT},
      {"garbage-status", VL_ERR_PROTOCOL},
      {"reset-mid-answer", VL_ERR_IO},
      {"error", VL_ERR_STATUS},
  };
  for (const auto& [fault, result] : cases) {
    SCOPED_TRACE(fault);
    vl_client_library_release();
    // The fault now hits the OPTIONS exchange that comes before the first request, so its error
    // becomes the result of Send and no body byte reaches the sink.
    auto echo = EchoServer::Start({"--fault", fault, "--fault-options"});
    ASSERT_TRUE(echo);
    EchoClient c;
    ASSERT_TRUE(c.Connect(*echo));
    CheckingSink sink;
    auto t0 = Clock::now();
    EXPECT_EQ(c.Send(3000, &sink, 1), result);
    EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(1800));
    EXPECT_EQ(c.req->keep_alive, 0);
    EXPECT_GT(c.req->bytes_sent, 0);  // the OPTIONS request went out
    EXPECT_EQ(sink.length, 0u);
    EXPECT_TRUE(echo->Stop());
  }
}

TEST_F(EchoExchangeTest, MixedFaultsKeepTheRulesOnEveryExchange) {
  // The fixed seed goes with the checks at the end, which need at least one served and one failed
  // exchange among the 16. Another seed, share or count may leave one of them at zero.
  auto echo = EchoServer::Start(
      {"--fault", "mixed", "--fault-share", "0.5", "--seed", "7", "--drip-interval-ms", "1500"});
  ASSERT_TRUE(echo);
  EchoClient c;
  ASSERT_TRUE(c.Connect(*echo));
  c.req->allow_204 = 0;
  int served = 0, failed = 0;
  for (int i = 0; i < 16; ++i) {
    CheckingSink sink;
    auto t0 = Clock::now();
    int rc = c.Send(2000, &sink, 1);
    EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(1800)) << i;
    EXPECT_EQ(sink.mismatches, 0u) << i;
    if (rc > 0) {
      ++served;
      EXPECT_TRUE(rc == 200 || rc == 204) << rc;
      // A 204 brings no body back, so only a 200 must have delivered the full 2000 bytes.
      if (rc == 200) {
        EXPECT_EQ(sink.length, 2000u) << i;
      }
    } else {
      ++failed;
      EXPECT_EQ(c.req->keep_alive, 0) << i;
    }
    // Tests keep_alive and not the result, because a served exchange can also end its connection.
    if (!c.req->keep_alive) {
      vl_connection_hard_close(std::move(c.conn));
      ASSERT_TRUE(c.Connect(*echo)) << i;
      // Connect has made a new request, so the setting from before the loop must be applied again.
      c.req->allow_204 = 0;
    } else {
      vl_client_request_reuse(c.req.get());
    }
  }
  EXPECT_GT(served, 0);
  EXPECT_GT(failed, 0);
  EXPECT_TRUE(echo->Stop());
}

TEST_F(EchoExchangeTest, Ipv6Loopback) {
  {
    // The probe lives in a block of its own, so it is destroyed before the echo server starts.
    // GTEST_SKIP returns from the test at once.
    FakeServer probe(/*ipv6=*/true);
    if (!probe.Start()) GTEST_SKIP() << "no ::1 on this machine";
  }
  EchoServer::Options o;
  o.ipv6 = true;
  auto echo = EchoServer::Start(o);
  ASSERT_TRUE(echo);
  EchoClient c;
  ASSERT_TRUE(c.Connect(*echo));
  c.req->allow_204 = 0;
  CheckingSink sink;
  EXPECT_EQ(c.Send(4096, &sink), 200);
  EXPECT_EQ(sink.length, 4096u);
  EXPECT_EQ(c.req->keep_alive, 1);
}

}  // namespace
