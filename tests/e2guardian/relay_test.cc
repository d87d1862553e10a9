// The scanner test's own support, without e2guardian: ParseSentRequests on
// streams written out by hand, and the RecordingRelay between two sockets
// of this process.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "e2g_peer.h"
#include "recording_relay.h"
#include "sent_requests.h"

namespace {

using namespace std::chrono_literals;

const std::string kPost = "POST http://x/up HTTP/1.1\r\nContent-Length: 9\r\n\r\n";

// A REQMOD head with the POST head encapsulated and `icap_extra` lines.
std::string Reqmod(const std::string& icap_extra = "") {
  return "REQMOD icap://127.0.0.1/request ICAP/1.0\r\nHost: 127.0.0.1\r\n" + icap_extra +
         "Encapsulated: req-hdr=0, req-body=" + std::to_string(kPost.size()) + "\r\n\r\n" + kPost;
}

const std::string kOptions = "OPTIONS icap://127.0.0.1/request ICAP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
const std::string kGet =
    "REQMOD icap://127.0.0.1/request ICAP/1.0\r\nEncapsulated: req-hdr=0, null-body=26\r\n\r\n"
    "GET http://x/ HTTP/1.1\r\n\r\n";

struct StreamCase {
  const char* name;
  std::string bytes;
  std::vector<std::string> methods;  // the HTTP method of each request ("" for OPTIONS)
  std::vector<std::string> bodies;   // and its de-chunked body
  size_t preview_bytes;              // of the first request
  bool ieof, continued;              // of the first request
  bool cut;                          // the stream ends inside a request
};

TEST(SentRequests, TakesStreamsApart) {
  const std::string p4 = Reqmod("Preview: 4\r\n");
  // clang-format off
  const std::vector<StreamCase> cases = {
      {"OPTIONS, then a GET", kOptions + kGet, {"", "GET"}, {"", ""}, 0, false, false, false},
      {"a body in chunks that hold a last-chunk look-alike",
       Reqmod() + "5\r\n0\r\n\r\n\r\n4\r\nabcd\r\n0\r\n\r\n" + kGet,
       {"POST", "GET"}, {"0\r\n\r\nabcd", ""}, 0, false, false, false},
      {"preview, then the rest after 100 Continue",
       p4 + "4\r\nabcd\r\n0\r\n\r\n" + "3\r\nefg\r\n2\r\nhi\r\n0\r\n\r\n",
       {"POST"}, {"abcdefghi"}, 4, false, true, false},
      {"a whole body in the preview", p4 + "3\r\nabc\r\n0; ieof\r\n\r\n" + kGet,
       {"POST", "GET"}, {"abc", ""}, 3, true, false, false},
      {"preview answered at once: no rest, the next request",
       p4 + "4\r\nabcd\r\n0\r\n\r\n" + kGet, {"POST", "GET"}, {"abcd", ""}, 4, false, false, false},
      {"cut in a chunk's data", kGet + Reqmod() + "9\r\nabc", {"GET"}, {""}, 0, false, false, true},
  };
  // clang-format on
  for (const StreamCase& c : cases) {
    SCOPED_TRACE(c.name);
    const e2g::SentStream s = e2g::ParseSentRequests(c.bytes);
    EXPECT_EQ(s.error, "");
    EXPECT_EQ(s.cut_bytes > 0, c.cut);
    ASSERT_EQ(s.requests.size(), c.methods.size());
    for (size_t i = 0; i < c.methods.size(); ++i) {
      EXPECT_EQ(s.requests[i].http_method(), c.methods[i]) << i;
      EXPECT_EQ(s.requests[i].body, c.bodies[i]) << i;
      EXPECT_EQ(s.requests[i].has_body, c.methods[i] == "POST") << i;
    }
    const e2g::SentRequest& first = s.requests.front();
    EXPECT_EQ(first.preview_bytes, c.preview_bytes);
    EXPECT_EQ(first.ieof, c.ieof);
    EXPECT_EQ(first.continued, c.continued);
  }
}

// A fault stops the parse, with what it was; the requests before it stay.
TEST(SentRequests, StopsAtTheFirstFault) {
  const std::string p4 = Reqmod("Preview: 4\r\n");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {Reqmod() + "zz\r\nabc\r\n0\r\n\r\n", "bad chunk size"},
      {Reqmod() + "2\r\nabc\r\n0\r\n\r\n", "no CRLF after a chunk's data"},
      {p4 + "5\r\nabcde\r\n0\r\n\r\n", "a preview longer than its Preview header"},
      {Reqmod() + "3; x\r\nabc\r\n0\r\n\r\n", "an extension on a chunk with data"},
      {"REQMOD icap://h/r ICAP/1.0\r\nEncapsulated: req-hdr=0, req-body=10\r\n\r\n" + kPost,
       "the HTTP head does not end at the body offset"},
      {"REQMOD icap://h/r ICAP/1.0\r\nEncapsulated: req-body=0, null-body=9\r\n\r\n",
       "Encapsulated: req-body before the end"},
      {"REQMOD icap://h/r ICAP/1.0\r\n\r\n", "REQMOD without Encapsulated"},
      {"REQMOD icap://h/r HTTP/1.1\r\n\r\n", "request line"},
  };
  for (const auto& [bytes, error] : cases) {
    SCOPED_TRACE(error);
    const e2g::SentStream s = e2g::ParseSentRequests(kGet + bytes + kGet);
    EXPECT_EQ(s.error.rfind(error, 0), 0u) << s.error;
    EXPECT_EQ(s.requests.size(), 1u);  // the GET before the fault
    EXPECT_EQ(s.cut_bytes, 0u);
  }
}

