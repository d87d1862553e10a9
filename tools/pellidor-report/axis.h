// axis: the scales of the charts, their ticks and how values are written.
//
// An Axis maps a data domain [lo, hi] (log10 of it for log axes) onto a pixel
// range. Domains are widened to round values so ticks fall on 1, 2 or 5
// times a power of ten (bytes, counts), on decades (latency, a log axis), on
// round durations (time) or on the 90 %, 99 %, 99.9 %... percentiles.
// Plain values, no state.
#pragma once

#include <string>
#include <vector>

namespace pellidor::report {

enum class Unit {
  count,        // a plain number (exchanges per second)
  bytes_per_s,  // bytes per second, written with SI prefixes (1 kB = 1000 B)
  micros,       // a duration in microseconds, written in µs, ms or s
  time_s,       // seconds since the start of a run, written as s, m:ss or h:mm
  percentile,   // x = log10(1 / (1 - p)); 0 is 0 %, 5 is 99.999 %
};

struct Tick {
  double value = 0;  // in data units
  std::string label;
};

struct Axis {
  double lo = 0, hi = 1;  // data domain
  bool log = false;
  Unit unit = Unit::count;
  std::vector<Tick> ticks;

  // Where `v` falls between pixels px_lo (for lo) and px_hi (for hi); values
  // outside the domain are clamped to it, non-positive ones on a log axis to lo.
  double position(double v, double px_lo, double px_hi) const;
};

// From 0 (or below, when data_lo is negative) to data_hi widened to a round step.
Axis linear_axis(double data_lo, double data_hi, Unit unit, int target_ticks = 6);
// Decades around [data_lo, data_hi] (non-positive values count as 1);
// narrow domains get ticks at 2 and 5 times each decade too.
Axis log_axis(double data_lo, double data_hi, Unit unit);
// 0 to span_s widened to a round duration.
Axis time_axis(double span_s, int target_ticks = 8);
// 0 % to 99.999 %.
Axis percentile_axis();

std::string format_value(double v, Unit unit);
// 1234567 -> "1,234,567".
std::string format_integer(double v);
// "2.5 s", "1 m 05 s", "1 h 02 m 03 s".
std::string format_duration_s(double s);

}  // namespace pellidor::report
