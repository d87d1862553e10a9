// Exchanges of the client layer against the scripted fake server: every case
// sends exactly the bytes it needs and checks result, keep_alive, the body
// handed to the sink and the byte counts.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "client_fixture.h"
#include "fake_server.h"
#include "icapclient/icapclient.h"
#include "icapclient/scratch_buffer.h"

namespace {

using namespace client_test;

// Waits (bounded) until the kernel lists a connection to `server_port` in
// CLOSE_WAIT: the server's FIN has reached the client's socket.
bool WaitForCloseWait(int server_port) {
  char port_hex[8];
  std::snprintf(port_hex, sizeof port_hex, "%04X", server_port);
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (Clock::now() < deadline) {
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
      std::ifstream in(table);
      std::string line;
      std::getline(in, line);  // column names
      while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        const size_t colon = remote.rfind(':');
        if (state == "08" && colon != std::string::npos && remote.substr(colon + 1) == port_hex)
          return true;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// Each test starts with an empty OPTIONS cache: a port may come back.
class ExchangeTest : public testing::Test {
 protected:
  void SetUp() override { vl_client_library_release(); }
};

struct Case {
  const char* name;
  std::string options;  // extra OPTIONS answer lines
  int preview_size;
  int allow_204;
  std::function<void(FakeServer&)> script;  // after the OPTIONS exchange
  int result;
  int keep_alive;
  std::string sink;  // expected answer body
  bool sent_all;     // the server got the whole body
};

TEST_F(ExchangeTest, ScriptedAnswers) {
  const std::string body = "hello world";  // 11 bytes, preview 4 cuts "hell"
  const std::string preview4 = "4\r\nhell\r\n0\r\n\r\n";
  const std::string rest = "7\r\no world\r\n0\r\n\r\n";
  const std::string full = "b\r\nhello world\r\n0\r\n\r\n";
  const std::vector<Case> cases = {
      {"204 answers the preview", "Preview: 4\r\nAllow: 204\r\n", 512, 1,
       [&](FakeServer& s) { s.Expect(preview4).Send(k204); }, 204, 1, "", false},
      {"204 after 100 Continue", "Preview: 4\r\n", 512, 1,
       [&](FakeServer& s) { s.Expect(preview4).Send(k100).Expect(rest).Send(k204); }, 204, 1, "",
       true},
      {"200 right after the preview", "Preview: 4\r\n", 512, 1,
       [&](FakeServer& s) { s.Expect(preview4).Send(Answer200("abcde")); }, 200, 1, "abcde", false},
      {"100 glued to a streamed answer", "Preview: 4\r\n", 512, 0,
       [&](FakeServer& s) {
         s.Expect(preview4)
             .Send(k100 + Answer200Head() + "4\r\nhell\r\n")
             .Expect(rest)
             .Send("7\r\no world\r\n0\r\n\r\n");
       },
       200, 1, "hello world", true},
      {"100 glued to a whole answer", "Preview: 4\r\n", 512, 0,
       [&](FakeServer& s) { s.Expect(preview4).Send(k100 + Answer200("x")); }, 200, 0, "x", false},
      {"answer split in single bytes", "", 512, 1,
       [&](FakeServer& s) {
         s.Expect(full);
         for (char c : Answer200("abc")) s.Send(std::string(1, c)).Pause(1);
       },
       200, 1, "abc", true},
      {"no preview without a service Preview", "", 512, 1,
       [&](FakeServer& s) { s.Expect(full).Send(k204); }, 204, 1, "", true},
      {"Connection: close", "", 512, 1,
       [&](FakeServer& s) {
         s.Expect(full).Send(
             "ICAP/1.0 204 No Content\r\nConnection: close\r\nEncapsulated: null-body=0\r\n\r\n");
       },
       204, 0, "", true},
      {"bytes after the answer", "", 512, 1,
       [&](FakeServer& s) { s.Expect(full).Send(k204 + "junk"); }, 204, 0, "", true},
      {"error status with a body", "", 512, 1,
       [&](FakeServer& s) {
         s.Expect(full).Send(
             "ICAP/1.0 500 Server Error\r\nEncapsulated: res-hdr=0, res-body=19\r\n\r\n"
             "HTTP/1.1 200 OK\r\n\r\n3\r\nerr\r\n0\r\n\r\n");
       },
       VL_ERR_STATUS, 0, "err", true},
      {"reset mid-answer", "", 512, 1,
       [&](FakeServer& s) { s.Expect(full).Send("ICAP/1.0 200 OK\r\nEncaps").Reset(); }, VL_ERR_IO,
       0, "", true},
      {"close mid-body", "", 512, 1,
       [&](FakeServer& s) { s.Expect(full).Send(Answer200Head() + "5\r\nab").Close(); }, VL_ERR_IO,
       0, "ab", true},
      {"garbage status line", "", 512, 1,
       [&](FakeServer& s) { s.Expect(full).Send("HELLO THERE\r\n\r\n"); }, VL_ERR_PROTOCOL, 0, "",
       true},
      {"oversized header block", "", 512, 1,
       [&](FakeServer& s) {
         std::string big = "ICAP/1.0 200 OK\r\n";
         while (big.size() < 70000) big += "X-Fill: " + std::string(1000, 'f') + "\r\n";
         s.Expect(full).Send(big);
       },
       VL_ERR_PROTOCOL, 0, "", true},
      {"204 without Allow: 204", "", 512, 0, [&](FakeServer& s) { s.Expect(full).Send(k204); },
       VL_ERR_PROTOCOL, 0, "", true},
      {"100 Continue outside a preview", "", 512, 1,
       [&](FakeServer& s) { s.Expect(full).Send(k100); }, VL_ERR_PROTOCOL, 0, "", true},
      {"Encapsulated past the HTTP head", "", 512, 1,
       [&](FakeServer& s) {
         s.Expect(full).Send(
             "ICAP/1.0 200 OK\r\nEncapsulated: res-hdr=0, res-body=25\r\n\r\n"
             "HTTP/1.1 200 OK\r\n\r\n0\r\n\r\n");
       },
       VL_ERR_PROTOCOL, 0, "", true},
      {"chunk size with leading zeros", "", 512, 1,
       [&](FakeServer& s) {
         s.Expect(full).Send(Answer200Head() + "0000000000000000000005\r\nhello\r\n0\r\n\r\n");
       },
       200, 1, "hello", true},
      {"bad chunk size", "", 512, 1,
       [&](FakeServer& s) { s.Expect(full).Send(Answer200Head() + "zz\r\n"); }, VL_ERR_PROTOCOL, 0,
       "", true},
      {"206 without Allow: 206", "Allow: 204, 206\r\n", 512, 1,
       [&](FakeServer& s) {
         s.Expect(full).Send(
             "ICAP/1.0 206 Partial Content\r\nEncapsulated: res-hdr=0, res-body=19\r\n\r\n"
             "HTTP/1.1 200 OK\r\n\r\n0; use-original-body=0\r\n\r\n");
       },
       VL_ERR_PROTOCOL, 0, "", true},
      {"200 without Encapsulated", "", 512, 1,
       [&](FakeServer& s) { s.Expect(full).Send("ICAP/1.0 200 OK\r\n\r\n"); }, VL_ERR_PROTOCOL, 0,
       "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vl_client_library_release();
    FakeServer s;
    ScriptOptions(s, c.options);
    c.script(s);
    s.Pause(100).Close();
    ASSERT_TRUE(s.Start());
    Client cl;
    ASSERT_TRUE(cl.Connect("127.0.0.1", s.port()));
    cl.req->preview_size = c.preview_size;
    cl.req->allow_204 = c.allow_204;
    Source src{body};
    auto t0 = Clock::now();
    int rc = cl.Run(&src);
    EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(1500));
    EXPECT_EQ(rc, c.result);
    if (rc > 0) {
      EXPECT_EQ(cl.req->status, rc);
    }
    EXPECT_EQ(cl.req->keep_alive, c.keep_alive);
    EXPECT_EQ(cl.out, c.sink);
    ASSERT_TRUE(s.Finish()) << s.failure();
    const std::string got = s.received();
    EXPECT_EQ(cl.req->bytes_sent, static_cast<int64_t>(got.size()));
    EXPECT_EQ(got.find("o world") != std::string::npos, c.sent_all) << got;
    EXPECT_GT(cl.req->bytes_received, 0);
    if (c.options.find("Preview: 4") != std::string::npos) {
      EXPECT_NE(got.find("\r\nPreview: 4\r\n"), std::string::npos);
    } else {
      EXPECT_EQ(got.find("Preview:"), std::string::npos);
    }
  }
}

TEST_F(ExchangeTest, AnswerSplitAtEveryByteOnOneConnection) {
  // Every cut of the answer, each half in its own segment, on one kept-alive
  // connection: each exchange must give the same result.
  const std::string answer =
      "ICAP/1.0 200 OK\r\nISTag: \"t1\"\r\nEncapsulated: res-hdr=0, res-body=39\r\n\r\n"
      "HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\n"
      "5;ext=1\r\nhello\r\n6\r\n world\r\n0; ieof\r\nTrailer: t\r\n\r\n";
  const std::string full = "b\r\nhello world\r\n0\r\n\r\n";
  FakeServer s;
  ScriptOptions(s, "");
  for (size_t k = 1; k < answer.size(); ++k)
    s.Expect(full).Send(answer.substr(0, k)).Pause(2).Send(answer.substr(k));
  s.Close();
  ASSERT_TRUE(s.Start());
  Client cl;
  ASSERT_TRUE(cl.Connect("127.0.0.1", s.port()));
  for (size_t k = 1; k < answer.size(); ++k) {
    Source src{"hello world"};
    ASSERT_EQ(cl.Run(&src), 200) << k;
    ASSERT_EQ(cl.out, "hello world") << k;
    ASSERT_EQ(cl.req->keep_alive, 1) << k;
    vl_client_request_reuse(cl.req.get());
  }
  ASSERT_TRUE(s.Finish()) << s.failure();
}

TEST_F(ExchangeTest, RequestLayout) {
  FakeServer s;
  ScriptOptions(s, "Preview: 100\r\nAllow: 204, 206\r\n");
  s.Expect("0; ieof\r\n\r\n").Send(k204).Pause(100).Close();
  ASSERT_TRUE(s.Start());
  Client cl;
  ASSERT_TRUE(cl.Connect("127.0.0.1", s.port()));
  cl.req->preview_size = 512;
  cl.req->allow_206 = 1;
  vl_icap_add_xheader(cl.req.get(), "X-Client-IP: 10.0.0.1");
  Source src{"hello world"};
  EXPECT_EQ(cl.Run(&src), 204);
  EXPECT_EQ(cl.req->keep_alive, 1);
  ASSERT_TRUE(s.Finish()) << s.failure();
  const std::string got = s.received();
  const std::string port = std::to_string(s.port());
  const size_t opt_end = got.find("\r\n\r\n") + 4;
  EXPECT_EQ(got.substr(0, opt_end),
            "OPTIONS icap://127.0.0.1:" + port + "/echo ICAP/1.0\r\nHost: 127.0.0.1:" + port +
                "\r\nUser-Agent: icapclient/1.0.0\r\nEncapsulated: null-body=0\r\n\r\n");
  // req-hdr: "GET ...\r\n\r\n" = 39 bytes; res-hdr: 2 lines + CRLF = 39 bytes.
  EXPECT_EQ(got.substr(opt_end),
            "RESPMOD icap://127.0.0.1:" + port + "/echo ICAP/1.0\r\nHost: 127.0.0.1:" + port +
                "\r\nUser-Agent: icapclient/1.0.0\r\nAllow: 204, 206\r\nPreview: 100\r\n"
                "X-Client-IP: 10.0.0.1\r\n"
                "Encapsulated: req-hdr=0, res-hdr=39, res-body=78\r\n\r\n"
                "GET http://origin/file.bin HTTP/1.1\r\n\r\n"
                "HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\n"
                "b\r\nhello world\r\n0; ieof\r\n\r\n");
}

// A record's state is kept for the thread's next record: the next record,
// on another connection, starts as a new one would, whatever the last one
// left (its extra lines, options, target, and a parser in the middle of an
// answer), and one with the same host and service on another port names
// that port.
TEST_F(ExchangeTest, NextRecordStartsAfresh) {
  FakeServer first;
  ScriptOptions(first, "Preview: 100\r\nAllow: 204, 206\r\n");
  first.Expect("0; ieof\r\n\r\n").Send("ICAP/1.0 200 OK\r\nISTag: \"t").Close();
  ASSERT_TRUE(first.Start());
  {
    Client cl;
    ASSERT_TRUE(cl.Connect("127.0.0.1", first.port()));
    cl.req->preview_size = 512;
    cl.req->allow_206 = 1;
    vl_icap_add_xheader(cl.req.get(), "X-First: 1");
    Source src{"hello world"};
    EXPECT_LT(cl.Run(&src), 0);
  }
  ASSERT_TRUE(first.Finish()) << first.failure();

  // Then two records for another host and service, each on a server of its
  // own: the first differs from the last record in everything, the second
  // only in its port.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    FakeServer second;
    ScriptOptions(second, "");
    second.Expect("0\r\n\r\n").Send(k204).Pause(100).Close();
    ASSERT_TRUE(second.Start());
    auto conn = vl_connect_to("127.0.0.1", second.port(), 0, 2);
    ASSERT_TRUE(conn);
    auto req = vl_client_request(conn.get(), "localhost", "other");
    auto http_req = vl_headers_create();
    vl_headers_add(http_req.get(), kHttpReq);
    Source src{"hello world"};
    std::string out;
    EXPECT_EQ(vl_client_icapfilter(req.get(), 2, http_req.get(), nullptr, &src, ReadBody, &out,
                                   WriteBody),
              204);
    EXPECT_EQ(req->keep_alive, 1);
    EXPECT_EQ(req->failure.cause, vl_cause::none);
    req.reset();
    ASSERT_TRUE(second.Finish()) << second.failure();
    const std::string port = std::to_string(second.port());
    const std::string target = " icap://localhost:" + port +
                               "/other ICAP/1.0\r\nHost: localhost:" + port +
                               "\r\nUser-Agent: icapclient/1.0.0\r\n";
    EXPECT_EQ(second.received(), "OPTIONS" + target + "Encapsulated: null-body=0\r\n\r\nRESPMOD" +
                                     target +
                                     "Allow: 204\r\nEncapsulated: req-hdr=0, res-body=39\r\n\r\n"
                                     "GET http://origin/file.bin HTTP/1.1\r\n\r\n"
                                     "b\r\nhello world\r\n0\r\n\r\n");
  }
}

// A host or service with a space or control character is refused before
// anything goes out, record by record: a refused record does not taint the
// next one on the thread, nor a good one clear the next.
TEST_F(ExchangeTest, UnsafeHostOrServiceIsRefusedPerRecord) {
  FakeServer s;
  ScriptOptions(s, "");
  s.Expect("0\r\n\r\n").Send(k204).Pause(100).Close();
  ASSERT_TRUE(s.Start());
  auto conn = vl_connect_to("127.0.0.1", s.port(), 0, 2);
  ASSERT_TRUE(conn);
  auto http_req = vl_headers_create();
  vl_headers_add(http_req.get(), kHttpReq);
  struct Row {
    const char* host;
    const char* service;
    int result;
  };
  const Row rows[] = {{"127.0.0.1", "ec ho", VL_ERR_PROTOCOL},
                      {"127.0.0.1", "echo", 204},
                      {"127.0.0.1\x01", "echo", VL_ERR_PROTOCOL},
                      {"127.0.0.1", "echo\x7f", VL_ERR_PROTOCOL}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.service);
    auto req = vl_client_request(conn.get(), row.host, row.service);
    for (int round = 0; round < 2 && row.result < 0; ++round) {
      Source src{"hello world"};
      std::string out;
      EXPECT_EQ(vl_client_icapfilter(req.get(), 2, http_req.get(), nullptr, &src, ReadBody, &out,
                                     WriteBody),
                row.result);
      EXPECT_EQ(req->bytes_sent, 0);
      EXPECT_EQ(req->failure.cause, vl_cause::request_refused);
    }
    if (row.result > 0) {
      Source src{"hello world"};
      std::string out;
      EXPECT_EQ(vl_client_icapfilter(req.get(), 2, http_req.get(), nullptr, &src, ReadBody, &out,
                                     WriteBody),
                row.result);
    }
  }
  ASSERT_TRUE(s.Finish()) << s.failure();
  EXPECT_EQ(s.Count("OPTIONS "), 1);
  EXPECT_EQ(s.Count("RESPMOD "), 1);
  EXPECT_EQ(s.received().find("ec ho"), std::string::npos);
}

// A line that holds CR, LF or NUL would break the framing: the exchange is
// refused before anything goes out, and the connection stays usable.
TEST_F(ExchangeTest, LineThatWouldBreakTheFramingIsRefusedBeforeSending) {
  FakeServer s;
  ScriptOptions(s, "");
  s.Expect("0\r\n\r\n").Send(k204).Pause(100).Close();
  ASSERT_TRUE(s.Start());
  Client cl;
  ASSERT_TRUE(cl.Connect("127.0.0.1", s.port()));
  for (const std::string& bad : {std::string("X-Bad: a\r\nInjected: b"), std::string("X-Bad: a\nb"),
                                 std::string("X-Bad: a\0b", 11)}) {
    vl_icap_add_xheader(cl.req.get(), bad);
    Source src{"hello world"};
    EXPECT_EQ(cl.Run(&src), VL_ERR_REQUEST);
    EXPECT_EQ(cl.req->bytes_sent, 0);
    EXPECT_EQ(cl.req->keep_alive, 0);
    vl_client_request_reuse(cl.req.get());
  }
  Source src{"hello world"};
  EXPECT_EQ(cl.Run(&src), 204);
  ASSERT_TRUE(s.Finish()) << s.failure();
  EXPECT_EQ(s.received().find("Injected"), std::string::npos);
}

TEST_F(ExchangeTest, StallTimesOutWithinTheTimeout) {
  FakeServer s;
  ScriptOptions(s, "").Expect("0\r\n\r\n").Pause(1500).Close();
  ASSERT_TRUE(s.Start());
  Client cl;
  ASSERT_TRUE(cl.Connect("127.0.0.1", s.port()));
  Source src{"hello world"};
  auto t0 = Clock::now();
  EXPECT_EQ(cl.Run(&src, 1), VL_ERR_TIMEOUT);
  auto took = Clock::now() - t0;
  EXPECT_EQ(cl.req->status, 0);  // no answer was read (the OPTIONS one does not count)
  EXPECT_GE(took, std::chrono::milliseconds(950));
  EXPECT_LT(took, std::chrono::milliseconds(2000));
  EXPECT_EQ(cl.req->keep_alive, 0);
  EXPECT_GT(cl.req->bytes_sent, 0);
  EXPECT_TRUE(s.Finish()) << s.failure();
}

TEST_F(ExchangeTest, KeepAliveReuseAndIdleClose) {
  FakeServer s;
  ScriptOptions(s, "Preview: 4\r\n");
  const std::string preview4 = "4\r\nhell\r\n0\r\n\r\n";
  s.Expect(preview4).Send(k204).Expect("RESPMOD ").Expect(preview4).Send(k204).Close();
  ASSERT_TRUE(s.Start());
  Client cl;
  ASSERT_TRUE(cl.Connect("127.0.0.1", s.port()));
  cl.req->preview_size = 512;
  for (int i = 0; i < 2; ++i) {
    Source src{"hello world"};
    vl_icap_add_xheader(cl.req.get(), "X-Round: " + std::to_string(i));
    EXPECT_EQ(cl.Run(&src), 204);
    EXPECT_EQ(cl.req->keep_alive, 1);
    vl_client_request_reuse(cl.req.get());
  }
  ASSERT_TRUE(s.Finish()) << s.failure();
  EXPECT_EQ(s.Count("X-Round: 0"), 1);
  EXPECT_EQ(s.Count("X-Round: 1"), 1);  // the extra header of round 0 was dropped
  // The server has closed the idle connection: the next exchange fails
  // before sending anything.
  ASSERT_TRUE(WaitForCloseWait(s.port()));
  Source src{"hello world"};
  EXPECT_EQ(cl.Run(&src), VL_ERR_IO);
  EXPECT_EQ(cl.req->bytes_sent, 0);
  EXPECT_EQ(cl.req->keep_alive, 0);
}

// The idle wait between exchanges: it lasts its time, the next exchange on
// a quiet connection runs, bytes arriving during the wait do not end it but
// leave the connection out of step for the next exchange (nothing sent),
// and a readable wake descriptor ends it at once.
TEST_F(ExchangeTest, IdleWaitBetweenExchanges) {
  FakeServer s;
  ScriptOptions(s, "");
  s.Expect("0\r\n\r\n").Send(k204).Expect("RESPMOD ").Expect("0\r\n\r\n").Send(k204);
  s.Pause(150).Send("stray").Pause(1500).Close();
  ASSERT_TRUE(s.Start());
  Client cl;
  ASSERT_TRUE(cl.Connect("127.0.0.1", s.port()));
  Source first{"hello world"};
  ASSERT_EQ(cl.Run(&first), 204);
  vl_client_request_reuse(cl.req.get());

  auto t0 = Clock::now();
  EXPECT_TRUE(vl_connection_idle_wait(cl.conn.get(), 200));
  EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(200));
  Source second{"hello world"};
  ASSERT_EQ(cl.Run(&second), 204);
  EXPECT_EQ(cl.req->keep_alive, 1);
  vl_client_request_reuse(cl.req.get());

