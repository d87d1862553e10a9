// End to end: RESPMOD load against pellidor-echo, as the server records it.
#include <signal.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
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

class RespmodFailures : public ::testing::Test, public EchoPrologue {};
class RespmodLarge : public ::testing::Test, public EchoPrologue {};
class RespmodRun : public ::testing::Test, public EchoPrologue {};

using std::chrono::seconds;

const std::regex kDateLine(R"(Date: [A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9][0-9] \d\d:\d\d:\d\d \d{4})");

// Checks the two HTTP blocks and the body of one RESPMOD exchange that sent
// `content` under the request URL `url`.
void ExpectRespmodBlocks(const RecordedExchange& e, const std::string& url,
                         const std::string& content) {
  SCOPED_TRACE("exchange " + std::to_string(e.exchange));
  ASSERT_EQ(e.req_hdr.size(), 3u);
  EXPECT_EQ(e.req_hdr[0], "GET " + url + " HTTP/1.1");
  EXPECT_TRUE(std::regex_match(e.req_hdr[1], kDateLine)) << e.req_hdr[1];
  EXPECT_EQ(e.req_hdr[2], "User-Agent: Vostrel-Client/x.xx");
  ASSERT_EQ(e.res_hdr.size(), 6u);
  EXPECT_EQ(e.res_hdr[0], "HTTP/1.1 200 OK");
  EXPECT_EQ(e.res_hdr[1], "Filetype: Unknown");
  EXPECT_EQ(e.res_hdr[2], "User: murgeth");
  EXPECT_TRUE(std::regex_match(e.res_hdr[3], kDateLine)) << e.res_hdr[3];
  EXPECT_EQ(e.res_hdr[4], "Last-Modified: " + e.res_hdr[3].substr(6));
  EXPECT_EQ(e.res_hdr[5], "Content-Length: " + std::to_string(content.size()));
  EXPECT_EQ(e.body_length, content.size());
  EXPECT_EQ(e.body, content);
}

// The file (name, request URL) of a request line of the run below: the
// relative "one.txt" or one of two absolute paths in `dir`; empty when none.
std::pair<std::string, std::string> FileOfRequestLine(const std::string& line, const TempDir& dir) {
  if (line == "GET file://one.txt HTTP/1.1") return {"one.txt", "file://one.txt"};
  for (const char* n : {"two.html", "three.bin"}) {
    if (line == "GET file://" + dir.File(n) + " HTTP/1.1") return {n, "file://" + dir.File(n)};
  }
  return {};
}

