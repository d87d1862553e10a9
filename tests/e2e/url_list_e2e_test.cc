// End to end: -urls, an unopenable list, and the request URLs of RESPMOD
// requests drawn from a list.
#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "driver_common.h"
#include "support/echo_server.h"
#include "support/paths.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace pellidor::test {
namespace {

using std::chrono::seconds;

struct Refusal {
  const char* name;
  std::vector<std::string> args;  // before "-urls <list>"
  const char* list;               // content of the list file; null: no such file
  int status;
  bool magic_line;          // "Error opening magic file: <path>" on standard output
  std::string err_message;  // on standard error ("<path>" stands for the list's path)
};

void PrintTo(const Refusal& c, std::ostream* os) {
  *os << c.name;
}

class UrlListRefusalE2E : public ::testing::TestWithParam<Refusal>, public EchoPrologue {};

std::string WithPath(std::string text, const std::string& path) {
  auto at = text.find("<path>");
  if (at != std::string::npos) text.replace(at, 6, path);
  return text;
}

TEST_P(UrlListRefusalE2E, EndsBeforeAnyRequest) {
  const Refusal& c = GetParam();
  ASSERT_TRUE(StartEcho());
  const std::string body = dir.Write("body.txt", "x");
  const std::string list = c.list ? dir.Write("urls.txt", c.list) : dir.File("no-such-list.txt");

  std::vector<std::string> args = {"-t", "1", "-m", "1"};
  args.insert(args.end(), c.args.begin(), c.args.end());
  args.insert(args.end(), {"-urls", list, body});
  RunResult run = pellidor::test::Run(pellidor_path(), PellidorArgs(*echo, args), seconds(20));

  EXPECT_EQ(run.status.Describe(), "exit " + std::to_string(c.status)) << run.err;
  const std::string magic = "Error opening magic file: " + list + "\n";
  EXPECT_EQ(run.out.find(magic) != std::string::npos, c.magic_line) << run.out;
  EXPECT_EQ(run.err.find(magic), std::string::npos) << run.err;
  if (c.err_message.empty()) {
    EXPECT_EQ(run.err.find(list), std::string::npos) << run.err;
  } else {
    EXPECT_NE(run.err.find(WithPath(c.err_message, list)), std::string::npos) << run.err;
  }
  ASSERT_TRUE(echo->Stop());
  EXPECT_EQ(echo->Records().size(), 0u);
}

const char kNotThere[] = "The file contains URL list <path> does not exist\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, UrlListRefusalE2E,
    ::testing::Values(Refusal{"MissingRespmod", {}, nullptr, 1, true, kNotThere},
                      Refusal{"MissingReqmod", {"-req"}, nullptr, 1, true, kNotThere},
                      // The loader's line goes out whatever the log level.
                      Refusal{"MissingSilent", {"-d", "0"}, nullptr, 1, true, ""},
                      Refusal{"MissingReqmodSilent", {"-d", "0", "-req"}, nullptr, 1, true, ""},
                      // Nothing a REQMOD run could request.
                      Refusal{
                          "NoUrlReqmod", {"-req"}, "# only\n\n  # comments\n", 1, false, "<path>"}),
    [](const ::testing::TestParamInfo<Refusal>& info) { return std::string(info.param.name); });

struct RespmodUrl {
  const char* name;
  std::vector<std::string> args;  // extra options
  std::string list;               // content of the list file
  // Request URLs allowed ("<file>" stands for the body's path); every one of
  // them must appear when `all_seen`.
  std::vector<std::string> urls;
  bool all_seen;
};

void PrintTo(const RespmodUrl& c, std::ostream* os) {
  *os << c.name;
}

class RespmodUrlE2E : public ::testing::TestWithParam<RespmodUrl>, public EchoPrologue {};

TEST_P(RespmodUrlE2E, GetLineOfEveryRequest) {
  const RespmodUrl& c = GetParam();
  ASSERT_TRUE(StartEcho());
  const std::string body = dir.Write("body.txt", "respmod body\n");

  std::vector<std::string> args = {"-t", "4", "-m", "16"};
  args.insert(args.end(), c.args.begin(), c.args.end());
  args.insert(args.end(), {"-urls", dir.Write("urls.txt", c.list)});
  args.push_back(body);
  RunResult run = pellidor::test::Run(pellidor_path(), PellidorArgs(*echo, args), seconds(40));
  EXPECT_EQ(run.status.Describe(), "exit 0") << run.err;
  ASSERT_TRUE(echo->Stop());

  std::set<std::string> allowed;
  for (std::string u : c.urls) {
    auto at = u.find("<file>");
    if (at != std::string::npos) u.replace(at, 6, body);
    allowed.insert("GET " + u + " HTTP/1.1");
  }
  std::set<std::string> seen;
  size_t respmods = 0;
  for (const auto& e : echo->Records()) {
    if (e.method != "RESPMOD") continue;
    ++respmods;
    SCOPED_TRACE("exchange " + std::to_string(e.exchange));
    ASSERT_FALSE(e.req_hdr.empty());
    EXPECT_TRUE(allowed.count(e.req_hdr[0])) << e.req_hdr[0];
    seen.insert(e.req_hdr[0]);
  }
  EXPECT_GE(respmods, 16u);
  if (c.all_seen) {
    EXPECT_EQ(seen, allowed);
  } else {
    // Drawn at random: over 16 requests the chance of a single URL is ~1e-7.
    EXPECT_GE(seen.size(), 2u);
  }
}

// A CRLF list with trimmed spaces, comments and blank lines.
const char kList[] =
    "# URLs to request\r\n"
    "  http://a.test/one  \r\n"
    "\r\n"
    "http://b.test/two?q=1#frag\r\n"
    "   # not this one\r\n"
    "http://c.test/three";

// A URL far longer than a usual header line, from a CRLF line.
const std::string kLongUrl = "http://long.test/" + std::string(5000, 'q');

INSTANTIATE_TEST_SUITE_P(
    Cases, RespmodUrlE2E,
    ::testing::Values(
        RespmodUrl{"FromList",
                   {},
                   kList,
                   {"http://a.test/one", "http://b.test/two?q=1#frag", "http://c.test/three"},
                   false},
        RespmodUrl{
            "BaseUrlWins", {"-bU", "http://base.test"}, kList, {"http://base.test<file>"}, true},
        RespmodUrl{"LongUrlWhole", {}, "  " + kLongUrl + "\r\n", {kLongUrl}, true},
        RespmodUrl{"EmptyListLeavesFileUrl", {}, "# nothing\n   \n", {"file://<file>"}, true}),
    [](const ::testing::TestParamInfo<RespmodUrl>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pellidor::test
