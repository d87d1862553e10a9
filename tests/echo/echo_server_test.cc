// Tests of pellidor-echo itself, over raw sockets: what it answers, what it
// records, and that each fault sends the bytes it is named for.
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "raw_client.h"
#include "session.h"
#include "support/echo_server.h"
#include "support/paths.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace {

using echo_test::Answer;
using echo_test::RawClient;
using pellidor::test::EchoServer;
using pellidor::test::RecordedExchange;
using namespace std::chrono_literals;

const std::string kIstag = "\"pellidor-echo-1\"";

std::string Pattern(size_t n) {
  std::string s(n, '\0');
  uint32_t x = 12345;
  for (auto& c : s) {
    x = x * 1103515245 + 12345;
    c = static_cast<char>(x >> 16);
  }
  return s;
}

bool Connect(RawClient& c, const EchoServer& s, int timeout_ms = 5000) {
  return c.Connect(s.host(), s.port(), timeout_ms);
}

// ---------------------------------------------------------------------------
// OPTIONS

TEST(EchoOptions, AnswersEveryOptionField) {
  auto t = echo_test::OpenSession();
  ASSERT_TRUE(t);
  auto& [s, c] = *t;
  ASSERT_TRUE(c.Send("OPTIONS icap://127.0.0.1/echo ICAP/1.0\r\nHost: 127.0.0.1\r\n\r\n"));
  Answer a = c.ReadAnswer();
  ASSERT_TRUE(a.complete) << a.error;
  EXPECT_EQ(a.raw,
            "ICAP/1.0 200 OK\r\n"
            "Methods: RESPMOD, REQMOD\r\n"
            "Service: pellidor-echo 1.0\r\n"
            "ISTag: \"pellidor-echo-1\"\r\n"
            "Allow: 204\r\n"
            "Preview: 1024\r\n"
            "Transfer-Preview: *\r\n"
            "Max-Connections: 20000\r\n"
            "Options-TTL: 3600\r\n"
            "Encapsulated: null-body=0\r\n"
            "\r\n");
  ASSERT_TRUE(s->Stop());
  auto r = s->Records();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].method, "OPTIONS");
  EXPECT_EQ(r[0].uri, "icap://127.0.0.1/echo");
  EXPECT_EQ(r[0].icap_headers, std::vector<std::string>{"Host: 127.0.0.1"});
  EXPECT_EQ(r[0].status, 200);
  EXPECT_EQ(r[0].outcome, "served");
}

TEST(EchoOptions, FlagsChangeTheOffer) {
  auto t = echo_test::OpenSession({"--preview", "-1", "--no-allow-204", "--max-connections", "7",
                                   "--options-ttl", "5", "--istag", "T1", "--service", "other"});
  ASSERT_TRUE(t);
  auto& [s, c] = *t;
  ASSERT_TRUE(c.Send("OPTIONS icap://127.0.0.1/other ICAP/1.0\r\n\r\n"));
  Answer a = c.ReadAnswer();
  ASSERT_TRUE(a.complete) << a.error;
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.Field("Preview"), "");
  EXPECT_EQ(a.Field("Transfer-Preview"), "");
  EXPECT_EQ(a.Field("Allow"), "");
  EXPECT_EQ(a.Field("Max-Connections"), "7");
  EXPECT_EQ(a.Field("Options-TTL"), "5");
  EXPECT_EQ(a.Field("ISTag"), "\"T1\"");
}

TEST(EchoOptions, UnknownServiceIs404AndKeepsTheConnection) {
  auto t = echo_test::OpenSession();
  ASSERT_TRUE(t);
  auto& [s, c] = *t;
  ASSERT_TRUE(c.Send(echo_test::Respmod("abc", -1, false, nullptr, 4096, "nosuch")));
  Answer a = c.ReadAnswer();
  ASSERT_TRUE(a.complete) << a.error;
  EXPECT_EQ(a.raw, "ICAP/1.0 404 ICAP Service Not Found\r\nISTag: " + kIstag +
                       "\r\nEncapsulated: null-body=0\r\n\r\n");
  ASSERT_TRUE(c.Send("OPTIONS icap://127.0.0.1/echo ICAP/1.0\r\n\r\n"));
  EXPECT_EQ(c.ReadAnswer().status, 200);
}

// ---------------------------------------------------------------------------
// REQMOD and RESPMOD echo

TEST(EchoReqmod, EchoesTheRequestHeadersAndRecordsThem) {
  auto t = echo_test::OpenSession();
  ASSERT_TRUE(t);
  auto& [s, c] = *t;
  ASSERT_TRUE(c.Send(echo_test::Reqmod("X-Client-IP: 10.0.0.1\r\n")));
  Answer a = c.ReadAnswer();
  ASSERT_TRUE(a.complete) << a.error;
  std::string req = echo_test::HttpRequestBlock();
  EXPECT_EQ(a.raw, "ICAP/1.0 200 OK\r\nISTag: " + kIstag +
                       "\r\nEncapsulated: req-hdr=0, null-body=" + std::to_string(req.size()) +
                       "\r\n\r\n" + req);
  ASSERT_TRUE(s->Stop());
  auto r = s->Records();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].method, "REQMOD");
  EXPECT_EQ(r[0].icap_headers, (std::vector<std::string>{"Host: 127.0.0.1", "X-Client-IP: 10.0.0.1",
                                                         "Encapsulated: req-hdr=0, null-body=" +
                                                             std::to_string(req.size())}));
  EXPECT_EQ(r[0].req_hdr, (std::vector<std::string>{"GET http://example.com/file HTTP/1.1",
                                                    "Host: example.com"}));
  EXPECT_TRUE(r[0].res_hdr.empty());
  EXPECT_FALSE(r[0].has_body);
  EXPECT_EQ(*r[0].IcapHeader("x-client-ip"), "10.0.0.1");
}

TEST(EchoReqmod, EchoesARequestBody) {
  auto t = echo_test::OpenSession();
  ASSERT_TRUE(t);
  auto& [s, c] = *t;
  std::string req = "POST / HTTP/1.1\r\nHost: h\r\n\r\n";
  ASSERT_TRUE(c.Send("REQMOD icap://127.0.0.1/echo ICAP/1.0\r\nEncapsulated: req-hdr=0, req-body=" +
                     std::to_string(req.size()) + "\r\n\r\n" + req + "4\r\ndata\r\n0\r\n\r\n"));
  Answer a = c.ReadAnswer();
  ASSERT_TRUE(a.complete) << a.error;
  EXPECT_EQ(a.Field("Encapsulated"), "req-hdr=0, req-body=" + std::to_string(req.size()));
  EXPECT_EQ(a.req_hdr, req);
  EXPECT_EQ(a.body, "data");
}

// Bodies of several sizes, with and without preview, come back byte for byte
// and are recorded with their length and hash.
TEST(EchoRespmod, EchoesBodiesWithAndWithoutPreview) {
  auto s = EchoServer::Start({"--record-body-max", "1048576"});
  ASSERT_TRUE(s);
  struct Case {
    size_t size;
    int preview;
    const char* preview_end;  // expected in the record
    bool continue_expected;
  };
  const Case cases[] = {
      {0, -1, "none", false},        {1, -1, "none", false},      {100000, -1, "none", false},
      {0, 1024, "ieof", false},      {1024, 1024, "ieof", false}, {1025, 1024, "continue", true},
      {300000, 0, "continue", true}, {10, 4, "continue", true},
  };
  RawClient c;
  ASSERT_TRUE(Connect(c, *s));
  for (const Case& k : cases) {
    SCOPED_TRACE("size " + std::to_string(k.size) + " preview " + std::to_string(k.preview));
    std::string body = Pattern(k.size);
    std::string rest;
    ASSERT_TRUE(c.Send(echo_test::Respmod(body, k.preview, false, &rest, 1000)));
    Answer a = c.ReadAnswer();
    ASSERT_TRUE(a.complete) << a.error;
    if (k.continue_expected) {
      ASSERT_EQ(a.raw, "ICAP/1.0 100 Continue\r\n\r\n");
      ASSERT_TRUE(c.Send(rest));
      a = c.ReadAnswer();
      ASSERT_TRUE(a.complete) << a.error;
    }
    EXPECT_EQ(a.status, 200);
    std::string res = echo_test::HttpResponseBlock(k.size);
    EXPECT_EQ(a.Field("Encapsulated"), "res-hdr=0, res-body=" + std::to_string(res.size()));
    EXPECT_EQ(a.res_hdr, res);
    EXPECT_TRUE(a.req_hdr.empty());
    EXPECT_EQ(a.body.size(), body.size());
    EXPECT_TRUE(a.body == body);
  }
  ASSERT_TRUE(s->Stop());
  auto r = s->Records();
  ASSERT_EQ(r.size(), std::size(cases));
  for (size_t i = 0; i < r.size(); ++i) {
    const Case& k = cases[i];
    std::string body = Pattern(k.size);
    EXPECT_EQ(r[i].connection, r[0].connection) << "one connection for all";
    EXPECT_EQ(r[i].preview, k.preview);
    EXPECT_EQ(r[i].preview_end, k.preview_end);
    EXPECT_TRUE(r[i].has_body);
    EXPECT_EQ(r[i].body_length, k.size);
    EXPECT_EQ(r[i].body_fnv, pellidor::test::Fnv1a64(body));
    EXPECT_TRUE(r[i].body == body);
    EXPECT_EQ(r[i].outcome, "served");
    EXPECT_EQ(r[i].res_hdr.front(), "HTTP/1.1 200 OK");
  }
}

