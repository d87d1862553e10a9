// End to end over TLS: the pellidor binary against pellidor-echo speaking
// TLS, in both modes; resumption as the echo server's record counts it;
// certificate failures with their own cause and message; --tls-insecure;
// client certificates; a close without close_notify after whole answers;
// the pace, rate and close options over TLS; records that share a segment.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/driver_common.h"
#include "support/echo_server.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "tls/test_certs.h"
#include "tls/tls_raw_client.h"

namespace pellidor::test {
namespace {

using pellidor::test::TlsRawClient;
using std::chrono::seconds;

std::string RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen() & 0xff);
  return s;
}

class TlsRun : public ::testing::Test, public EchoPrologue {
 protected:
  void SetUp() override { ASSERT_TRUE(pki.WriteStandardSet()); }

  // pellidor-echo speaking TLS with the certificate `cert` (server, other,
  // self) on its main port, then `extra` flags.
  [[nodiscard]] bool StartTlsEcho(const std::string& cert, std::vector<std::string> extra = {},
                                  int threads = 2) {
    EchoServer::Options o;
    o.threads = threads;
    o.args = {"--tls-cert", dir.File(cert + ".pem"), "--tls-key", dir.File(cert + ".key")};
    o.args.insert(o.args.end(), extra.begin(), extra.end());
    if (!StartEcho(o)) return false;
    EXPECT_EQ(echo->tls_port(), echo->port());
    return true;
  }

  // pellidor at localhost:<echo port> with --tls-ca, then `extra`.
  std::vector<std::string> Args(std::vector<std::string> extra, bool ca = true) {
    std::vector<std::string> args = {"-i", "localhost", "-p", echo->port_text(), "--tls"};
    if (ca) {
      args.push_back("--tls-ca");
      args.push_back(pki.ca_file());
    }
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }

  // Writes the files of a RESPMOD run; returns their paths.
  std::vector<std::string> Files() {
    contents = {{"small.txt", "a small file\n"},
                {"medium.bin", RandomBytes(70000, 1)},
                {"large.bin", RandomBytes(1 << 20, 2)}};
    std::vector<std::string> paths;
    for (const auto& [name, text] : contents) paths.push_back(dir.Write(name, text));
    return paths;
  }

  // Every RESPMOD exchange recorded came over TLS and carried one of the
  // files whole; returns how many were served.
  size_t CheckRespmodRecords() {
    std::set<uint64_t> fnvs;
    for (const auto& [name, text] : contents) fnvs.insert(Fnv1a64(text));
    size_t served = 0;
    for (const auto& e : OfMethod(echo->Records(), "RESPMOD")) {
      EXPECT_FALSE(e.tls.empty()) << "exchange " << e.exchange << " not over TLS";
      EXPECT_EQ(e.outcome, "served") << "exchange " << e.exchange;
      EXPECT_TRUE(fnvs.count(e.body_fnv)) << "exchange " << e.exchange << " body";
      if (e.outcome == "served") ++served;
    }
    return served;
  }

  TestPki pki{dir.path()};
  std::map<std::string, std::string> contents;
};

TEST_F(TlsRun, RespmodServesEveryRequestOverTls) {
  ASSERT_TRUE(StartTlsEcho("server"));
  std::vector<std::string> args = Args({"-t", "4", "-m", "40"});
  for (const std::string& f : Files()) args.push_back(f);
  RunResult r = RunPellidor(args, seconds(60));
  EXPECT_EQ(r.status.code, 0) << r.err;
  const long long served = LastReportValue(r.out, "Requests served").value_or(-1);
  EXPECT_GE(served, 40);
  EXPECT_EQ(LastReportValue(r.out, "Requests failed"), 0);
  EXPECT_EQ(LastReportValue(r.out, "Requests soft failed"), 0);
  EXPECT_GE(LastReportValue(r.out, "TLS handshakes full").value_or(0), 4);
  ASSERT_TRUE(echo->Stop());
  EXPECT_EQ(static_cast<long long>(CheckRespmodRecords()), served);
  EXPECT_NE(echo->process().Stdout().find("tls full "), std::string::npos);
}