  // The stray bytes come 150 ms into this wait; it still lasts its 600 ms.
  t0 = Clock::now();
  EXPECT_TRUE(vl_connection_idle_wait(cl.conn.get(), 600));
  EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(600));
  Source third{"hello world"};
  EXPECT_EQ(cl.Run(&third), VL_ERR_IO);
  EXPECT_EQ(cl.req->bytes_sent, 0);
  EXPECT_EQ(cl.req->keep_alive, 0);

  int wake[2];
  ASSERT_EQ(::pipe(wake), 0);
  ASSERT_EQ(::write(wake[1], "x", 1), 1);
  t0 = Clock::now();
  EXPECT_FALSE(vl_connection_idle_wait(cl.conn.get(), 10000, wake[0]));
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(5));
  ::close(wake[0]);
  ::close(wake[1]);
  s.Finish();
}

TEST_F(ExchangeTest, OptionsLearntOnceAndRefreshedAfterTtl) {
  FakeServer s;
  ScriptOptions(s, "Options-TTL: 1\r\n");
  s.Expect("0\r\n\r\n").Send(k204).Close();
  s.Accept().Expect("0\r\n\r\n").Send(k204).Close();
  s.Accept();
  ScriptOptions(s, "Options-TTL: 1\r\n").Expect("0\r\n\r\n").Send(k204).Close();
  ASSERT_TRUE(s.Start());
  for (int i = 0; i < 3; ++i) {
    if (i == 2) std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    Client cl;
    ASSERT_TRUE(cl.Connect("127.0.0.1", s.port()));
    Source src{"hello world"};
    EXPECT_EQ(cl.Run(&src), 204) << i;
    // The OPTIONS bytes count in the exchange that ran them.
    EXPECT_EQ(cl.req->bytes_received > static_cast<int64_t>(k204.size()), i != 1) << i;
  }
  ASSERT_TRUE(s.Finish()) << s.failure();
  EXPECT_EQ(s.Count("OPTIONS "), 2);
  EXPECT_EQ(s.Count("RESPMOD "), 3);
}