// The echo streams: the first part of the body comes back before the rest
// is sent.
TEST(EchoRespmod, StreamsTheBodyBackWhileItArrives) {
  auto t = echo_test::OpenSession();
  ASSERT_TRUE(t);
  auto& [s, c] = *t;
  std::string req = echo_test::HttpRequestBlock();
  std::string res = echo_test::HttpResponseBlock(10);
  ASSERT_TRUE(c.Send("RESPMOD icap://127.0.0.1/echo ICAP/1.0\r\nEncapsulated: req-hdr=0, res-hdr=" +
                     std::to_string(req.size()) +
                     ", res-body=" + std::to_string(req.size() + res.size()) + "\r\n\r\n" + req +
                     res + "5\r\nfirst\r\n"));
  std::string head = "ICAP/1.0 200 OK\r\nISTag: " + kIstag +
                     "\r\nEncapsulated: res-hdr=0, res-body=" + std::to_string(res.size()) +
                     "\r\n\r\n" + res + "5\r\nfirst\r\n";
  std::string got;
  char buf[4096];
  while (got.size() < head.size()) {
    ssize_t n = recv(c.fd(), buf, sizeof buf, 0);
    ASSERT_GT(n, 0) << "no streamed echo before the body ended";
    got.append(buf, static_cast<size_t>(n));
  }
  EXPECT_EQ(got, head);
  ASSERT_TRUE(c.Send("5\r\nlater\r\n0\r\n\r\n"));
  got.clear();
  while (got.size() < 15) {
    ssize_t n = recv(c.fd(), buf, sizeof buf, 0);
    ASSERT_GT(n, 0);
    got.append(buf, static_cast<size_t>(n));
  }
  EXPECT_EQ(got, "5\r\nlater\r\n0\r\n\r\n");
}

// A request that trickles in one byte per segment is read the same as one
// sent whole.
TEST(EchoRespmod, RequestSplitAtEveryByte) {
  auto t = echo_test::OpenSession();
  ASSERT_TRUE(t);
  auto& [s, c] = *t;
  std::string rest;
  std::string msg = echo_test::Respmod("split body", 4, false, &rest, 3);
  for (char ch : msg) ASSERT_TRUE(c.Send(std::string_view(&ch, 1)));
  ASSERT_EQ(c.ReadAnswer().status, 100);
  for (char ch : rest) ASSERT_TRUE(c.Send(std::string_view(&ch, 1)));
  Answer a = c.ReadAnswer();
  ASSERT_TRUE(a.complete) << a.error;
  EXPECT_EQ(a.body, "split body");
  EXPECT_EQ(a.res_hdr, echo_test::HttpResponseBlock(10));
}

// A large body through a full-duplex client: nothing is lost and the server
// keeps up while both directions run.
TEST(EchoRespmod, LargeBodyFullDuplex) {
  auto t = echo_test::OpenSession({"--record-body-max", "0"}, 30000);
  ASSERT_TRUE(t);
  auto& s = t->server;
  RawClient& c = t->client;  // a lambda below takes it
  std::string body = Pattern(16 << 20);
  std::string msg = echo_test::Respmod(body, -1, false, nullptr, 65536);
  std::thread sender([&] { c.Send(msg); });
  Answer a = c.ReadAnswer();
  sender.join();
  ASSERT_TRUE(a.complete) << a.error;
  EXPECT_EQ(a.body.size(), body.size());
  EXPECT_TRUE(a.body == body);
  ASSERT_TRUE(s->Stop());
  auto r = s->Records();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].body_length, body.size());
  EXPECT_EQ(r[0].body_fnv, pellidor::test::Fnv1a64(body));
  EXPECT_TRUE(r[0].body.empty());
  EXPECT_TRUE(r[0].body_truncated);
}

uint64_t PeakRssKib(pid_t pid) {
  std::string status = pellidor::test::ReadFile("/proc/" + std::to_string(pid) + "/status");
  size_t at = status.find("VmHWM:");
  return at == std::string::npos ? 0 : std::strtoull(status.c_str() + at + 6, nullptr, 10);
}

// Waits until traffic on the client socket `fd` stands still with bytes
// waiting both ways: what the server sent is unread, what the client sent
// is unsent or unacknowledged, and neither changes over a few polls.
bool WaitUntilBothWaysBlocked(int fd, std::chrono::milliseconds deadline) {
  auto end = std::chrono::steady_clock::now() + deadline;
  int last_in = -1, last_out = -1, steady = 0;
  while (std::chrono::steady_clock::now() < end) {
    int in = 0, out = 0;
    if (ioctl(fd, FIONREAD, &in) != 0 || ioctl(fd, SIOCOUTQ, &out) != 0) return false;
    steady = (in == last_in && out == last_out && in > 0 && out > 0) ? steady + 1 : 0;
    if (steady >= 5) return true;
    last_in = in;
    last_out = out;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// A client that stops reading for a while: the server stops reading too
// instead of piling the body up, so its peak memory stays far below the
// body's size.
TEST(EchoRespmod, NeverHoldsAWholeBody) {
  auto t = echo_test::OpenSession({"--record-body-max", "0", "--threads", "1"}, 30000);
  ASSERT_TRUE(t);
  auto& s = t->server;
  RawClient& c = t->client;  // a lambda below takes it
  const size_t kBody = 64 << 20;
  std::string body = Pattern(kBody);
  std::string msg = echo_test::Respmod(body, -1, false, nullptr, 65536);
  std::thread sender([&] { c.Send(msg); });
  // Every buffer on the way fills up before the client starts reading.
  EXPECT_TRUE(WaitUntilBothWaysBlocked(c.fd(), 20s));
  Answer a = c.ReadAnswer();
  sender.join();
  ASSERT_TRUE(a.complete) << a.error;
  EXPECT_TRUE(a.body == body);
  uint64_t peak = PeakRssKib(s->process().pid());
  EXPECT_GT(peak, 0u);
  EXPECT_LT(peak, 32u * 1024) << "peak RSS in KiB while a 64 MiB body went through";
}

// ---------------------------------------------------------------------------
// 204

TEST(Echo204, Always204AnswersOnlyWhereAllowed) {
  auto s = EchoServer::Start({"--always-204"});
  ASSERT_TRUE(s);
  std::string no_content =
      "ICAP/1.0 204 No Content\r\nISTag: " + kIstag + "\r\nEncapsulated: null-body=0\r\n\r\n";
  RawClient c;
  ASSERT_TRUE(Connect(c, *s));
  // Allow: 204, no preview: 204 once the whole body is in.
  ASSERT_TRUE(c.Send(echo_test::Respmod("hello world", -1, true)));
  EXPECT_EQ(c.ReadAnswer().raw, no_content);
  // Preview without Allow: 204 right after the preview, no 100 Continue.
  ASSERT_TRUE(c.Send(echo_test::Respmod(Pattern(5000), 100, false)));
  EXPECT_EQ(c.ReadAnswer().raw, no_content);
  // Neither: the whole message comes back.
  ASSERT_TRUE(c.Send(echo_test::Respmod("hello", -1, false)));
  Answer a = c.ReadAnswer();
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "hello");
  ASSERT_TRUE(s->Stop());
  auto r = s->Records();
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0].status, 204);
  EXPECT_EQ(r[1].status, 204);
  EXPECT_EQ(r[1].preview_end, "answer");
  EXPECT_EQ(r[2].status, 200);
  for (const auto& e : r) EXPECT_EQ(e.outcome, "served");
  for (const auto& e : r) EXPECT_EQ(e.connection, r[0].connection);
}

