// Unit tests of the run's stop: its waits end at their time, or at once when
// the stop begins on another thread, and at once for ever after.
#include "run/stop.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "run/clock.h"
#include "run_state_fixture.h"

namespace {

using pellidor::test::RunStateTest;

class StopWait : public RunStateTest {};

// A wait ends at its time without the stop, and at once when the stop comes
// from another thread; after the stop every wait returns at once.
TEST_F(StopWait, EndsAtItsTimeOrAtTheStop) {
  using namespace std::chrono;
  Stop& stop = state.stop;
  auto t0 = steady_clock::now();
  EXPECT_FALSE(stop.wait_ms(50));
  EXPECT_GE(steady_clock::now() - t0, milliseconds(50));
  EXPECT_FALSE(stop.wait_ms(0));
  EXPECT_FALSE(stop.wait_until(mono_now_us() - 1000));

  t0 = steady_clock::now();
  std::thread stopper([&stop] {
    std::this_thread::sleep_for(milliseconds(100));
    stop.request();
  });
  EXPECT_TRUE(stop.wait_ms(60'000));
  const auto waited = steady_clock::now() - t0;
  stopper.join();
  EXPECT_GE(waited, milliseconds(100));
  EXPECT_LT(waited, seconds(10));
  EXPECT_TRUE(stop.requested());
  EXPECT_GT(stop.began_us(), 0);
  EXPECT_GT(stop.deadline()->load(), 0);
  EXPECT_TRUE(stop.wait_ms(60'000));
  EXPECT_TRUE(stop.wait_ms(0));
}

}  // namespace
