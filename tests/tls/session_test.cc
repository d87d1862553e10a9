// The TLS sessions over socket pairs, both ends driven by this thread:
// handshakes, resumption, certificate checks, client certificates, how a
// connection ends, handshakes that arrive in pieces or stall, and writes
// that fill the socket.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "temp_dir.h"
#include "tls/test_certs.h"
#include "tls/tls.h"

namespace {

using pellidor::test::CertFiles;
using pellidor::test::TempDir;
using pellidor::test::TestPki;
using tls::Cause;
using tls::IoStatus;

// Both ends of a non-blocking socket pair, closed at the end.
struct SocketPair {
  int fd[2] = {-1, -1};
  SocketPair() {
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fd), 0);
  }
  ~SocketPair() {
    for (int f : fd) {
      if (f >= 0) close(f);
    }
  }
  void Close(int i) {
    close(fd[i]);
    fd[i] = -1;
  }
};

class TlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pki_.ok());
    server_files_ = pki_.Issue("server", "localhost", {"DNS:localhost", "IP:127.0.0.1"});
    other_files_ = pki_.Issue("other", "other.invalid", {"DNS:other.invalid"});
    self_files_ = pki_.SelfSigned("self", "localhost", {"DNS:localhost"});
    client_files_ = pki_.Issue("client", "test client", {});
    ASSERT_FALSE(client_files_.cert.empty());
  }

  std::shared_ptr<tls::ServerContext> Server(const CertFiles& files,
                                             tls::ServerConfig config = {}) {
    config.cert_file = files.cert;
    config.key_file = files.key;
    std::string error;
    auto ctx = tls::ServerContext::Create(config, &error);
    EXPECT_NE(ctx, nullptr) << error;
    return ctx;
  }

  std::shared_ptr<tls::ClientContext> Client(tls::ClientConfig config = {}) {
    if (config.ca_file.empty() && !config.insecure) config.ca_file = pki_.ca_file();
    std::string error;
    auto ctx = tls::ClientContext::Create(config, &error);
    EXPECT_NE(ctx, nullptr) << error;
    return ctx;
  }

  TempDir dir_;
  TestPki pki_{dir_.path()};
  CertFiles server_files_, other_files_, self_files_, client_files_;
};

// A client and a server session on one socket pair.
struct Link {
  SocketPair pair;
  std::unique_ptr<tls::Session> client, server;
  Link(tls::ClientContext& c, tls::ServerContext& s, std::string host = "localhost",
       tls::SessionCache* cache = nullptr) {
    std::string error;
    tls::ClientSessionOptions options;
    options.host = std::move(host);
    options.cache = cache;
    client = tls::Session::Client(c, pair.fd[0], options, &error);
    EXPECT_NE(client, nullptr) << error;
    server = tls::Session::Server(s, pair.fd[1], &error);
    EXPECT_NE(server, nullptr) << error;
  }

  // Has the server write `body` as one record and catches that record on
  // `spare`, put under the server's descriptor; returns the record's bytes
  // and, in *to_client, a descriptor that passes bytes on to the client (the
  // caller closes it), so that a test can hand the record over in pieces.
  std::string CatchServerRecord(const std::string& body, SocketPair& spare, int* to_client) {
    const int sfd = pair.fd[1];
    *to_client = dup(sfd);
    EXPECT_GE(*to_client, 0);
    EXPECT_EQ(dup2(spare.fd[0], sfd), sfd);
    EXPECT_EQ(server->Write(body).status, IoStatus::done);
    char record[2048];
    const ssize_t n = recv(spare.fd[1], record, sizeof record, 0);
    return std::string(record, n > 0 ? static_cast<size_t>(n) : 0);
  }

  // Steps both handshakes until neither can go on; true when both are done.
  bool Handshake() {
    for (int i = 0; i < 100; ++i) {
      IoStatus c = client->Handshake();
      IoStatus s = server->Handshake();
      if (c == IoStatus::done && s == IoStatus::done) return true;
      if (c == IoStatus::error || s == IoStatus::error) return false;
    }
    ADD_FAILURE() << "handshake did not end";
    return false;
  }

