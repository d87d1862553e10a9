// The page of open-loop (rate) runs, read back as text from the fixtures of
// known figures: rates over the measured time, the corrected and
// uncorrected latency side by side with the start lag, the missed starts
// and the target rate drawn.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "page_util.h"

namespace pellidor::report {
namespace {

using test::fixture;
using test::page_of;

// 2,000/s for 12 s after a 3 s warm-up at 1,000/s: 24,000 served, 15 s in all.
TEST(OpenLoopPage, RatesAreOverTheTimeAfterTheWarmUp) {
  std::string page = page_of({fixture("rate-warmup")});
  std::string table = test::element(page, "table", "summary-table");
  EXPECT_NE(table.find("<tr><th>served</th><td>24,000</td></tr>"), std::string::npos) << table;
  EXPECT_NE(table.find("<tr><th>served per second</th><td>2,000</td></tr>"), std::string::npos)
      << table;
  EXPECT_NE(page.find("<p class=\"note\" id=\"measured-time\">Counts and served per second leave "
                      "the warm-up out: over the 12 s after a 3 s warm-up.</p>"),
            std::string::npos);
  // Several runs: each names its own.
  std::string two = page_of({fixture("rate-warmup"), fixture("rate-ramp")});
  EXPECT_NE(two.find("warm-up out: rate-warmup over the 12 s after a 3 s warm-up.</p>"),
            std::string::npos);
}

TEST(OpenLoopPage, CorrectedAndUncorrectedLatencySideBySide) {
  std::string page = page_of({fixture("rate-warmup")});
  std::string table = test::element(page, "table", "latency-table");
  ASSERT_FALSE(table.empty());
  // p50, p90, p99, p99.9, max and mean of the final line, per timing.
  const std::pair<const char*, const char*> rows[] = {
      {"exchange",
       "<td>900 µs</td><td>1.8 ms</td><td>4 ms</td><td>40 ms</td><td>90 ms</td><td>1.08 ms</td>"},
      {"exchange_uncorrected",
       "<td>820 µs</td><td>1.64 ms</td><td>3.3 ms</td><td>6.5 ms</td><td>7 ms</td><td>984 µs</td>"},
      {"start_lag",
       "<td>50 µs</td><td>100 µs</td><td>300 µs</td><td>30 ms</td><td>60 ms</td><td>60.5 µs</td>"}};
  for (const auto& [timing, cells] : rows) {
    std::size_t at = table.find(std::string("data-timing=\"") + timing + "\"");
    ASSERT_NE(at, std::string::npos) << timing;
    EXPECT_EQ(table.substr(table.find("</th>", at) + 5, std::string(cells).size()), cells)
        << timing;
  }
  // Over time: the uncorrected p99 and the start lag beside the corrected p99, a point for every
  // second with samples (15; the stop line has none); in the spectrum, all three.
  std::string latency = test::element(page, "svg", "chart-latency");
  for (const char* id :
       {"latency-r0-p99", "latency-r0-p99_uncorrected", "latency-r0-start_lag_p99"})
    EXPECT_EQ(test::polyline_points(test::element(latency, "g", id)).size(), 15u) << id;
  std::string spectrum = test::element(page, "svg", "chart-spectrum");
  for (const char* id :
       {"spectrum-r0-exchange", "spectrum-r0-exchange_uncorrected", "spectrum-r0-start_lag"})
    EXPECT_FALSE(test::polyline_points(test::element(spectrum, "g", id)).empty()) << id;
}

// A closed-loop run has no rate: no target, no missed starts, no uncorrected timing.
TEST(OpenLoopPage, NothingOfItForAClosedLoopRun) {
  std::string page = page_of({fixture("run-a")});
  for (const char* id : {"throughput-r0-target", "chart-missed", "latency-table",
                         "latency-r0-p99_uncorrected", "spectrum-r0-start_lag"})
    EXPECT_EQ(page.find(std::string("id=\"") + id + "\""), std::string::npos) << id;
  // Beside an open-loop run, the closed-loop one still gets none of those lines.
  std::string mixed = page_of({fixture("rate-ramp"), fixture("run-a")});
  EXPECT_NE(mixed.find("id=\"throughput-r0-target\""), std::string::npos);
  EXPECT_NE(mixed.find("id=\"missed-r0-missed\""), std::string::npos);
  EXPECT_EQ(mixed.find("id=\"throughput-r1-target\""), std::string::npos);
  EXPECT_EQ(mixed.find("id=\"missed-r1-missed\""), std::string::npos);
}

}  // namespace
}  // namespace pellidor::report
