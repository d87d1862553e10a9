// The non-blocking connect and call (vl_connect_start, vl_call_start) driven
// by a tiny poll loop, against the scripted fake server, pellidor-echo and
// pellidor-echo over TLS: each case runs once with the blocking calls and
// once with the non-blocking ones on the same script, and both must give the
// same result, failure, keep-alive, body and byte counts. Then many calls
// interleaved on one thread, all served, with one OPTIONS exchange.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client_fixture.h"
#include "echo_server.h"
#include "fake_server.h"
#include "icapclient/icapclient.h"
#include "support/generated_body.h"
#include "support/temp_dir.h"
#include "tls/test_certs.h"

namespace {

using namespace client_test;
using pellidor::test::EchoServer;
using pellidor::test::TempDir;
using pellidor::test::TestPki;

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

short EventsOf(vl_wait::what want) {
  switch (want) {
    case vl_wait::what::read:
      return POLLIN;
    case vl_wait::what::write:
      return POLLOUT;
    case vl_wait::what::read_write:
      return POLLIN | POLLOUT;
    case vl_wait::what::done:
      break;
  }
  return 0;
}

// Waits for `w` in one poll(), as an event loop would: readiness or the
// deadline (revents 0). Every wait must carry a deadline.
short PollOnce(const vl_wait& w) {
  EXPECT_NE(w.deadline_ns, 0) << "a wait without a deadline";
  EXPECT_GE(w.fd, 0);
  const int64_t left_ns = w.deadline_ns - NowNs();
  const int ms =
      left_ns <= 0 ? 0 : static_cast<int>(std::min<int64_t>((left_ns + 999999) / 1000000, INT_MAX));
  pollfd p = {w.fd, EventsOf(w.want), 0};
  const int rc = ::poll(&p, 1, ms);
  return rc > 0 ? p.revents : 0;
}

// Runs one call to its end; `*fd` (when not null) gets the descriptor of
// its last wait.
int CallNonBlocking(vl_request* req, int timeout, const vl_headers* http_req,
                    const vl_headers* http_res, void* source, vl_read_callback read_cb, void* sink,
                    vl_write_callback write_cb, int* fd = nullptr) {
  vl_wait w;
  std::unique_ptr<vl_call> call =
      vl_call_start(req, timeout, http_req, http_res, source, read_cb, sink, write_cb, &w);
  while (w.want != vl_wait::what::done) {
    if (fd != nullptr) *fd = w.fd;
    w = vl_call_resume(call.get(), PollOnce(w));
  }
  return vl_call_finish(std::move(call));
}

std::unique_ptr<vl_connection> ConnectNonBlocking(const char* host, int port, int timeout,
                                                  const std::shared_ptr<vl_tls_client>& tls,
                                                  vl_tls_sessions* sessions, vl_failure* failure) {
  vl_wait w;
  std::unique_ptr<vl_connect_op> op = vl_connect_start(host, port, timeout, tls, sessions, &w);
  while (w.want != vl_wait::what::done) w = vl_connect_resume(op.get(), PollOnce(w));
  return vl_connect_finish(std::move(op), failure);
}

enum class Form { kBlocking, kNonBlocking };
const char* FormName(Form f) {
  return f == Form::kBlocking ? "blocking" : "non-blocking";
}

// Connects in `form`: vl_connect_tls, or its non-blocking form.
std::unique_ptr<vl_connection> ConnectIn(Form form, const char* host, int port, int timeout,
                                         const std::shared_ptr<vl_tls_client>& tls,
                                         vl_tls_sessions* sessions, vl_failure* failure) {
  return form == Form::kBlocking ? vl_connect_tls(host, port, timeout, tls, sessions, failure)
                                 : ConnectNonBlocking(host, port, timeout, tls, sessions, failure);
}

// What one call gave, comparable across the two forms (the server's port
// taken out of the failure text).
struct Outcome {
  int result = 0;
  int keep_alive = 0;
  int status = 0;
  std::string cause;
  std::string text;
  std::string sink;
  bool sent_counted = false;  // bytes_sent is what the server got
  int64_t bytes_received = 0;
  int64_t options_bytes_received = 0;
  std::string server_got;  // the port taken out
  int connections = 0;
  bool operator==(const Outcome&) const = default;
};

std::string WithoutPort(std::string text, int port) {
  const std::string p = ":" + std::to_string(port);
  for (size_t at; (at = text.find(p)) != std::string::npos;) text.replace(at, p.size(), ":PORT");
  return text;
}

std::ostream& operator<<(std::ostream& o, const Outcome& x) {
  return o << "result " << x.result << " keep_alive " << x.keep_alive << " status " << x.status
           << " cause '" << x.cause << "' text '" << x.text << "' sink '" << x.sink
           << "' sent counted " << x.sent_counted << " received " << x.bytes_received
           << " options received " << x.options_bytes_received << " connections " << x.connections
           << " server got '" << x.server_got << "'";
}

struct ScriptCase {
  const char* name;
  int method;
  int preview_size;
  int timeout;
  std::function<void(FakeServer&)> script;  // the whole script, OPTIONS included
  int result;                               // what both forms must return
  std::string cause;                        // vl_cause_name of the failure
  int stop_ms = 0;      // the record's stop deadline, ms after the call starts (0: none)
  int exchange_ms = 0;  // its exchange deadline, likewise
};

class NonBlockingTest : public testing::Test {
 protected:
  void SetUp() override { vl_client_library_release(); }
};

Outcome RunScript(const ScriptCase& c, Form form) {
  vl_client_library_release();
  FakeServer s;
  c.script(s);
  s.Pause(100).Close();
  Outcome out;
  if (!s.Start()) {
    ADD_FAILURE() << "the fake server did not start";
    return out;
  }
  Client cl;
  if (!cl.Connect("127.0.0.1", s.port())) {
    ADD_FAILURE() << "no connection";
    return out;
  }
  cl.req->method = c.method;
  cl.req->preview_size = c.preview_size;
  Source src{"hello world"};
  const auto t0 = Clock::now();
  std::atomic<int64_t> stop{c.stop_ms ? NowNs() + c.stop_ms * 1000000LL : 0};
  cl.req->stop_deadline = &stop;
  if (c.exchange_ms) cl.req->exchange_deadline = NowNs() + c.exchange_ms * 1000000LL;
  const int bound_ms = c.stop_ms ? c.stop_ms : c.exchange_ms ? c.exchange_ms : c.timeout * 1000;
  out.result = form == Form::kBlocking
                   ? vl_client_icapfilter(cl.req.get(), c.timeout, cl.http_req.get(),
                                          cl.http_res.get(), &src, ReadBody, &cl.out, WriteBody)
                   : CallNonBlocking(cl.req.get(), c.timeout, cl.http_req.get(), cl.http_res.get(),
                                     &src, ReadBody, &cl.out, WriteBody);
  EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(bound_ms + 800));
  cl.req->stop_deadline = nullptr;
  const vl_request& r = *cl.req;
  out.keep_alive = r.keep_alive;
  out.status = r.status;
  out.cause = r.failure.cause == vl_cause::none ? "" : vl_cause_name(r.failure);
  out.text = WithoutPort(r.failure.text, s.port());
  out.sink = cl.out;
  out.bytes_received = r.bytes_received;
  out.options_bytes_received = r.options_bytes_received;
  EXPECT_TRUE(s.Finish()) << s.failure();
  out.sent_counted = r.bytes_sent == static_cast<int64_t>(s.received().size());
  out.server_got = WithoutPort(s.received(), s.port());
  out.connections = s.connections();
  return out;
}