TEST_F(ExchangeTest, OptionsFailureIsRetriedByTheNextExchange) {
  FakeServer s;
  s.Expect("OPTIONS ").Expect("\r\n\r\n").Send("ICAP/1.0 500 Server Error\r\n\r\n");
  ScriptOptions(s, "").Expect("0\r\n\r\n").Send(k204).Close();
  ASSERT_TRUE(s.Start());
  Client cl;
  ASSERT_TRUE(cl.Connect("127.0.0.1", s.port()));
  Source a{"hello world"};
  EXPECT_EQ(cl.Run(&a), VL_ERR_STATUS);
  EXPECT_GT(cl.req->bytes_sent, 0);
  // The 500 came whole, so the connection is still in step for the retry.
  Source b{"hello world"};
  EXPECT_EQ(cl.Run(&b), 204);
  ASSERT_TRUE(s.Finish()) << s.failure();
  EXPECT_EQ(s.Count("OPTIONS "), 2);
}

TEST_F(ExchangeTest, OptionsAnswerThatClosesMeansANewConnection) {
  FakeServer s;
  s.Expect("OPTIONS ").Expect("\r\n\r\n");
  s.Send("ICAP/1.0 200 OK\r\nConnection: close\r\nPreview: 0\r\nEncapsulated: null-body=0\r\n\r\n")
      .Close();
  s.Accept().Expect("RESPMOD ").Expect("0\r\n\r\n").Send(k100).Expect("0\r\n\r\n").Send(k204);
  s.Pause(100).Close();
  ASSERT_TRUE(s.Start());
  Client cl;
  ASSERT_TRUE(cl.Connect("127.0.0.1", s.port()));
  cl.req->preview_size = 512;
  Source src{"hello world"};
  EXPECT_EQ(cl.Run(&src), 204);
  EXPECT_EQ(cl.req->keep_alive, 1);
  ASSERT_TRUE(s.Finish()) << s.failure();
  EXPECT_EQ(s.connections(), 2);
  // A zero-byte preview: headers only, then the whole body after 100 Continue.
  EXPECT_EQ(s.Count("\r\nPreview: 0\r\n"), 1);
  EXPECT_EQ(s.Count("\r\n\r\n0\r\n\r\nb\r\nhello world\r\n0\r\n\r\n"), 1);
  EXPECT_EQ(cl.req->bytes_sent, static_cast<int64_t>(s.received().size()));
}