TEST(SentRequests, KeepsTheHeadsAndTheCutLength) {
  const std::string cut = Reqmod("Preview: 0\r\n") + "0\r\n";
  const e2g::SentStream s = e2g::ParseSentRequests(kOptions + Reqmod() + "0\r\n\r\n" + cut);
  ASSERT_EQ(s.error, "");
  ASSERT_EQ(s.requests.size(), 2u);
  EXPECT_EQ(s.requests[0].method, "OPTIONS");
  EXPECT_EQ(s.requests[0].encapsulated, "");
  EXPECT_EQ(s.requests[1].method, "REQMOD");
  EXPECT_EQ(s.requests[1].uri, "icap://127.0.0.1/request");
  EXPECT_EQ(s.requests[1].preview, -1);
  EXPECT_EQ(s.requests[1].http_head, kPost);
  EXPECT_EQ(e2g::header_value(s.requests[1].http_head, "Content-Length"), "9");
  EXPECT_TRUE(s.requests[1].has_body);
  EXPECT_EQ(s.requests[1].body, "");
  EXPECT_EQ(s.cut_bytes, cut.size());
}

// A listening socket on 127.0.0.1 at a free port.
int Listen(int* port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr = e2g::loopback_address(0);
  socklen_t len = sizeof addr;
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(::listen(fd, 4), 0);
  EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  *port = ntohs(addr.sin_port);
  return fd;
}

// Everything until the peer's end.
std::string ReadAll(int fd) {
  std::string all;
  char buffer[4096];
  for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;)
    all.append(buffer, static_cast<size_t>(n));
  return all;
}

// The upstream greets, reads the request to its end, then answers; the
// relay keeps the request, passes both ends on and sees the client close.
TEST(RecordingRelay, RelaysBothWaysAndKeepsWhatTheClientSent) {
  int upstream_port = 0;
  const int upstream = Listen(&upstream_port);
  std::string upstream_got;
  std::thread server([&] {
    const int fd = ::accept(upstream, nullptr, nullptr);
    ::send(fd, "hello ", 6, MSG_NOSIGNAL);
    upstream_got = ReadAll(fd);
    const std::string answer = "got " + std::to_string(upstream_got.size());
    ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
    ::close(fd);
  });
  e2g::RecordingRelay relay;
  ASSERT_TRUE(relay.Start(upstream_port));
  e2g::RawConnection client;
  ASSERT_TRUE(client.connect(relay.port()));
  const std::string big(300000, '\x7f');
  // The greeting has come through: the relay holds the connection.
  EXPECT_EQ(client.read_until("hello ", 10s), "hello ");
  EXPECT_FALSE(relay.WaitForClientsToClose(100ms));  // the client is still connected
  ASSERT_TRUE(client.send_all("first "));
  ASSERT_TRUE(client.send_all(big));
  client.shutdown_sending();
  EXPECT_EQ(client.read_until("got 300006", 10s), "got 300006");
  EXPECT_TRUE(client.closed_within(10s));
  server.join();
  EXPECT_EQ(upstream_got, "first " + big);
  EXPECT_TRUE(relay.WaitForClientsToClose(10s));
  EXPECT_EQ(relay.Sent(), std::vector<std::string>{"first " + big});
  EXPECT_EQ(relay.failed_connects(), 0);
  ::close(upstream);
}

// With nothing upstream the client is closed at once and nothing is kept.
TEST(RecordingRelay, ClosesAClientItCannotConnectOn) {
  int unused = 0;
  ::close(Listen(&unused));
  e2g::RecordingRelay relay;
  ASSERT_TRUE(relay.Start(unused));
  e2g::RawConnection client;
  ASSERT_TRUE(client.connect(relay.port()));
  EXPECT_TRUE(client.closed_within(10s));
  EXPECT_EQ(relay.failed_connects(), 1);
  EXPECT_TRUE(relay.Sent().empty());
}

}  // namespace