TEST_F(TlsRun, ReqmodServesEveryRequestOverTls) {
  ASSERT_TRUE(StartTlsEcho("server"));
  const std::string list =
      dir.Write("urls.txt", "http://example.invalid/a\nhttp://example.invalid/b.html\n");
  RunResult r = RunPellidor(Args({"-req", "-urls", list, "-t", "2", "-m", "10"}), seconds(60));
  EXPECT_EQ(r.status.code, 0) << r.err;
  const long long served = LastReportValue(r.out, "Requests served").value_or(-1);
  EXPECT_GE(served, 10);
  EXPECT_EQ(LastReportValue(r.out, "Requests failed"), 0);
  EXPECT_EQ(LastReportValue(r.out, "Requests soft failed"), 0);
  ASSERT_TRUE(echo->Stop());
  auto reqmods = OfMethod(echo->Records(), "REQMOD");
  EXPECT_EQ(static_cast<long long>(reqmods.size()), served);
  for (const auto& e : reqmods) {
    EXPECT_EQ(e.outcome, "served");
    EXPECT_FALSE(e.tls.empty());
    EXPECT_EQ(e.uri.rfind("icap://localhost:", 0), 0u) << e.uri;
  }
}

// Workers drop their connections now and then (a served exchange has a
// three in ten chance) and connect again: after each worker's first
// connection, the handshakes resume.
TEST_F(TlsRun, ReconnectsResumeTheirSession) {
  ASSERT_TRUE(StartTlsEcho("server"));
  const int threads = 6;
  std::vector<std::string> args = Args({"-t", std::to_string(threads), "-m", "90"});
  args.push_back(dir.Write("f.txt", "resume me\n"));
  RunResult r = RunPellidor(args, seconds(120));
  EXPECT_EQ(r.status.code, 0) << r.err;
  EXPECT_EQ(LastReportValue(r.out, "Requests failed"), 0);
  ASSERT_TRUE(echo->Stop());
  // The handshake of each connection, as the server saw it.
  std::map<uint64_t, std::string> by_connection;
  for (const auto& e : echo->Records()) by_connection[e.connection] = e.tls;
  int full = 0, resumed = 0;
  for (const auto& [connection, tls] : by_connection) {
    ASSERT_FALSE(tls.empty()) << "connection " << connection;
    (tls.rfind("resumed ", 0) == 0 ? resumed : full)++;
  }
  const int reconnects = static_cast<int>(by_connection.size()) - threads;
  ASSERT_GE(reconnects, 10) << "too few reconnects to judge";
  EXPECT_GE(resumed, reconnects * 9 / 10) << full << " full, " << resumed << " resumed";
  EXPECT_EQ(full, threads);
  // pellidor counts the same.
  EXPECT_EQ(LastReportValue(r.out, "TLS handshakes full"), full);
  EXPECT_EQ(LastReportValue(r.out, "TLS handshakes resumed"), resumed);
  EXPECT_NE(echo->process().Stdout().find("tls full " + std::to_string(full) + " resumed " +
                                          std::to_string(resumed)),
            std::string::npos)
      << echo->process().Stdout();
}

// The handshake counts the echo server printed at its stop ("tls full N
// resumed M failed F"): {full, resumed}, {-1, -1} when missing.
std::pair<int64_t, int64_t> EchoHandshakes(const std::string& out) {
  long long full = -1, resumed = -1;
  const size_t at = out.find("tls full ");
  if (at == std::string::npos ||
      std::sscanf(out.c_str() + at, "tls full %lld resumed %lld", &full, &resumed) != 2) {
    return {-1, -1};
  }
  return {full, resumed};
}

std::vector<std::string> TabFields(const std::string& line) {
  std::vector<std::string> fields;
  std::istringstream in(line);
  for (std::string f; std::getline(in, f, '\t');) fields.push_back(f);
  return fields;
}

