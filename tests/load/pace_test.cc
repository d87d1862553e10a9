// Unit tests of the pace: the open-loop schedule, the drop share, the pause
// that ends at the stop.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "icapclient/icapclient.h"
#include "load/rules.h"
#include "load/schedule.h"
#include "load/worker_pace.h"
#include "load_fixture.h"
#include "run/clock.h"
#include "run/stop.h"

namespace {

using pellidor::test::LoadContextTest;

// Without a ramp, exchange j starts at j / rate, and due_before counts
// exactly the exchanges that start before t.
TEST(RateSchedule, FullRateStartsEvenly) {
  const RateSchedule s{400, 0};
  EXPECT_DOUBLE_EQ(s.start_of(0), 0);
  EXPECT_DOUBLE_EQ(s.start_of(1), 0.0025);
  EXPECT_DOUBLE_EQ(s.start_of(400), 1);
  EXPECT_EQ(s.due_before(0), 0u);
  EXPECT_EQ(s.due_before(1), 400u);  // 0 .. 399; 400 starts at 1, not before
  EXPECT_EQ(s.due_before(1.0001), 401u);
  EXPECT_EQ(s.due_before(-5), 0u);
}

// With a ramp the count due by t is rate t^2 / (2 S) during the ramp and
// rate (t - S / 2) after it; start_of and due_before agree everywhere.
TEST(RateSchedule, RampRisesLinearlyAndAgreesWithItsCount) {
  const RateSchedule s{400, 2};
  EXPECT_EQ(s.due_before(1), 100u);
  EXPECT_EQ(s.due_before(2), 400u);
  EXPECT_EQ(s.due_before(3), 800u);
  EXPECT_NEAR(s.start_of(100), 1.0, 1e-12);
  EXPECT_NEAR(s.start_of(400), 2.0, 1e-12);
  EXPECT_NEAR(s.start_of(800), 3.0, 1e-12);
  for (const RateSchedule& sched :
       {RateSchedule{400, 2}, RateSchedule{7.5, 0}, RateSchedule{20000, 30}}) {
    for (uint64_t j = 0; j < 100000; j += 37) {
      const double t = sched.start_of(j);
      ASSERT_LE(sched.due_before(t), j + 1) << "j=" << j;
      ASSERT_GE(sched.due_before(t + 1e-6), j + 1) << "j=" << j;
      ASSERT_GT(sched.start_of(j + 1), t) << "starts in order";
    }
  }
}

// The workers' shares partition the schedule: every exchange belongs to
// exactly one worker, each worker's starts are in order, and a worker's
// share begins with its first exchange at or after its own start.
TEST(WorkerSchedule, SharesPartitionTheRun) {
  const RateSchedule s{1000, 1};
  constexpr uint64_t kWorkers = 7;
  std::set<int64_t> starts;
  size_t total = 0;
  for (uint64_t w = 0; w < kWorkers; ++w) {
    WorkerSchedule ws(s, w, kWorkers, 0);
    int64_t last = -1;
    while (ws.intended_us() < 3'000'000) {
      EXPECT_GT(ws.intended_us(), last);
      EXPECT_GT(ws.next_intended_us(), ws.intended_us());
      last = ws.intended_us();
      starts.insert(last);
      ++total;
      ws.advance();
    }
  }
  EXPECT_EQ(total, s.due_before(3));  // 2,500
  EXPECT_EQ(starts.size(), total);    // no start twice

  WorkerSchedule late(s, 3, kWorkers, 2.0);  // started 2 s into the run
  EXPECT_GE(late.intended_us(), 2'000'000);
  EXPECT_LT(late.intended_us() - 2'000'000, 7'000);  // within one of its slots
  EXPECT_EQ(late.unstarted_before(2.0), 0u);
}

// unstarted_before counts the worker's starts due before t that it has not
// reached.
TEST(WorkerSchedule, UnstartedBeforeCountsWhatIsLeft) {
  WorkerSchedule ws(RateSchedule{100, 0}, 0, 2, 0);  // starts at 0, 20 ms, 40 ms ...
  EXPECT_EQ(ws.unstarted_before(1.0), 50u);
  for (int i = 0; i < 10; ++i) ws.advance();
  EXPECT_EQ(ws.unstarted_before(1.0), 40u);
  EXPECT_EQ(ws.unstarted_before(0.1), 0u);
  EXPECT_EQ(ws.unstarted_before(0.2001), 1u);
}

// A negative share is the fixed rule; 0 never drops; 1 always; in between
// the share of draws below share * (DRAW_MAX + 1).
TEST(DropForDraw, FollowsTheShareOrTheFixedRule) {
  for (long long r = 0; r <= DRAW_MAX; r += 65537) {
    const int d = static_cast<int>(r);
    ASSERT_EQ(drop_for_draw(d, kDefaultDropRule), random_drop(d));
    ASSERT_FALSE(drop_for_draw(d, 0));
    ASSERT_TRUE(drop_for_draw(d, 1));
  }
  EXPECT_FALSE(drop_for_draw(DRAW_MAX, 0));
  EXPECT_TRUE(drop_for_draw(DRAW_MAX, 1));
  EXPECT_TRUE(drop_for_draw(0, 0.5));
  EXPECT_TRUE(drop_for_draw(1073741823, 0.5));   // just below half
  EXPECT_FALSE(drop_for_draw(1073741824, 0.5));  // half of DRAW_MAX + 1
  // The default rule is the one reuse_decision applies without a share.
  for (int r : {0, DRAW_MAX / 10 * 3 + 100, DRAW_MAX / 2 + 100, DRAW_MAX}) {
    EXPECT_EQ(reuse_decision(false, 1, r), reuse_decision(false, 1, r, kDefaultDropRule));
  }
  EXPECT_EQ(reuse_decision(false, 1, 0, 0), Reuse::kKeep);
  EXPECT_EQ(reuse_decision(false, 1, DRAW_MAX, 1), Reuse::kDrop);
  EXPECT_EQ(reuse_decision(true, 1, 0, 1), Reuse::kEnd);
}

class StopWait : public LoadContextTest {};

// True when `fd` is readable now.
bool Readable(int fd) {
  pollfd p = {fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
}

// The pause between two exchanges on a kept connection lasts --pause while
// the connection is quiet, and ends at once when the stop comes from another
// thread; the stop's descriptor is readable from the stop on, and another
// run's is not.
TEST_F(StopWait, PauseOnAConnectionEndsAtTheStop) {
  using namespace std::chrono;
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len), 0);
  auto connection = vl_connect_to("127.0.0.1", ntohs(a.sin_port), 0, 2);
  ASSERT_TRUE(connection);
  Stop& stop = state.stop;
  ASSERT_GE(stop.wake_fd(), 0);
  EXPECT_FALSE(Readable(stop.wake_fd()));

  settings.PAUSE_MS = 50;
  WorkerPace pace(load, 0);
  auto t0 = steady_clock::now();
  EXPECT_TRUE(pace.pause(connection.get()));
  EXPECT_GE(steady_clock::now() - t0, milliseconds(50));

  settings.PAUSE_MS = 60'000;
  t0 = steady_clock::now();
  std::thread stopper([&stop] {
    std::this_thread::sleep_for(milliseconds(100));
    stop.request();
  });
  EXPECT_FALSE(pace.pause(connection.get()));
  const auto waited = steady_clock::now() - t0;
  stopper.join();
  EXPECT_GE(waited, milliseconds(100));
  EXPECT_LT(waited, seconds(10));
  EXPECT_TRUE(Readable(stop.wake_fd()));
  EXPECT_FALSE(pace.pause(connection.get()));  // after the stop: at once

  const Stop fresh(settings.CONN_TIMEOUT);  // another run's stop is not readable
  EXPECT_FALSE(Readable(fresh.wake_fd()));
  vl_connection_hard_close(std::move(connection));
  ::close(listener);
}

}  // namespace