// A TCP socket bound to a port of the kernel's choice on 127.0.0.1, not
// listening; *port receives the port. -1 on failure.
int BoundLoopbackSocket(int* port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    return -1;
  }
  *port = ntohs(a.sin_port);
  return fd;
}

// A TLS client that trusts the test CA of `pki` (written); null with the
// reason reported as a test failure.
std::shared_ptr<vl_tls_client> TrustingClient(const TestPki& pki) {
  vl_tls_settings settings;
  settings.ca_file = pki.ca_file();
  std::string error;
  std::shared_ptr<vl_tls_client> tls = vl_tls_client_create(settings, &error);
  if (!tls) ADD_FAILURE() << "vl_tls_client_create: " << error;
  return tls;
}

// The test PKI's standard set in a directory of its own, and a client that
// trusts its CA; Make() fails the test fatally when either cannot be made.
struct TrustedPki {
  TempDir dir;
  TestPki pki{dir.path()};
  std::shared_ptr<vl_tls_client> tls;

  void Make() {
    ASSERT_TRUE(pki.WriteStandardSet());
    tls = TrustingClient(pki);
    ASSERT_NE(tls, nullptr);
  }
  // pellidor-echo's flags to serve TLS with the set's certificate `name`
  // ("server", "other"), then `extra`.
  std::vector<std::string> TlsFlags(const std::string& name,
                                    std::vector<std::string> extra = {}) const {
    std::vector<std::string> flags = {"--tls-cert", dir.File(name + ".pem"), "--tls-key",
                                      dir.File(name + ".key")};
    flags.insert(flags.end(), extra.begin(), extra.end());
    return flags;
  }
};