TEST(Echo204, Unallowed204ComesAfterTheWholeRequest) {
  auto t = echo_test::OpenSession({"--fault", "unallowed-204"});
  ASSERT_TRUE(t);
  auto& [s, c] = *t;
  std::string rest;
  ASSERT_TRUE(c.Send(echo_test::Respmod(Pattern(3000), 1000, false, &rest)));
  ASSERT_EQ(c.ReadAnswer().raw, "ICAP/1.0 100 Continue\r\n\r\n");
  ASSERT_TRUE(c.Send(rest));
  Answer a = c.ReadAnswer();
  EXPECT_EQ(a.status, 204);
  ASSERT_TRUE(s->Stop());
  auto r = s->Records();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].fault, "unallowed-204");
  EXPECT_EQ(r[0].outcome, "fault");
  EXPECT_EQ(r[0].body_length, 3000u);
}

// ---------------------------------------------------------------------------
// Connections

TEST(EchoConnection, KeepAliveAndClientClose) {
  auto t = echo_test::OpenSession();
  ASSERT_TRUE(t);
  auto& [s, c] = *t;
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(c.Send(echo_test::Respmod("x", 1024)));
    ASSERT_EQ(c.ReadAnswer().status, 200);
  }
  ASSERT_TRUE(c.Send(echo_test::Reqmod("Connection: close\r\n")));
  Answer a = c.ReadAnswer();
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.Field("Connection"), "close");
  std::string how;
  EXPECT_EQ(c.ReadToEnd(&how), "");
  EXPECT_EQ(how, "eof");
  // A second connection gets a new id.
  RawClient d;
  ASSERT_TRUE(Connect(d, *s));
  ASSERT_TRUE(d.Send(echo_test::Reqmod()));
  ASSERT_EQ(d.ReadAnswer().status, 200);
  ASSERT_TRUE(s->Stop());
  pellidor::test::RecordedShutdown sd;
  auto r = s->Records(&sd);
  ASSERT_EQ(r.size(), 22u);
  std::set<uint64_t> ids;
  for (const auto& e : r) ids.insert(e.connection);
  EXPECT_EQ(ids.size(), 2u);
  ASSERT_TRUE(sd.present);
  EXPECT_EQ(sd.served, 22u);
  EXPECT_EQ(sd.connections, 2u);
  EXPECT_NE(s->process().Stdout().find("served 22 exchanges 22 connections 2"), std::string::npos);
}

// Requests that cannot be framed get an error status and a close.
TEST(EchoConnection, MalformedRequestsAreRejected) {
  auto s = EchoServer::Start();
  ASSERT_TRUE(s);
  struct Case {
    const char* name;
    std::string request;
    int status;
  };
  std::string req = echo_test::HttpRequestBlock();
  std::string res = echo_test::HttpResponseBlock(3);
  std::string enc = "Encapsulated: req-hdr=0, res-hdr=" + std::to_string(req.size()) +
                    ", res-body=" + std::to_string(req.size() + res.size()) + "\r\n\r\n";
  const Case cases[] = {
      {"unknown method", "BREW icap://127.0.0.1/echo ICAP/1.0\r\n\r\n", 501},
      {"no Encapsulated", "RESPMOD icap://127.0.0.1/echo ICAP/1.0\r\n\r\n", 400},
      {"bad version", "RESPMOD icap://127.0.0.1/echo ICAP/2.0\r\n\r\n", 400},
      {"offsets out of order",
       "RESPMOD icap://127.0.0.1/echo ICAP/1.0\r\nEncapsulated: res-hdr=10, req-hdr=0\r\n\r\n",
       400},
      {"bad chunk size",
       "RESPMOD icap://127.0.0.1/echo ICAP/1.0\r\nPreview: 0\r\n" + enc + req + res + "xyz\r\n",
       400},
      {"header block shorter than its offset",
       "REQMOD icap://127.0.0.1/echo ICAP/1.0\r\nEncapsulated: req-hdr=0, null-body=" +
           std::to_string(req.size() + 5) + "\r\n\r\n" + req + "GET /",
       400},
      {"preview longer than announced",
       "RESPMOD icap://127.0.0.1/echo ICAP/1.0\r\nPreview: 2\r\n" + enc + req + res +
           "3\r\nabc\r\n0\r\n\r\n",
       400},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    RawClient c;
    ASSERT_TRUE(Connect(c, *s));
    ASSERT_TRUE(c.Send(k.request));
    Answer a = c.ReadAnswer();
    ASSERT_TRUE(a.complete) << a.error;
    EXPECT_EQ(a.status, k.status);
    EXPECT_EQ(a.Field("Connection"), "close");
    std::string how;
    c.ReadToEnd(&how);
    EXPECT_EQ(how, "eof");
  }
  ASSERT_TRUE(s->Stop());
  auto r = s->Records();
  ASSERT_EQ(r.size(), std::size(cases));
  for (const auto& e : r) {
    EXPECT_EQ(e.outcome, "error");
    EXPECT_FALSE(e.notes.empty());
  }
}

TEST(EchoConnection, ListensOnIpv6Loopback) {
  EchoServer::Options o;
  o.ipv6 = true;
  auto s = EchoServer::Start(o);
  ASSERT_TRUE(s);
  RawClient c;
  ASSERT_TRUE(c.Connect("::1", s->port()));
  ASSERT_TRUE(c.Send(echo_test::Respmod("six", 1024)));
  EXPECT_EQ(c.ReadAnswer().body, "six");
}

TEST(EchoConnection, SigintStopsCleanlyWithClientsConnected) {
  auto t = echo_test::OpenSession();
  ASSERT_TRUE(t);
  auto& [s, c] = *t;
  // An exchange under way (the preview sent, the rest never comes).
  std::string rest;
  ASSERT_TRUE(c.Send(echo_test::Respmod(Pattern(5000), 10, false, &rest)));
  ASSERT_EQ(c.ReadAnswer().status, 100);
  s->process().Signal(SIGINT);
  auto st = s->process().Wait(10s);
  EXPECT_TRUE(st.exited);
  EXPECT_EQ(st.code, 0);
  auto r = s->Records();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].outcome, "aborted");
  EXPECT_EQ(r[0].notes, std::vector<std::string>{"server stopped"});
}

// ---------------------------------------------------------------------------
// Record

TEST(EchoRecord, EscapesBytesAndCapsTheBody) {
  auto t = echo_test::OpenSession({"--record-body-max", "4"});
  ASSERT_TRUE(t);
  auto& [s, c] = *t;
  ASSERT_TRUE(c.Send(echo_test::Respmod("abcdefgh", -1, false, nullptr, 4096, "echo",
                                        "X-Odd: caf\xc3\xa9 back\\slash\r\n")));
  ASSERT_EQ(c.ReadAnswer().body, "abcdefgh");
  ASSERT_TRUE(s->WaitForRecords(1, 5s));
  std::string text = pellidor::test::ReadFile(s->record_path());
  EXPECT_NE(text.find("icap X-Odd: caf\\xc3\\xa9 back\\x5cslash\n"), std::string::npos) << text;
  auto r = s->Records();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(*r[0].IcapHeader("X-Odd"), "caf\xc3\xa9 back\\slash");
  EXPECT_EQ(r[0].body, "abcd");
  EXPECT_EQ(r[0].body_length, 8u);
  EXPECT_TRUE(r[0].body_truncated);
  EXPECT_EQ(r[0].body_fnv, pellidor::test::Fnv1a64("abcdefgh"));
}

// Each connection's end is recorded with who ended it first: the client's
// FIN, the client's reset, or the server (here the `close` fault's close).
TEST(EchoRecord, SaysWhoEndedEachConnection) {
  auto s = EchoServer::Start({"--fault", "close", "--fault-every", "3"});
  ASSERT_TRUE(s);
  auto exchange_then = [&](const char* end) {
    RawClient c;
    ASSERT_TRUE(c.Connect(s->host(), s->port()));
    ASSERT_TRUE(c.Send(echo_test::Respmod("hello")));
    ASSERT_TRUE(c.ReadAnswer().complete);
    if (std::strcmp(end, "reset") == 0) {
      struct linger lg = {1, 0};
      ASSERT_EQ(setsockopt(c.fd(), SOL_SOCKET, SO_LINGER, &lg, sizeof lg), 0);
    }
    if (std::strcmp(end, "wait") == 0) {
      std::string how;
      c.ReadToEnd(&how);
      EXPECT_EQ(how, "eof");
    }
    c.Close();
  };
  exchange_then("fin");  // connection 1, exchange 1
  ASSERT_TRUE(s->WaitForRecords(1, 5s));
  exchange_then("reset");  // connection 2, exchange 2
  ASSERT_TRUE(s->WaitForRecords(2, 5s));
  exchange_then("wait");  // connection 3, exchange 3: the fault closes it
  ASSERT_TRUE(s->Stop());
  const auto ends = s->ConnectionEnds();
  ASSERT_EQ(ends.size(), 3u);
  std::map<uint64_t, std::string> how;
  for (const auto& e : ends) how[e.connection] = e.how;
  EXPECT_EQ(how[1], "client-fin");
  EXPECT_EQ(how[2], "client-reset");
  EXPECT_EQ(how[3], "server");
  EXPECT_EQ(s->Records().size(), 3u);  // the lines sit beside the entries
}