// -t 4 -m 40 on three files: the progress lines, a report a second, the stop
// at the limit, and on the wire every request with its blocks and its file,
// the files taking turns.
TEST_F(RespmodRun, FourWorkersFortyRequests) {
  ASSERT_TRUE(StartEcho());
  const std::map<std::string, std::string> content = {
      {"one.txt", "first file\n"},
      {"two.html", "<p>second file, a little longer</p>\n"},
      {"three.bin", std::string("third\0file\xff\n", 12)},
  };
  for (const auto& [name, text] : content) dir.Write(name, text);
  // A relative path (working directory: dir) and two absolute ones.
  const std::vector<std::string> files = {"one.txt", dir.File("two.html"), dir.File("three.bin")};
  Process::Options opts;
  opts.cwd = dir.path();
  std::vector<std::string> args = PellidorArgs(*echo, {"-t", "4", "-m", "40"});
  args.insert(args.end(), files.begin(), files.end());
  RunResult r = RunPellidor(args, seconds(40), opts);
  ASSERT_TRUE(echo->Stop());

  EXPECT_EQ(r.status.code, 0) << r.status.Describe() << r.err;
  const std::string& out = r.out;
  EXPECT_TRUE(StartsWith(out,
                         "Files to send:3\nCreate thread 0\nCreate thread 1\n"
                         "Create thread 2\nCreate thread 3\n"))
      << out;
  const size_t oops = out.find("Oops max requests reached. Exiting .....\n");
  ASSERT_NE(oops, std::string::npos) << out;
  EXPECT_GE(CountOf(out.substr(0, oops), "Statistics:"), 2);  // a report a second
  size_t at = oops;
  for (int i = 0; i < 4; ++i) {
    at = out.find("Thread " + std::to_string(i) + " exited\n", at);
    ASSERT_NE(at, std::string::npos) << "Thread " << i << "\n" << out;
  }
  EXPECT_NE(out.find("Statistics:", at), std::string::npos);
  const long long served = LastReportValue(out, "Requests served").value_or(0);
  EXPECT_GE(served, 40);
  EXPECT_EQ(LastReportValue(out, "Requests failed"), 0);
  EXPECT_EQ(LastReportValue(out, "Write Errors"), 0);
  EXPECT_NE(r.err.find("Append file one.txt to file list\n"), std::string::npos) << r.err;

  const auto respmods = OfMethod(echo->Records(), "RESPMOD");
  EXPECT_EQ(static_cast<long long>(respmods.size()), served);
  std::map<std::string, int> per_file;
  std::set<uint64_t> connections;
  for (const auto& e : respmods) {
    ASSERT_FALSE(e.req_hdr.empty());
    const auto [name, url] = FileOfRequestLine(e.req_hdr[0], dir);
    ASSERT_FALSE(name.empty()) << e.req_hdr[0];
    EXPECT_TRUE(StartsWith(url, "file:///") || name == "one.txt");
    ExpectRespmodBlocks(e, url, content.at(name));
    EXPECT_EQ(e.status, 200);
    ++per_file[name];
    connections.insert(e.connection);
  }
  // Round robin: each file takes one turn in three.
  ASSERT_EQ(per_file.size(), 3u);
  const auto [lo, hi] =
      std::minmax({per_file["one.txt"], per_file["two.html"], per_file["three.bin"]});
  EXPECT_LE(hi - lo, 1);
  // Connections are reused (and some dropped at random).
  EXPECT_LT(connections.size(), respmods.size());
}

// One worker: the files go strictly in turn, and -bU builds the request URL
// from the base and the path ("/" between them unless the path has one).
TEST_F(RespmodRun, OneWorkerRoundRobinWithBaseUrl) {
  ASSERT_TRUE(StartEcho());
  dir.Write("a.txt", "A\n");
  const std::string abs = dir.Write("b.txt", "BB\n");
  dir.Write("c.txt", "CCC\n");
  Process::Options opts;
  opts.cwd = dir.path();
  RunResult r = RunPellidor(
      PellidorArgs(
          *echo, {"-t", "1", "-m", "4", "-bU", "http://base.example/root", "a.txt", abs, "c.txt"}),
      seconds(30), opts);
  ASSERT_TRUE(echo->Stop());
  EXPECT_EQ(r.status.code, 0) << r.status.Describe() << r.out;
  const auto respmods = OfMethod(echo->Records(), "RESPMOD");
  ASSERT_GE(respmods.size(), 4u);
  const std::string urls[] = {"http://base.example/root/a.txt", "http://base.example/root" + abs,
                              "http://base.example/root/c.txt"};
  const std::string bodies[] = {"A\n", "BB\n", "CCC\n"};
  for (size_t i = 0; i < respmods.size(); ++i) {
    ExpectRespmodBlocks(respmods[i], urls[i % 3], bodies[i % 3]);
  }
}