TEST_F(NonBlockingTest, ScriptedCasesGiveWhatTheBlockingCallGives) {
  const std::string preview4 = "4\r\nhell\r\n0\r\n\r\n";
  const std::string rest = "7\r\no world\r\n0\r\n\r\n";
  const std::string full = "b\r\nhello world\r\n0\r\n\r\n";
  const std::string req_head = "GET http://origin/file.bin HTTP/1.1\r\n\r\n";
  const std::string reqmod_answer =
      "ICAP/1.0 200 OK\r\nISTag: \"t1\"\r\nEncapsulated: req-hdr=0, req-body=" +
      std::to_string(req_head.size()) + "\r\n\r\n" + req_head + "3\r\nabc\r\n0\r\n\r\n";
  const std::vector<ScriptCase> cases = {
      {"preview, 100 Continue, 200", VL_METHOD_RESPMOD, 512, 2,
       [&](FakeServer& s) {
         ScriptOptions(s, "Preview: 4\r\n");
         s.Expect(preview4).Send(k100).Expect(rest).Send(Answer200("abc"));
       },
       200, ""},
      {"204 to the preview", VL_METHOD_RESPMOD, 512, 2,
       [&](FakeServer& s) {
         ScriptOptions(s, "Preview: 4\r\n");
         s.Expect(preview4).Send(k204);
       },
       204, ""},
      {"REQMOD", VL_METHOD_REQMOD, 512, 2,
       [&](FakeServer& s) {
         ScriptOptions(s, "");
         s.Expect("REQMOD ").Expect(full).Send(reqmod_answer);
       },
       200, ""},
      {"silent server", VL_METHOD_RESPMOD, 512, 1,
       [&](FakeServer& s) {
         ScriptOptions(s, "");
         s.Expect(full).Pause(1600);
       },
       VL_ERR_TIMEOUT, "timeout.first_byte"},
      {"stop deadline passes", VL_METHOD_RESPMOD, 512, 5,
       [&](FakeServer& s) {
         ScriptOptions(s, "");
         s.Expect(full).Pause(1200);
       },
       VL_ERR_TIMEOUT, "timeout.first_byte", /*stop_ms=*/300},
      {"exchange deadline passes mid-body", VL_METHOD_RESPMOD, 512, 5,
       [&](FakeServer& s) {
         ScriptOptions(s, "");
         s.Expect(full).Send(Answer200Head() + "5\r\nab").Pause(1200);
       },
       VL_ERR_TIMEOUT, "timeout.body", 0, /*exchange_ms=*/300},
      {"close mid-answer", VL_METHOD_RESPMOD, 512, 2,
       [&](FakeServer& s) {
         ScriptOptions(s, "");
         s.Expect(full).Send(Answer200Head() + "5\r\nab").Close();
       },
       VL_ERR_IO, "closed.mid_answer"},
      {"OPTIONS closes: reconnect", VL_METHOD_RESPMOD, 512, 2,
       [&](FakeServer& s) {
         s.Expect("OPTIONS ").Expect("\r\n\r\n");
         s.Send(
              "ICAP/1.0 200 OK\r\nConnection: close\r\nPreview: 0\r\n"
              "Encapsulated: null-body=0\r\n\r\n")
             .Close();
         s.Accept().Expect("RESPMOD ").Expect("0\r\n\r\n").Send(k100).Expect(full).Send(k204);
       },
       204, ""},
      {"OPTIONS answered 404", VL_METHOD_RESPMOD, 512, 2,
       [&](FakeServer& s) {
         s.Expect("OPTIONS ").Expect("\r\n\r\n");
         s.Send("ICAP/1.0 404 Service Not Found\r\nEncapsulated: null-body=0\r\n\r\n");
       },
       VL_ERR_STATUS, "icap.404 Service Not Found"},
      {"explicit OPTIONS", VL_METHOD_OPTIONS, 512, 2,
       [&](FakeServer& s) {
         ScriptOptions(s, "Preview: 4\r\n");
         ScriptOptions(s, "Preview: 4\r\n");
       },
       200, ""},
  };
  for (const ScriptCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome blocking = RunScript(c, Form::kBlocking);
    const Outcome nonblocking = RunScript(c, Form::kNonBlocking);
    EXPECT_EQ(blocking.result, c.result);
    EXPECT_EQ(blocking.cause, c.cause);
    EXPECT_EQ(nonblocking, blocking);
  }
}