// ---------------------------------------------------------------------------
// Faults

struct FaultRun {
  std::string bytes;  // everything the server sent
  std::string how;    // eof | reset | timeout
  std::vector<RecordedExchange> records;
};

// One RESPMOD with a small body (no preview) against --fault `name`.
FaultRun RunFault(const std::vector<std::string>& flags, int timeout_ms = 3000) {
  FaultRun out;
  auto s = EchoServer::Start(flags);
  if (!s) return out;
  RawClient c;
  if (!Connect(c, *s, timeout_ms)) {
    ADD_FAILURE() << "connect";
    return out;
  }
  EXPECT_TRUE(c.Send(echo_test::Respmod("hello", -1, false)));
  out.bytes = c.ReadToEnd(&out.how);
  c.Close();
  EXPECT_TRUE(s->Stop());
  out.records = s->Records();
  return out;
}

std::string NormalHead(size_t body) {
  std::string res = echo_test::HttpResponseBlock(body);
  return "ICAP/1.0 200 OK\r\nISTag: " + kIstag +
         "\r\nEncapsulated: res-hdr=0, res-body=" + std::to_string(res.size()) + "\r\n\r\n" + res;
}

TEST(EchoFault, EachFaultSendsWhatItIsNamedFor) {
  const std::string res = echo_test::HttpResponseBlock(5);
  struct Case {
    const char* fault;
    std::string expect;  // exact bytes, or checked by `check`
    const char* how;     // expected end of stream
    const char* outcome;
    std::function<void(const std::string&)> check;
  };
  const Case cases[] = {
      {"close",
       "ICAP/1.0 200 OK\r\nISTag: " + kIstag +
           "\r\nConnection: close\r\nEncapsulated: res-hdr=0, res-body=" +
           std::to_string(res.size()) + "\r\n\r\n" + res + "5\r\nhello\r\n0\r\n\r\n",
       "eof", "served", nullptr},
      {"error",
       "ICAP/1.0 500 Server Error\r\nISTag: " + kIstag + "\r\nEncapsulated: null-body=0\r\n\r\n",
       "timeout", "error", nullptr},
      {"close-mid-answer", NormalHead(5) + "5\r\nhello\r\n", "eof", "fault", nullptr},
      {"reset-mid-request", "", "reset", "fault", nullptr},
      {"stall", "", "timeout", "stall", nullptr},
      {"garbage-status",
       "GARBAGE-STATUS-LINE ~!@#\r\nISTag: " + kIstag + "\r\nEncapsulated: null-body=0\r\n\r\n",
       "eof", "fault", nullptr},
      {"oversized-headers", "", "eof", "fault",
       [](const std::string& b) {
         EXPECT_NE(b.find("X-Oversized: " + std::string(70000, 'a') + "\r\n"), std::string::npos);
       }},
      {"continue-then-close", "ICAP/1.0 100 Continue\r\n\r\n", "eof", "fault", nullptr},
      {"unallowed-204",
       "ICAP/1.0 204 No Content\r\nISTag: " + kIstag + "\r\nEncapsulated: null-body=0\r\n\r\n",
       "timeout", "fault", nullptr},
      {"bad-chunk-size",
       "ICAP/1.0 200 OK\r\nISTag: " + kIstag + "\r\nEncapsulated: res-hdr=0, res-body=" +
           std::to_string(res.size()) + "\r\n\r\n" + res + "zz\r\nhello\r\n0\r\n\r\n",
       "eof", "fault", nullptr},
      {"chunk-overflow",
       "ICAP/1.0 200 OK\r\nISTag: " + kIstag +
           "\r\nEncapsulated: res-hdr=0, res-body=" + std::to_string(res.size()) + "\r\n\r\n" +
           res + "10000000000000000\r\nhello\r\n0\r\n\r\n",
       "eof", "fault", nullptr},
      {"encapsulated-order",
       "ICAP/1.0 200 OK\r\nISTag: " + kIstag + "\r\nEncapsulated: res-body=" +
           std::to_string(res.size()) + ", res-hdr=0\r\n\r\n" + res + "0\r\n\r\n",
       "eof", "fault", nullptr},
      {"encapsulated-past-end",
       "ICAP/1.0 200 OK\r\nISTag: " + kIstag + "\r\nEncapsulated: res-hdr=0, null-body=" +
           std::to_string(res.size() + 65536) + "\r\n\r\n" + res,
       "eof", "fault", nullptr},
      {"no-header-end", "ICAP/1.0 200 OK\r\nISTag: " + kIstag + "\r\nEncapsulated: null-body=0\r\n",
       "eof", "fault", nullptr},
      {"huge-header", "", "eof", "fault",
       [](const std::string& b) {
         size_t end = b.find("\r\n\r\n");
         ASSERT_NE(end, std::string::npos);
         EXPECT_GE(end, size_t{1} << 20);
         EXPECT_NE(b.find("X-Huge-16383: "), std::string::npos);
         EXPECT_EQ(b.substr(0, 17), "ICAP/1.0 200 OK\r\n");
       }},
      {"long-status", "", "eof", "fault",
       [](const std::string& b) {
         size_t eol = b.find("\r\n");
         EXPECT_EQ(eol, 13u + 100 * 1024);
         EXPECT_EQ(b.substr(0, 13), "ICAP/1.0 200 ");
       }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.fault);
    FaultRun run = RunFault({"--fault", k.fault}, 1000);
    if (k.check) {
      k.check(run.bytes);
    } else {
      EXPECT_EQ(run.bytes, k.expect);
    }
    EXPECT_EQ(run.how, k.how);
    ASSERT_EQ(run.records.size(), 1u);
    EXPECT_EQ(run.records[0].fault, k.fault);
    EXPECT_EQ(run.records[0].outcome, k.outcome);
    EXPECT_EQ(run.records[0].body_length, k.fault == std::string("reset-mid-request") ? 0u : 5u);
  }
}

// The answer cut mid-way, then a reset: what arrives is a prefix of the
// normal answer.
TEST(EchoFault, ResetMidAnswer) {
  FaultRun run = RunFault({"--fault", "reset-mid-answer"});
  std::string full = NormalHead(5) + "5\r\nhello\r\n0\r\n\r\n";
  EXPECT_EQ(full.substr(0, run.bytes.size()), run.bytes);
  EXPECT_LT(run.bytes.size(), full.size());
  EXPECT_EQ(run.how, "reset");
  ASSERT_EQ(run.records.size(), 1u);
  EXPECT_EQ(run.records[0].outcome, "fault");
}

// Without a body, the cut falls inside the head.
TEST(EchoFault, CloseMidAnswerWithoutBodyCutsTheHead) {
  auto t = echo_test::OpenSession({"--fault", "close-mid-answer"});
  ASSERT_TRUE(t);
  auto& [s, c] = *t;
  ASSERT_TRUE(c.Send(echo_test::Reqmod()));
  std::string how;
  std::string got = c.ReadToEnd(&how);
  std::string req = echo_test::HttpRequestBlock();
  std::string full = "ICAP/1.0 200 OK\r\nISTag: " + kIstag +
                     "\r\nEncapsulated: req-hdr=0, null-body=" + std::to_string(req.size()) +
                     "\r\n\r\n" + req;
  EXPECT_EQ(got, full.substr(0, full.size() / 2));
  EXPECT_EQ(how, "eof");
}

TEST(EchoFault, DripSendsTheWholeAnswerByteByByte) {
  auto t = echo_test::OpenSession({"--fault", "drip", "--drip-interval-ms", "2"}, 10000);
  ASSERT_TRUE(t);
  auto& [s, c] = *t;
  ASSERT_TRUE(c.Send(echo_test::Respmod("hello", -1, false)));
  std::string full = NormalHead(5) + "5\r\nhello\r\n0\r\n\r\n";
  std::string got;
  int reads = 0;
  char buf[4096];
  while (got.size() < full.size()) {
    ssize_t n = recv(c.fd(), buf, sizeof buf, 0);
    ASSERT_GT(n, 0);
    got.append(buf, static_cast<size_t>(n));
    ++reads;
  }
  EXPECT_EQ(got, full);
  // Bytes leave one at a time, so they cannot all arrive in one read.
  EXPECT_GT(reads, 1);
  // The connection stays usable.
  ASSERT_TRUE(s->WaitForRecords(1, 5s));
  auto r = s->Records();
  EXPECT_EQ(r[0].fault, "drip");
  EXPECT_EQ(r[0].outcome, "served");
}

