// What the client layer hands back besides the status: the cause and text
// of every failure, the timings of every exchange, and the stop deadline
// that ends an exchange under way.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "client_fixture.h"
#include "fake_server.h"
#include "icapclient/icapclient.h"

namespace {

using namespace client_test;
using std::chrono::milliseconds;

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

int64_t ElapsedMs(Clock::time_point since) {
  return std::chrono::duration_cast<milliseconds>(Clock::now() - since).count();
}

// Each test starts with an empty OPTIONS cache: a port may come back.
class OutcomeTest : public testing::Test {
 protected:
  void SetUp() override { vl_client_library_release(); }
};

const std::string kFull = "b\r\nhello world\r\n0\r\n\r\n";
const std::string kPreview4 = "4\r\nhell\r\n0\r\n\r\n";

struct CauseCase {
  const char* name;
  std::string options;                      // extra OPTIONS answer lines
  std::function<void(FakeServer&)> script;  // the whole script, OPTIONS included
  int timeout;                              // seconds
  int result;
  std::string cause;  // vl_cause_name
  std::string text;   // a part of the failure's text
};

TEST_F(OutcomeTest, EveryFailureCarriesItsCauseAndText) {
  const std::string where = "127.0.0.1:";
  const std::vector<CauseCase> cases = {
      {"error status", "",
       [](FakeServer& s) {
         ScriptOptions(s, "").Expect(kFull).Send(
             "ICAP/1.0 500 Server Error\r\nEncapsulated: null-body=0\r\n\r\n");
       },
       2, VL_ERR_STATUS, "icap.500 Server Error",
       "RESPMOD for service echo answered 500 Server Error"},
      {"error status without a reason", "",
       [](FakeServer& s) {
         ScriptOptions(s, "").Expect(kFull).Send(
             "ICAP/1.0 503\r\nEncapsulated: null-body=0\r\n\r\n");
       },
       2, VL_ERR_STATUS, "icap.503", "RESPMOD for service echo answered 503"},
      {"404 on OPTIONS", "",
       [](FakeServer& s) {
         s.Expect("OPTIONS ").Expect("\r\n\r\n").Send("ICAP/1.0 404 Service Not Found\r\n\r\n");
       },
       2, VL_ERR_STATUS, "icap.404 Service Not Found",
       "OPTIONS for service echo answered 404 Service Not Found"},
      {"close before the answer", "",
       [](FakeServer& s) { ScriptOptions(s, "").Expect(kFull).Close(); }, 2, VL_ERR_IO,
       "closed.before_answer", "closed the connection before answering"},
      {"close mid-answer", "",
       [](FakeServer& s) {
         ScriptOptions(s, "").Expect(kFull).Send(Answer200Head() + "5\r\nab").Close();
       },
       2, VL_ERR_IO, "closed.mid_answer", "closed the connection in the middle of the answer"},
      {"reset before the answer", "",
       [](FakeServer& s) { ScriptOptions(s, "").Expect(kFull).Reset(); }, 2, VL_ERR_IO,
       "reset.before_answer", "connection reset by 127.0.0.1:"},
      {"reset mid-answer", "",
       [](FakeServer& s) {
         ScriptOptions(s, "").Expect(kFull).Send("ICAP/1.0 200 OK\r\nEncaps").Pause(100).Reset();
       },
       2, VL_ERR_IO, "reset.mid_answer", "in the middle of the answer"},
      {"stall before the answer", "",
       [](FakeServer& s) { ScriptOptions(s, "").Expect(kFull).Pause(1500).Close(); }, 1,
       VL_ERR_TIMEOUT, "timeout.first_byte", "time-out waiting for the answer from 127.0.0.1:"},
      {"stall mid-answer", "",
       [](FakeServer& s) {
         ScriptOptions(s, "").Expect(kFull).Send(Answer200Head()).Pause(1500).Close();
       },
       1, VL_ERR_TIMEOUT, "timeout.body", "time-out in the middle of the answer"},
      {"stall after the preview", "",
       [](FakeServer& s) {
         ScriptOptions(s, "Preview: 4\r\n").Expect(kPreview4).Pause(1500).Close();
       },
       1, VL_ERR_TIMEOUT, "timeout.continue", "time-out waiting for 100 Continue"},
      {"stall in OPTIONS", "", [](FakeServer& s) { s.Expect("OPTIONS ").Pause(1500).Close(); }, 1,
       VL_ERR_TIMEOUT, "timeout.options", "time-out in the OPTIONS exchange"},
      {"garbage", "",
       [](FakeServer& s) { ScriptOptions(s, "").Expect(kFull).Send("HELLO THERE\r\n\r\n"); }, 2,
       VL_ERR_PROTOCOL, "protocol.bad protocol version",
       "not an ICAP answer: bad protocol version"},
      {"bad chunk size", "",
       [](FakeServer& s) { ScriptOptions(s, "").Expect(kFull).Send(Answer200Head() + "zz\r\n"); },
       2, VL_ERR_PROTOCOL, "protocol.bad chunk size", "bad chunked body: bad chunk size"},
      {"unexpected 206", "",
       [](FakeServer& s) {
         ScriptOptions(s, "").Expect(kFull).Send(
             "ICAP/1.0 206 Partial Content\r\nEncapsulated: null-body=0\r\n\r\n");
       },
       2, VL_ERR_PROTOCOL, "protocol.206 without Allow: 206", "206 without Allow: 206"},
  };
  for (const CauseCase& c : cases) {
    SCOPED_TRACE(c.name);
    vl_client_library_release();
    FakeServer s;
    c.script(s);
    ASSERT_TRUE(s.Start());
    Client cl;
    ASSERT_TRUE(cl.Connect("127.0.0.1", s.port()));
    cl.req->preview_size = 512;
    Source src{"hello world"};
    const auto t0 = Clock::now();
    EXPECT_EQ(cl.Run(&src, c.timeout), c.result);
    EXPECT_LT(ElapsedMs(t0), c.timeout * 1000 + 1000);
    EXPECT_EQ(vl_cause_name(cl.req->failure), c.cause);
    EXPECT_NE(cl.req->failure.text.find(c.text), std::string::npos) << cl.req->failure.text;
    if (c.cause.rfind("icap.", 0) == 0) {
      EXPECT_EQ(cl.req->failure.cause, vl_cause::icap_status);
      EXPECT_EQ(cl.req->failure.code, std::stoi(c.cause.substr(5, 3)));
    }
    EXPECT_TRUE(s.Finish()) << s.failure();
  }
}

// Failures the client finds on its own side: a request that cannot be
// framed, the sink, a connection left out of step, the body source (its
// errno named); and a new call clears what the last failure left.
TEST_F(OutcomeTest, FailuresOnTheClientSide) {
  FakeServer s;
  ScriptOptions(s, "").Expect(kFull).Send(Answer200("abc")).Pause(50).Close();
  ASSERT_TRUE(s.Start());
  Client cl;
  ASSERT_TRUE(cl.Connect("127.0.0.1", s.port()));
  vl_icap_add_xheader(cl.req.get(), "X-Bad: a\r\nb");
  Source unused{"hello world"};
  EXPECT_EQ(cl.Run(&unused), VL_ERR_REQUEST);
  EXPECT_EQ(vl_cause_name(cl.req->failure), "request.refused");
  EXPECT_EQ(cl.req->times.start_ns, 0);
  vl_client_request_reuse(cl.req.get());
  EXPECT_EQ(cl.req->failure.cause, vl_cause::none);
  // Nothing went out: the connection is still in step for the next one.
  auto refusing = [](void*, const char*, int) { return 0; };
  Source a{"hello world"};
  EXPECT_EQ(vl_client_icapfilter(cl.req.get(), 2, cl.http_req.get(), cl.http_res.get(), &a,
                                 ReadBody, nullptr, refusing),
            VL_ERR_SINK);
  EXPECT_EQ(vl_cause_name(cl.req->failure), "sink.refused");
  // The sink failed mid-answer: the connection is out of step.
  Source b{"hello world"};
  EXPECT_EQ(cl.Run(&b), VL_ERR_IO);
  EXPECT_EQ(vl_cause_name(cl.req->failure), "request.refused");
  EXPECT_NE(cl.req->failure.text.find("out of step"), std::string::npos);
  EXPECT_EQ(cl.req->bytes_sent, 0);
  ASSERT_TRUE(s.Finish()) << s.failure();

  FakeServer s2;
  ScriptOptions(s2, "").Pause(50).Close();
  ASSERT_TRUE(s2.Start());
  Client c2;
  ASSERT_TRUE(c2.Connect("127.0.0.1", s2.port()));
  auto eio = [](void*, char*, int) {
    errno = EIO;
    return -1;
  };
  std::string out;
  EXPECT_EQ(vl_client_icapfilter(c2.req.get(), 2, c2.http_req.get(), c2.http_res.get(), &out, eio,
                                 &out, WriteBody),
            VL_ERR_SOURCE);
  EXPECT_EQ(vl_cause_name(c2.req->failure), "source.EIO");
  EXPECT_EQ(c2.req->failure.code, EIO);
  ASSERT_TRUE(s2.Finish()) << s2.failure();
}

TEST_F(OutcomeTest, ConnectFailuresSayWhy) {
  int port = 0;
  {
    FakeServer s;
    ASSERT_TRUE(s.Start());
    port = s.port();
  }
  vl_failure f;
  EXPECT_EQ(vl_connect("127.0.0.1", port, 1, &f), nullptr);
  EXPECT_EQ(vl_cause_name(f), "connect.refused");
  EXPECT_EQ(f.code, ECONNREFUSED);
  EXPECT_EQ(f.text, "Connection refused by 127.0.0.1:" + std::to_string(port));
  EXPECT_EQ(vl_connect("no-such-host.invalid", port, 1, &f), nullptr);
  EXPECT_EQ(vl_cause_name(f), "connect.dns");
  EXPECT_NE(f.text.find("Cannot resolve no-such-host.invalid"), std::string::npos) << f.text;
  EXPECT_EQ(vl_connect("127.0.0.1", 0, 1, &f), nullptr);
  EXPECT_EQ(vl_cause_name(f), "connect.other");
  EXPECT_EQ(vl_connect(nullptr, port, 1, &f), nullptr);
  EXPECT_EQ(vl_cause_name(f), "connect.other");
  // A stop deadline already passed: no connect is tried.
  std::atomic<int64_t> stop{NowNs() - 1};
  FakeServer up;
  ASSERT_TRUE(up.Start());
  EXPECT_EQ(vl_connect("127.0.0.1", up.port(), 1, &f, &stop), nullptr);
  EXPECT_EQ(vl_cause_name(f), "connect.timeout");
  // A success clears the failure and gives the connect's times.
  stop = 0;
  auto c = vl_connect("127.0.0.1", up.port(), 1, &f, &stop);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(f.cause, vl_cause::none);
  EXPECT_TRUE(f.text.empty());
  EXPECT_EQ(vl_connection_times(c.get()).resolve_us, -1);  // an address: nothing resolved
  EXPECT_GE(vl_connection_times(c.get()).connect_us, 0);
  EXPECT_LT(vl_connection_times(c.get()).connect_us, 1000000);
  auto named = vl_connect("localhost", up.port(), 1, &f);
  if (named) {
    EXPECT_GE(vl_connection_times(named.get()).resolve_us, 0);
    EXPECT_GE(vl_connection_times(named.get()).connect_us, 0);
  }
  EXPECT_TRUE(up.Finish()) << up.failure();
}

// A server that holds its answers by known times: the timings are at least
// those, and the OPTIONS exchange is timed apart from the request.
TEST_F(OutcomeTest, TimingsFollowTheServer) {
  FakeServer s;
  s.Expect("OPTIONS ").Expect("\r\n\r\n").Pause(100).Send(OptionsAnswer("Preview: 4\r\n"));
  s.Expect(kPreview4).Pause(150).Send(k100).Expect("7\r\no world\r\n0\r\n\r\n");
  s.Send(Answer200Head()).Pause(120).Send("3\r\nabc\r\n0\r\n\r\n");
  s.Expect(kPreview4).Send(k204).Pause(50).Close();
  ASSERT_TRUE(s.Start());
  Client cl;
  ASSERT_TRUE(cl.Connect("127.0.0.1", s.port()));
  cl.req->preview_size = 512;
  const int64_t before = NowNs();
  Source a{"hello world"};
  ASSERT_EQ(cl.Run(&a), 200);
  const vl_exchange_times t = cl.req->times;
  EXPECT_EQ(cl.req->failure.cause, vl_cause::none);
  EXPECT_GE(t.options_us, 100000);
  EXPECT_LT(t.options_us, 1500000);
  EXPECT_GE(t.start_ns, before + t.options_us * 1000);
  EXPECT_LE(t.start_ns, NowNs());
  EXPECT_GE(t.continue_us, 150000);  // preview sent to 100 Continue
  EXPECT_GE(t.first_byte_us, t.continue_us);
  EXPECT_GE(t.exchange_us, t.first_byte_us + 120000);  // the final answer came in two pieces
  EXPECT_LT(t.exchange_us, 1500000);
  // The second exchange: options cached, a 204 answers the preview at once.
  vl_client_request_reuse(cl.req.get());
  Source b{"hello world"};
  ASSERT_EQ(cl.Run(&b), 204);
  const vl_exchange_times u = cl.req->times;
  EXPECT_EQ(u.options_us, -1);
  EXPECT_GE(u.continue_us, 0);
  EXPECT_GE(u.first_byte_us, 0);
  EXPECT_GE(u.exchange_us, u.first_byte_us);
  EXPECT_LT(u.exchange_us, 1000000);
  EXPECT_GT(u.start_ns, t.start_ns);
  ASSERT_TRUE(s.Finish()) << s.failure();
}

// A failed exchange keeps the timings of the phases it went through.
TEST_F(OutcomeTest, TimingsOfAFailedExchange) {
  FakeServer s;
  ScriptOptions(s, "").Expect(kFull).Pause(100).Send("ICAP/1.0 200 OK\r\n").Pause(50).Close();
  ASSERT_TRUE(s.Start());
  Client cl;
  ASSERT_TRUE(cl.Connect("127.0.0.1", s.port()));
  Source src{"hello world"};
  EXPECT_EQ(cl.Run(&src), VL_ERR_IO);
  EXPECT_GE(cl.req->times.options_us, 0);
  EXPECT_GE(cl.req->times.first_byte_us, 100000);
  EXPECT_EQ(cl.req->times.continue_us, -1);  // no preview
  EXPECT_EQ(cl.req->times.exchange_us, -1);  // no whole answer
  EXPECT_GT(cl.req->times.start_ns, 0);
  ASSERT_TRUE(s.Finish()) << s.failure();
}

// A server that keeps dripping, one byte well within the time-out: only the
// stop deadline ends the exchange, and it ends by then.
TEST_F(OutcomeTest, StopDeadlineEndsADrippingExchange) {
  for (bool set_while_running : {false, true}) {
    SCOPED_TRACE(set_while_running ? "deadline set while it runs" : "deadline set before");
    vl_client_library_release();
    FakeServer s;
    ScriptOptions(s, "").Expect(kFull).Send(Answer200Head() + "ffff\r\n");
    for (int i = 0; i < 100; ++i) s.Send("x").Pause(100);  // 10 s of drips
    ASSERT_TRUE(s.Start());
    Client cl;
    ASSERT_TRUE(cl.Connect("127.0.0.1", s.port()));
    std::atomic<int64_t> stop{0};
    cl.req->stop_deadline = &stop;
    const auto t0 = Clock::now();
    const int64_t deadline = NowNs() + 800 * 1000000LL;
    std::thread setter;
    if (set_while_running)
      setter = std::thread([&] {
        std::this_thread::sleep_for(milliseconds(300));  // the exchange is under way by then
        stop = deadline;
      });
    else
      stop = deadline;
    Source src{"hello world"};
    EXPECT_EQ(cl.Run(&src, 5), VL_ERR_TIMEOUT);
    const int64_t took = ElapsedMs(t0);
    if (setter.joinable()) setter.join();
    EXPECT_GE(took, 750);
    EXPECT_LT(took, 800 + 400);
    EXPECT_EQ(vl_cause_name(cl.req->failure), "timeout.body");
    EXPECT_NE(cl.req->failure.text.find("stop deadline"), std::string::npos)
        << cl.req->failure.text;
    EXPECT_GT(cl.out.size(), 2u);  // the drips did arrive
    EXPECT_EQ(cl.req->keep_alive, 0);
    // Gone, the client makes the dripping server's next sends fail.
    cl.req.reset();
    vl_connection_hard_close(std::move(cl.conn));
    EXPECT_FALSE(s.Finish());
  }
}

// The exchange deadline bounds the whole exchange against a server that keeps
// dripping, the earlier of it and the stop deadline wins, and an exchange
// within its deadline is untouched by it.
TEST_F(OutcomeTest, ExchangeDeadlineEndsADrippingExchange) {
  struct Case {
    const char* what;
    int64_t exchange_ms, stop_ms;  // from the start; 0: none
    int64_t want_ms;
    const char* text;
  } cases[] = {
      {"exchange deadline alone", 700, 0, 700, "exchange deadline"},
      {"the stop deadline first", 2000, 600, 600, "stop deadline"},
      {"the exchange deadline first", 600, 3000, 600, "exchange deadline"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    vl_client_library_release();
    FakeServer s;
    ScriptOptions(s, "").Expect(kFull).Send(Answer200Head() + "ffff\r\n");
    for (int i = 0; i < 100; ++i) s.Send("x").Pause(100);  // 10 s of drips
    ASSERT_TRUE(s.Start());
    Client cl;
    ASSERT_TRUE(cl.Connect("127.0.0.1", s.port()));
    std::atomic<int64_t> stop{c.stop_ms ? NowNs() + c.stop_ms * 1000000LL : 0};
    cl.req->stop_deadline = &stop;
    cl.req->exchange_deadline = NowNs() + c.exchange_ms * 1000000LL;
    const auto t0 = Clock::now();
    Source src{"hello world"};
    EXPECT_EQ(cl.Run(&src, 5), VL_ERR_TIMEOUT);
    const int64_t took = ElapsedMs(t0);
    EXPECT_GE(took, c.want_ms - 50);
    EXPECT_LT(took, c.want_ms + 400);
    EXPECT_EQ(vl_cause_name(cl.req->failure), "timeout.body");
    EXPECT_NE(cl.req->failure.text.find(c.text), std::string::npos) << cl.req->failure.text;
    cl.req.reset();
    vl_connection_hard_close(std::move(cl.conn));
    EXPECT_FALSE(s.Finish());
  }

  FakeServer quick;
  ScriptOptions(quick, "").Expect(kFull).Send(Answer200Head() + "5\r\nhello\r\n0\r\n\r\n");
  ASSERT_TRUE(quick.Start());
  Client ok;
  ASSERT_TRUE(ok.Connect("127.0.0.1", quick.port()));
  ok.req->exchange_deadline = NowNs() + 5000 * 1000000LL;
  Source src{"hello world"};
  EXPECT_EQ(ok.Run(&src, 5), 200);
  EXPECT_EQ(ok.req->failure.cause, vl_cause::none);
  ASSERT_TRUE(quick.Finish()) << quick.failure();
}

// A silent server with a long time-out: the deadline bounds the wait, and
// a deadline already passed fails the next call before it sends.
TEST_F(OutcomeTest, StopDeadlineBoundsASilentWait) {
  FakeServer s;
  ScriptOptions(s, "").Expect(kFull).Pause(1500).Close();
  ASSERT_TRUE(s.Start());
  Client cl;
  ASSERT_TRUE(cl.Connect("127.0.0.1", s.port()));
  std::atomic<int64_t> stop{NowNs() + 500 * 1000000LL};
  cl.req->stop_deadline = &stop;
  Source src{"hello world"};
  const auto t0 = Clock::now();
  EXPECT_EQ(cl.Run(&src, 30), VL_ERR_TIMEOUT);
  EXPECT_GE(ElapsedMs(t0), 450);
  EXPECT_LT(ElapsedMs(t0), 1500);
  EXPECT_EQ(vl_cause_name(cl.req->failure), "timeout.first_byte");
  ASSERT_TRUE(s.Finish()) << s.failure();

  FakeServer s2;
  s2.Pause(100).Close();
  ASSERT_TRUE(s2.Start());
  Client c2;
  ASSERT_TRUE(c2.Connect("127.0.0.1", s2.port()));
  std::atomic<int64_t> passed{NowNs() - 1};
  c2.req->stop_deadline = &passed;
  Source src2{"hello world"};
  EXPECT_EQ(c2.Run(&src2, 30), VL_ERR_TIMEOUT);
  EXPECT_EQ(vl_cause_name(c2.req->failure), "timeout.options");
  EXPECT_EQ(c2.req->bytes_sent, 0);
  ASSERT_TRUE(s2.Finish()) << s2.failure();
  EXPECT_EQ(s2.received(), "");
}

}  // namespace