TEST_F(NonBlockingTest, ConnectFailuresAreTheBlockingOnes) {
  // A port bound but not listening: connects to it are refused.
  int port = 0;
  const int bound = BoundLoopbackSocket(&port);
  ASSERT_GE(bound, 0);
  struct Target {
    const char* host;
    int port;
    std::string cause;
  };
  const std::vector<Target> targets = {{"127.0.0.1", port, "connect.refused"},
                                       {"127.0.0.1", 0, "connect.other"},
                                       {"no.such.host.invalid", 1344, "connect.dns"},
                                       {nullptr, 1344, "connect.other"}};
  for (const Target& t : targets) {
    SCOPED_TRACE(t.host ? t.host : "(null)");
    vl_failure blocking, nonblocking;
    EXPECT_EQ(vl_connect(t.host, t.port, 2, &blocking), nullptr);
    EXPECT_EQ(ConnectNonBlocking(t.host, t.port, 2, nullptr, nullptr, &nonblocking), nullptr);
    EXPECT_EQ(vl_cause_name(blocking), t.cause);
    EXPECT_EQ(vl_cause_name(nonblocking), t.cause);
    EXPECT_EQ(nonblocking.code, blocking.code);
    EXPECT_EQ(nonblocking.text, blocking.text);
  }
  ::close(bound);
}

// A listener that never accepts, its queue full: a connect to it is never
// answered and ends at the connect time-out, in both forms.
TEST_F(NonBlockingTest, ConnectTimeOutIsTheBlockingOne) {
  int port = 0;
  const int listener = BoundLoopbackSocket(&port);
  ASSERT_GE(listener, 0);
  ASSERT_EQ(::listen(listener, 0), 0);
  // Fill the accept queue.
  std::vector<std::unique_ptr<vl_connection>> fillers;
  for (int i = 0; i < 2; ++i) fillers.push_back(vl_connect("127.0.0.1", port, 1, nullptr));
  for (Form form : {Form::kBlocking, Form::kNonBlocking}) {
    SCOPED_TRACE(FormName(form));
    vl_failure failure;
    const auto t0 = Clock::now();
    std::unique_ptr<vl_connection> c =
        form == Form::kBlocking
            ? vl_connect("127.0.0.1", port, 1, &failure)
            : ConnectNonBlocking("127.0.0.1", port, 1, nullptr, nullptr, &failure);
    const auto took = Clock::now() - t0;
    if (c && form == Form::kBlocking) GTEST_SKIP() << "this kernel accepts past the queue";
    EXPECT_EQ(c, nullptr);
    EXPECT_EQ(vl_cause_name(failure), "connect.timeout");
    EXPECT_EQ(failure.text, "Connect to 127.0.0.1:" + std::to_string(port) + " timed out");
    EXPECT_GE(took, std::chrono::milliseconds(900));
    EXPECT_LT(took, std::chrono::milliseconds(2500));
  }
  ::close(listener);
}

