// Tests of pellidor-echo under load: many connections at once, timed by a
// client of the test's own (load_client.h).
#include <sys/resource.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <string>
#include <thread>

#include "gtest/gtest.h"
#include "load_client.h"
#include "raw_client.h"
#include "slowloris.h"
#include "support/echo_server.h"
#include "support/paths.h"
#include "support/process.h"
#include "support/temp_dir.h"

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

// The value after "NAME :" in the last statistics block pellidor printed.
uint64_t Statistic(const std::string& out, const std::string& name) {
  std::regex re(name + " :([0-9]+)");
  uint64_t v = 0;
  for (std::sregex_iterator it(out.begin(), out.end(), re), end; it != end; ++it)
    v = std::stoull((*it)[1]);
  return v;
}

// A client that holds more connections than the server's cap, each with a
// request that never ends (one body byte a second), does not lock others
// out: a well-behaved pellidor run beside it is served.
TEST(EchoCap, ASlowClientCannotLockOthersOut) {
  const int kCap = 1000, kSlow = 2000;
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  if (rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
  if (rl.rlim_cur < static_cast<rlim_t>(kSlow + 200)) GTEST_SKIP() << "open-file limit too low";
  auto s = EchoServer::Start(
      {EchoServer::Options{{"--max-connections", std::to_string(kCap)}, 2, false, false}});
  ASSERT_TRUE(s);
  echo_test::Slowloris slow(s->host(), s->port(), kSlow, 1000ms);
  // The cap is reached once the server has closed connections beyond it.
  auto until = std::chrono::steady_clock::now() + 30s;
  while (slow.closed() < static_cast<uint64_t>(kSlow - kCap) / 2 &&
         std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(20ms);
  ASSERT_GE(slow.closed(), static_cast<uint64_t>(kSlow - kCap) / 2) << "the cap was never reached";
  pellidor::test::TempDir dir;
  const std::string file = dir.path() + "/body.txt";
  std::ofstream(file) << "a small body to echo\n";
  auto run = pellidor::test::Run(
      pellidor::test::pellidor_path(),
      {"-i", s->host(), "-p", s->port_text(), "-t", "10", "-D", "5", "-d", "0", file}, 60s);
  uint64_t served = Statistic(run.out, "Requests served");
  uint64_t failed = Statistic(run.out, "Requests failed");
  RecordProperty("served", std::to_string(served));
  RecordProperty("failed", std::to_string(failed));
  EXPECT_GE(served, 50u) << run.out << run.err;
  EXPECT_GE(static_cast<double>(served), 0.9 * static_cast<double>(served + failed))
      << served << " served, " << failed << " failed";
  slow.Stop();
  ASSERT_TRUE(s->Stop());
}

}  // namespace