// Faults hit OPTIONS only with --fault-options (except close).
TEST(EchoFault, OptionsAreSparedUnlessAsked) {
  for (bool include : {false, true}) {
    SCOPED_TRACE(include);
    std::vector<std::string> flags = {"--fault", "error"};
    if (include) flags.push_back("--fault-options");
    auto t = echo_test::OpenSession(flags);
    ASSERT_TRUE(t);
    auto& [s, c] = *t;
    ASSERT_TRUE(c.Send("OPTIONS icap://127.0.0.1/echo ICAP/1.0\r\n\r\n"));
    EXPECT_EQ(c.ReadAnswer().status, include ? 500 : 200);
  }
  // A dripped OPTIONS answer is the OPTIONS answer.
  auto t =
      echo_test::OpenSession({"--fault", "drip", "--fault-options", "--drip-interval-ms", "1"});
  ASSERT_TRUE(t);
  auto& [s, c] = *t;
  ASSERT_TRUE(c.Send("OPTIONS icap://127.0.0.1/echo ICAP/1.0\r\n\r\n"));
  Answer a = c.ReadAnswer();
  ASSERT_TRUE(a.complete) << a.error;
  EXPECT_EQ(a.Field("Methods"), "RESPMOD, REQMOD");
  EXPECT_EQ(a.Field("Preview"), "1024");
}

TEST(EchoFault, EveryNthAndShares) {
  // --fault-every 3: exchanges 3, 6, 9 get the error.
  {
    auto t = echo_test::OpenSession({"--fault", "error", "--fault-every", "3"});
    ASSERT_TRUE(t);
    auto& [s, c] = *t;
    std::vector<int> statuses;
    for (int i = 0; i < 9; ++i) {
      ASSERT_TRUE(c.Send(echo_test::Reqmod()));
      statuses.push_back(c.ReadAnswer().status);
    }
    EXPECT_EQ(statuses, (std::vector<int>{200, 200, 500, 200, 200, 500, 200, 200, 500}));
  }
  // --fault-share 0: never.
  {
    auto t = echo_test::OpenSession({"--fault", "error", "--fault-share", "0"});
    ASSERT_TRUE(t);
    auto& [s, c] = *t;
    for (int i = 0; i < 20; ++i) {
      ASSERT_TRUE(c.Send(echo_test::Reqmod()));
      EXPECT_EQ(c.ReadAnswer().status, 200);
    }
  }
}

// Mixed: a share of the exchanges get faults drawn from the whole set; the
// record says which. Every exchange runs on its own connection, each
// bounded by a short time-out (stall and drip would otherwise hold it).
TEST(EchoFault, MixedPicksFaultsForAShare) {
  auto s = EchoServer::Start({"--fault", "mixed", "--fault-share", "0.5", "--seed", "7",
                              "--threads", "1", "--drip-interval-ms", "1"});
  ASSERT_TRUE(s);
  const int kExchanges = 60;
  for (int i = 0; i < kExchanges; ++i) {
    RawClient c;
    ASSERT_TRUE(Connect(c, *s, 300));
    c.Send(echo_test::Respmod("hello", -1, true));
    c.ReadAnswer();  // a whole answer, or what a fault leaves of one
  }
  ASSERT_TRUE(s->Stop());
  auto r = s->Records();
  ASSERT_EQ(r.size(), static_cast<size_t>(kExchanges));
  std::set<std::string> faults;
  int none = 0;
  for (const auto& e : r) {
    if (e.fault == "none") {
      ++none;
      EXPECT_EQ(e.outcome, "served");
    } else {
      faults.insert(e.fault);
    }
  }
  EXPECT_GT(none, 10);
  EXPECT_LT(none, 50);
  EXPECT_GE(faults.size(), 5u);
  EXPECT_EQ(faults.count("mixed"), 0u);
}

// Body faults name the REQMOD sections in REQMOD answers.
TEST(EchoFault, ReqmodFaultsUseRequestSections) {
  auto t = echo_test::OpenSession({"--fault", "bad-chunk-size"});
  ASSERT_TRUE(t);
  auto& [s, c] = *t;
  ASSERT_TRUE(c.Send(echo_test::Reqmod()));
  std::string how;
  std::string got = c.ReadToEnd(&how);
  std::string req = echo_test::HttpRequestBlock();
  EXPECT_EQ(got, "ICAP/1.0 200 OK\r\nISTag: " + kIstag + "\r\nEncapsulated: req-hdr=0, req-body=" +
                     std::to_string(req.size()) + "\r\n\r\n" + req + "zz\r\nhello\r\n0\r\n\r\n");
  EXPECT_EQ(how, "eof");
}

// Answers other than the echo come right after a preview, without 100
// Continue, and the connection stays in step for the next request.
TEST(EchoFault, ErrorRightAfterThePreview) {
  auto t = echo_test::OpenSession({"--fault", "error", "--error-status", "503"});
  ASSERT_TRUE(t);
  auto& [s, c] = *t;
  ASSERT_TRUE(c.Send(echo_test::Respmod(Pattern(4000), 100)));
  Answer a = c.ReadAnswer();
  EXPECT_EQ(a.status, 503);
  ASSERT_TRUE(c.Send(echo_test::Respmod("ab", 100)));
  EXPECT_EQ(c.ReadAnswer().status, 503);
  ASSERT_TRUE(s->Stop());
  auto r = s->Records();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].preview_end, "answer");
  EXPECT_EQ(r[0].body_length, 100u);
  EXPECT_EQ(r[1].preview_end, "ieof");
  EXPECT_EQ(r[0].outcome, "error");
}

TEST(EchoConnection, PipelinedRequestsAreAnsweredInOrder) {
  auto t = echo_test::OpenSession();
  ASSERT_TRUE(t);
  auto& [s, c] = *t;
  ASSERT_TRUE(
      c.Send(echo_test::Respmod("one") + echo_test::Reqmod() + echo_test::Respmod("three")));
  EXPECT_EQ(c.ReadAnswer().body, "one");
  EXPECT_EQ(c.ReadAnswer().req_hdr, echo_test::HttpRequestBlock());
  EXPECT_EQ(c.ReadAnswer().body, "three");
}

size_t OpenDescriptors(pid_t pid) {
  std::error_code ec;
  size_t n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++n;
  return n;
}

// Garbage from clients and faults of every kind: the server stays up,
// answers the next client, and gives every descriptor back.
TEST(EchoConnection, SurvivesGarbageAndReleasesDescriptors) {
  auto s = EchoServer::Start(
      {"--fault", "mixed", "--fault-share", "0.5", "--drip-interval-ms", "1", "--threads", "2"});
  ASSERT_TRUE(s);
  pid_t pid = s->process().pid();
  size_t before = OpenDescriptors(pid);
  ASSERT_GT(before, 0u);
  uint32_t x = 99;
  for (int i = 0; i < 90; ++i) {
    RawClient c;
    ASSERT_TRUE(Connect(c, *s, 100));
    std::string blob;
    if (i % 3 == 0) {
      blob = echo_test::Respmod(Pattern(static_cast<size_t>(i) * 37), i % 2 ? 16 : -1);
    } else {
      // A valid start cut at a random point, or bytes at random.
      std::string valid = echo_test::Respmod("payload", 4);
      x = x * 1103515245 + 12345;
      blob = i % 3 == 1 ? valid.substr(0, 1 + (x >> 8) % (valid.size() - 1))
                        : Pattern(64 + (x >> 8) % 4000);
    }
    c.Send(blob);
    c.ReadAnswer();
  }
  RawClient probe;
  ASSERT_TRUE(Connect(probe, *s));
  ASSERT_TRUE(probe.Send("OPTIONS icap://127.0.0.1/echo ICAP/1.0\r\n\r\n"));
  EXPECT_EQ(probe.ReadAnswer().status, 200);
  probe.Close();
  // Every client is gone: the server's descriptors come back to where they
  // were (closing connections linger at most two seconds), or below: the
  // first count may hold the start-up check's connection while it closes.
  size_t after = 0;
  for (int i = 0; i < 100; ++i) {
    after = OpenDescriptors(pid);
    if (after <= before) break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_LE(after, before);
  ASSERT_TRUE(s->Stop());
  EXPECT_EQ(s->Records().size(), 91u);
}

// A request that must be refused (a preview longer than its Preview) gets
// its 400 and a close at once under every fault that answers after the
// head, and is recorded as an error while the server runs.
TEST(EchoFault, RefusalsCloseAtOnceWhateverTheFault) {
  const std::string req = echo_test::HttpRequestBlock();
  const std::string res = echo_test::HttpResponseBlock(3);
  const std::string refused =
      "RESPMOD icap://127.0.0.1/echo ICAP/1.0\r\nPreview: 2\r\nEncapsulated: req-hdr=0, res-hdr=" +
      std::to_string(req.size()) + ", res-body=" + std::to_string(req.size() + res.size()) +
      "\r\n\r\n" + req + res + "3\r\nabc\r\n0\r\n\r\n";
  for (const char* fault :
       {"none", "stall", "drip", "error", "always-204", "unallowed-204", "continue-then-close",
        "close-mid-answer", "reset-mid-answer", "garbage-status", "close"}) {
    SCOPED_TRACE(fault);
    auto t = echo_test::OpenSession({"--fault", fault}, 3000);
    ASSERT_TRUE(t);
    auto& [s, c] = *t;
    ASSERT_TRUE(c.Send(refused));
    Answer a = c.ReadAnswer();
    ASSERT_TRUE(a.complete) << a.error;
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.Field("Connection"), "close");
    std::string how;
    EXPECT_EQ(c.ReadToEnd(&how), "");
    EXPECT_EQ(how, "eof");
    ASSERT_TRUE(s->WaitForRecords(1, 5s));
    auto r = s->Records();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].status, 400);
    EXPECT_EQ(r[0].outcome, "error");
    EXPECT_EQ(r[0].notes, std::vector<std::string>{"preview longer than its Preview header"});
    ASSERT_TRUE(s->Stop());
  }
}

