// pellidor --verdicts against e2guardian as the scanner: REQMOD GETs and
// uploads (POST, PUT) of URLs on and off the banned site list the harness
// gives it (banned.pellidor.test), every verdict checked against the URL
// and the blocked count against e2guardian's access log (which, in ICAP
// mode, has a line for each request it denies and none for the others).
// Runs through run-in-netns.sh with E2GUARDIAN_ACCESS_LOG=1.
#include <gtest/gtest.h>
#include <algorithm>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2g_peer.h"
#include "support/paths.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using pellidor::test::RunResult;
using pellidor::test::TempDir;

std::vector<std::vector<std::string>> tab_rows(const std::string& path) {
  std::vector<std::vector<std::string>> rows;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> fields;
    std::istringstream words(line);
    for (std::string f; std::getline(words, f, '\t');) fields.push_back(f);
    rows.push_back(fields);
  }
  return rows;
}

bool banned(const std::string& url) {
  return url.find("://banned.pellidor.test/") != std::string::npos;
}

struct ScannerCase {
  const char* name;
  std::vector<std::string> options;
  const char* method;  // as e2guardian logs it
};

class E2gScanner : public ::testing::Test {
 protected:
  void SetUp() override {
    E2G_REQUIRE_PEER(peer_);
    pellidor_ = pellidor::test::pellidor_path();
    if (pellidor_.empty()) GTEST_SKIP() << "this build has no pellidor binary";
    const char* rundir = std::getenv("PELLIDOR_E2G_RUNDIR");
    if (rundir == nullptr) GTEST_SKIP() << "run through run-in-netns.sh";
    access_log_ = std::string(rundir) + "/access.log";
  }

  // Lines of the access log denying `method` requests so far.
  int denied(const std::string& method) {
    int n = 0;
    for (const auto& f : tab_rows(access_log_))
      n += f.size() > 15 && f[6] == method && f[15].rfind("*DENIED*", 0) == 0 ? 1 : 0;
    return n;
  }

  e2g::Peer peer_;
  std::string pellidor_;
  std::string access_log_;
};

// The index of the column named `name` in a log's header row.
size_t ColumnOf(const std::vector<std::string>& header, const std::string& name) {
  const auto at = std::find(header.begin(), header.end(), name);
  EXPECT_NE(at, header.end()) << name;
  return static_cast<size_t>(at - header.begin());
}

TEST_F(E2gScanner, BannedSitesAreBlockedAndTheRestClean) {
  TempDir dir;
  const std::string urls = dir.Write("urls.txt",
                                     "http://banned.pellidor.test/a\n"
                                     "http://127.0.0.1/index.html\n"
                                     "http://banned.pellidor.test/b/c.html?x=1\n"
                                     "http://localhost/images/logo.png\n");
  const std::string body = dir.Write("body.bin", std::string(5000, 'u'));
  const std::vector<ScannerCase> cases = {
      {"GET", {}, "GET"},
      {"POST upload", {"--upload", body}, "POST"},
      {"PUT upload", {"--upload-method", "PUT", body}, "PUT"},
  };
  for (const ScannerCase& c : cases) {
    SCOPED_TRACE(c.name);
    const int denied_before = denied(c.method);
    const std::string log = dir.File(std::string(c.method) + ".log");
    // A new connection for every exchange: after a block page e2guardian
    // answers further REQMODs on the same connection wrongly.
    std::vector<std::string> args = {"-i",        peer_.host,  "-p",   std::to_string(peer_.port),
                                     "-s",        "request",   "-req", "-urls",
                                     urls,        "-t",        "2",    "-m",
                                     "40",        "--pause",   "0",    "--drop-share",
                                     "1",         "--stagger", "0",    "--verdicts",
                                     "--latency", "--log",     log};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const RunResult r = pellidor::test::Run(pellidor_, args, 60s);
    ASSERT_EQ(r.status.code, 0) << r.out << r.err;
    const auto rows = tab_rows(log);
    ASSERT_GE(rows.size(), 41u);
    const size_t verdict = rows[0].size() - 1, target = 5;
    ASSERT_EQ(rows[0][verdict], "verdict");
    const size_t outcome = ColumnOf(rows[0], "outcome"), cause = ColumnOf(rows[0], "cause");
    std::map<std::string, int> by;
    for (size_t i = 1; i < rows.size(); ++i) {
      const auto& f = rows[i];
      // 5.3.5 at times answers a REQMOD on a fresh connection after a block
      // with "req-hdr=0, res-body=N" and no body (README.md): refused, and
      // the exchange is made again; nothing else may fail.
      if (f[outcome] != "served") {
        EXPECT_EQ(f[cause], "protocol.Encapsulated section not allowed here") << f[target];
        continue;
      }
      ++by[f[verdict]];
      // A GET's target is its URL; an upload's is the file sent, whose
      // verdict the log count below checks.
      if (c.options.empty()) {
        EXPECT_EQ(f[verdict], banned(f[target]) ? "blocked" : "clean");
      }
    }
    EXPECT_EQ(by["blocked"] + by["clean"], 40);
    EXPECT_GT(by["blocked"], 0);
    EXPECT_GT(by["clean"], 0);
    // e2guardian writes its log lines a moment after it answers.
    int logged = 0;
    for (int i = 0; i < 50 && (logged = denied(c.method) - denied_before) < by["blocked"]; ++i)
      std::this_thread::sleep_for(100ms);
    EXPECT_EQ(logged, by["blocked"]);
    EXPECT_NE(r.out.find("Verdicts: clean " + std::to_string(by["clean"]) +
                         ", modified 0, blocked " + std::to_string(by["blocked"]) + "\n"),
              std::string::npos)
        << r.out;
  }
}

}  // namespace