// TLS handshakes that fail: a server that stalls the handshake (the
// time-out), one that answers in the clear, a certificate for another
// name; the same causes, texts and hints in both forms.
TEST_F(NonBlockingTest, TlsConnectFailuresAreTheBlockingOnes) {
  TrustedPki certs;
  ASSERT_NO_FATAL_FAILURE(certs.Make());
  auto stalling = EchoServer::Start(certs.TlsFlags("server", {"--tls-fault", "handshake-stall"}));
  auto plain = EchoServer::Start();
  auto other = EchoServer::Start(certs.TlsFlags("other"));
  ASSERT_TRUE(stalling && plain && other);
  struct Target {
    const char* name;
    int port;
    std::string cause;
    vl_hint hint;
  };
  const std::vector<Target> targets = {
      {"stalled handshake", stalling->port(), "tls.handshake", vl_hint::none},
      {"plain server", plain->port(), "tls.handshake", vl_hint::server_not_tls},
      {"other name", other->port(), "tls.name_mismatch", vl_hint::none}};
  for (const Target& t : targets) {
    SCOPED_TRACE(t.name);
    vl_failure blocking, nonblocking;
    const auto t0 = Clock::now();
    EXPECT_EQ(vl_connect_tls("localhost", t.port, 1, certs.tls, nullptr, &blocking), nullptr);
    const auto t1 = Clock::now();
    EXPECT_EQ(ConnectNonBlocking("localhost", t.port, 1, certs.tls, nullptr, &nonblocking),
              nullptr);
    const auto t2 = Clock::now();
    EXPECT_EQ(vl_cause_name(blocking), t.cause);
    EXPECT_EQ(vl_cause_name(nonblocking), t.cause);
    EXPECT_EQ(nonblocking.text, blocking.text);
    EXPECT_EQ(nonblocking.hint, t.hint);
    EXPECT_EQ(blocking.hint, t.hint);
    EXPECT_LT(t2 - t1, (t1 - t0) + std::chrono::milliseconds(500));
  }
}

// Two calls on one loop, the OPTIONS not known yet: the first fetches them
// from a server that stays silent, the second waits for that fetch without
// blocking the loop (the first one's time-out comes on time), then, once
// the first has given up, fetches them itself and is served. The second
// has the longer time-out: with equal ones its wait for the cache would end
// in the same moment as the fetch it waits for.
TEST_F(NonBlockingTest, ACallWaitsForAnotherCallsOptionsWithoutBlocking) {
  FakeServer s;
  s.Expect("OPTIONS ").Expect("\r\n\r\n").Pause(1500).Close();
  s.Accept();
  ScriptOptions(s, "").Expect("0\r\n\r\n").Send(k204).Pause(100).Close();
  ASSERT_TRUE(s.Start());
  Client first, second;
  ASSERT_TRUE(first.Connect("127.0.0.1", s.port()));
  ASSERT_TRUE(second.Connect("127.0.0.1", s.port()));
  Source body_a{"hello world"}, body_b{"hello world"};
  Client* clients[2] = {&first, &second};
  Source* bodies[2] = {&body_a, &body_b};
  std::unique_ptr<vl_call> calls[2];
  vl_wait waits[2];
  int results[2] = {0, 0};
  Clock::duration took[2] = {};
  const auto t0 = Clock::now();
  for (int i = 0; i < 2; ++i)
    calls[i] = vl_call_start(clients[i]->req.get(), i + 1, clients[i]->http_req.get(),
                             clients[i]->http_res.get(), bodies[i], ReadBody, &clients[i]->out,
                             WriteBody, &waits[i]);
  EXPECT_GT(first.req->bytes_sent, 0);   // its OPTIONS request went out
  EXPECT_EQ(second.req->bytes_sent, 0);  // it waits for the cache
  for (int live = 2; live > 0;) {
    ASSERT_LT(Clock::now() - t0, std::chrono::seconds(10));
    pollfd fds[2];
    int64_t earliest = INT64_MAX;
    for (int i = 0; i < 2; ++i) {
      const bool on = calls[i] != nullptr && waits[i].want != vl_wait::what::done;
      fds[i] = {on ? waits[i].fd : -1, on ? EventsOf(waits[i].want) : short{0}, 0};
      if (on) earliest = std::min(earliest, waits[i].deadline_ns);
    }
    const int64_t left_ns = earliest == INT64_MAX ? 0 : earliest - NowNs();
    ::poll(fds, 2, left_ns <= 0 ? 0 : static_cast<int>((left_ns + 999999) / 1000000));
    for (int i = 0; i < 2; ++i) {
      if (calls[i] == nullptr) continue;
      if (waits[i].want != vl_wait::what::done &&
          (fds[i].revents != 0 || waits[i].deadline_ns <= NowNs()))
        waits[i] = vl_call_resume(calls[i].get(), fds[i].revents);
      if (waits[i].want == vl_wait::what::done) {
        results[i] = vl_call_finish(std::move(calls[i]));
        took[i] = Clock::now() - t0;
        --live;
      }
    }
  }
  EXPECT_EQ(results[0], VL_ERR_TIMEOUT);
  EXPECT_EQ(vl_cause_name(first.req->failure), "timeout.options");
  EXPECT_LT(took[0], std::chrono::milliseconds(1400));
  EXPECT_EQ(results[1], 204) << second.req->failure.text;
  EXPECT_GT(second.req->options_bytes_sent, 0);  // it fetched them in the end
  EXPECT_GT(took[1], took[0]);
  ASSERT_TRUE(s.Finish()) << s.failure();
  EXPECT_EQ(s.Count("OPTIONS "), 2);
}