  // Everything `from` can read now (until want_read or an end).
  static std::string Drain(tls::Session& from, IoStatus* last = nullptr) {
    std::string got;
    char buf[4096];
    for (int i = 0; i < 100000; ++i) {
      tls::IoResult r = from.Read(buf);
      if (r.status == IoStatus::done) {
        got.append(buf, r.bytes);
        continue;
      }
      if (last != nullptr) *last = r.status;
      break;
    }
    return got;
  }

  // Sends `text` from `from` and returns what `to` reads of it.
  static std::string Pass(tls::Session& from, tls::Session& to, const std::string& text) {
    tls::IoResult w = from.Write(text);
    EXPECT_EQ(w.status, IoStatus::done);
    EXPECT_EQ(w.bytes, text.size());
    return Drain(to);
  }
};

TEST_F(TlsTest, HandshakeAndDataBothWaysInEachVersion) {
  for (tls::Version v : {tls::Version::tls1_2, tls::Version::tls1_3}) {
    SCOPED_TRACE(tls::VersionName(v));
    tls::ClientConfig cc;
    cc.min_version = cc.max_version = v;
    auto client = Client(cc);
    auto server = Server(server_files_);
    Link link(*client, *server);
    ASSERT_TRUE(link.Handshake()) << tls::CauseName(link.client->failure()) << " "
                                  << link.client->failure().detail << " / "
                                  << link.server->failure().detail;
    EXPECT_EQ(link.client->version(), tls::VersionName(v));
    EXPECT_EQ(link.server->version(), tls::VersionName(v));
    EXPECT_FALSE(link.client->resumed());
    EXPECT_EQ(Link::Pass(*link.client, *link.server, "REQMOD icap://x/ ICAP/1.0\r\n"),
              "REQMOD icap://x/ ICAP/1.0\r\n");
    EXPECT_EQ(Link::Pass(*link.server, *link.client, "ICAP/1.0 200 OK\r\n"), "ICAP/1.0 200 OK\r\n");
    EXPECT_EQ(client->counts().full.load(), 1);
    EXPECT_EQ(client->counts().resumed.load(), 0);
    EXPECT_EQ(server->counts().full.load(), 1);
    EXPECT_GT(link.client->wire_bytes_out(), 0);
    EXPECT_EQ(link.client->wire_bytes_out(), link.server->wire_bytes_in());
  }
}

// Connects, exchanges a line each way (the TLS 1.3 tickets come with the
// server's), and tells whether the client resumed.
bool Connect(tls::ClientContext& c, tls::ServerContext& s, tls::SessionCache* cache) {
  Link link(c, s, "localhost", cache);
  if (!link.Handshake()) return false;
  EXPECT_EQ(Link::Pass(*link.client, *link.server, "ping"), "ping");
  EXPECT_EQ(Link::Pass(*link.server, *link.client, "pong"), "pong");
  EXPECT_EQ(link.client->resumed(), link.server->resumed());
  return link.client->resumed();
}

TEST_F(TlsTest, SecondConnectionResumesInEachVersion) {
  for (tls::Version v : {tls::Version::tls1_2, tls::Version::tls1_3}) {
    SCOPED_TRACE(tls::VersionName(v));
    tls::ClientConfig cc;
    cc.min_version = cc.max_version = v;
    auto client = Client(cc);
    auto server = Server(server_files_);
    tls::SessionCache cache;
    EXPECT_FALSE(Connect(*client, *server, &cache));
    EXPECT_EQ(cache.size(), 1u);
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(Connect(*client, *server, &cache)) << i;
    EXPECT_EQ(client->counts().full.load(), 1);
    EXPECT_EQ(client->counts().resumed.load(), 5);
    EXPECT_EQ(server->counts().resumed.load(), 5);
    // Without a cache every handshake is a full one.
    EXPECT_FALSE(Connect(*client, *server, nullptr));
    EXPECT_EQ(client->counts().full.load(), 2);
  }
}

TEST_F(TlsTest, RefusedResumptionFallsBackToAFullHandshakeAndRenewsTheCache) {
  auto client = Client();
  auto first = Server(server_files_);
  auto second = Server(server_files_);  // other ticket keys: cannot resume the first's
  tls::SessionCache cache;
  EXPECT_FALSE(Connect(*client, *first, &cache));
  EXPECT_FALSE(Connect(*client, *second, &cache));
  EXPECT_TRUE(Connect(*client, *second, &cache));
  EXPECT_EQ(client->counts().full.load(), 2);
  EXPECT_EQ(client->counts().resumed.load(), 1);
}

