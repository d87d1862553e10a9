// End to end: REQMOD load (-req) against pellidor-echo.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "driver_common.h"
#include "support/echo_server.h"
#include "support/paths.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace pellidor::test {
namespace {

class ReqmodRun : public ::testing::Test, public EchoPrologue {};
class ReqmodStop : public ::testing::Test, public EchoPrologue {};

using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::steady_clock;

const std::regex kDateLine(R"(Date: [A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9][0-9] \d\d:\d\d:\d\d \d{4})");

// Ten URLs, in both request-line forms.
const std::vector<std::string> kUrls = {
    "http://first.example/0",    "second.example/1", "ftp://third.example/2",
    "fourth.example/?to=a://b3", "fifth.example/4",  "https://sixth.example/5",
    "seventh.example/6",         "eighth.example/7", "ninth.example/8",
    "tenth.example/9",
};

std::string UrlList() {
  std::string text = "# ten URLs\n\n";
  for (const auto& u : kUrls) text += "  " + u + "\n";
  return text;
}

// The index in kUrls of the URL a request line asks for, -1 if none.
int UrlIndex(const std::string& request_line) {
  for (size_t i = 0; i < kUrls.size(); ++i) {
    const std::string& u = kUrls[i];
    const bool keep = u.find("://") != std::string::npos;
    if (request_line == "GET " + std::string(keep ? "" : "http://") + u + " HTTP/1.1") {
      return static_cast<int>(i);
    }
  }
  return -1;
}

// Checks the HTTP request block and the ICAP extras of one REQMOD exchange
// of the run below. Returns the index of the URL asked for (-1: none).
int ExpectReqmodBlocks(const RecordedExchange& e) {
  EXPECT_EQ(e.req_hdr.size(), 4u);
  if (e.req_hdr.size() != 4u) return -1;
  const int url = UrlIndex(e.req_hdr[0]);
  EXPECT_GE(url, 0) << e.req_hdr[0];
  EXPECT_TRUE(std::regex_match(e.req_hdr[1], kDateLine)) << e.req_hdr[1];
  EXPECT_EQ(e.req_hdr[2], "User-Agent: Pellidor/x.xx");
  EXPECT_EQ(e.req_hdr[3], "X-Http: two");
  EXPECT_TRUE(e.res_hdr.empty());
  EXPECT_FALSE(e.has_body);
  size_t block = 2;
  for (const auto& line : e.req_hdr) block += line.size() + 2;
  EXPECT_EQ(e.IcapHeader("Encapsulated"), "req-hdr=0, null-body=" + std::to_string(block));
  EXPECT_EQ(std::count(e.icap_headers.begin(), e.icap_headers.end(), "X-Load: one"), 1);
  return url;
}

// The URL comes from the last draw: a worker's first request asks for the
// list's first URL; a connection opened after a random drop starts with
// URL 3, 5 or 7 (the drawn value that dropped it); a kept connection never
// asks for those. Checks that of every connection's URLs (in exchange order)
// and returns how many connections started with the first URL.
int FirstUrlStarts(const std::map<uint64_t, std::vector<int>>& urls_by_connection) {
  int first_url_starts = 0;
  for (const auto& [connection, urls] : urls_by_connection) {
    SCOPED_TRACE("connection " + std::to_string(connection));
    if (urls[0] == 0) {
      ++first_url_starts;
    } else {
      EXPECT_TRUE(urls[0] == 3 || urls[0] == 5 || urls[0] == 7) << urls[0];
    }
    for (size_t i = 1; i < urls.size(); ++i) {
      EXPECT_TRUE(urls[i] != 3 && urls[i] != 5 && urls[i] != 7) << urls[i];
    }
  }
  return first_url_starts;
}

// -req -t 3 -m 20: workers a second apart, REQMOD requests with exactly the
// HTTP request block and no body, the URL chosen by the worker's last draw.
TEST_F(ReqmodRun, ThreeWorkersTwentyRequests) {
  ASSERT_TRUE(StartEcho());
  const std::string list = dir.Write("urls.txt", UrlList());
  const std::string file = dir.Write("ignored.txt", "files play no part\n");
  auto p = Process::Start(
      pellidor_path(), PellidorArgs(*echo, {"-req", "-urls", list, "-t", "3", "-m", "20", "-x",
                                            "X-Load: one", "-hx", "X-Http: two", "-rhx",
                                            "X-Resp: none", "-bU", "http://base.example", file}));
  ASSERT_TRUE(p);
  std::vector<steady_clock::time_point> started;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(p->WaitForStdout("Create thread " + std::to_string(i) + "\n", seconds(5)))
        << p->Stdout();
    started.push_back(steady_clock::now());
  }
  ExitStatus st = p->Wait(seconds(40));
  ASSERT_TRUE(echo->Stop());
  EXPECT_EQ(st.code, 0) << st.Describe() << p->Stderr();
  for (int i = 1; i < 3; ++i) {
    const auto gap = started[i] - started[i - 1];
    EXPECT_GT(gap, milliseconds(800)) << i;
    EXPECT_LT(gap, milliseconds(3000)) << i;  // one second's pause, on a loaded machine
  }
  const std::string out = p->Stdout();
  EXPECT_TRUE(StartsWith(out, "Create thread 0\n")) << out;
  EXPECT_EQ(out.find("Files to send"), std::string::npos);
  const size_t oops = out.find("Oops max requests reached. Exiting .....\n");
  ASSERT_NE(oops, std::string::npos) << out;
  for (int i = 0; i < 3; ++i) {
    EXPECT_NE(out.find("Thread " + std::to_string(i) + " exited\n", oops), std::string::npos);
  }
  const long long served = LastReportValue(out, "Requests served").value_or(0);
  EXPECT_GE(served, 20);
  EXPECT_EQ(LastReportValue(out, "Requests failed"), 0);

