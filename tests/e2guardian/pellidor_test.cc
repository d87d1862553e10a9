// The pellidor binary, end to end, against e2guardian: both modes run to
// their request limit with every request served and none failed.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "e2g_peer.h"
#include "support/paths.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using e2g::random_bytes;
using pellidor::test::RunResult;
using pellidor::test::TempDir;

// The values of the last "Statistics:" report in `out`.
struct Report {
  int files = -1, threads = -1, served = -1, failed = -1, soft_failed = -1;
  long long in_bytes = -1, out_bytes = -1;
};
std::optional<Report> last_report(const std::string& out) {
  size_t at = out.rfind("Statistics:");
  if (at == std::string::npos) return std::nullopt;
  const std::string text = out.substr(at);
  auto value = [&](const char* label) -> long long {
    std::smatch m;
    if (!std::regex_search(text, m, std::regex(std::string("\\s") + label + " :(-?[0-9]+)\n")))
      return -1;
    return std::stoll(m[1]);
  };
  Report r;
  r.files = static_cast<int>(value("Files used"));
  r.threads = static_cast<int>(value("Number of threads"));
  r.served = static_cast<int>(value("Requests served"));
  r.failed = static_cast<int>(value("Requests failed"));
  r.soft_failed = static_cast<int>(value("Requests soft failed"));
  r.in_bytes = value("Incoming bytes");
  r.out_bytes = value("Outgoing bytes");
  return r;
}

class E2gPellidor : public ::testing::Test {
 protected:
  void SetUp() override {
    E2G_REQUIRE_PEER(peer_);
    pellidor_ = pellidor::test::pellidor_path();
    if (pellidor_.empty()) GTEST_SKIP() << "this build has no pellidor binary";
  }

  RunResult run(std::vector<std::string> args) {
    // -d 3: the client layer says why an exchange failed.
    std::vector<std::string> all = target_;
    if (all.empty()) all = {"-i", peer_.host, "-p", std::to_string(peer_.port)};
    all.insert(all.end(), {"-d", "3"});
    all.insert(all.end(), args.begin(), args.end());
    return pellidor::test::Run(pellidor_, all, 60s);
  }

  // -s response -x X-ICAP-E2G -t 4 -m 40 on four files: every request served.
  void RespmodRunServes() {
    TempDir dir;
    std::vector<std::string> files = {
        dir.Write("empty.dat", ""),
        dir.Write("small.txt", random_bytes(100, 1)),
        dir.Write("beyond-preview.dat", random_bytes(600, 2)),
        dir.Write("large.dat", random_bytes(1 << 20, 3)),
    };
    std::vector<std::string> args = {"-s", "response", "-x", std::string(e2g::kE2gRespmodHeader),
                                     "-t", "4",        "-m", "40"};
    args.insert(args.end(), files.begin(), files.end());
    RunResult r = run(args);
    SCOPED_TRACE("stdout:\n" + r.out + "\nstderr:\n" + r.err);
    EXPECT_TRUE(r.status.exited) << r.status.Describe();
    EXPECT_EQ(r.status.code, 0);
    std::optional<Report> rep = last_report(r.out);
    ASSERT_TRUE(rep.has_value());
    EXPECT_EQ(rep->files, 4);
    EXPECT_EQ(rep->threads, 4);
    EXPECT_GE(rep->served, 40);
    EXPECT_EQ(rep->failed, 0);
    EXPECT_EQ(rep->soft_failed, 0);
    // Each of the first 40 exchanges sent at least one file in turn; the
    // large one goes out and comes back about ten times.
    EXPECT_GT(rep->out_bytes, 9LL << 20);
    EXPECT_GT(rep->in_bytes, 9LL << 20);
    EXPECT_EQ(r.out.find("Request failed..."), std::string::npos);
  }