TEST_F(TlsTest, SharedCacheAcrossThreads) {
  auto client = Client();
  auto server = Server(server_files_);
  tls::SessionCache cache;
  EXPECT_FALSE(Connect(*client, *server, &cache));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i) EXPECT_TRUE(Connect(*client, *server, &cache));
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(client->counts().resumed.load(), 40);
  EXPECT_EQ(client->counts().full.load(), 1);
}

// A certificate check that fails: the client's cause and the alert the
// server receives.
struct CheckCase {
  const char* name;
  const CertFiles* files;
  const char* host;
  Cause client_cause;
  const char* detail_has;
};

TEST_F(TlsTest, CertificateChecksFailWithTheirOwnCause) {
  const CheckCase cases[] = {
      {"self-signed", &self_files_, "localhost", Cause::untrusted, "not trusted"},
      {"another name", &other_files_, "localhost", Cause::name_mismatch, "mismatch"},
      {"another address", &server_files_, "127.0.0.2", Cause::name_mismatch, "mismatch"},
  };
  for (const CheckCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = Client();
    auto server = Server(*c.files);
    Link link(*client, *server, c.host);
    EXPECT_FALSE(link.Handshake());
    const tls::Failure& f = link.client->failure();
    EXPECT_EQ(f.cause, c.client_cause) << tls::CauseName(f) << ": " << f.detail;
    EXPECT_NE(f.detail.find(c.detail_has), std::string::npos) << f.detail;
    // The server hears why, as an alert.
    EXPECT_EQ(link.server->Handshake(), IoStatus::error);
    EXPECT_EQ(link.server->failure().cause, Cause::alert) << link.server->failure().detail;
    EXPECT_EQ(client->counts().full.load() + client->counts().resumed.load(), 0);
  }
}

TEST_F(TlsTest, TheSystemStoreDoesNotTrustTheTestCa) {
  tls::ClientConfig cc;
  std::string error;
  auto client = tls::ClientContext::Create(cc, &error);  // no CA file: the system's store
  ASSERT_NE(client, nullptr) << error;
  auto server = Server(server_files_);
  Link link(*client, *server);
  EXPECT_FALSE(link.Handshake());
  EXPECT_EQ(link.client->failure().cause, Cause::untrusted);
}

TEST_F(TlsTest, InsecureModeAcceptsAnyCertificate) {
  tls::ClientConfig cc;
  cc.insecure = true;
  auto client = Client(cc);
  for (const CertFiles* files : {&self_files_, &other_files_}) {
    auto server = Server(*files);
    Link link(*client, *server);
    ASSERT_TRUE(link.Handshake()) << link.client->failure().detail;
    EXPECT_EQ(Link::Pass(*link.client, *link.server, "x"), "x");
  }
}

TEST_F(TlsTest, ClientCertificateWhenTheServerAsksForOne) {
  tls::ServerConfig sc;
  sc.client_ca_file = pki_.ca_file();
  auto server = Server(server_files_, sc);
  for (tls::Version v : {tls::Version::tls1_2, tls::Version::tls1_3}) {
    SCOPED_TRACE(tls::VersionName(v));
    tls::ClientConfig with;
    with.cert_file = client_files_.cert;
    with.key_file = client_files_.key;
    with.min_version = with.max_version = v;
    auto good = Client(with);
    Link ok(*good, *server);
    ASSERT_TRUE(ok.Handshake()) << ok.server->failure().detail;
    EXPECT_EQ(Link::Pass(*ok.client, *ok.server, "x"), "x");

    // Without one the server refuses; the client hears it as an alert, in
    // TLS 1.3 only once it reads (its side of the handshake is over first).
    tls::ClientConfig without;
    without.min_version = without.max_version = v;
    auto bad = Client(without);
    Link refused(*bad, *server);
    EXPECT_FALSE(refused.Handshake());
    EXPECT_EQ(refused.server->failure().cause, Cause::handshake)
        << refused.server->failure().detail;
    IoStatus last = IoStatus::done;
    Link::Drain(*refused.client, &last);
    EXPECT_EQ(last, IoStatus::error);
    EXPECT_EQ(refused.client->failure().cause, Cause::alert) << refused.client->failure().detail;
    EXPECT_EQ(tls::CauseName(refused.client->failure()), v == tls::Version::tls1_3
                                                             ? "tls.alert certificate_required"
                                                             : "tls.alert handshake_failure");
  }
}

