// Thinning keeps the extremes; axes give round ticks and write values with units.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "axis.h"
#include "thin.h"

namespace pellidor::report {
namespace {

TEST(Thin, BucketWidthFitsTheSpan) {
  EXPECT_EQ(bucket_width(60, 900), 1);
  EXPECT_EQ(bucket_width(900, 900), 1);
  EXPECT_EQ(bucket_width(901, 900), 2);
  EXPECT_EQ(bucket_width(3600, 900), 5);
  EXPECT_EQ(bucket_width(86400, 900), 120);
  EXPECT_EQ(bucket_width(86400 * 30, 900), 3600);
  EXPECT_EQ(bucket_width(86400 * 365, 900), 36000);
}

TEST(Thin, KeepsEverySampleAtWidthOne) {
  std::vector<Sample> s = {{1, 5}, {2, 7}, {3, 6}};
  auto t = thin(s, 1);
  ASSERT_EQ(t.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(t[i].x, s[i].x);
    EXPECT_EQ(t[i].mean, s[i].y);
    EXPECT_EQ(t[i].min, s[i].y);
    EXPECT_EQ(t[i].max, s[i].y);
    EXPECT_EQ(t[i].n, 1u);
  }
}

TEST(Thin, ADaySecondsKeepTheirSpikeAndDip) {
  std::vector<Sample> s;
  for (int t = 1; t <= 86400; ++t) {
    double y = 1000;
    if (t == 43210) y = 250000;  // one slow second
    if (t == 7777) y = 3;        // one fast one
    s.push_back({double(t), y});
  }
  double w = bucket_width(86400, 900);
  auto b = thin(s, w);
  EXPECT_LE(b.size(), 900u);
  EXPECT_GE(b.size(), 700u);
  double top = 0, bottom = 1e18, sum_n = 0;
  for (const Thinned& x : b) {
    top = std::max(top, x.max);
    bottom = std::min(bottom, x.min);
    sum_n += double(x.n);
  }
  EXPECT_EQ(top, 250000);
  EXPECT_EQ(bottom, 3);
  EXPECT_EQ(sum_n, 86400);  // every second in exactly one bucket
  // The spike's bucket: max kept, mean diluted.
  auto it = std::find_if(b.begin(), b.end(), [](const Thinned& x) { return x.max == 250000; });
  ASSERT_NE(it, b.end());
  EXPECT_LT(it->mean, 250000);
  EXPECT_GT(it->mean, 1000);
  EXPECT_LE(std::abs(it->x - 43210), w);
}

TEST(Thin, GapsStayGaps) {
  std::vector<Sample> s = {{1, 1}, {2, 1}, {500, 9}, {501, 9}};
  auto b = thin(s, 10);
  ASSERT_EQ(b.size(), 2u);
  EXPECT_EQ(b[0].x, 1.5);
  EXPECT_EQ(b[1].x, 500.5);
  EXPECT_EQ(b[1].mean, 9);
}

std::vector<double> values(const Axis& a) {
  std::vector<double> v;
  for (const Tick& t : a.ticks) v.push_back(t.value);
  return v;
}
std::vector<std::string> labels(const Axis& a) {
  std::vector<std::string> v;
  for (const Tick& t : a.ticks) v.push_back(t.label);
  return v;
}

TEST(Axis, LinearTicksAreRoundAndCoverTheData) {
  Axis a = linear_axis(0, 117, Unit::count);
  EXPECT_EQ(a.lo, 0);
  EXPECT_EQ(a.hi, 120);
  EXPECT_EQ(values(a), (std::vector<double>{0, 20, 40, 60, 80, 100, 120}));
  Axis b = linear_axis(0, 2.5e6, Unit::bytes_per_s);
  EXPECT_EQ(labels(b), (std::vector<std::string>{"0 B/s", "500 kB/s", "1 MB/s", "1.5 MB/s",
                                                 "2 MB/s", "2.5 MB/s"}));
  Axis flat = linear_axis(0, 0, Unit::count);  // an all-zero series still gets an axis
  EXPECT_EQ(flat.lo, 0);
  EXPECT_GT(flat.hi, 0);
  EXPECT_GE(flat.ticks.size(), 2u);
}

TEST(Axis, LogTicksOnDecadesWithUnits) {
  Axis a = log_axis(180, 3.5e6, Unit::micros);
  EXPECT_TRUE(a.log);
  EXPECT_EQ(a.lo, 100);
  EXPECT_EQ(a.hi, 1e7);
  EXPECT_EQ(labels(a),
            (std::vector<std::string>{"100 µs", "1 ms", "10 ms", "100 ms", "1 s", "10 s"}));
  // A narrow domain gets 2 and 5 between the decades.
  Axis n = log_axis(300, 900, Unit::micros);
  EXPECT_EQ(values(n), (std::vector<double>{100, 200, 500, 1000}));
  // Positions: decades equally spaced, zero clamped to the bottom.
  EXPECT_DOUBLE_EQ(a.position(1000, 0, 500), 100);
  EXPECT_DOUBLE_EQ(a.position(1e6, 0, 500), 400);
  EXPECT_DOUBLE_EQ(a.position(0, 0, 500), 0);
  EXPECT_DOUBLE_EQ(a.position(1e9, 0, 500), 500);
}

TEST(Axis, TimeTicksInRoundDurations) {
  EXPECT_EQ(labels(time_axis(40)), (std::vector<std::string>{"0 s", "5 s", "10 s", "15 s", "20 s",
                                                             "25 s", "30 s", "35 s", "40 s"}));
  Axis hour = time_axis(3600);
  EXPECT_EQ(hour.hi, 3600);
  EXPECT_EQ(labels(hour).back(), "60:00");
  Axis day = time_axis(86400);
  EXPECT_EQ(values(day),
            (std::vector<double>{0, 10800, 21600, 32400, 43200, 54000, 64800, 75600, 86400}));
  EXPECT_EQ(labels(day), (std::vector<std::string>{"0:00", "3:00", "6:00", "9:00", "12:00", "15:00",
                                                   "18:00", "21:00", "24:00"}));
  // A file claiming a run of 30,000 years still gets a handful of ticks.
  Axis huge = time_axis(1e12);
  EXPECT_LE(huge.ticks.size(), 9u);
  EXPECT_GE(huge.hi, 1e12);
}

TEST(Axis, PercentileTicks) {
  Axis p = percentile_axis();
  EXPECT_EQ(labels(p),
            (std::vector<std::string>{"0 %", "90 %", "99 %", "99.9 %", "99.99 %", "99.999 %"}));
  EXPECT_DOUBLE_EQ(p.position(2, 0, 500), 200);
}

TEST(Axis, FormatsFigures) {
  EXPECT_EQ(format_integer(1234567), "1,234,567");
  EXPECT_EQ(format_integer(0), "0");
  EXPECT_EQ(format_value(1500, Unit::micros), "1.5 ms");
  EXPECT_EQ(format_value(999, Unit::micros), "999 µs");
  EXPECT_EQ(format_value(2.25e6, Unit::micros), "2.25 s");
  EXPECT_EQ(format_duration_s(40.005), "40 s");
  EXPECT_EQ(format_duration_s(2.5), "2.5 s");
  EXPECT_EQ(format_duration_s(65), "1 m 05 s");
  EXPECT_EQ(format_duration_s(3725), "1 h 02 m 05 s");
}

}  // namespace
}  // namespace pellidor::report