TEST_F(ExchangeTest, Ipv6Loopback) {
  FakeServer s(/*ipv6=*/true);
  ScriptOptions(s, "").Expect("0\r\n\r\n").Send(k204).Close();
  if (!s.Start()) GTEST_SKIP() << "no ::1 on this machine";
  Client cl;
  ASSERT_TRUE(cl.Connect("::1", s.port()));
  Source src{"hello world"};
  EXPECT_EQ(cl.Run(&src), 204);
  ASSERT_TRUE(s.Finish()) << s.failure();
  EXPECT_EQ(s.Count("RESPMOD icap://[::1]:" + std::to_string(s.port()) + "/echo ICAP/1.0\r\n"), 1);
}

TEST_F(ExchangeTest, ConnectFailures) {
  // A port nobody listens on: bind one, close it, connect.
  int port = 0;
  {
    FakeServer s;
    ASSERT_TRUE(s.Start());
    port = s.port();
  }
  EXPECT_EQ(vl_connect_to("127.0.0.1", port, 0, 1), nullptr);
  EXPECT_EQ(vl_connect_to("127.0.0.1", 0, 0, 1), nullptr);
  EXPECT_EQ(vl_connect_to("no-such-host.invalid", port, 0, 1), nullptr);
  EXPECT_EQ(vl_connect_to(nullptr, port, 0, 1), nullptr);
}