  // -req -urls F -t 2 -m 10: every request served.
  void ReqmodRunServes() {
    TempDir dir;
    std::string urls = dir.Write("urls.txt",
                                 "# plain pages, none of them blocked\n"
                                 "http://127.0.0.1/index.html\n"
                                 "  http://127.0.0.1/a/b/c.html?x=1&y=2  \n"
                                 "\n"
                                 "http://localhost/images/logo.png\n"
                                 "http://127.0.0.1:8080/search?q=icap\n");
    RunResult r = run({"-req", "-s", "request", "-urls", urls, "-t", "2", "-m", "10"});
    SCOPED_TRACE("stdout:\n" + r.out + "\nstderr:\n" + r.err);
    EXPECT_TRUE(r.status.exited) << r.status.Describe();
    EXPECT_EQ(r.status.code, 0);
    std::optional<Report> rep = last_report(r.out);
    ASSERT_TRUE(rep.has_value());
    EXPECT_EQ(rep->threads, 2);
    EXPECT_GE(rep->served, 10);
    EXPECT_EQ(rep->failed, 0);
    EXPECT_EQ(rep->soft_failed, 0);
    EXPECT_GT(rep->in_bytes, 0);
    EXPECT_GT(rep->out_bytes, 0);
    EXPECT_EQ(r.out.find("Request failed..."), std::string::npos);
  }

  e2g::Peer peer_;
  std::string pellidor_;
  // Where pellidor is pointed (-i, -p and any TLS flags); empty: e2guardian's
  // plain ICAP port.
  std::vector<std::string> target_;
};

TEST_F(E2gPellidor, RespmodRunServesEveryRequest) {
  RespmodRunServes();
}

// Without the X-ICAP-E2G line every RESPMOD is refused (418 and a close):
// each counts as failed, nothing as served, so only SIGINT ends the run, and
// then with status 0 and the final report.
TEST_F(E2gPellidor, RespmodWithoutTheE2gHeaderFailsEveryRequest) {
  TempDir dir;
  std::string file = dir.Write("page.html", random_bytes(300, 4));
  auto p =
      pellidor::test::Process::Start(pellidor_, {"-i", peer_.host, "-p", std::to_string(peer_.port),
                                                 "-s", "response", "-t", "2", "-m", "5", file});
  ASSERT_NE(p, nullptr);
  // Each worker fails, waits a second and reconnects: some failures within 3 s.
  EXPECT_TRUE(p->WaitForStdout("Request failed...", 5s));
  std::this_thread::sleep_for(2s);
  p->Signal(SIGINT);
  pellidor::test::ExitStatus st = p->Wait(15s);
  SCOPED_TRACE("stdout:\n" + p->Stdout() + "\nstderr:\n" + p->Stderr());
  EXPECT_TRUE(st.exited) << st.Describe();
  EXPECT_EQ(st.code, 0);
  std::optional<Report> rep = last_report(p->Stdout());
  ASSERT_TRUE(rep.has_value());
  EXPECT_EQ(rep->served, 0);
  EXPECT_GE(rep->failed, 2);
  EXPECT_EQ(rep->soft_failed, 0);
  EXPECT_EQ(rep->in_bytes, 0);
  EXPECT_EQ(rep->out_bytes, 0);
}

TEST_F(E2gPellidor, ReqmodRunServesEveryRequest) {
  ReqmodRunServes();
}

// The same runs over TLS, through stunnel4 in front of e2guardian
// (run-in-netns.sh --stunnel): the certificate checked against the test CA
// and the address 127.0.0.1.
class E2gTlsPellidor : public E2gPellidor {
 protected:
  void SetUp() override {
    E2gPellidor::SetUp();
    if (IsSkipped()) return;
    const char* port = std::getenv("PELLIDOR_E2G_TLS_PORT");
    const char* dir = std::getenv("PELLIDOR_E2G_TLS_DIR");
    if (port == nullptr || dir == nullptr) {
      const char* ci = std::getenv("CI");
      if (ci != nullptr && std::string(ci) == "true") FAIL() << "no stunnel in front of e2guardian";
      GTEST_SKIP() << "no stunnel: run through run-in-netns.sh --stunnel";
    }
    target_ = {"-i", peer_.host, "-p", port, "--tls", "--tls-ca", std::string(dir) + "/ca.pem"};
  }
};

TEST_F(E2gTlsPellidor, RespmodRunServesEveryRequest) {
  RespmodRunServes();
}

TEST_F(E2gTlsPellidor, ReqmodRunServesEveryRequest) {
  ReqmodRunServes();
}

}  // namespace
