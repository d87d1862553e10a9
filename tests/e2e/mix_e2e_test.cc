// End-to-end tests of the body mixes: --weights, --body-sizes and
// --body-pattern, with the real pellidor against pellidor-echo on
// 127.0.0.1: the shares sent, the bodies on the wire and the figures by
// class in the --latency table and the final JSON object.
#include <chrono>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/driver_common.h"

namespace pellidor::test {
namespace {

using std::chrono::seconds;

class MixRun : public ::testing::Test, public EchoPrologue {};

// The rows of the "Classes:" table of the --latency block: name -> the
// words after the name (count, share, p50, p99, then the verdicts).
std::map<std::string, std::vector<std::string>> ClassRows(const std::string& out) {
  std::map<std::string, std::vector<std::string>> rows;
  const size_t at = out.find("Classes:\n  class ");
  if (at == std::string::npos) return rows;
  std::istringstream in(out.substr(out.find('\n', out.find('\n', at) + 1) + 1));
  for (std::string line; std::getline(in, line) && StartsWith(line, "  ");) {
    std::istringstream words(line);
    std::string name, w;
    words >> name;
    while (words >> w) rows[name].push_back(w);
  }
  return rows;
}

// Served exchanges the echo recorded, by the decoded body length.
std::map<uint64_t, int> ByLength(const std::vector<RecordedExchange>& records) {
  std::map<uint64_t, int> n;
  for (const RecordedExchange& e : records)
    if (e.outcome == "served") ++n[e.body_length];
  return n;
}

// |seen - share of total| within 2% of the total.
void ExpectShare(int64_t seen, double share, int64_t total, const std::string& what) {
  EXPECT_LE(std::abs(static_cast<double>(seen) - share * static_cast<double>(total)),
            0.02 * static_cast<double>(total))
      << what << ": " << seen << " of " << total;
}

TEST_F(MixRun, BodySizesFollowTheirWeights) {
  ASSERT_TRUE(StartEcho({"--record-body-max", "0"}));
  const std::string json = dir.File("mix.json");
  const RunResult r = RunPellidor(ClosedLoop(*echo, 8, 10000,
                                             {"--body-sizes", "1k:60,100k:30,5M:10", "--latency",
                                              "--verdicts", "--json", json}),
                                  seconds(120));
  ASSERT_EQ(r.status.code, 0) << r.err;
  ASSERT_TRUE(echo->Stop());
  EXPECT_NE(r.out.find("Requests served :10000\n"), std::string::npos) << r.out;
  const std::map<uint64_t, int> wire = ByLength(OfMethod(echo->Records(), "RESPMOD"));
  const auto rows = ClassRows(r.out);
  const auto figures = ReadJsonLines(json);
  ASSERT_EQ(rows.size(), 3u) << r.out;
  const std::vector<std::tuple<std::string, uint64_t, double>> classes = {
      {"1k", 1024, 0.6}, {"100k", 102400, 0.3}, {"5M", 5 << 20, 0.1}};
  for (const auto& [name, bytes, share] : classes) {
    SCOPED_TRACE(name);
    const auto row = rows.at(name);
    ASSERT_EQ(row.size(), 7u);
    const int64_t count = std::stoll(row[0]);
    ExpectShare(count, share, 10000, "the table's count");
    EXPECT_EQ(wire.count(bytes) ? wire.at(bytes) : 0, count);  // what the echo saw
    EXPECT_EQ(row[4], row[0]);                                 // every one clean
    EXPECT_EQ(Num(figures, "class." + name + ".count"), count);
    EXPECT_EQ(Num(figures, "class." + name + ".clean"), count);
    EXPECT_GT(Num(figures, "class." + name + ".p99_us"), 0);
  }
  EXPECT_EQ(wire.size(), 3u);  // no body of another length
}

TEST_F(MixRun, FileWeightsGiveTheFilesTheirShares) {
  ASSERT_TRUE(StartEcho({"--record-body-max", "0"}));
  const std::string a = dir.Write("a.txt", std::string(300, 'a'));
  const std::string b = dir.Write("b@1", std::string(700, 'b'));  // '@' is part of the name
  const int exchanges = 10000;
  const RunResult r = RunPellidor(
      ClosedLoop(*echo, 4, exchanges, {"--weights", "3,1", "--latency", a, b}), seconds(60));
  ASSERT_EQ(r.status.code, 0) << r.err;
  ASSERT_TRUE(echo->Stop());
  const std::map<uint64_t, int> wire = ByLength(OfMethod(echo->Records(), "RESPMOD"));
  const auto rows = ClassRows(r.out);
  ASSERT_EQ(rows.size(), 2u) << r.out;
  ExpectShare(std::stoll(rows.at(a)[0]), 0.75, exchanges, a);
  ExpectShare(std::stoll(rows.at(b)[0]), 0.25, exchanges, b);
  EXPECT_EQ(wire.at(300), std::stoi(rows.at(a)[0]));
  EXPECT_EQ(wire.at(700), std::stoi(rows.at(b)[0]));
  EXPECT_EQ(rows.at(a).size(), 4u);  // no verdict columns without --verdicts
}

TEST_F(MixRun, PatternSharesAreExactAndBlocked) {
  ASSERT_TRUE(StartEcho({"--block", "EICAR-STANDARD-ANTIVIRUS-TEST-FILE"}));
  const std::string eicar = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";
  const RunResult r = RunPellidor(
      ClosedLoop(*echo, 4, 2000,
                 {"--body-sizes", "1k:3,64k:1", "--body-pattern", eicar + ":10%", "--expect",
                  "*-pattern=blocked", "--expect", "*=clean", "--max-failures", "0", "--latency"}),
      seconds(60));
  ASSERT_EQ(r.status.code, 0) << r.out << r.err;
  ASSERT_TRUE(echo->Stop());
  const auto rows = ClassRows(r.out);
  ASSERT_EQ(rows.size(), 2u) << r.out;
  EXPECT_EQ(rows.at("1k")[0], "1500");
  EXPECT_EQ(rows.at("1k")[4], "1350");
  EXPECT_EQ(rows.at("1k")[6], "150");
  EXPECT_EQ(rows.at("64k")[0], "500");
  EXPECT_EQ(rows.at("64k")[6], "50");
  int blocked = 0;
  for (const RecordedExchange& e : OfMethod(echo->Records(), "RESPMOD"))
    blocked += StartsWith(e.scan, "blocked") ? 1 : 0;
  EXPECT_EQ(blocked, 200);
  EXPECT_NE(r.out.find("Verdicts: clean 1800, modified 0, blocked 200\n"), std::string::npos);
}

TEST_F(MixRun, SyntheticUploads) {
  ASSERT_TRUE(StartEcho());
  const RunResult r = RunPellidor(
      ClosedLoop(*echo, 2, 100,
                 {"-req", "--upload", "--upload-method", "PUT", "-bU", "http://up.example",
                  "--body-sizes", "1k:1,3k:1", "--verdicts", "--latency"}),
      seconds(60));
  ASSERT_EQ(r.status.code, 0) << r.err;
  ASSERT_TRUE(echo->Stop());
  const auto sent = OfMethod(echo->Records(), "REQMOD");
  ASSERT_EQ(sent.size(), 100u);
  std::map<std::string, int> lines;
  for (const RecordedExchange& e : sent) {
    ASSERT_FALSE(e.req_hdr.empty());
    ++lines[e.req_hdr[0] + " " + std::to_string(e.body_length)];
  }
  EXPECT_EQ(lines["PUT http://up.example/synthetic-1k HTTP/1.1 1024"], 50);
  EXPECT_EQ(lines["PUT http://up.example/synthetic-3k HTTP/1.1 3072"], 50);
  EXPECT_NE(r.out.find("Verdicts: clean 100, modified 0, blocked 0\n"), std::string::npos) << r.out;
  EXPECT_EQ(ClassRows(r.out).at("3k")[0], "50");
}

struct RefusalCase {
  std::vector<std::string> args;
  const char* message;
};

TEST_F(MixRun, RefusesBadMixes) {
  const std::string f = dir.Write("f", "x");
  const std::vector<RefusalCase> cases = {
      {{"--weights", "3", f, f}, "--weights gives 1 weights for 2 files"},
      {{"--weights", "0,1", f, f}, "Option --weights expects whole weights from 1 to 1000000"},
      {{"--weights", "1,,1", f, f}, "Option --weights expects whole weights"},
      {{"--body-sizes", "1k"}, "Option --body-sizes expects up to 16 SIZE:WEIGHT items"},
      {{"--body-sizes", "1T:1"}, "Option --body-sizes expects"},
      {{"--body-sizes", "2G:1"}, "Option --body-sizes expects"},
      {{"--body-sizes", "600M:1,600M:1"}, "more than 1 GiB"},
      {{"--body-sizes", "512M:1,512M:1", "--body-pattern", "X"}, "more than 1 GiB"},
      {{"--body-sizes", "1k:1", f}, "--body-sizes sends synthetic bodies in place of files"},
      {{"--body-pattern", "X", f}, "--body-pattern goes with --body-sizes"},
      {{"--body-sizes", "1k:1", "--body-pattern", "X:101%"}, "Option --body-pattern expects"},
      {{"-req", "-urls", f, "--body-sizes", "1k:1"}, "--body-sizes with -req goes with --upload"},
  };
  for (const RefusalCase& c : cases) {
    const RunResult r = RunPellidor(c.args, seconds(10));
    EXPECT_EQ(r.status.code, 255) << c.message;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
}

}  // namespace
}  // namespace pellidor::test