// A server that never completes the handshake (its accept queue full, so
// its SYNs are dropped): the connect gives up after its time-out.
TEST_F(ExchangeTest, ConnectGivesUpAfterItsTimeout) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(listener, 0), 0);
  socklen_t len = sizeof a;
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len), 0);
  // Fill the accept queue; connects past it stay unanswered.
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) {
    const int f = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ASSERT_GE(f, 0);
    ::connect(f, reinterpret_cast<sockaddr*>(&a), sizeof a);
    fillers.push_back(f);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const auto t0 = Clock::now();
  auto c = vl_connect_to("127.0.0.1", ntohs(a.sin_port), 0, 1);
  const auto took = Clock::now() - t0;
  EXPECT_EQ(c, nullptr);
  EXPECT_GE(took, std::chrono::milliseconds(900));
  EXPECT_LT(took, std::chrono::seconds(10));
  for (int f : fillers) ::close(f);
  ::close(listener);
}

TEST_F(ExchangeTest, ConnectTriesEveryAddress) {
  FakeServer s;  // 127.0.0.1 only, while "localhost" may name ::1 first
  ASSERT_TRUE(s.Start());
  auto c = vl_connect_to("localhost", s.port(), 0, 2);
  EXPECT_NE(c, nullptr);
  EXPECT_TRUE(s.Finish()) << s.failure();
  vl_connection_hard_close(std::move(c));
}