// A file that cannot be opened is a soft failure: a log line, "Request
// failed...", nothing sent for it; the next file still takes its turn.
TEST_F(RespmodFailures, UnopenableFileIsASoftFailure) {
  ASSERT_TRUE(StartEcho());
  const std::string good = dir.Write("good.txt", "good\n");
  const std::string missing = dir.File("missing.txt");
  RunResult r =
      RunPellidor(PellidorArgs(*echo, {"-t", "1", "-m", "2", good, missing}), seconds(30));
  ASSERT_TRUE(echo->Stop());
  EXPECT_EQ(r.status.code, 0) << r.status.Describe() << r.out;
  EXPECT_NE(r.err.find("Error opening file " + missing + "\n"), std::string::npos) << r.err;
  const int failed_lines = CountOf(r.out, "Request failed...\n");
  EXPECT_GE(failed_lines, 1);
  EXPECT_EQ(LastReportValue(r.out, "Requests soft failed"), failed_lines);
  EXPECT_EQ(LastReportValue(r.out, "Requests failed"), 0);
  EXPECT_GE(LastReportValue(r.out, "Requests served").value_or(0), 2);
  const auto respmods = OfMethod(echo->Records(), "RESPMOD");
  ASSERT_GE(respmods.size(), 2u);
  for (const auto& e : respmods) EXPECT_EQ(e.req_hdr.at(0), "GET file://" + good + " HTTP/1.1");
}

// The file a run sends is the one its name leads to at each exchange: a
// file rewritten in place, replaced by a rename, and removed, while one
// worker keeps sending it. Each step waits until the server has seen it.
TEST_F(RespmodRun, FileChangedDuringTheRunIsSentAsItIsNow) {
  ASSERT_TRUE(StartEcho());
  const std::string path = dir.Write("body.txt", "first version\n");
  auto p = Process::Start(pellidor_path(), PellidorArgs(*echo, {"-t", "1", "-m", "0", path}));
  ASSERT_TRUE(p);
  // Waits until a served RESPMOD with `content` has been recorded.
  auto seen = [&](const std::string& content) {
    const auto until = std::chrono::steady_clock::now() + seconds(20);
    while (std::chrono::steady_clock::now() < until) {
      for (const auto& e : OfMethod(echo->Records(), "RESPMOD"))
        if (e.outcome == "served" && e.body == content) return true;
      echo->WaitForRecords(echo->Records().size() + 1, std::chrono::milliseconds(500));
    }
    return false;
  };
  ASSERT_TRUE(seen("first version\n"));
  // Rewritten in place, longer: the same file, its new length.
  {
    FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("second, longer version\n", f);
    std::fclose(f);
  }
  EXPECT_TRUE(seen("second, longer version\n"));
  // Replaced by a rename: the new file, not the one still open.
  const std::string next = dir.Write("next.txt", "third\n");
  ASSERT_EQ(std::rename(next.c_str(), path.c_str()), 0);
  EXPECT_TRUE(seen("third\n"));
  // Removed: the exchanges fail softly, as for a file that never was.
  ASSERT_EQ(std::remove(path.c_str()), 0);
  EXPECT_TRUE(p->WaitForStderr("Error opening file " + path + "\n", seconds(20))) << p->Stderr();
  p->Signal(SIGINT);
  const ExitStatus st = p->Wait(seconds(30));
  EXPECT_TRUE(st.exited) << st.Describe();
  for (const auto& e : OfMethod(echo->Records(), "RESPMOD")) {
    if (e.outcome != "served") continue;
    const std::string& b = e.body;
    // (Empty: an exchange between the truncation and the write.)
    EXPECT_TRUE(b.empty() || b == "first version\n" || b == "second, longer version\n" ||
                b == "third\n")
        << b;
    // Every exchange announced the length it sent.
    EXPECT_EQ(e.res_hdr.at(5), "Content-Length: " + std::to_string(b.size()));
  }
}