// A kept connection between calls: quiet, then closed by the server.
TEST_F(NonBlockingTest, IdleCheckWithoutWaiting) {
  FakeServer s;
  ScriptOptions(s, "").Expect(std::string("0\r\n\r\n")).Send(k204).Pause(200).Close();
  ASSERT_TRUE(s.Start());
  Client cl;
  ASSERT_TRUE(cl.Connect("127.0.0.1", s.port()));
  Source src{"hello world"};
  int fd = -1;
  ASSERT_EQ(CallNonBlocking(cl.req.get(), 2, cl.http_req.get(), cl.http_res.get(), &src, ReadBody,
                            &cl.out, WriteBody, &fd),
            204);
  ASSERT_EQ(cl.req->keep_alive, 1);
  EXPECT_TRUE(vl_connection_idle_ok(cl.conn.get()));
  // The server's FIN makes the socket readable.
  pollfd p = {fd, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 5000), 1);
  EXPECT_FALSE(vl_connection_idle_ok(cl.conn.get()));
  vl_client_request_reuse(cl.req.get());
  Source again{"hello world"};
  EXPECT_EQ(CallNonBlocking(cl.req.get(), 2, cl.http_req.get(), cl.http_res.get(), &again, ReadBody,
                            &cl.out, WriteBody),
            VL_ERR_IO);
  EXPECT_EQ(vl_cause_name(cl.req->failure), "closed.before_answer");
  EXPECT_EQ(cl.req->bytes_sent, 0);
  ASSERT_TRUE(s.Finish()) << s.failure();
}

using pellidor::test::CheckedSink;
using pellidor::test::GeneratedBody;
using pellidor::test::ReadGenerated;
using pellidor::test::WriteChecked;

// One connection to pellidor-echo with its record and HTTP blocks, made
// and used by either form.
struct EchoPeer {
  std::unique_ptr<vl_connection> conn;
  std::unique_ptr<vl_request> req;
  std::unique_ptr<vl_headers> http_req = vl_headers_create();
  std::unique_ptr<vl_headers> http_res = vl_headers_create();
  GeneratedBody body;
  CheckedSink sink;

  EchoPeer() {
    vl_headers_add(http_req.get(), "GET http://origin/data.bin HTTP/1.1");
    vl_headers_add(http_res.get(), "HTTP/1.1 200 OK");
  }
  void Attach(std::unique_ptr<vl_connection> c, const char* host) {
    conn = std::move(c);
    req = vl_client_request(conn.get(), host, "echo");
    req->preview_size = 1024;
    req->allow_204 = 0;
  }
  int Exchange(Form form, uint64_t size, int timeout = 10) {
    vl_client_request_reuse(req.get());
    body = GeneratedBody{size};
    sink = CheckedSink{};
    if (form == Form::kBlocking)
      return vl_client_icapfilter(req.get(), timeout, http_req.get(), http_res.get(), &body,
                                  ReadGenerated, &sink, WriteChecked);
    return CallNonBlocking(req.get(), timeout, http_req.get(), http_res.get(), &body, ReadGenerated,
                           &sink, WriteChecked);
  }
};