// ---------------------------------------------------------------------------
// Start-up and failures of the server itself

// Too few descriptors for the listeners and the event loops: the server
// says which call failed and exits 1 instead of listening without serving.
TEST(EchoStartup, LowDescriptorLimitIsAFailure) {
  if (access("/usr/bin/prlimit", X_OK) != 0) GTEST_SKIP() << "no prlimit";
  for (const char* limit : {"--nofile=5:5", "--nofile=6:6", "--nofile=7:7", "--nofile=8:8"}) {
    SCOPED_TRACE(limit);
    auto r = pellidor::test::Run(
        "/usr/bin/prlimit", {limit, pellidor::test::echo_path(), "--port", "0", "--threads", "2"},
        10s);
    EXPECT_TRUE(r.status.exited);
    EXPECT_EQ(r.status.code, 1);
    EXPECT_EQ(r.out.find("listening"), std::string::npos) << r.out;
    EXPECT_EQ(r.err.rfind("pellidor-echo: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find("Too many open files"), std::string::npos) << r.err;
  }
}

// A port another process listens on is refused, even when that process is
// another pellidor-echo; the first server keeps every connection.
TEST(EchoStartup, RefusesAPortInUse) {
  auto first = EchoServer::Start();
  ASSERT_TRUE(first);
  std::string port = first->port_text();
  auto r =
      pellidor::test::Run(pellidor::test::echo_path(), {"--port", port, "--threads", "2"}, 10s);
  EXPECT_TRUE(r.status.exited);
  EXPECT_EQ(r.status.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "pellidor-echo: cannot listen on 127.0.0.1:" + port + ": Address already in use\n");
  for (int i = 0; i < 20; ++i) {
    RawClient c;
    ASSERT_TRUE(Connect(c, *first));
    ASSERT_TRUE(c.Send(echo_test::Reqmod()));
    ASSERT_EQ(c.ReadAnswer().status, 200);
  }
  ASSERT_TRUE(first->Stop());
  EXPECT_EQ(first->Records().size(), 20u);
}

// ---------------------------------------------------------------------------
// Time-outs, the connection cap, memory

struct TimeoutCase {
  const char* name;
  std::function<void(RawClient&)> client;  // what the client does
  const char* answer;                      // how what comes back starts; "": nothing
  size_t records;
  const char* outcome;
  const char* note;
};

std::vector<TimeoutCase> TimeoutCases() {
  const std::string body = echo_test::Respmod(Pattern(3000), -1, false, nullptr, 1000);
  return {
      {"idle from the start", [](RawClient&) {}, "", 0, "", ""},
      {"idle after an exchange",
       [](RawClient& c) {
         ASSERT_TRUE(c.Send(echo_test::Reqmod()));
         ASSERT_EQ(c.ReadAnswer().status, 200);
       },
       "", 1, "served", ""},
      {"head trickling past the header time-out",
       [](RawClient& c) {
         std::string head = echo_test::Reqmod();
         // One byte every 50 ms keeps the connection busy, but the head
         // cannot be whole before the header time-out.
         for (size_t i = 0; i < 20; ++i) {
           if (!c.Send(head.substr(i, 1))) return;
           std::this_thread::sleep_for(50ms);
         }
       },
       "ICAP/1.0 408 Request Timeout\r\n", 1, "error",
       "no whole request head within the header time-out"},
      {"body that stops coming",
       [body](RawClient& c) { ASSERT_TRUE(c.Send(body.substr(0, body.size() - 1500))); },
       "ICAP/1.0 200 OK\r\n", 1, "aborted", "no progress within the body time-out"},
      {"body dripping past the request time-out",
       [body](RawClient& c) {
         ASSERT_TRUE(c.Send(body.substr(0, body.size() - 1500)));
         // A byte every 100 ms is never silent for the body time-out.
         for (size_t i = 0; i < 40; ++i) {
           if (!c.Send(body.substr(body.size() - 1500 + i, 1))) return;
           std::this_thread::sleep_for(100ms);
         }
       },
       "ICAP/1.0 200 OK\r\n", 1, "aborted", "no whole request within the request time-out"},
  };
}

// Each time-out ends the connection it is named for, with the answer and
// the record it is documented to give; without one, each case holds its
// connection open.
TEST(EchoTimeout, IdleHeaderAndBodyTimeOuts) {
  const std::vector<std::string> flags = {
      "--idle-timeout-ms", "300", "--header-timeout-ms",  "400",
      "--body-timeout-ms", "300", "--request-timeout-ms", "900"};
  for (const TimeoutCase& k : TimeoutCases()) {
    SCOPED_TRACE(k.name);
    auto t = echo_test::OpenSession(flags, 5000);
    ASSERT_TRUE(t);
    auto& [s, c] = *t;
    auto start = std::chrono::steady_clock::now();
    k.client(c);
    std::string how;
    std::string rest = c.ReadToEnd(&how);
    EXPECT_EQ(how, "eof") << "the server must end the connection";
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
    EXPECT_EQ(rest.substr(0, std::strlen(k.answer)), k.answer);
    if (*k.answer == '\0') {
      EXPECT_EQ(rest, "");
    }
    // A streamed echo that was cut never gets its last chunk.
    EXPECT_EQ(rest.find("\r\n0\r\n\r\n"), std::string::npos);
    ASSERT_TRUE(s->Stop());
    auto r = s->Records();
    ASSERT_EQ(r.size(), k.records);
    if (k.records == 0) continue;
    EXPECT_EQ(r.back().outcome, k.outcome);
    if (*k.note != '\0') {
      EXPECT_EQ(r.back().notes, std::vector<std::string>{k.note});
    }
  }
}

// A client that does not read its answer stalls the exchange: the body
// time-out ends it, and other clients are served all the while.
TEST(EchoTimeout, AClientThatStopsReadingIsAbortedAndOthersAreServed) {
  auto t = echo_test::OpenSession(
      {"--body-timeout-ms", "500", "--threads", "1", "--record-body-max", "0"});
  ASSERT_TRUE(t);
  auto& s = t->server;
  RawClient& c = t->client;  // a lambda below takes it
  std::string msg = echo_test::Respmod(Pattern(32 << 20), -1, false, nullptr, 65536);
  std::thread sender([&] { c.Send(msg); });  // fails once the server gives up
  ASSERT_TRUE(WaitUntilBothWaysBlocked(c.fd(), 20s));
  for (int i = 0; i < 5; ++i) {
    RawClient other;
    ASSERT_TRUE(Connect(other, *s));
    ASSERT_TRUE(other.Send(echo_test::Reqmod()));
    EXPECT_EQ(other.ReadAnswer().status, 200);
  }
  ASSERT_TRUE(s->WaitForRecords(6, 10s));
  shutdown(c.fd(), SHUT_RDWR);  // lets the sender's last send fail
  sender.join();
  auto r = s->Records();
  ASSERT_EQ(r.size(), 6u);
  size_t aborted = 0;
  for (const auto& e : r)
    if (e.outcome == "aborted" &&
        e.notes == std::vector<std::string>{"no progress within the body time-out"})
      ++aborted;
  EXPECT_EQ(aborted, 1u);
  EXPECT_EQ(s->ServedCount(), 5u);
}

// At the cap a new client gets 503 while every connection is busy or
// freshly idle, and takes the place of the oldest idle one once that has
// been idle for a second.
TEST(EchoCap, NewClientsGet503OrTakeTheOldestIdlePlace) {
  const int kCap = 5;
  EchoServer::Options o;
  o.args = {"--max-connections", std::to_string(kCap)};
  o.threads = 1;
  auto s = EchoServer::Start(o);
  ASSERT_TRUE(s);
  std::vector<std::unique_ptr<RawClient>> held;
  for (int i = 0; i < kCap; ++i) {
    held.push_back(std::make_unique<RawClient>());
    ASSERT_TRUE(Connect(*held.back(), *s));
    ASSERT_TRUE(held.back()->Send(echo_test::Reqmod()));
    ASSERT_EQ(held.back()->ReadAnswer().status, 200);
  }
  RawClient late;
  ASSERT_TRUE(Connect(late, *s));
  Answer busy = late.ReadAnswer();
  ASSERT_TRUE(busy.complete) << busy.error;
  EXPECT_EQ(busy.status, 503);
  EXPECT_EQ(busy.Field("Connection"), "close");
  // Keep all but the first busy, so the first is the oldest idle one.
  bool served = false;
  for (int attempt = 0; attempt < 100 && !served; ++attempt) {
    for (int i = 1; i < kCap; ++i) {
      ASSERT_TRUE(held[static_cast<size_t>(i)]->Send(echo_test::Reqmod()));
      ASSERT_EQ(held[static_cast<size_t>(i)]->ReadAnswer().status, 200);
    }
    RawClient next;
    ASSERT_TRUE(Connect(next, *s));
    ASSERT_TRUE(next.Send(echo_test::Reqmod()));
    Answer a = next.ReadAnswer();
    ASSERT_TRUE(a.complete) << a.error;
    served = a.status == 200;
    if (!served) std::this_thread::sleep_for(100ms);  // the first ages towards a second
  }
  EXPECT_TRUE(served);
  std::string how;
  EXPECT_EQ(held[0]->ReadToEnd(&how), "");
  EXPECT_EQ(how, "eof") << "the oldest idle connection makes room";
  for (int i = 1; i < kCap; ++i) {
    ASSERT_TRUE(held[static_cast<size_t>(i)]->Send(echo_test::Reqmod()));
    EXPECT_EQ(held[static_cast<size_t>(i)]->ReadAnswer().status, 200);
  }
  ASSERT_TRUE(s->Stop());
}

// A preview larger than the one offered is refused at its head, so nothing
// of it is held: many such clients leave the server small.
TEST(EchoMemory, PreviewLargerThanOfferedIsRefused) {
  auto t = echo_test::OpenSession({"--preview", "1024"});
  ASSERT_TRUE(t);
  auto& [s, c] = *t;
  ASSERT_TRUE(c.Send(echo_test::Respmod(Pattern(5000), 1025)));
  Answer a = c.ReadAnswer();
  ASSERT_TRUE(a.complete) << a.error;
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.Field("Connection"), "close");
  std::string how;
  c.ReadToEnd(&how);
  EXPECT_EQ(how, "eof");
  const int kClients = 100;
  std::vector<std::unique_ptr<RawClient>> clients;
  std::string big = echo_test::Respmod(Pattern(1 << 20), 1 << 20, false, nullptr, 65536);
  big.resize(big.size() - 5);  // the preview never ends
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<RawClient>());
    ASSERT_TRUE(Connect(*clients.back(), *s));
    clients.back()->Send(big);  // may fail: the server refuses and closes
  }
  ASSERT_TRUE(s->WaitForRecords(1 + kClients, 20s));
  uint64_t peak = PeakRssKib(s->process().pid());
  EXPECT_GT(peak, 0u);
  EXPECT_LT(peak, 48u * 1024) << "peak RSS in KiB with 100 refused 1 MiB previews";
  ASSERT_TRUE(s->Stop());
  for (const auto& e : s->Records()) {
    EXPECT_EQ(e.outcome, "error");
    EXPECT_EQ(e.status, 400);
    EXPECT_EQ(e.notes, std::vector<std::string>{"Preview larger than the one offered"});
  }
}

