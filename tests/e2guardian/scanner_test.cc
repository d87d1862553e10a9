// pellidor --verdicts against e2guardian as the scanner: REQMOD GETs and
// uploads (POST, PUT) of URLs on and off the banned site list the harness
// gives it (banned.pellidor.test), every verdict checked against the URL
// and the blocked count against e2guardian's access log (which, in ICAP
// mode, has a line for each request it denies and none for the others).
// pellidor talks to e2guardian through a RecordingRelay, so that every
// REQMOD e2guardian was sent is checked too: its HTTP method, and for an
// upload the file as its body byte for byte and its Content-Length.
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
#include "recording_relay.h"
#include "sent_requests.h"
#include "support/echo_server.h"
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
  const char* method;  // as e2guardian logs it and the encapsulated request line has it
  bool upload;         // the options send the file
};

// The value of a "Statistics:" line of pellidor's output ("Requests
// served :40"); -1 when it is not there.
int Statistic(const std::string& out, const std::string& label) {
  const std::string key = "\t " + label + " :";
  const size_t at = out.rfind(key);
  return at == std::string::npos ? -1 : std::atoi(out.c_str() + at + key.size());
}

// Bytes that chunking must carry whole: random, with CR, LF and a look-alike
// of the last chunk inside.
std::string UploadBody() {
  std::string s = e2g::random_bytes(5000, 20240607);
  s.replace(2500, 7, "\r\n0\r\n\r\n");
  return s;
}

// What the REQMODs on the wire add up to.
struct WireCount {
  int reqmods = 0;
  int banned = 0;  // of them to a banned site's URL
};

// Takes apart what pellidor sent on each connection and checks every
// REQMOD: its HTTP method, and for an upload (`file` not null) the file as
// its de-chunked body with a Content-Length of the file's size; a GET has no
// body.
WireCount CheckReqmodsOnTheWire(const std::vector<std::string>& connections,
                                const std::string& method, const std::string* file) {
  WireCount n;
  for (size_t i = 0; i < connections.size(); ++i) {
    SCOPED_TRACE("connection " + std::to_string(i));
    const e2g::SentStream s = e2g::ParseSentRequests(connections[i]);
    EXPECT_EQ(s.error, "");
    EXPECT_EQ(s.cut_bytes, 0u);
    for (const e2g::SentRequest& q : s.requests) {
      if (q.method != "REQMOD") continue;
      ++n.reqmods;
      const std::string line = q.http_head.substr(0, q.http_head.find("\r\n"));
      n.banned += banned(line) ? 1 : 0;
      EXPECT_EQ(q.http_method(), method) << line;
      if (file == nullptr) {
        EXPECT_FALSE(q.has_body) << line;
        continue;
      }
      EXPECT_TRUE(q.has_body) << line;
      EXPECT_EQ(e2g::header_value(q.http_head, "Content-Length"), std::to_string(file->size()))
          << line;
      EXPECT_EQ(q.body.size(), file->size()) << line;
      EXPECT_EQ(pellidor::test::Fnv1a64(q.body), pellidor::test::Fnv1a64(*file)) << line;
    }
  }
  return n;
}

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

  // 40 exchanges of `c` to the URLs of `urls`, through `relay`, with a
  // verdict for each, logged to `log`: the run into *r, the served
  // exchanges counted by verdict into *by.
  void Run(const ScannerCase& c, const std::string& urls, const std::string& log,
           const e2g::RecordingRelay& relay, RunResult* r, std::map<std::string, int>* by);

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

void E2gScanner::Run(const ScannerCase& c, const std::string& urls, const std::string& log,
                     const e2g::RecordingRelay& relay, RunResult* r,
                     std::map<std::string, int>* by) {
  // A new connection for every exchange: after a block page e2guardian
  // answers further REQMODs on the same connection wrongly.
  std::vector<std::string> args = {"-i",        peer_.host,  "-p",   std::to_string(relay.port()),
                                   "-s",        "request",   "-req", "-urls",
                                   urls,        "-t",        "2",    "-m",
                                   "40",        "--pause",   "0",    "--drop-share",
                                   "1",         "--stagger", "0",    "--verdicts",
                                   "--latency", "--log",     log};
  args.insert(args.end(), c.options.begin(), c.options.end());
  *r = pellidor::test::Run(pellidor_, args, 60s);
  ASSERT_EQ(r->status.code, 0) << r->out << r->err;
  const auto rows = tab_rows(log);
  ASSERT_GE(rows.size(), 41u);
  const size_t verdict = rows[0].size() - 1, target = 5;
  ASSERT_EQ(rows[0][verdict], "verdict");
  const size_t outcome = ColumnOf(rows[0], "outcome"), cause = ColumnOf(rows[0], "cause");
  for (size_t i = 1; i < rows.size(); ++i) {
    const auto& f = rows[i];
    // 5.3.5 at times answers a REQMOD on a fresh connection after a block
    // with "req-hdr=0, res-body=N" and no body (README.md): refused, and
    // the exchange is made again; nothing else may fail.
    if (f[outcome] != "served") {
      EXPECT_EQ(f[cause], "protocol.Encapsulated section not allowed here") << f[target];
      continue;
    }
    ++(*by)[f[verdict]];
    // A GET's target is its URL; an upload's is the file sent, whose
    // verdict the log count checks.
    if (!c.upload) {
      EXPECT_EQ(f[verdict], banned(f[target]) ? "blocked" : "clean");
    }
  }
}

TEST_F(E2gScanner, BannedSitesAreBlockedAndTheRestClean) {
  TempDir dir;
  const std::string urls = dir.Write("urls.txt",
                                     "http://banned.pellidor.test/a\n"
                                     "http://127.0.0.1/index.html\n"
                                     "http://banned.pellidor.test/b/c.html?x=1\n"
                                     "http://localhost/images/logo.png\n");
  const std::string file = UploadBody();
  const std::string body = dir.Write("body.bin", file);
  const std::vector<ScannerCase> cases = {
      {"GET", {}, "GET", false},
      {"POST upload", {"--upload", body}, "POST", true},
      {"PUT upload", {"--upload-method", "PUT", body}, "PUT", true},
  };
  for (const ScannerCase& c : cases) {
    SCOPED_TRACE(c.name);
    const int denied_before = denied(c.method);
    e2g::RecordingRelay relay;
    ASSERT_TRUE(relay.Start(peer_.port));
    RunResult r;
    std::map<std::string, int> by;
    ASSERT_NO_FATAL_FAILURE(Run(c, urls, dir.File(std::string(c.method) + ".log"), relay, &r, &by));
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
    // What e2guardian was sent: one REQMOD for each exchange pellidor
    // counted, each a denial in the log when its URL is banned.
    ASSERT_TRUE(relay.WaitForClientsToClose(10s));
    EXPECT_EQ(relay.failed_connects(), 0);
    const WireCount wire =
        CheckReqmodsOnTheWire(relay.Sent(), c.method, c.upload ? &file : nullptr);
    EXPECT_EQ(wire.reqmods,
              Statistic(r.out, "Requests served") + Statistic(r.out, "Requests failed"))
        << r.out;
    EXPECT_GE(wire.reqmods, 40);
    EXPECT_EQ(wire.banned, logged);
  }
}

}  // namespace
