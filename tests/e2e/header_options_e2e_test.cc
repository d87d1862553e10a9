// End to end: -x, -hx, -rhx and -hcx as the server sees them.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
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

class HeaderOptionsE2E : public ::testing::Test, public EchoPrologue {};

using std::chrono::seconds;

// The lines of `block` after the first one that starts with `prefix`.
std::vector<std::string> LinesAfter(const std::vector<std::string>& block,
                                    std::string_view prefix) {
  for (size_t i = 0; i < block.size(); ++i)
    if (StartsWith(block[i], prefix)) return {block.begin() + i + 1, block.end()};
  return {"<no line starting with " + std::string(prefix) + ">"};
}

TEST_F(HeaderOptionsE2E, ExtraLinesInEveryRequest) {
  ASSERT_TRUE(StartEcho());
  const std::string body = dir.Write("body.txt", "hello, header options\n");

  // -hcx with an empty range leaves the X-Client-IP table present but empty.
  RunResult run = pellidor::test::Run(
      pellidor_path(),
      PellidorArgs(*echo, {"-t", "2", "-m", "8", "-x", "X-One: 1", "-x", "X-Two: two", "-x",
                           "X-One: 1", "-hx", "X-H: h", "-hx", "X-H2: h2:more", "-rhx", "X-R: r",
                           "-hcx", "10.0.0.5-4", body}),
      seconds(40));
  EXPECT_EQ(run.status.Describe(), "exit 0") << run.err;
  ASSERT_TRUE(echo->Stop());
  const auto respmods = OfMethod(echo->Records(), "RESPMOD");
  ASSERT_GE(respmods.size(), 8u);

  const std::vector<std::string> want_icap = {"X-One: 1", "X-Two: two", "X-One: 1"};
  const std::vector<std::string> want_req = {"X-H: h", "X-H2: h2:more"};
  const std::vector<std::string> want_res = {"X-R: r"};
  std::map<uint64_t, int> per_connection;
  for (const auto& e : respmods) {
    SCOPED_TRACE("exchange " + std::to_string(e.exchange));
    EXPECT_EQ(e.outcome, "served");
    std::vector<std::string> extra;
    for (const auto& h : e.icap_headers)
      if (StartsWith(h, "X-")) extra.push_back(h);
    EXPECT_EQ(extra, want_icap);
    EXPECT_EQ(LinesAfter(e.req_hdr, "User-Agent: "), want_req);
    EXPECT_EQ(LinesAfter(e.res_hdr, "Content-Length: "), want_res);
    ++per_connection[e.connection];
  }
  // Connections were reused, and the lines came again, once, each time.
  int reused = 0;
  for (const auto& [conn, n] : per_connection) reused += n > 1;
  EXPECT_GT(reused, 0);
}

TEST_F(HeaderOptionsE2E, ClientIpDrawnFromRange) {
  ASSERT_TRUE(StartEcho());
  const std::string body = dir.Write("body.txt", "x");

  RunResult run = pellidor::test::Run(pellidor_path(),
                                      PellidorArgs(*echo, {"-t", "20", "-m", "300", "-hcx",
                                                           "10.9.8.1-4", "-hcx", "10.9.9.7", body}),
                                      seconds(50));
  EXPECT_EQ(run.status.Describe(), "exit 0") << run.err;
  ASSERT_TRUE(echo->Stop());
  const auto respmods = OfMethod(echo->Records(), "RESPMOD");
  ASSERT_GE(respmods.size(), 300u);

  const std::set<std::string> range = {"10.9.8.1", "10.9.8.2", "10.9.8.3", "10.9.8.4", "10.9.9.7"};
  std::map<std::string, int> seen;
  for (const auto& e : respmods) {
    SCOPED_TRACE("exchange " + std::to_string(e.exchange));
    std::vector<std::string> ips;
    for (const auto& h : e.icap_headers)
      if (StartsWith(h, "X-Client-IP: ")) ips.push_back(h.substr(13));
    ASSERT_EQ(ips.size(), 1u);
    EXPECT_TRUE(range.count(ips[0])) << ips[0];
    ++seen[ips[0]];
  }
  for (const auto& ip : range) EXPECT_GT(seen[ip], 0) << ip << " never drawn";
}

struct Rejection {
  const char* name;
  std::vector<std::string> args;
  std::string message;  // on standard error; "" : the rejection is silent
  std::string absent;   // must not appear on standard error
};

void PrintTo(const Rejection& c, std::ostream* os) {
  *os << c.name;
}

class HeaderOptionsRejectE2E : public ::testing::TestWithParam<Rejection>, public EchoPrologue {};

TEST_P(HeaderOptionsRejectE2E, UsageAndStatus255) {
  const Rejection& c = GetParam();
  // A server is up, so an occurrence wrongly accepted shows as a run.
  ASSERT_TRUE(StartEcho());
  // The file comes first, so an option at the very end has no argument.
  std::vector<std::string> args = {"-m", "1", "-t", "1", dir.Write("body.txt", "x")};
  args.insert(args.end(), c.args.begin(), c.args.end());

  RunResult run = pellidor::test::Run(pellidor_path(), PellidorArgs(*echo, args), seconds(20));
  EXPECT_EQ(run.status.Describe(), "exit 255") << run.err;
  EXPECT_NE(run.out.find("Usage: "), std::string::npos) << run.out;
  if (!c.message.empty()) {
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
  }
  if (!c.absent.empty()) {
    EXPECT_EQ(run.err.find(c.absent), std::string::npos) << run.err;
  }
  ASSERT_TRUE(echo->Stop());
  EXPECT_EQ(echo->Records().size(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HeaderOptionsRejectE2E,
    ::testing::Values(
        Rejection{"NoColon",
                  {"-x", "X-Foo"},
                  "The header :X-Foo should have the form \"header: value\" \n",
                  ""},
        Rejection{"NoColonSilent", {"-d", "0", "-x", "X-Foo"}, "", "X-Foo"},
        Rejection{"NoColonHttpResponse",
                  {"-rhx", "X-Foo: 1", "-rhx", "Bar"},
                  "The header :Bar should have the form \"header: value\" \n",
                  "X-Foo"},
        Rejection{"MissingArgument", {"-hx"}, "Missing arguments in directive:-hx\n", ""},
        Rejection{"TableOverflow",
                  {"-hcx", "10.0.0.0-255", "-hcx", "10.0.1.1"},
                  "Too many X-Client-IP lines: 10.0.1.1",
                  "10.0.0.0-255 adds"},
        Rejection{"NumberBeyond32Bits",
                  {"-hcx", "10.0.0.1-4294967297"},
                  "The X-Client-IP address :10.0.0.1-4294967297 holds a number outside the "
                  "32-bit range",
                  "Too many"},
        Rejection{"MissingDot", {"-hcx", "10.0.0-9"}, "", "10.0.0-9 holds"}),
    [](const ::testing::TestParamInfo<Rejection>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pellidor::test