// Answers that fail after the request went out are hard failures: the
// failure counter moves, nothing counts as served, and every failed exchange
// costs the connection.
TEST_F(RespmodFailures, FailedAnswersAreHardFailures) {
  for (const char* fault : {"error", "close-mid-answer"}) {
    SCOPED_TRACE(fault);
    ASSERT_TRUE(StartEcho({"--fault", fault}));
    const std::string file = dir.Write("a.txt", "payload\n");
    auto p = Process::Start(pellidor_path(), PellidorArgs(*echo, {"-t", "2", "-m", "0", file}));
    ASSERT_TRUE(p);
    // Two reports and two failures before the stop ("Running for 2 seconds"
    // counts wall-clock seconds and can close the first report).
    ASSERT_TRUE(p->WaitForStdoutCount("Running for ", 2, seconds(8))) << p->Stdout();
    ASSERT_TRUE(p->WaitForStdoutCount("Request failed...\n", 2, seconds(8))) << p->Stdout();
    p->Signal(SIGINT);
    ExitStatus st = p->Wait(seconds(10));
    ASSERT_TRUE(echo->Stop());
    EXPECT_EQ(st.code, 0) << st.Describe();
    const std::string out = p->Stdout();
    const int failed_lines = CountOf(out, "Request failed...\n");
    EXPECT_GE(failed_lines, 2) << out;
    EXPECT_EQ(LastReportValue(out, "Requests failed"), failed_lines);
    EXPECT_EQ(LastReportValue(out, "Requests served"), 0);
    EXPECT_EQ(LastReportValue(out, "Requests soft failed"), 0);
    EXPECT_EQ(LastReportValue(out, "Incoming bytes"), 0);
    EXPECT_EQ(CountOf(p->Stderr(), "Error sending requests \n"), failed_lines);
    const auto respmods = OfMethod(echo->Records(), "RESPMOD");
    EXPECT_EQ(static_cast<int>(respmods.size()), failed_lines);
    std::set<uint64_t> connections;
    for (const auto& e : respmods) connections.insert(e.connection);
    EXPECT_EQ(connections.size(), respmods.size());  // no connection outlives a failure
  }
}

// "Connection: close" on every answer: each exchange is served, then the
// worker reconnects, so no two requests share a connection.
TEST_F(RespmodFailures, ConnectionCloseServesAndReconnects) {
  ASSERT_TRUE(StartEcho({"--fault", "close"}));
  const std::string file = dir.Write("a.txt", "payload\n");
  RunResult r = RunPellidor(PellidorArgs(*echo, {"-t", "2", "-m", "6", file}), seconds(30));
  ASSERT_TRUE(echo->Stop());
  EXPECT_EQ(r.status.code, 0) << r.status.Describe() << r.out;
  const long long served = LastReportValue(r.out, "Requests served").value_or(0);
  EXPECT_GE(served, 6);
  const auto all = echo->Records();
  const auto respmods = OfMethod(all, "RESPMOD");
  std::set<uint64_t> connections;
  int served_records = 0;
  for (const auto& e : respmods) {
    connections.insert(e.connection);
    if (e.outcome == "served") ++served_records;
  }
  EXPECT_EQ(served_records, served);
  EXPECT_EQ(connections.size(), respmods.size());
}

// A file past 2 GiB: Content-Length carries its true size, and the byte
// counters are printed whole past 32 bits.
TEST_F(RespmodLarge, FilePastTwoGibibytes) {
  ASSERT_TRUE(StartEcho(EchoServer::Options{{"--record-body-max", "16"}, 2, false, true}));
  const std::string big = dir.File("big.bin");
  const long long size = (1LL << 31) + 5;
  ASSERT_EQ(truncate(dir.Write("big.bin", "x").c_str(), size), 0);
  RunResult r =
      pellidor::test::RunPellidor(PellidorArgs(*echo, {"-t", "1", "-m", "1", big}), seconds(50));
  ASSERT_TRUE(echo->Stop());
  EXPECT_EQ(r.status.code, 0) << r.status.Describe() << r.out;
  const auto respmods = OfMethod(echo->Records(), "RESPMOD");
  ASSERT_GE(respmods.size(), 1u);
  for (const auto& e : respmods) {
    ASSERT_EQ(e.res_hdr.size(), 6u);
    EXPECT_EQ(e.res_hdr[5], "Content-Length: " + std::to_string(size));
    EXPECT_EQ(e.body_length, static_cast<uint64_t>(size));
  }
  const long long served = LastReportValue(r.out, "Requests served").value_or(0);
  ASSERT_GE(served, 1);
  EXPECT_GE(LastReportValue(r.out, "Outgoing bytes").value_or(0), served * size);
  EXPECT_GE(LastReportValue(r.out, "Incoming bytes").value_or(0), served * size);
}

}  // namespace
}  // namespace pellidor::test