TEST_F(ExchangeTest, SourceAndSinkFailures) {
  FakeServer s;
  ScriptOptions(s, "").Pause(200).Close();
  ASSERT_TRUE(s.Start());
  Client cl;
  ASSERT_TRUE(cl.Connect("127.0.0.1", s.port()));
  auto failing = [](void*, char*, int) { return -1; };
  std::string out;
  // The source fails before the request goes out: only OPTIONS was sent.
  int rc = vl_client_icapfilter(cl.req.get(), 2, cl.http_req.get(), cl.http_res.get(), &out,
                                failing, &out, WriteBody);
  EXPECT_EQ(rc, VL_ERR_SOURCE);
  EXPECT_EQ(cl.req->keep_alive, 0);
  EXPECT_TRUE(s.Finish()) << s.failure();

  FakeServer s2;
  ScriptOptions(s2, "").Expect("0\r\n\r\n").Send(Answer200("abc")).Pause(100).Close();
  ASSERT_TRUE(s2.Start());
  Client c2;
  ASSERT_TRUE(c2.Connect("127.0.0.1", s2.port()));
  auto refusing = [](void*, const char*, int) { return 0; };
  Source src{"hello world"};
  rc = vl_client_icapfilter(c2.req.get(), 2, c2.http_req.get(), c2.http_res.get(), &src, ReadBody,
                            nullptr, refusing);
  EXPECT_EQ(rc, VL_ERR_SINK);
  EXPECT_EQ(c2.req->keep_alive, 0);
  ASSERT_TRUE(s2.Finish()) << s2.failure();
}