  const auto all = echo->Records();
  EXPECT_TRUE(OfMethod(all, "RESPMOD").empty());
  const auto reqmods = OfMethod(all, "REQMOD");
  EXPECT_EQ(static_cast<long long>(reqmods.size()), served);
  std::map<uint64_t, std::vector<int>> urls_by_connection;  // in exchange order
  for (const auto& e : reqmods) {
    SCOPED_TRACE("exchange " + std::to_string(e.exchange));
    const int url = ExpectReqmodBlocks(e);
    urls_by_connection[e.connection].push_back(url);
  }
  // The URL comes from the last draw (see FirstUrlStarts).
  const int first_url_starts = FirstUrlStarts(urls_by_connection);
  EXPECT_EQ(first_url_starts, 3);
}

// A server that fails every exchange: a failure is never counted as served
// (as in RESPMOD), so the limit is never reached; every failure is counted
// as one, and SIGINT ends the run with 0.
TEST_F(ReqmodRun, EveryExchangeFailingNeverReachesTheLimit) {
  ASSERT_TRUE(StartEcho({"--fault", "error"}));
  const std::string list = dir.Write("urls.txt", UrlList());
  auto p = Process::Start(pellidor_path(),
                          PellidorArgs(*echo, {"-req", "-urls", list, "-t", "2", "-m", "4"}));
  ASSERT_TRUE(p);
  // Twice the limit of failures, then a report after them.
  ASSERT_TRUE(p->WaitForStdoutCount("Request failed...\n", 8, seconds(30))) << p->Stdout();
  const int reports = CountOf(p->Stdout(), "Running for");
  ASSERT_TRUE(p->WaitForStdoutCount("Running for", reports + 1, seconds(5))) << p->Stdout();
  ASSERT_TRUE(p->Running()) << p->Stdout();
  p->Signal(SIGINT);
  ExitStatus st = p->Wait(seconds(20));
  ASSERT_TRUE(echo->Stop());
  const std::string out = p->Stdout(), err = p->Stderr();
  EXPECT_EQ(st.code, 0) << st.Describe() << out;
  const int failed_lines = CountOf(out, "Request failed...\n");
  EXPECT_GE(failed_lines, 8);
  EXPECT_EQ(LastReportValue(out, "Requests served"), 0);
  EXPECT_EQ(LastReportValue(out, "Requests failed"), failed_lines);
  EXPECT_EQ(CountOf(err, "Error sending requests \n"), failed_lines);
  EXPECT_EQ(out.find("Oops max requests reached"), std::string::npos);
  const auto reqmods = OfMethod(echo->Records(), "REQMOD");
  EXPECT_EQ(static_cast<int>(reqmods.size()), failed_lines);
  for (const auto& e : reqmods) EXPECT_EQ(e.outcome, "error");
}

// -req -urls with no file named is accepted; a one-URL list is asked for by
// every request.
TEST_F(ReqmodRun, NoFileNeededAndOneUrlAlwaysAskedFor) {
  ASSERT_TRUE(StartEcho());
  const std::string list = dir.Write("urls.txt", "only.example/page\n");
  RunResult r =
      RunPellidor(PellidorArgs(*echo, {"-req", "-urls", list, "-t", "1", "-m", "2"}), seconds(20));
  ASSERT_TRUE(echo->Stop());
  EXPECT_EQ(r.status.code, 0) << r.status.Describe() << r.out;
  const auto reqmods = OfMethod(echo->Records(), "REQMOD");
  ASSERT_GE(reqmods.size(), 2u);
  for (const auto& e : reqmods) EXPECT_EQ(e.req_hdr.at(0), "GET http://only.example/page HTTP/1.1");
}

// SIGINT while workers are still being started: the pause is cut short, no
// further worker starts, only the started ones are joined, then the report.
TEST_F(ReqmodStop, SigintWhileWorkersStart) {
  ASSERT_TRUE(StartEcho());
  const std::string list = dir.Write("urls.txt", UrlList());
  auto p = Process::Start(pellidor_path(),
                          PellidorArgs(*echo, {"-req", "-urls", list, "-t", "5", "-m", "0"}));
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->WaitForStdout("Create thread 1\n", seconds(5))) << p->Stdout();
  const auto sent = steady_clock::now();
  p->Signal(SIGINT);
  ExitStatus st = p->Wait(seconds(20));
  EXPECT_LT(steady_clock::now() - sent, seconds(10));
  EXPECT_EQ(st.code, 0) << st.Describe();
  const std::string out = p->Stdout();
  EXPECT_EQ(out.find("Create thread 2"), std::string::npos) << out;
  EXPECT_EQ(out.find("exited"), std::string::npos) << out;
  const size_t sig = out.find("SIGINT signal received for pellidor.\n");
  ASSERT_NE(sig, std::string::npos) << out;
  EXPECT_NE(out.find("Statistics:", sig), std::string::npos);
  EXPECT_TRUE(out.ends_with(" seconds\n")) << out;
  EXPECT_EQ(LastReportValue(out, "Number of threads"), 5);
  ASSERT_TRUE(echo->Stop());
  // Each started worker opened its first connection asking for URL 0; only
  // two workers ever ran.
  std::map<uint64_t, int> first_url;
  for (const auto& e : OfMethod(echo->Records(), "REQMOD")) {
    first_url.emplace(e.connection, UrlIndex(e.req_hdr.at(0)));
  }
  int first_url_starts = 0;
  for (const auto& [connection, url] : first_url) first_url_starts += url == 0;
  EXPECT_GE(first_url_starts, 1);
  EXPECT_LE(first_url_starts, 2);
}

}  // namespace
}  // namespace pellidor::test
