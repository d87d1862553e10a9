// Tests of pellidor-echo under load: many connections at once, timed by a
// client of the test's own (load_client.h).
#include <algorithm>
#include <string>

#include "gtest/gtest.h"
#include "load_client.h"
#include "raw_client.h"
#include "support/echo_server.h"

namespace {

using pellidor::test::EchoServer;
using namespace std::chrono_literals;

// --delay D holds every answer at least D after the request: no exchange of
// thousands, over many connections, sees its first answer byte sooner.
TEST(EchoDelayLoad, NoAnswerComesEarly) {
  const int kDelay = 10;
  auto s = EchoServer::Start(
      {EchoServer::Options{{"--delay", std::to_string(kDelay)}, 2, false, false}});
  ASSERT_TRUE(s);
  echo_test::LoadOptions o;
  o.host = s->host();
  o.port = s->port();
  o.connections = 64;
  o.exchanges = 10000;
  o.request = echo_test::Respmod("a small body");
  echo_test::LoadResult r = echo_test::RunLoad(o);
  EXPECT_EQ(r.failed, 0u) << r.first_failure;
  ASSERT_EQ(r.served, o.exchanges);
  auto [low, high] = std::minmax_element(r.wait_ms.begin(), r.wait_ms.end());
  size_t early = static_cast<size_t>(
      std::count_if(r.wait_ms.begin(), r.wait_ms.end(), [&](double ms) { return ms < kDelay; }));
  EXPECT_EQ(early, 0u) << "shortest " << *low << " ms";
  EXPECT_GE(*low, kDelay);
  EXPECT_LT(*high, kDelay + 2000);
  RecordProperty("shortest_ms", std::to_string(*low));
  RecordProperty("longest_ms", std::to_string(*high));
  ASSERT_TRUE(s->Stop());
}

}  // namespace