// What the request says follows the service's options: no preview for an
// extension in Transfer-Complete (or all of them, "*", unless in
// Transfer-Preview), and Allow: 206 only where the service offers 206.
TEST_F(ExchangeTest, RequestFollowsTheServiceOptions) {
  struct Row {
    const char* name;
    std::string options;
    const char* request_line;
    int allow_206;
    bool preview;       // "Preview: 4" goes out
    const char* allow;  // the Allow line that goes out
  };
  const std::vector<Row> rows = {
      {"previewed without Transfer lists", "Preview: 4\r\nAllow: 204\r\n",
       "GET http://o/a.bin HTTP/1.1", 1, true, "Allow: 204\r\n"},
      {"Transfer-Complete names the extension", "Preview: 4\r\nTransfer-Complete: exe, bin\r\n",
       "GET http://o/a.bin HTTP/1.1", 0, false, "Allow: 204\r\n"},
      {"Transfer-Complete: * beside a Transfer-Preview",
       "Preview: 4\r\nTransfer-Preview: txt\r\nTransfer-Complete: *\r\n",
       "GET http://o/a.bin HTTP/1.1", 0, false, "Allow: 204\r\n"},
      {"Transfer-Preview names the extension",
       "Preview: 4\r\nTransfer-Preview: txt\r\nTransfer-Complete: *\r\n",
       "GET http://o/dir/A.TXT?q=1 HTTP/1.1", 0, true, "Allow: 204\r\n"},
      {"the extension ends before a fragment",
       "Preview: 4\r\nTransfer-Preview: txt\r\nTransfer-Complete: *\r\n",
       "GET http://o/a.bin#x.txt HTTP/1.1", 0, false, "Allow: 204\r\n"},
      {"the extension ends before a query",
       "Preview: 4\r\nTransfer-Preview: txt\r\nTransfer-Complete: *\r\n",
       "GET http://o/a.bin?x.txt HTTP/1.1", 0, false, "Allow: 204\r\n"},
      {"a fragment after the extension",
       "Preview: 4\r\nTransfer-Preview: txt\r\nTransfer-Complete: *\r\n",
       "GET o/a.txt#top HTTP/1.1", 0, true, "Allow: 204\r\n"},
      {"Transfer-Preview alone", "Preview: 4\r\nTransfer-Preview: txt\r\n",
       "GET http://o/a.bin HTTP/1.1", 0, true, "Allow: 204\r\n"},
      {"206 asked, not offered", "Allow: 204\r\n", "GET http://o/a.bin HTTP/1.1", 1, false,
       "Allow: 204\r\n"},
      {"206 asked and offered", "Allow: 204, 206\r\n", "GET http://o/a.bin HTTP/1.1", 1, false,
       "Allow: 204, 206\r\n"},
      {"206 offered, not asked", "Allow: 206\r\n", "GET http://o/a.bin HTTP/1.1", 0, false,
       "Allow: 204\r\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    vl_client_library_release();
    FakeServer s;
    ScriptOptions(s, row.options).Expect("0\r\n\r\n").Send(k204).Pause(50).Close();
    ASSERT_TRUE(s.Start());
    Client cl;
    ASSERT_TRUE(cl.Connect("127.0.0.1", s.port()));
    cl.http_req->lines = {row.request_line};
    cl.req->preview_size = 512;
    cl.req->allow_206 = row.allow_206;
    Source src{"hello world"};
    EXPECT_EQ(cl.Run(&src), 204);
    ASSERT_TRUE(s.Finish()) << s.failure();
    const std::string got = s.received();
    const std::string request = got.substr(got.find("RESPMOD "));
    EXPECT_EQ(request.find("\r\nPreview: 4\r\n") != std::string::npos, row.preview) << request;
    EXPECT_NE(request.find(std::string("\r\n") + row.allow), std::string::npos) << request;
    EXPECT_EQ(request.find("hello world") != std::string::npos, !row.preview) << request;
  }
}

// A method value other than REQMOD, RESPMOD or OPTIONS is refused before
// anything goes out (not even OPTIONS); the connection stays usable.
TEST_F(ExchangeTest, UnknownMethodIsRefusedBeforeSending) {
  FakeServer s;
  ScriptOptions(s, "").Expect("0\r\n\r\n").Send(k204).Pause(50).Close();
  ASSERT_TRUE(s.Start());
  Client cl;
  ASSERT_TRUE(cl.Connect("127.0.0.1", s.port()));
  for (int method : {0, 3, 8, -1}) {
    cl.req->method = method;
    Source src{"hello world"};
    EXPECT_EQ(cl.Run(&src), VL_ERR_REQUEST) << method;
    EXPECT_EQ(cl.req->bytes_sent, 0) << method;
    EXPECT_EQ(cl.req->keep_alive, 0) << method;
  }
  cl.req->method = VL_METHOD_RESPMOD;
  Source src{"hello world"};
  EXPECT_EQ(cl.Run(&src), 204);
  ASSERT_TRUE(s.Finish()) << s.failure();
  EXPECT_EQ(s.Count("OPTIONS "), 1);
  EXPECT_EQ(s.Count("RESPMOD "), 1);
  EXPECT_EQ(s.received().rfind("OPTIONS ", 0), 0u);
}

// A server with a small receive buffer, slow to start reading: the client's
// sends go out in part, and the server gets every byte once, in order.
TEST_F(ExchangeTest, PartialSendsAdvance) {
  std::string body(8 << 20, '\0');  // more than the socket buffers hold
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>((i * 2654435761u) >> 13);
  std::string chunked;
  for (size_t off = 0; off < body.size(); off += 65536) {
    char size_line[16];
    std::snprintf(size_line, sizeof size_line, "%zx\r\n",
                  std::min<size_t>(65536, body.size() - off));
    chunked += size_line + body.substr(off, 65536) + "\r\n";
  }
  chunked += "0\r\n\r\n";
  FakeServer s;
  s.SetReceiveBuffer(4096);
  ScriptOptions(s, "").Expect("RESPMOD ").Expect("Content-Length: 11\r\n\r\n").Pause(200);
  s.ExpectExactly(chunked).Send(k204).Pause(50).Close();
  ASSERT_TRUE(s.Start());
  Client cl;
  ASSERT_TRUE(cl.Connect("127.0.0.1", s.port()));
  Source src{body};
  auto t0 = Clock::now();
  EXPECT_EQ(cl.Run(&src, 5), 204);
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(4));
  ASSERT_TRUE(s.Finish()) << s.failure();
  EXPECT_EQ(cl.req->bytes_sent, static_cast<int64_t>(s.received().size()));
}