TEST_F(TlsTest, CloseWithAndWithoutCloseNotify) {
  auto client = Client();
  auto server = Server(server_files_);
  {
    Link link(*client, *server);
    ASSERT_TRUE(link.Handshake());
    EXPECT_EQ(link.server->Write(std::string("bye")).status, IoStatus::done);
    EXPECT_EQ(link.server->Shutdown(), IoStatus::done);
    IoStatus last = IoStatus::done;
    EXPECT_EQ(Link::Drain(*link.client, &last), "bye");
    EXPECT_EQ(last, IoStatus::closed_clean);
    EXPECT_EQ(link.client->failure().cause, Cause::none);
  }
  {
    Link link(*client, *server);
    ASSERT_TRUE(link.Handshake());
    EXPECT_EQ(link.server->Write(std::string("bye")).status, IoStatus::done);
    link.server.reset();
    link.pair.Close(1);
    IoStatus last = IoStatus::done;
    EXPECT_EQ(Link::Drain(*link.client, &last), "bye");
    EXPECT_EQ(last, IoStatus::closed_abrupt);
    EXPECT_EQ(link.client->failure().cause, Cause::none);
  }
  for (bool read_first : {true, false}) {
    // Gone in the middle of the handshake: a handshake failure, whether the
    // peer leaves with an end of file or (unread bytes left) a reset.
    Link link(*client, *server);
    EXPECT_EQ(link.client->Handshake(), IoStatus::want_read);
    link.server.reset();
    char hello[4096];
    if (read_first) {
      EXPECT_GT(recv(link.pair.fd[1], hello, sizeof hello, 0), 0);
    }
    link.pair.Close(1);
    EXPECT_EQ(link.client->Handshake(), IoStatus::error);
    EXPECT_EQ(link.client->failure().cause, Cause::handshake);
    EXPECT_NE(link.client->failure().detail.find(read_first ? "closed" : "reset"),
              std::string::npos)
        << link.client->failure().detail;
  }
}

// Moves at most `limit` bytes from one socket to another (a relay between
// two socket pairs); returns how many moved.
size_t Relay(int from, int to, size_t limit) {
  char buf[16384];
  size_t want = std::min(limit, sizeof buf);
  ssize_t n = recv(from, buf, want, 0);
  if (n <= 0) return 0;
  EXPECT_EQ(send(to, buf, static_cast<size_t>(n), MSG_NOSIGNAL), n);
  return static_cast<size_t>(n);
}

TEST_F(TlsTest, HandshakeBytesOneAtATime) {
  auto client = Client();
  auto server = Server(server_files_);
  SocketPair a, b;  // client <-> a[1] ~relay~ b[0] <-> server
  std::string error;
  tls::ClientSessionOptions options;
  options.host = "localhost";
  auto c = tls::Session::Client(*client, a.fd[0], options, &error);
  auto s = tls::Session::Server(*server, b.fd[1], &error);
  int steps = 0;
  bool done = false;
  for (; steps < 100000 && !done; ++steps) {
    IoStatus cs = c->Handshake();
    IoStatus ss = s->Handshake();
    ASSERT_NE(cs, IoStatus::error) << c->failure().detail;
    ASSERT_NE(ss, IoStatus::error) << s->failure().detail;
    done = cs == IoStatus::done && ss == IoStatus::done;
    Relay(a.fd[1], b.fd[0], 1);
    Relay(b.fd[0], a.fd[1], 1);
  }
  EXPECT_TRUE(done);
  EXPECT_GT(steps, 500);  // it really came in pieces
}