// The measurements time every connection's handshake and count it as full
// or resumed, as often as the server made each kind; the log shows the
// handshake on the first exchange of each connection.
TEST_F(TlsRun, MeasurementsTimeAndCountEveryHandshake) {
  ASSERT_TRUE(StartTlsEcho("server"));
  const std::string json = dir.File("tls.json"), log = dir.File("tls.log");
  std::vector<std::string> args =
      Args({"-t", "4", "-m", "60", "--latency", "--json", json, "--log", log});
  args.push_back(dir.Write("f.txt", "timed handshakes\n"));
  RunResult r = RunPellidor(args, seconds(120));
  ASSERT_EQ(r.status.code, 0) << r.err;
  EXPECT_EQ(LastReportValue(r.out, "Requests failed"), 0);
  ASSERT_TRUE(echo->Stop());

  std::map<uint64_t, std::string> by_connection;
  for (const auto& e : echo->Records()) by_connection[e.connection] = e.tls;
  int64_t recorded_resumed = 0;
  for (const auto& [connection, tls] : by_connection)
    recorded_resumed += StartsWith(tls, "resumed ");
  const auto [echo_full, echo_resumed] = EchoHandshakes(echo->process().Stdout());
  ASSERT_GE(echo_full, 0) << echo->process().Stdout();
  const int64_t connections = static_cast<int64_t>(by_connection.size());
  ASSERT_EQ(echo_full + echo_resumed, connections);
  ASSERT_GE(echo_resumed, 1) << "no reconnect resumed: nothing to tell the kinds apart";
  EXPECT_EQ(echo_resumed, recorded_resumed);

  const auto m = ReadJsonLines(json);
  ASSERT_FALSE(m.empty());
  EXPECT_EQ(Num(m, "latency.tls.count"), connections);
  EXPECT_EQ(Num(m, "histogram.tls.count"), connections);
  EXPECT_EQ(Num(m, "sum_second_count.tls"), connections);
  EXPECT_GE(Num(m, "latency.tls.min"), 1);
  EXPECT_EQ(Num(m, "final.tls.full") + Num(m, "final.tls.resumed"), connections);
  EXPECT_EQ(Num(m, "final.tls.full"), echo_full);
  EXPECT_EQ(Num(m, "final.tls.resumed"), echo_resumed);
  for (const char* kind : {"full", "resumed"}) {
    SCOPED_TRACE(kind);
    EXPECT_EQ(Num(m, std::string("sum_delta.tls.") + kind),
              Num(m, std::string("final.tls.") + kind));
    EXPECT_EQ(Num(m, std::string("last_total.tls.") + kind),
              Num(m, std::string("final.tls.") + kind));
  }
  // Every line carries the counts, the final one too.
  EXPECT_EQ(Num(m, "lines_with_tls_handshakes"), Num(m, "seconds") + 1);
  // The report's counts (the TLS client's) agree.
  EXPECT_EQ(LastReportValue(r.out, "TLS handshakes full"), echo_full);
  EXPECT_EQ(LastReportValue(r.out, "TLS handshakes resumed"), echo_resumed);

  const size_t block = r.out.find("Latency:\n");
  ASSERT_NE(block, std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\n  tls ", block), std::string::npos) << r.out;

  // The log: the handshake column holds a time exactly on the first
  // exchange of each connection.
  std::istringstream in(ReadFile(log));
  std::string line;
  ASSERT_TRUE(std::getline(in, line));
  const auto header = TabFields(line);
  ASSERT_EQ(header.size(), 20u);
  ASSERT_EQ(header[15], "tls_us");
  int64_t timed = 0;
  while (std::getline(in, line)) {
    const auto f = TabFields(line);
    ASSERT_EQ(f.size(), 20u) << line;
    if (f[3] == "1") {
      EXPECT_NE(f[15], "-") << line;
      ++timed;
    } else {
      EXPECT_EQ(f[15], "-") << line;
    }
  }
  EXPECT_EQ(timed, connections);
}

// A certificate that does not pass: the run ends as a failed connect (status
// 255) and says why, with the cause's name.
TEST_F(TlsRun, CertificateFailuresEachHaveTheirCauseAndMessage) {
  struct Case {
    const char* cert;
    const char* cause;
    const char* message;
  } cases[] = {
      {"other", "[tls.name_mismatch]", "certificate name mismatch"},
      {"self", "[tls.untrusted]", "certificate not trusted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cert);
    ASSERT_TRUE(StartTlsEcho(c.cert));
    std::vector<std::string> args = Args({"-t", "1", "-m", "5"});
    args.push_back(dir.Write("f.txt", "x"));
    RunResult r = RunPellidor(args, seconds(60));
    EXPECT_EQ(r.status.code, 255);
    EXPECT_NE(r.err.find(c.cause), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("TLS handshake with localhost:" + echo->port_text() + " failed"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("Failed to connect to icap server"), std::string::npos) << r.err;
    ASSERT_TRUE(echo->Stop());
    EXPECT_TRUE(OfMethod(echo->Records(), "RESPMOD").empty());
  }
}

// The measurements count TLS failures under their causes: a handshake that
// fails (the run ends), and an alert that fails every exchange.
TEST_F(TlsRun, MeasurementsCountTlsCauses) {
  ASSERT_TRUE(StartTlsEcho("other"));
  std::vector<std::string> args = Args({"-t", "1", "-m", "5", "--latency"});
  args.push_back(dir.Write("f.txt", "x"));
  RunResult r = RunPellidor(args, seconds(60));
  EXPECT_EQ(r.status.code, 255);
  const size_t causes = r.out.find("Failure causes:\n");
  ASSERT_NE(causes, std::string::npos) << r.out;
  EXPECT_NE(r.out.find("tls.name_mismatch", causes), std::string::npos) << r.out;
  ASSERT_TRUE(echo->Stop());

  ASSERT_TRUE(StartTlsEcho("server", {"--tls-client-ca", pki.ca_file()}));
  args = Args({"-t", "1", "-m", "5", "--latency", dir.File("f.txt")});
  auto p = Process::Start(pellidor_path(), args);
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->WaitForStdout("Request failed", seconds(30))) << p->Stdout();
  p->Signal(SIGINT);
  EXPECT_TRUE(p->Wait(seconds(30)).exited);
  const std::string out = p->Stdout();
  const size_t at = out.find("Failure causes:\n");
  ASSERT_NE(at, std::string::npos) << out;
  EXPECT_NE(out.find("tls.alert certificate_required", at), std::string::npos) << out;
}

// The version and cipher the handshakes negotiated: a line of the
// statistics block of its own with --tls (the version the server recorded),
// and the final JSON object's tls_version and tls_cipher; neither without.
TEST_F(TlsRun, NegotiatedVersionAndCipherAreReported) {
  ASSERT_TRUE(StartTlsEcho("server"));
  const std::string json = dir.File("agreed.json");
  std::vector<std::string> args = Args({"-t", "2", "-m", "10", "--json", json});
  args.push_back(dir.Write("f.txt", "which cipher\n"));
  RunResult r = RunPellidor(args, seconds(60));
  ASSERT_EQ(r.status.code, 0) << r.err;
  ASSERT_TRUE(echo->Stop());
  const auto records = OfMethod(echo->Records(), "RESPMOD");
  ASSERT_FALSE(records.empty());
  const std::string& tls = records.front().tls;
  const std::string version = tls.substr(tls.find(' ') + 1);  // "full TLSv1.3"
  ASSERT_EQ(version, "TLSv1.3") << tls;
  const std::string line = "\t TLS negotiated :TLSv1.3 TLS_AES_256_GCM_SHA384\n";
  const size_t last = r.out.rfind("Statistics:\n");
  ASSERT_NE(last, std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\t TLS handshakes resumed :", last), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(line, last), std::string::npos) << r.out;
  EXPECT_EQ(CountOf(r.out, "TLS negotiated"), CountOf(r.out, "Statistics:\n")) << r.out;
  const auto m = ReadJsonLines(json);
  EXPECT_EQ(m.count("final.tls_version") ? m.at("final.tls_version") : "none", "TLSv1.3");
  EXPECT_EQ(m.count("final.tls_cipher") ? m.at("final.tls_cipher") : "none",
            "TLS_AES_256_GCM_SHA384");

  ASSERT_TRUE(StartEcho());
  const std::string clear_json = dir.File("clear.json");
  r = RunPellidor(
      PellidorArgs(*echo, {"-t", "1", "-m", "3", "--json", clear_json, dir.File("f.txt")}),
      seconds(60));
  ASSERT_EQ(r.status.code, 0) << r.err;
  EXPECT_EQ(r.out.find("TLS"), std::string::npos) << r.out;
  EXPECT_EQ(ReadJsonLines(clear_json).count("final.tls_version"), 0u);
}

// The mistakes people make with TLS each get a hint naming the option that
// helps, once per run, after the failure's own text (kept whole): a clear
// client at a TLS port, --tls at a clear port, a certificate that fails its
// check. A clear server that resets requests after a served OPTIONS gets
// none.
TEST_F(TlsRun, CommonMistakesHintAtTheOptionThatHelps) {
  const std::string port = "{port}";
  struct Case {
    const char* name;
    const char* echo_cert;  // "": a clear echo server
    std::vector<std::string> echo_args;
    std::vector<std::string> args;  // after -i localhost -p PORT
    const char* line;               // the whole failure line, {port} for the port; "": none
    const char* hint;               // the hint, which must come exactly this often
    int hints;
  } cases[] = {
      {"clear client at a TLS port",
       "server",
       {},
       {"-t", "3", "-D", "2"},
       "localhost:{port} closed the connection before answering; the server may speak TLS: try "
       "--tls\n",
       "try --tls",
       1},
      {"--tls at a clear port",
       "",
       {},
       {"--tls", "--tls-ca", pki.ca_file(), "-t", "2", "-m", "4"},
       "TLS handshake with localhost:{port} failed: the server did not answer TLS: wrong version "
       "number; the server may speak ICAP in the clear: try without --tls [tls.handshake]\n",
       "try without --tls",
       1},
      {"untrusted certificate",
       "self",
       {},
       {"--tls", "--tls-ca", pki.ca_file(), "-t", "1"},
       "TLS handshake with localhost:{port} failed: certificate not trusted: self-signed "
       "certificate; trust its CA with --tls-ca FILE, or skip the check with --tls-insecure "
       "[tls.untrusted]\n",
       "--tls-insecure",
       1},
      {"certificate for another name",
       "other",
       {},
       {"--tls", "--tls-ca", pki.ca_file(), "-t", "1"},
       "TLS handshake with localhost:{port} failed: certificate name mismatch: hostname mismatch; "
       "connect by a name the certificate holds, or skip the check with --tls-insecure "
       "[tls.name_mismatch]\n",
       "--tls-insecure",
       1},
      {"clear server resetting requests",
       "",
       {"--fault", "reset-mid-request"},
       {"-t", "3", "-D", "2"},
       "connection reset by localhost:{port} before answering\n",
       "--tls",
       0},
  };
  const std::string file = dir.Write("f.txt", "hinted\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (*c.echo_cert) {
      ASSERT_TRUE(StartTlsEcho(c.echo_cert, c.echo_args));
    } else {
      ASSERT_TRUE(StartEcho(c.echo_args));
    }
    std::vector<std::string> args = {"-i", "localhost", "-p", echo->port_text()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.push_back(file);
    RunResult r = RunPellidor(args, seconds(60));
    std::string line = c.line;
    if (const size_t at = line.find(port); at != std::string::npos) {
      line.replace(at, port.size(), echo->port_text());
    }
    if (!line.empty()) {
      EXPECT_EQ(CountOf(r.err, line), 1) << r.err;
    }
    EXPECT_EQ(CountOf(r.err, c.hint), c.hints) << r.err;
    ASSERT_TRUE(echo->Stop());
  }
}

TEST_F(TlsRun, WithoutACaFileTheSystemStoreDecides) {
  ASSERT_TRUE(StartTlsEcho("server"));
  std::vector<std::string> args = Args({"-t", "1", "-m", "5"}, /*ca=*/false);
  args.push_back(dir.Write("f.txt", "x"));
  RunResult r = RunPellidor(args, seconds(60));
  EXPECT_EQ(r.status.code, 255);
  EXPECT_NE(r.err.find("[tls.untrusted]"), std::string::npos) << r.err;
}

TEST_F(TlsRun, InsecureServesWhateverTheCertificateAndWarns) {
  for (const char* cert : {"self", "other"}) {
    SCOPED_TRACE(cert);
    ASSERT_TRUE(StartTlsEcho(cert));
    std::vector<std::string> args = Args({"--tls-insecure", "-t", "2", "-m", "10"}, false);
    args.push_back(dir.Write("f.txt", "insecure\n"));
    RunResult r = RunPellidor(args, seconds(60));
    EXPECT_EQ(r.status.code, 0) << r.err;
    EXPECT_GE(LastReportValue(r.out, "Requests served").value_or(-1), 10);
    EXPECT_EQ(LastReportValue(r.out, "Requests failed"), 0);
    EXPECT_EQ(CountOf(r.err, "Warning: --tls-insecure: the server's certificate is not checked"), 1)
        << r.err;
    ASSERT_TRUE(echo->Stop());
  }
  // At level 0 the warning is not written.
  ASSERT_TRUE(StartTlsEcho("self"));
  std::vector<std::string> args = Args({"--tls-insecure", "-d", "0", "-t", "1", "-m", "2"}, false);
  args.push_back(dir.Write("f.txt", "insecure\n"));
  RunResult r = RunPellidor(args, seconds(60));
  EXPECT_EQ(r.status.code, 0);
  EXPECT_EQ(r.err.find("Warning"), std::string::npos) << r.err;
}

TEST_F(TlsRun, ClientCertificateWhenTheServerAsksForOne) {
  ASSERT_TRUE(StartTlsEcho("server", {"--tls-client-ca", pki.ca_file()}));
  std::vector<std::string> args = Args({"--tls-cert", dir.File("client.pem"), "--tls-key",
                                        dir.File("client.key"), "-t", "2", "-m", "10"});
  args.push_back(dir.Write("f.txt", "with a client certificate\n"));
  RunResult r = RunPellidor(args, seconds(60));
  EXPECT_EQ(r.status.code, 0) << r.err;
  EXPECT_GE(LastReportValue(r.out, "Requests served").value_or(-1), 10);
  EXPECT_EQ(LastReportValue(r.out, "Requests failed"), 0);

  // A key that is not the certificate's: refused before anything starts.
  args = Args({"--tls-cert", dir.File("client.pem"), "--tls-key", dir.File("other.key"), "-t", "1",
               "-m", "1", dir.File("f.txt")});
  r = RunPellidor(args, seconds(30));
  EXPECT_EQ(r.status.code, 255);
  EXPECT_NE(r.err.find("does not match"), std::string::npos) << r.err;
  EXPECT_EQ(r.out.find("Create thread"), std::string::npos);
}

// Without a client certificate the server refuses. In TLS 1.3 the client's
// side of the handshake is over first, so the refusal (an alert) arrives
// with the first answer: every exchange fails, with the alert's name.
TEST_F(TlsRun, MissingClientCertificateFailsWithTheAlert) {
  ASSERT_TRUE(StartTlsEcho("server", {"--tls-client-ca", pki.ca_file()}));
  std::vector<std::string> args = Args({"-t", "1", "-m", "5", "-d", "3"});
  args.push_back(dir.Write("f.txt", "x"));
  auto p = Process::Start(pellidor_path(), args);
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->WaitForStderr("certificate_required", seconds(30))) << p->Stderr();
  EXPECT_TRUE(p->WaitForStdout("Request failed", seconds(30))) << p->Stdout();
  p->Signal(SIGINT);
  EXPECT_TRUE(p->Wait(seconds(30)).exited);
  EXPECT_EQ(LastReportValue(p->Stdout(), "Requests served"), 0);
}

// Answers that end the connection ("Connection: close") without
// close_notify: the answers were whole, so every request is served.
TEST_F(TlsRun, CloseWithoutCloseNotifyAfterWholeAnswersServes) {
  ASSERT_TRUE(StartTlsEcho("server", {"--fault", "close", "--tls-fault", "no-close-notify"}));
  std::vector<std::string> args = Args({"-t", "2", "-m", "10"});
  for (const std::string& f : Files()) args.push_back(f);
  RunResult r = RunPellidor(args, seconds(90));
  EXPECT_EQ(r.status.code, 0) << r.err;
  EXPECT_GE(LastReportValue(r.out, "Requests served").value_or(-1), 10);
  EXPECT_EQ(LastReportValue(r.out, "Requests failed"), 0);
  ASSERT_TRUE(echo->Stop());
  CheckRespmodRecords();
}

// A 16 MiB body streams out while the echo comes back: the client reads
// while it writes, through TLS records both ways.
TEST_F(TlsRun, LargeBodyFullDuplex) {
  ASSERT_TRUE(StartTlsEcho("server"));
  contents = {{"huge.bin", RandomBytes(16 << 20, 3)}};
  std::vector<std::string> args = Args({"-t", "1", "-m", "2"});
  args.push_back(dir.Write("huge.bin", contents["huge.bin"]));
  RunResult r = RunPellidor(args, seconds(120));
  EXPECT_EQ(r.status.code, 0) << r.err;
  EXPECT_EQ(LastReportValue(r.out, "Requests failed"), 0);
  ASSERT_TRUE(echo->Stop());
  EXPECT_GE(CheckRespmodRecords(), 2u);
  EXPECT_GE(LastReportValue(r.out, "Incoming bytes").value_or(0), 2LL * (16 << 20));
}

// The closed loop over TLS: no pause, no drop, so each worker keeps the one
// connection (and the one full handshake) it opened and drives it as fast as
// the server answers, every exchange served over TLS. In 2 s the default
// pace allows each worker at most 5 exchanges (one at once, then one every
// 500 ms); the closed loop must do at least four times that, a bound that
// holds under the sanitizers too.
TEST_F(TlsRun, ClosedLoopKeepsOneConnectionPerWorker) {
  ASSERT_TRUE(StartTlsEcho("server"));
  const int threads = 4;
  std::vector<std::string> args =
      Args({"-t", std::to_string(threads), "--pause", "0", "--drop-share", "0", "-D", "2"});
  for (const std::string& f : Files()) args.push_back(f);
  RunResult r = RunPellidor(args, seconds(60));
  EXPECT_EQ(r.status.code, 0) << r.err;
  EXPECT_NE(r.out.find("Run duration reached. Exiting .....\n"), std::string::npos) << r.out;
  const long long served = LastReportValue(r.out, "Requests served").value_or(-1);
  EXPECT_GE(served, 4 * 5 * threads);
  EXPECT_EQ(LastReportValue(r.out, "Requests failed"), 0);
  EXPECT_EQ(LastReportValue(r.out, "TLS handshakes full"), threads);
  ASSERT_TRUE(echo->Stop());
  EXPECT_EQ(static_cast<long long>(CheckRespmodRecords()), served);
  std::set<uint64_t> connections;
  for (const auto& e : OfMethod(echo->Records(), "RESPMOD")) connections.insert(e.connection);
  EXPECT_EQ(connections.size(), static_cast<size_t>(threads)) << "--drop-share 0 dropped one";
}

// An open-loop rate over TLS holds its schedule: 100 a second for 3 s is
// 300 within 1%, each second after the first within 10% of 100, whatever
// the handshakes of the reconnects cost.
TEST_F(TlsRun, RateHoldsItsScheduleOverTls) {
  ASSERT_TRUE(StartTlsEcho("server"));
  const std::string json = dir.File("rate.json");
  std::vector<std::string> args =
      Args({"-t", "5", "-R", "100", "-D", "3", "--latency", "--json", json});
  args.push_back(dir.Write("f.txt", "on schedule\n"));
  RunResult r = RunPellidor(args, seconds(60));
  EXPECT_EQ(r.status.code, 0) << r.err;
  const auto m = ReadJsonLines(json);
  const int64_t served = Num(m, "final.served");
  EXPECT_GE(served, 297);
  EXPECT_LE(served, 303);
  EXPECT_EQ(Num(m, "final.failed"), 0);
  EXPECT_EQ(Num(m, "settings.rate"), 100);
  EXPECT_EQ(Num(m, "latency.start_lag.count"), served);
  for (int t = 2; t <= 3; ++t) {
    const int64_t s = Num(m, "second." + std::to_string(t) + ".served");
    EXPECT_GE(s, 90) << "second " << t;
    EXPECT_LE(s, 110) << "second " << t;
  }
  ASSERT_TRUE(echo->Stop());
  size_t over_tls = 0;
  for (const auto& e : OfMethod(echo->Records(), "RESPMOD")) over_tls += e.tls.empty() ? 0 : 1;
  EXPECT_EQ(static_cast<int64_t>(over_tls), served);
}

// --close over TLS: with every connection dropped after its exchange, the
// server sees each end as a reset by default and as a FIN with graceful (the
// worker's last connection is left to the end of the process, a FIN).
TEST_F(TlsRun, CloseModesOverTls) {
  const std::string file = dir.Write("f.txt", "drop me\n");
  for (const bool graceful : {false, true}) {
    SCOPED_TRACE(graceful ? "graceful" : "reset");
    ASSERT_TRUE(StartTlsEcho("server"));
    std::vector<std::string> args =
        Args({"-t", "1", "-m", "5", "--drop-share", "1", "--reconnect-wait", "100"});
    if (graceful) args.insert(args.end(), {"--close", "graceful"});
    args.push_back(file);
    RunResult r = RunPellidor(args, seconds(60));
    ASSERT_EQ(r.status.code, 0) << r.err;
    EXPECT_EQ(LastReportValue(r.out, "Requests failed"), 0);
    const auto ends = echo->ConnectionEndsOnceAllClosed();
    ASSERT_TRUE(echo->Stop());
    ASSERT_GE(ends.size(), 5u);
    ExpectClosesAre(ends, graceful);
  }
}

// pellidor-echo reads ahead of the record: requests that come as several
// records in one segment are each answered, whether the server reads on at
// once or only after an answer it holds (--delay) has gone out.
TEST_F(TlsRun, EchoAnswersEveryRecordThatCameInOneSegment) {
  for (const char* delay : {"0", "30"}) {
    SCOPED_TRACE(std::string("--delay ") + delay);
    ASSERT_TRUE(StartTlsEcho("server", {"--delay", delay}));
    tls::ClientConfig cc;
    cc.ca_file = pki.ca_file();
    std::string error;
    auto context = tls::ClientContext::Create(cc, &error);
    ASSERT_NE(context, nullptr) << error;
    TlsRawClient c(*context, "localhost");
    ASSERT_TRUE(c.Connect(echo->port(), seconds(10))) << c.failure().detail;
    const std::string options = "OPTIONS icap://localhost/echo ICAP/1.0\r\nHost: localhost\r\n\r\n";
    const std::string respmod =
        "RESPMOD icap://localhost/echo ICAP/1.0\r\nHost: localhost\r\n"
        "Encapsulated: res-hdr=0, res-body=19\r\n\r\n"
        "HTTP/1.1 200 OK\r\n\r\n5\r\nhello\r\n0\r\n\r\n";
    // Corked, the three records leave in one segment.
    int on = 1, off = 0;
    ASSERT_EQ(setsockopt(c.fd(), IPPROTO_TCP, TCP_CORK, &on, sizeof on), 0);
    for (const std::string* request : {&options, &respmod, &options}) {
      ASSERT_TRUE(c.SendAll(*request, seconds(10)));
    }
    ASSERT_EQ(setsockopt(c.fd(), IPPROTO_TCP, TCP_CORK, &off, sizeof off), 0);
    EXPECT_EQ(c.ReadUntil("\r\n\r\n", seconds(20)).rfind("ICAP/1.0 200 OK", 0), 0u);
    const std::string second = c.ReadUntil("0\r\n\r\n", seconds(20));
    EXPECT_EQ(second.rfind("ICAP/1.0 200 OK", 0), 0u) << second;
    EXPECT_NE(second.find("hello"), std::string::npos) << second;
    EXPECT_EQ(c.ReadUntil("\r\n\r\n", seconds(20)).rfind("ICAP/1.0 200 OK", 0), 0u);
    c.Shutdown();
    ASSERT_TRUE(echo->Stop());
    auto records = echo->Records();
    ASSERT_EQ(records.size(), 3u);
    for (const auto& e : records) {
      EXPECT_EQ(e.outcome, "served") << e.method;
      EXPECT_FALSE(e.tls.empty());
    }
  }
}

TEST_F(TlsRun, DefaultPortWithTlsIs11344) {
  // Nothing is asked to listen on 11344 here: the refused connect names it.
  std::vector<std::string> args = {"-i", "127.0.0.1", "--tls", "-t", "1", "-m", "1", "-d", "3"};
  args.push_back(dir.Write("f.txt", "x"));
  RunResult r = RunPellidor(args, seconds(30));
  EXPECT_EQ(r.status.code, 255);
  EXPECT_NE(r.err.find("127.0.0.1:11344"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace pellidor::test