// The chunked form of body[from, end) in pieces of at most `piece` bytes,
// with the last chunk when `last`.
std::string Chunked(const std::string& body, size_t from, size_t piece, bool last) {
  std::string out;
  for (size_t off = from; off < body.size(); off += piece) {
    char size_line[16];
    std::snprintf(size_line, sizeof size_line, "%zx\r\n", std::min(piece, body.size() - off));
    out += size_line + body.substr(off, piece) + "\r\n";
  }
  return last ? out + "0\r\n\r\n" : out;
}

// The body buffer is lent only while body pieces are read and sent: once the
// last chunk is out, and while the preview waits for 100 Continue, the
// exchange holds none of the burst buffers (it waits in its own small one),
// and the bytes sent after the wait are those a held buffer would send.
TEST_F(ExchangeTest, NoBodyBufferIsHeldWhileTheAnswerIsAwaited) {
  using icapclient_internal::BurstPool;
  std::string body(200000, '\0');
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>((i * 2654435761u) >> 13);
  // Waits (bounded) until no burst buffer is lent; what was last seen.
  auto settled = [](int64_t* seen) {
    const auto until = Clock::now() + std::chrono::seconds(3);
    while ((*seen = BurstPool::LentCount()) != 0 && Clock::now() < until) std::this_thread::yield();
  };
  // Overwrites the body buffers the pools hold with `fill`: a buffer taken
  // after the wait holds nothing of what was read before it.
  auto scribble = [](char fill) {
    for (size_t i = 0; i < BurstPool::kShards; ++i) {
      std::vector<std::unique_ptr<icapclient_internal::ScratchPair>> held;
      while (auto p = BurstPool::Pools()[i].TakeFree()) held.push_back(std::move(p));
      for (auto& p : held) {
        if (p->body.size() > 0) std::memset(p->body.data(), fill, p->body.size());
        BurstPool::Pools()[i].Give(std::move(p), Clock::now());
      }
    }
  };
  struct BodyCase {
    const char* name;
    const char* options;
    std::string request;  // the body's bytes up to the first wait
    std::string rest;     // after 100 Continue (empty: no preview)
  };
  const std::string preview = "4\r\n" + body.substr(0, 4) + "\r\n0\r\n\r\n";
  const std::vector<BodyCase> cases = {
      {"whole body, no preview", "", Chunked(body, 0, 65536, true), ""},
      {"preview, then 100 Continue", "Preview: 4\r\n", preview, Chunked(body, 4, 65536, true)},
  };
  for (const BodyCase& c : cases) {
    SCOPED_TRACE(c.name);
    vl_client_library_release();
    int64_t after_request = -1, after_rest = -1;
    FakeServer s;
    ScriptOptions(s, c.options).Expect("RESPMOD ").Expect("Content-Length: 11\r\n\r\n");
    s.ExpectExactly(c.request).Do([&] {
      settled(&after_request);
      scribble(static_cast<char>(~body[4]));
    });
    if (!c.rest.empty()) s.Send(k100).ExpectExactly(c.rest).Do([&] { settled(&after_rest); });
    s.Send(Answer200("ok")).Pause(50).Close();
    ASSERT_TRUE(s.Start());
    Client cl;
    ASSERT_TRUE(cl.Connect("127.0.0.1", s.port()));
    cl.req->preview_size = 512;
    Source src{body};
    EXPECT_EQ(cl.Run(&src, 10), 200);
    EXPECT_EQ(cl.out, "ok");
    ASSERT_TRUE(s.Finish()) << s.failure();
    EXPECT_EQ(after_request, 0);
    EXPECT_EQ(after_rest, c.rest.empty() ? -1 : 0);  // -1: no wait for 100 Continue
    EXPECT_EQ(BurstPool::LentCount(), 0);
  }
}

}  // namespace