TEST_F(TlsTest, StalledHandshakeNeverWaits) {
  auto client = Client();
  auto server = Server(server_files_);
  SocketPair a, b;
  std::string error;
  tls::ClientSessionOptions options;
  options.host = "localhost";
  auto c = tls::Session::Client(*client, a.fd[0], options, &error);
  auto s = tls::Session::Server(*server, b.fd[1], &error);
  // Nothing comes back: each call returns at once, wanting to read.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(c->Handshake(), IoStatus::want_read);
  // The server's first flight, cut short after a few bytes.
  while (Relay(a.fd[1], b.fd[0], 1 << 20) > 0) {
  }
  EXPECT_EQ(s->Handshake(), IoStatus::want_read);
  EXPECT_EQ(Relay(b.fd[0], a.fd[1], 20), 20u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(c->Handshake(), IoStatus::want_read);
  EXPECT_FALSE(c->handshake_done());
  EXPECT_EQ(c->failure().cause, Cause::none);
}

TEST_F(TlsTest, NotTlsAtAll) {
  auto client = Client();
  SocketPair pair;
  std::string error;
  tls::ClientSessionOptions options;
  options.host = "localhost";
  auto c = tls::Session::Client(*client, pair.fd[0], options, &error);
  EXPECT_EQ(c->Handshake(), IoStatus::want_read);
  const char answer[] = "ICAP/1.0 400 Bad Request\r\n\r\n";
  ASSERT_EQ(send(pair.fd[1], answer, sizeof answer - 1, 0), ssize_t(sizeof answer - 1));
  EXPECT_EQ(c->Handshake(), IoStatus::error);
  EXPECT_EQ(tls::CauseName(c->failure()), "tls.handshake") << c->failure().detail;
  EXPECT_FALSE(c->failure().detail.empty());
}

TEST_F(TlsTest, WritesThatFillTheSocketGoOnWhereTheyStopped) {
  auto client = Client();
  auto server = Server(server_files_);
  Link link(*client, *server);
  int small = 4096;
  ASSERT_EQ(setsockopt(link.pair.fd[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  ASSERT_TRUE(link.Handshake());
  std::string data(1 << 20, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + (i * 7919) % 26);
  std::string got;
  size_t sent = 0;
  int want_writes = 0;
  for (int i = 0; i < 1000000 && got.size() < data.size(); ++i) {
    if (sent < data.size()) {
      tls::IoResult w = link.client->Write(std::span<const char>(data).subspan(sent));
      ASSERT_NE(w.status, IoStatus::error) << link.client->failure().detail;
      if (w.status == IoStatus::want_write) ++want_writes;
      sent += w.bytes;
    }
    got += Link::Drain(*link.server);
  }
  EXPECT_EQ(sent, data.size());
  EXPECT_GT(want_writes, 0);
  EXPECT_TRUE(got == data) << "got " << got.size() << " bytes";
}

// A session reads as many bytes as wait: a flight of records the peer sent
// together comes in one socket read with read-ahead on (the client
// context's default; a server context's choice), where without it each
// record costs a read of its header and one of its body. Everything arrives
// either way, in both versions and in both directions, and nothing is left
// pending.
TEST_F(TlsTest, SessionsReadAheadOfTheRecord) {
  struct {
    bool client_reads;  // the client reads what the server wrote, or the reverse
    bool read_ahead;
    int64_t min_reads, max_reads;  // socket reads for three records and the empty read
  } cases[] = {
      {true, true, 1, 2},
      {true, false, 6, 8},
      {false, true, 1, 2},
      {false, false, 6, 8},
  };
  for (tls::Version v : {tls::Version::tls1_2, tls::Version::tls1_3}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(tls::VersionName(v)) + (c.client_reads ? " client" : " server") +
                   (c.read_ahead ? " reads ahead" : " reads record by record"));
      tls::ClientConfig cc;
      cc.max_version = v;
      cc.read_ahead = c.client_reads ? c.read_ahead : false;
      tls::ServerConfig sc;
      sc.read_ahead = c.client_reads ? false : c.read_ahead;
      auto client = Client(cc);
      auto server = Server(server_files_, sc);
      Link link(*client, *server);
      ASSERT_TRUE(link.Handshake()) << link.client->failure().detail;
      Link::Drain(*link.client);  // the session tickets
      tls::Session& writer = c.client_reads ? *link.server : *link.client;
      tls::Session& reader = c.client_reads ? *link.client : *link.server;
      const std::string pieces[] = {"ICAP/1.0 200 OK\r\n", std::string(700, 'x'), "0\r\n\r\n"};
      std::string sent;
      for (const std::string& p : pieces) {
        ASSERT_EQ(writer.Write(p).bytes, p.size());
        sent += p;
      }
      const int64_t before = reader.socket_reads();
      IoStatus last = IoStatus::done;
      EXPECT_EQ(Link::Drain(reader, &last), sent);
      EXPECT_EQ(last, IoStatus::want_read);
      EXPECT_FALSE(reader.HasPending());
      EXPECT_FALSE(reader.HasBuffered());
      const int64_t reads = reader.socket_reads() - before;
      EXPECT_GE(reads, c.min_reads);
      EXPECT_LE(reads, c.max_reads);
    }
  }
}

// Half a record read ahead is buffered but not pending: a read now needs the
// socket, so a caller that reads while HasPending() does not spin on it.
TEST_F(TlsTest, HalfARecordReadAheadIsNotPending) {
  auto client = Client();
  auto server = Server(server_files_);
  SocketPair spare;
  Link link(*client, *server);
  ASSERT_TRUE(link.Handshake()) << link.client->failure().detail;
  Link::Drain(*link.client);
  // The server's record is passed on in two halves.
  const std::string body(1000, 'z');
  int to_client = -1;
  const std::string record = link.CatchServerRecord(body, spare, &to_client);
  ASSERT_GT(record.size(), 1000u);
  const ssize_t half = static_cast<ssize_t>(record.size() / 2);
  const ssize_t rest = static_cast<ssize_t>(record.size()) - half;
  ASSERT_EQ(send(to_client, record.data(), half, 0), half);
  char buf[4096];
  EXPECT_EQ(link.client->Read(buf).status, IoStatus::want_read);
  EXPECT_TRUE(link.client->HasBuffered());
  EXPECT_FALSE(link.client->HasPending());
  ASSERT_EQ(send(to_client, record.data() + half, rest, 0), rest);
  tls::IoResult r = link.client->Read(buf);
  ASSERT_EQ(r.status, IoStatus::done);
  EXPECT_EQ(std::string(buf, r.bytes), body);
  EXPECT_FALSE(link.client->HasBuffered());
  close(to_client);
}

// ReadWaiting() on a blocking socket: waits in the receive call for what is
// to come, within the socket's receive time-out, and waits once per call.
// Read() on the same blocking socket never waits.
TEST_F(TlsTest, ReadWaitingWaitsOnceInTheSocket) {
  auto client = Client();
  auto server = Server(server_files_);
  Link link(*client, *server);
  ASSERT_TRUE(link.Handshake()) << link.client->failure().detail;
  Link::Drain(*link.client);
  const int fd = link.pair.fd[0];
  ASSERT_EQ(fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK), 0);
  auto set_timeout = [&](int ms) {
    timeval tv = {ms / 1000, (ms % 1000) * 1000};
    ASSERT_EQ(setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv), 0);
  };
  using Clock = std::chrono::steady_clock;
  char buf[4096];

  // Nothing comes: the call waits the receive time-out, in one read.
  set_timeout(150);
  int64_t reads = link.client->socket_reads();
  Clock::time_point start = Clock::now();
  EXPECT_EQ(link.client->ReadWaiting(buf).status, IoStatus::want_read);
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(140));
  EXPECT_EQ(link.client->socket_reads() - reads, 1);

  // Read() does not wait, though the socket blocks and its time-out is long.
  set_timeout(20000);
  start = Clock::now();
  EXPECT_EQ(link.client->Read(buf).status, IoStatus::want_read);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));

  // What the server wrote comes from the one read the call may wait in.
  ASSERT_EQ(link.server->Write(std::string("answer")).status, IoStatus::done);
  reads = link.client->socket_reads();
  tls::IoResult r = link.client->ReadWaiting(buf);
  ASSERT_EQ(r.status, IoStatus::done);
  EXPECT_EQ(std::string(buf, r.bytes), "answer");
  EXPECT_EQ(link.client->socket_reads() - reads, 1);

  // Half a record: the first read takes it and the next one does not wait
  // for the rest (the 20 s time-out would); the rest comes with a later call.
  // The server's record is passed on in two halves.
  SocketPair spare;
  const std::string body(1000, 'y');
  int to_client = -1;
  const std::string record = link.CatchServerRecord(body, spare, &to_client);
  ASSERT_GT(record.size(), 1000u);
  const ssize_t half = static_cast<ssize_t>(record.size() / 2);
  const ssize_t rest = static_cast<ssize_t>(record.size()) - half;
  ASSERT_EQ(send(to_client, record.data(), half, 0), half);
  reads = link.client->socket_reads();
  start = Clock::now();
  EXPECT_EQ(link.client->ReadWaiting(buf).status, IoStatus::want_read);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(link.client->socket_reads() - reads, 2);
  ASSERT_EQ(send(to_client, record.data() + half, rest, 0), rest);
  r = link.client->ReadWaiting(buf);
  ASSERT_EQ(r.status, IoStatus::done);
  EXPECT_EQ(std::string(buf, r.bytes), body);
  close(to_client);
}