// --record creates a new file: an existing file, a link or a FIFO under
// its name is refused and left as it was; --record-overwrite replaces an
// existing regular file but still follows no link.
TEST(EchoRecord, CreatesANewFileAndFollowsNoLink) {
  pellidor::test::TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  std::string victim = dir.Write("victim", "keep me\n");
  std::string existing = dir.Write("existing", "old record\n");
  std::string link = dir.File("link");
  ASSERT_EQ(symlink(victim.c_str(), link.c_str()), 0);
  std::string fifo = dir.File("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::string path;
    bool overwrite;
    const char* reason;
  };
  const Case cases[] = {
      {existing, false, "File exists (--record-overwrite replaces it)"},
      {link, false, "File exists (--record-overwrite replaces it)"},
      {link, true, "Too many levels of symbolic links"},
      {fifo, false, "File exists (--record-overwrite replaces it)"},
      {fifo, true, "not a regular file"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.path + (k.overwrite ? " overwrite" : ""));
    std::vector<std::string> args = {"--port", "0", "--record", k.path};
    if (k.overwrite) args.push_back("--record-overwrite");
    auto r = pellidor::test::Run(pellidor::test::echo_path(), args, 10s);
    EXPECT_TRUE(r.status.exited);
    EXPECT_EQ(r.status.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              "pellidor-echo: cannot open record file \"" + k.path + "\": " + k.reason + "\n");
  }
  EXPECT_EQ(pellidor::test::ReadFile(victim), "keep me\n");
  EXPECT_EQ(pellidor::test::ReadFile(existing), "old record\n");
  // With --record-overwrite an existing regular file is replaced.
  EchoServer::Options o;
  o.record = false;
  o.args = {"--record", existing, "--record-overwrite"};
  auto t = echo_test::OpenSession(o);
  ASSERT_TRUE(t);
  auto& [s, c] = *t;
  ASSERT_TRUE(c.Send(echo_test::Reqmod()));
  ASSERT_EQ(c.ReadAnswer().status, 200);
  ASSERT_TRUE(s->Stop());
  pellidor::test::RecordedShutdown sd;
  auto rec = pellidor::test::ParseRecord(pellidor::test::ReadFile(existing), &sd);
  ASSERT_EQ(rec.size(), 1u);
  EXPECT_TRUE(sd.present);
  // A new record file is readable by its owner alone.
  auto fresh = EchoServer::Start();
  ASSERT_TRUE(fresh);
  struct stat st {};
  ASSERT_EQ(stat(fresh->record_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_TRUE(fresh->Stop());
}

// ---------------------------------------------------------------------------
// Held answers (--delay)

using Clock = std::chrono::steady_clock;

// Milliseconds from sending `request` to the first byte that comes back;
// the whole answer is read (a 100 Continue first, then `rest`).
double TimeToFirstByte(RawClient& c, const std::string& request, const std::string& rest = "",
                       Answer* answer = nullptr) {
  auto start = Clock::now();
  if (!c.Send(request)) return -1;
  char first = 0;
  if (recv(c.fd(), &first, 1, MSG_PEEK) != 1) return -1;
  double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  Answer a = c.ReadAnswer();
  if (a.status == 100 && !rest.empty() && c.Send(rest)) a = c.ReadAnswer();
  if (answer != nullptr) *answer = a;
  return ms;
}

// Every kind of answer waits --delay before its first byte, the echo still
// comes back whole, and the record says how long it was held.
TEST(EchoDelay, EveryAnswerIsHeldBeforeItsFirstByte) {
  const int kDelay = 200;
  auto t = echo_test::OpenSession({"--delay", std::to_string(kDelay)});
  ASSERT_TRUE(t);
  auto& [s, c] = *t;
  std::string rest;
  const std::string preview = echo_test::Respmod(Pattern(3000), 1024, false, &rest);
  struct Case {
    const char* name;
    std::string request, rest;
    int status;
    size_t body;
  };
  const Case cases[] = {
      {"reqmod", echo_test::Reqmod(), "", 200, 0},
      {"respmod", echo_test::Respmod(Pattern(100000)), "", 200, 100000},
      {"preview: the 100 Continue is held", preview, rest, 200, 3000},
      {"unknown service", echo_test::Respmod("x", -1, false, nullptr, 4096, "nosuch"), "", 404, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Answer a;
    double ms = TimeToFirstByte(c, k.request, k.rest, &a);
    EXPECT_GE(ms, kDelay - 1);
    EXPECT_LT(ms, kDelay + 1000);
    ASSERT_TRUE(a.complete) << a.error;
    EXPECT_EQ(a.status, k.status);
    EXPECT_EQ(a.body.size(), k.body);
  }
  // OPTIONS is not held.
  double ms = TimeToFirstByte(c, "OPTIONS icap://127.0.0.1/echo ICAP/1.0\r\n\r\n");
  EXPECT_GE(ms, 0);
  EXPECT_LT(ms, kDelay);
  ASSERT_TRUE(s->Stop());
  auto r = s->Records();
  ASSERT_EQ(r.size(), std::size(cases) + 1);
  for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(r[i].delay_ms, kDelay);
  EXPECT_EQ(r.back().method, "OPTIONS");
  EXPECT_EQ(r.back().delay_ms, 0);
}

// --delay-every N holds exactly every Nth exchange; --delay-jitter adds a
// drawn amount up to its value.
TEST(EchoDelay, EveryNthAndJitter) {
  {
    const int kDelay = 300;
    auto t = echo_test::OpenSession({"--delay", std::to_string(kDelay), "--delay-every", "3"});
    ASSERT_TRUE(t);
    auto& [s, c] = *t;
    for (int i = 1; i <= 9; ++i) {
      SCOPED_TRACE(i);
      double ms = TimeToFirstByte(c, echo_test::Reqmod());
      ASSERT_GE(ms, 0);
      if (i % 3 == 0) {
        EXPECT_GE(ms, kDelay - 1);
      } else {
        EXPECT_LT(ms, kDelay);
      }
    }
    ASSERT_TRUE(s->Stop());
    auto r = s->Records();
    ASSERT_EQ(r.size(), 9u);
    for (size_t i = 0; i < r.size(); ++i) EXPECT_EQ(r[i].delay_ms, i % 3 == 2 ? kDelay : 0) << i;
  }
  {
    const int kDelay = 50, kJitter = 200;
    auto t = echo_test::OpenSession(
        {"--delay", std::to_string(kDelay), "--delay-jitter", std::to_string(kJitter)});
    ASSERT_TRUE(t);
    auto& [s, c] = *t;
    std::vector<double> times;
    for (int i = 0; i < 12; ++i) times.push_back(TimeToFirstByte(c, echo_test::Reqmod()));
    ASSERT_TRUE(s->Stop());
    auto r = s->Records();
    ASSERT_EQ(r.size(), times.size());
    std::set<int64_t> held;
    for (size_t i = 0; i < r.size(); ++i) {
      EXPECT_GE(r[i].delay_ms, kDelay);
      EXPECT_LE(r[i].delay_ms, kDelay + kJitter);
      EXPECT_GE(times[i], static_cast<double>(r[i].delay_ms) - 1) << i;
      EXPECT_LT(times[i], static_cast<double>(r[i].delay_ms) + 1000) << i;
      held.insert(r[i].delay_ms);
    }
    EXPECT_GE(held.size(), 3u) << "the jitter is drawn per exchange";
  }
}

// A held answer waits on a timer, not in the loop: five clients held at
// once on one loop get their answers together, after one delay.
TEST(EchoDelay, HeldAnswersDoNotBlockTheLoop) {
  const int kDelay = 1000, kClients = 5;
  auto s = EchoServer::Start({"--threads", "1", "--delay", std::to_string(kDelay)});
  ASSERT_TRUE(s);
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<RawClient>());
    ASSERT_TRUE(Connect(*clients.back(), *s, 10000));
  }
  auto start = Clock::now();
  for (int i = 0; i < kClients; ++i)
    ASSERT_TRUE(clients[static_cast<size_t>(i)]->Send(echo_test::Respmod(std::to_string(i))));
  for (int i = 0; i < kClients; ++i) {
    Answer a = clients[static_cast<size_t>(i)]->ReadAnswer();
    EXPECT_EQ(a.body, std::to_string(i));
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(kDelay - 1));
  }
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(2 * kDelay))
      << "held one after the other instead of side by side";
  ASSERT_TRUE(s->Stop());
  auto r = s->Records();
  ASSERT_EQ(r.size(), static_cast<size_t>(kClients));
  for (const auto& e : r) EXPECT_EQ(e.delay_ms, kDelay);
}