// Bodies far larger than the socket buffers while the server echoes them,
// in the clear and over TLS, with the same results and byte counts in both
// forms (connect included).
TEST_F(NonBlockingTest, EchoedBodiesClearAndTls) {
  TrustedPki certs;
  ASSERT_NO_FATAL_FAILURE(certs.Make());
  auto echo = EchoServer::Start(certs.TlsFlags("server", {"--preview", "1024", "--tls-port", "0"}));
  ASSERT_TRUE(echo);
  ASSERT_NE(echo->tls_port(), 0);
  auto sessions = vl_tls_sessions_create();
  const std::vector<uint64_t> sizes = {0, 1025, 300000, 8ull << 20};
  for (bool over_tls : {false, true}) {
    std::vector<int64_t> sent[2];
    for (Form form : {Form::kBlocking, Form::kNonBlocking}) {
      SCOPED_TRACE(std::string(FormName(form)) + (over_tls ? " over TLS" : " in the clear"));
      vl_client_library_release();
      const int port = over_tls ? echo->tls_port() : echo->port();
      const char* host = over_tls ? "localhost" : "127.0.0.1";
      const std::shared_ptr<vl_tls_client> with = over_tls ? certs.tls : nullptr;
      vl_failure failure;
      std::unique_ptr<vl_connection> c =
          ConnectIn(form, host, port, 5, with, sessions.get(), &failure);
      ASSERT_TRUE(c) << failure.text;
      EXPECT_EQ(failure.cause, vl_cause::none);
      EXPECT_EQ(vl_connection_tls_info(c.get()).on, over_tls);
      EXPECT_EQ(vl_connection_times(c.get()).tls_us >= 0, over_tls);
      EchoPeer peer;
      peer.Attach(std::move(c), host);
      for (uint64_t size : sizes) {
        SCOPED_TRACE(size);
        EXPECT_EQ(peer.Exchange(form, size), 200) << peer.req->failure.text;
        EXPECT_EQ(peer.sink.length, size);
        EXPECT_EQ(peer.sink.mismatches, 0u);
        EXPECT_EQ(peer.req->keep_alive, 1);
        sent[static_cast<int>(form)].push_back(peer.req->bytes_sent);
      }
      // Either form of the call runs on a connection either form made.
      const Form other = form == Form::kBlocking ? Form::kNonBlocking : Form::kBlocking;
      EXPECT_EQ(peer.Exchange(other, 100000), 200) << peer.req->failure.text;
      EXPECT_EQ(peer.sink.length, 100000u);
    }
    EXPECT_EQ(sent[1], sent[0]);
  }
  vl_tls_counts counts = vl_tls_client_counts(*certs.tls);
  EXPECT_EQ(counts.full, 1);
  EXPECT_EQ(counts.resumed, 1);  // the second connection resumed the first one's session
  ASSERT_TRUE(echo->Stop());
}

// Over TLS, a server that closes after every answer, OPTIONS included: the
// call reconnects with a new handshake (resuming the session) and is
// served, in both forms.
TEST_F(NonBlockingTest, TlsReconnectAfterAClosingOptionsAnswer) {
  TrustedPki certs;
  ASSERT_NO_FATAL_FAILURE(certs.Make());
  auto echo =
      EchoServer::Start(certs.TlsFlags("server", {"--preview", "1024", "--fault", "close"}));
  ASSERT_TRUE(echo);
  auto sessions = vl_tls_sessions_create();
  for (Form form : {Form::kBlocking, Form::kNonBlocking}) {
    SCOPED_TRACE(FormName(form));
    vl_client_library_release();
    vl_failure failure;
    std::unique_ptr<vl_connection> c =
        ConnectIn(form, "localhost", echo->port(), 5, certs.tls, sessions.get(), &failure);
    ASSERT_TRUE(c) << failure.text;
    EchoPeer peer;
    peer.Attach(std::move(c), "localhost");
    EXPECT_EQ(peer.Exchange(form, 300000), 200) << peer.req->failure.text;
    EXPECT_EQ(peer.sink.length, 300000u);
    EXPECT_EQ(peer.sink.mismatches, 0u);
    EXPECT_EQ(peer.req->keep_alive, 0);  // the answer said close
    EXPECT_GT(peer.req->options_bytes_sent, 0);
    EXPECT_TRUE(vl_connection_times(peer.conn.get()).tls_resumed);  // the reconnect's handshake
    EXPECT_TRUE(vl_connection_tls_info(peer.conn.get()).on);
  }
  ASSERT_TRUE(echo->Stop());
  const auto records = echo->Records();
  ASSERT_EQ(records.size(), 4u);
  for (const auto& r : records) EXPECT_FALSE(r.tls.empty());
  EXPECT_NE(records[0].connection, records[1].connection);
  EXPECT_NE(records[2].connection, records[3].connection);
}

