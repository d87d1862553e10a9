// Debian's Squid built with OpenSSL (squid-openssl) as a client of
// pellidor-echo over ICAP on TLS: an HTTP request through Squid to a small
// origin server on loopback, its response adapted by RESPMOD through an
// `icaps://` service (pellidor-echo --tls-only), must come back whole.
//
// Squid runs in the foreground (-N) with a private configuration in a
// temporary directory, on loopback ports only. Without Squid the test is
// skipped, except under CI=true, where it fails.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/echo_server.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "tls/test_certs.h"

namespace {

using namespace std::chrono_literals;
using pellidor::test::EchoServer;
using pellidor::test::Process;
using pellidor::test::TempDir;
using pellidor::test::TestPki;
using Clock = std::chrono::steady_clock;

std::string SquidBinary() {
  const char* env = std::getenv("SQUID");
  std::string path = env != nullptr ? env : "/usr/sbin/squid";
  return access(path.c_str(), X_OK) == 0 ? path : "";
}

// A listening socket on 127.0.0.1 with a port of the kernel's choice.
int Listen(int* port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(fd, 16) != 0 || getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ADD_FAILURE() << "listen: " << std::strerror(errno);
    if (fd >= 0) close(fd);
    return -1;
  }
  *port = ntohs(addr.sin_port);
  return fd;
}

// A free port for Squid's http_port (taken from the kernel and let go).
int FreePort() {
  int port = 0;
  int fd = Listen(&port);
  if (fd >= 0) close(fd);
  return port;
}

int ConnectLoopback(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
  if (fd >= 0) close(fd);
  return -1;
}

// Reads from fd until the peer closes or `until`; false on time-out.
bool ReadAll(int fd, std::string* out, Clock::time_point until) {
  char buf[65536];
  pollfd p = {fd, POLLIN, 0};
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) return false;
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n == 0) return true;
    if (n < 0) return errno == ECONNRESET;
    out->append(buf, static_cast<size_t>(n));
  }
}

// The origin: answers every request on its socket with `body` and a close.
class Origin {
 public:
  explicit Origin(std::string body) : body_(std::move(body)) {
    fd_ = Listen(&port_);
    thread_ = std::thread([this] { Serve(); });
  }
  ~Origin() {
    stop_ = true;
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    close(fd_);
  }
  int port() const { return port_; }
  int requests() const { return requests_; }

 private:
  void Serve() {
    while (!stop_) {
      int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::string head;
      char buf[4096];
      while (head.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        head.append(buf, static_cast<size_t>(n));
      }
      ++requests_;
      std::string answer =
          "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
          "Content-Length: " +
          std::to_string(body_.size()) + "\r\nConnection: close\r\n\r\n" + body_;
      for (size_t sent = 0; sent < answer.size();) {
        ssize_t n = send(c, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
      }
      close(c);
    }
  }

  std::string body_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::thread thread_;
};

std::string SquidConf(const std::string& dir, int http_port, int icap_port) {
  return "http_port 127.0.0.1:" + std::to_string(http_port) + "\n" + "pid_filename " + dir +
         "/squid.pid\n" + "cache_log " + dir + "/cache.log\n" + "access_log stdio:" + dir +
         "/access.log\n" +
         "cache_store_log none\n"
         "cache deny all\n"
         "cache_mem 8 MB\n"
         "visible_hostname localhost\n"
         "icp_port 0\n"
         "htcp_port 0\n"
         "pinger_enable off\n"
         "shutdown_lifetime 1 seconds\n"
         "dns_nameservers 127.0.0.1\n"
         "http_access allow localhost\n"
         "http_access deny all\n"
         "icap_enable on\n"
         // Squid checks the certificate's DNS names, not its IP addresses:
         // the name to check is given as tls-domain.
         "icap_service echo_resp respmod_precache icaps://127.0.0.1:" +
         std::to_string(icap_port) + "/echo tls-cafile=" + dir +
         "/ca.pem tls-domain=localhost bypass=off\n"
         "adaptation_access echo_resp allow all\n";
}

TEST(SquidIcaps, ProxiedResponseGoesThroughRespmodOverTlsAndComesBackWhole) {
  const std::string squid = SquidBinary();
  if (squid.empty()) {
    const char* ci = std::getenv("CI");
    if (ci != nullptr && std::string(ci) == "true")
      FAIL() << "squid is not installed (CI needs it)";
    GTEST_SKIP() << "squid (squid-openssl) is not installed";
  }
  TempDir dir;
  // Squid drops to its own user when started as root: it must read the CA
  // and write its logs and PID file here.
  ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
  TestPki pki(dir.path());
  ASSERT_TRUE(pki.WriteStandardSet());

  std::mt19937 gen(7);
  std::string body(300000, '\0');
  for (char& c : body) c = static_cast<char>(gen() & 0xff);
  Origin origin(body);

  auto echo = EchoServer::Start(
      {"--tls-cert", dir.File("server.pem"), "--tls-key", dir.File("server.key"), "--tls-only"});
  ASSERT_TRUE(echo);

  const int http_port = FreePort();
  const std::string conf = dir.Write("squid.conf", SquidConf(dir.path(), http_port, echo->port()));
  auto proxy = Process::Start(squid, {"-N", "-f", conf});
  ASSERT_TRUE(proxy);
  int fd = -1;
  for (auto until = Clock::now() + 30s; fd < 0 && Clock::now() < until && proxy->Running();) {
    fd = ConnectLoopback(http_port);
    if (fd < 0) std::this_thread::sleep_for(50ms);  // polling for the port to open
  }
  ASSERT_GE(fd, 0) << "squid did not accept on " << http_port << "\n" << proxy->Stderr();

  const std::string url = "http://127.0.0.1:" + std::to_string(origin.port()) + "/blob";
  const std::string request = "GET " + url +
                              " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(origin.port()) +
                              "\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(send(fd, request.data(), request.size(), MSG_NOSIGNAL), ssize_t(request.size()));
  std::string answer;
  EXPECT_TRUE(ReadAll(fd, &answer, Clock::now() + 30s));
  close(fd);

  size_t head_end = answer.find("\r\n\r\n");
  ASSERT_NE(head_end, std::string::npos) << answer.substr(0, 500);
  EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 200") << answer.substr(0, head_end);
  EXPECT_TRUE(answer.compare(head_end + 4, std::string::npos, body) == 0)
      << "body of " << answer.size() - head_end - 4 << " bytes, not the origin's " << body.size();
  EXPECT_EQ(origin.requests(), 1);

  proxy->Signal(SIGTERM);
  EXPECT_EQ(proxy->Wait(30s).code, 0);
  ASSERT_TRUE(echo->Stop());
  bool respmod = false;
  for (const auto& r : echo->Records()) {
    if (r.method != "RESPMOD") continue;
    respmod = true;
    EXPECT_EQ(r.outcome, "served");
    EXPECT_EQ(r.body_length, body.size());
    EXPECT_EQ(r.body_fnv, pellidor::test::Fnv1a64(body));
    EXPECT_EQ(r.uri.rfind("icaps://", 0), 0u) << r.uri;
  }
  EXPECT_TRUE(respmod) << "no RESPMOD reached pellidor-echo";
}

}  // namespace