// ---------------------------------------------------------------------------
// Many connections at once

TEST(EchoScale, ThousandsOfConnectionsHeldOpen) {
  const int kConnections = 3000;
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  if (rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
  if (rl.rlim_cur < static_cast<rlim_t>(kConnections + 100)) GTEST_SKIP() << "descriptor limit";
  auto s = EchoServer::Start();
  ASSERT_TRUE(s);
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < kConnections; ++i) {
    auto c = std::make_unique<RawClient>();
    ASSERT_TRUE(Connect(*c, *s, 20000)) << i;
    ASSERT_TRUE(c->Send(echo_test::Reqmod()));
    clients.push_back(std::move(c));
  }
  // All are open at once; each gets its answer and can go on.
  for (auto& c : clients) ASSERT_EQ(c->ReadAnswer().status, 200);
  for (auto& c : clients) ASSERT_TRUE(c->Send(echo_test::Respmod("again", 1024)));
  for (auto& c : clients) ASSERT_EQ(c->ReadAnswer().body, "again");
  clients.clear();
  ASSERT_TRUE(s->Stop());
  pellidor::test::RecordedShutdown sd;
  auto r = s->Records(&sd);
  EXPECT_EQ(r.size(), 2u * kConnections);
  std::set<uint64_t> ids;
  for (const auto& e : r) ids.insert(e.connection);
  EXPECT_EQ(ids.size(), static_cast<size_t>(kConnections));
  EXPECT_EQ(sd.served, 2u * kConnections);
}

// Out of descriptors: the server pauses accepting instead of failing, and
// takes up the waiting connections once descriptors are free again.
TEST(EchoScale, RecoversFromRunningOutOfDescriptors) {
  if (access("/usr/bin/prlimit", X_OK) != 0) GTEST_SKIP() << "no prlimit";
  auto p = pellidor::test::Process::Start(
      "/usr/bin/prlimit",
      {"--nofile=32:32", pellidor::test::echo_path(), "--port", "0", "--threads", "1"});
  ASSERT_TRUE(p);
  auto line = p->WaitForStdoutLine("listening on ", 10s);
  ASSERT_TRUE(line);
  int port = std::atoi(line->c_str() + line->rfind(':') + 1);
  const std::string options = "OPTIONS icap://127.0.0.1/echo ICAP/1.0\r\n\r\n";
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < 60; ++i) {
    auto c = std::make_unique<RawClient>();
    ASSERT_TRUE(c->Connect("127.0.0.1", port, 100));
    ASSERT_TRUE(c->Send(options));
    clients.push_back(std::move(c));
  }
  int answered = 0;
  for (auto& c : clients)
    if (c->ReadAnswer().status == 200) ++answered;
  EXPECT_GT(answered, 0);
  EXPECT_LT(answered, 60);
  clients.clear();
  // Once the clients are gone the server serves again (the first attempts
  // may still meet the backlog being drained).
  bool served = false;
  for (int i = 0; i < 50 && !served; ++i) {
    RawClient c;
    ASSERT_TRUE(c.Connect("127.0.0.1", port, 2000));
    ASSERT_TRUE(c.Send(options));
    served = c.ReadAnswer().status == 200;
  }
  EXPECT_TRUE(served);
  EXPECT_TRUE(p->Running());
  p->Signal(SIGTERM);
  auto st = p->Wait(10s);
  EXPECT_TRUE(st.exited);
  EXPECT_EQ(st.code, 0);
}

// ---------------------------------------------------------------------------
// Command line

TEST(EchoCommandLine, RejectsBadFlags) {
  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
  const Case cases[] = {
      {{"--port", "70000"}, "--port"},
      {{"--port"}, "missing"},
      {{"--fault", "nonsense"}, "unknown fault"},
      {{"--fault-share", "1.5"}, "--fault-share"},
      {{"--threads", "0"}, "--threads"},
      {{"--bogus"}, "unknown option"},
      {{"--record", "/nonexistent-dir/x"}, "cannot open record file"},
      {{"--idle-timeout-ms", "-1"}, "--idle-timeout-ms: expected 0..86400000"},
      {{"--header-timeout-ms", "1h"}, "--header-timeout-ms: expected 0..86400000"},
      {{"--body-timeout-ms"}, "--body-timeout-ms: missing milliseconds"},
      {{"--delay", "-5"}, "--delay: expected 0..3600000"},
      {{"--delay-jitter", "3600001"}, "--delay-jitter: expected 0..3600000"},
      {{"--delay-every", "0"}, "--delay-every: expected a positive count"},
  };
  for (const Case& k : cases) {
    auto r = pellidor::test::Run(pellidor::test::echo_path(), k.args, 10s);
    EXPECT_TRUE(r.status.exited);
    EXPECT_NE(r.status.code, 0);
    EXPECT_NE(r.err.find(k.message), std::string::npos) << r.err;
  }
  auto help = pellidor::test::Run(pellidor::test::echo_path(), {"--help"}, 10s);
  EXPECT_EQ(help.status.code, 0);
  EXPECT_NE(help.out.find("encapsulated-past-end"), std::string::npos);
}

}  // namespace