// Many connections driven by one poll loop on one thread: every connect and
// every call in flight at once, each connection running several exchanges;
// all are served, and the service sees one OPTIONS exchange (the others
// wait on the cache without blocking the loop).
TEST_F(NonBlockingTest, ManyCallsInterleaveOnOneThread) {
  constexpr int kConnections = 50;
  constexpr int kExchanges = 3;
  constexpr uint64_t kBody = 200000;
  auto echo = EchoServer::Start({"--preview", "1024", "--delay", "5"});
  ASSERT_TRUE(echo);
  struct Slot {
    EchoPeer peer;
    std::unique_ptr<vl_connect_op> connecting;
    std::unique_ptr<vl_call> call;
    vl_wait wait;
    int done = 0;  // exchanges served
    bool failed = false;
  };
  std::vector<Slot> slots(kConnections);
  for (Slot& s : slots)
    s.connecting =
        vl_connect_start(echo->host().c_str(), echo->port(), 5, nullptr, nullptr, &s.wait);
  auto start_call = [](Slot& s) {
    vl_client_request_reuse(s.peer.req.get());
    s.peer.body = GeneratedBody{kBody};
    s.peer.sink = CheckedSink{};
    s.call = vl_call_start(s.peer.req.get(), 10, s.peer.http_req.get(), s.peer.http_res.get(),
                           &s.peer.body, ReadGenerated, &s.peer.sink, WriteChecked, &s.wait);
  };
  // Moves a slot on once its operation said done.
  auto settle = [&](Slot& s) {
    while (s.wait.want == vl_wait::what::done && !s.failed && s.done < kExchanges) {
      if (s.connecting) {
        vl_failure f;
        std::unique_ptr<vl_connection> c = vl_connect_finish(std::move(s.connecting), &f);
        if (!c) {
          ADD_FAILURE() << f.text;
          s.failed = true;
          return;
        }
        s.peer.Attach(std::move(c), echo->host().c_str());
      } else if (s.call) {
        const int rc = vl_call_finish(std::move(s.call));
        if (rc != 200 || s.peer.sink.length != kBody || s.peer.sink.mismatches != 0) {
          ADD_FAILURE() << "rc " << rc << ": " << s.peer.req->failure.text;
          s.failed = true;
          return;
        }
        if (++s.done == kExchanges) return;
      }
      start_call(s);
    }
  };
  for (Slot& s : slots) settle(s);
  const auto end = Clock::now() + std::chrono::seconds(60);
  int most_in_flight = 0;
  for (;;) {
    std::vector<pollfd> fds;
    std::vector<Slot*> owners;
    int64_t earliest = INT64_MAX;
    for (Slot& s : slots) {
      if (s.wait.want == vl_wait::what::done) continue;
      ASSERT_NE(s.wait.deadline_ns, 0);
      fds.push_back({s.wait.fd, EventsOf(s.wait.want), 0});
      owners.push_back(&s);
      earliest = std::min(earliest, s.wait.deadline_ns);
    }
    if (fds.empty()) break;
    most_in_flight = std::max(most_in_flight, static_cast<int>(fds.size()));
    ASSERT_LT(Clock::now(), end) << "the calls did not end";
    const int64_t left_ns = earliest - NowNs();
    const int ms = left_ns <= 0 ? 0 : static_cast<int>((left_ns + 999999) / 1000000);
    ASSERT_GE(::poll(fds.data(), fds.size(), ms), 0);
    const int64_t now = NowNs();
    for (size_t i = 0; i < fds.size(); ++i) {
      Slot& s = *owners[i];
      if (fds[i].revents == 0 && s.wait.deadline_ns > now) continue;
      s.wait = s.connecting ? vl_connect_resume(s.connecting.get(), fds[i].revents)
                            : vl_call_resume(s.call.get(), fds[i].revents);
      settle(s);
    }
  }
  for (const Slot& s : slots) EXPECT_EQ(s.done, kExchanges);
  EXPECT_GT(most_in_flight, kConnections / 2);
  ASSERT_TRUE(echo->Stop());
  EXPECT_EQ(echo->ServedCount("OPTIONS"), 1u);
  EXPECT_EQ(echo->ServedCount("RESPMOD"), static_cast<size_t>(kConnections * kExchanges));
}

}  // namespace