// The groups are the contexts' own unless told otherwise (a system-wide
// configuration may put a slow one first).
TEST_F(TlsTest, KeyExchangeGroups) {
  struct {
    const char* client;
    const char* server;
    const char* expected;
  } cases[] = {
      {tls::kDefaultGroups, tls::kDefaultGroups, "x25519"},
      {"P-256:X25519", tls::kDefaultGroups, "secp256r1"},
      {tls::kDefaultGroups, "P-384", "secp384r1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.client + std::string(" / ") + c.server);
    tls::ClientConfig cc;
    cc.groups = c.client;
    tls::ServerConfig sc;
    sc.groups = c.server;
    auto client = Client(cc);
    auto server = Server(server_files_, sc);
    Link link(*client, *server);
    ASSERT_TRUE(link.Handshake()) << link.client->failure().detail;
    EXPECT_EQ(link.client->group(), c.expected);
    EXPECT_EQ(link.server->group(), c.expected);
  }
  tls::ClientConfig bad;
  bad.groups = "no-such-group";
  std::string error;
  EXPECT_EQ(tls::ClientContext::Create(bad, &error), nullptr);
  EXPECT_NE(error.find("no-such-group"), std::string::npos) << error;
}

TEST_F(TlsTest, ContextErrorsNameTheFile) {
  std::string error;
  tls::ServerConfig sc;
  sc.cert_file = dir_.File("missing.pem");
  sc.key_file = server_files_.key;
  EXPECT_EQ(tls::ServerContext::Create(sc, &error), nullptr);
  EXPECT_NE(error.find("missing.pem"), std::string::npos) << error;
  EXPECT_NE(error.find("No such file"), std::string::npos) << error;

  sc.cert_file = server_files_.cert;
  sc.key_file = other_files_.key;
  EXPECT_EQ(tls::ServerContext::Create(sc, &error), nullptr);
  EXPECT_NE(error.find("does not match"), std::string::npos) << error;

  sc.key_file = dir_.Write("garbage.key", "not a key\n");
  EXPECT_EQ(tls::ServerContext::Create(sc, &error), nullptr);
  EXPECT_NE(error.find("garbage.key"), std::string::npos) << error;

  tls::ClientConfig cc;
  cc.ca_file = dir_.File("nowhere.pem");
  EXPECT_EQ(tls::ClientContext::Create(cc, &error), nullptr);
  EXPECT_NE(error.find("nowhere.pem"), std::string::npos) << error;

  cc = {};
  cc.cert_file = client_files_.cert;  // a certificate without its key
  EXPECT_EQ(tls::ClientContext::Create(cc, &error), nullptr);
  EXPECT_NE(error.find("key"), std::string::npos) << error;

  cc = {};
  cc.min_version = tls::Version::tls1_3;
  cc.max_version = tls::Version::tls1_2;
  EXPECT_EQ(tls::ClientContext::Create(cc, &error), nullptr);
}

TEST(TlsNames, CauseNames) {
  struct {
    tls::Failure failure;
    const char* name;
  } cases[] = {
      {{Cause::none, -1, 0, ""}, ""},
      {{Cause::handshake, -1, 0, ""}, "tls.handshake"},
      {{Cause::untrusted, -1, 0, ""}, "tls.untrusted"},
      {{Cause::name_mismatch, -1, 0, ""}, "tls.name_mismatch"},
      {{Cause::alert, 48, 0, ""}, "tls.alert unknown_ca"},
      {{Cause::alert, 116, 0, ""}, "tls.alert certificate_required"},
      {{Cause::alert, 250, 0, ""}, "tls.alert alert 250"},
      {{Cause::io, -1, ECONNRESET, ""}, "tls.io"},
  };
  for (const auto& c : cases) EXPECT_EQ(tls::CauseName(c.failure), c.name);
}

}  // namespace
