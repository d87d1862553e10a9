// The statistics block: its lines and their format, and counters that keep
// counting past 2^31 served exchanges.
#include <ctime>
#include <string>

#include <gtest/gtest.h>

#include "icapclient/icapclient.h"
#include "load/counting.h"
#include "pellidor/program.h"
#include "run/run.h"
#include "run/settings.h"

namespace {

TEST(StatisticsBlock, CountsPastTwoToThe31AndKeepsItsLines) {
  Settings settings;
  settings.threadsnum = 7;
  settings.FILES_NUMBER = 2;
  RunState state(settings);
  state.START_TIME = time(nullptr);
  // Three served exchanges carry this to 2147483649, past the largest signed 32-bit value, where a
  // narrower counter would turn negative.
  state.counters.requests_stats = 2'147'483'646;         // 2^31 - 2
  state.counters.failed_requests_stats = 4'294'967'296;  // 2^32
  vl_request served;
  served.bytes_received = 10;
  served.bytes_sent = 20;
  for (int i = 0; i < 3; ++i) count_outcome(state, 1, served, CountMode::kServedOnly);
  // A status of 0 counts as one soft failure. In this mode its bytes are not added, so the totals
  // stay at 3 x 10 = 30 in and 3 x 20 = 60 out.
  count_outcome(state, 0, served, CountMode::kServedOnly);

  testing::internal::CaptureStdout();
  print_statistics(settings, state);
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string want_head =
      "Statistics:\n\t Files used :2\n\t Number of threads :7\n\t Requests served :2147483649\n"
      "\t Requests failed :4294967296\n\t Requests soft failed :1\n\t Incoming bytes :30\n"
      "\t Outgoing bytes :60\n \t Write Errors :0\n";
  ASSERT_EQ(out.substr(0, want_head.size()), want_head) << out;
  const std::string tail = out.substr(want_head.size());
  // The clock may pass into the next second between setting START_TIME and printing, so both texts
  // are accepted.
  EXPECT_TRUE(tail == "Running for 0 seconds\n" || tail == "Running for 1 seconds\n") << tail;
}

}  // namespace
