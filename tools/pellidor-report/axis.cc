/*
 * Picks ranges and ticks for chart axes and turns numbers into labels. Each builder widens the
 * data's range to round ends and fills in ticks in data units; Axis::position then maps a value
 * between two pixel ends. Tick labels come from format_value, except on time axes, where
 * clock_label gets the whole axis length so that all ticks share one format.
 */
#include "axis.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace pellidor::report {

namespace {

std::string printf_string(const char* fmt, double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, fmt, v);
  return buf;
}

// Up to three significant digits, without trailing zeros: 2.5, 12, 150.
std::string short_number(double v) {
  double a = std::fabs(v);
  std::string s = printf_string(a >= 100 ? "%.0f" : a >= 10 ? "%.1f" : "%.2f", v);
  // Only digits after a point may be stripped; without this test 150 would turn into 15.
  if (s.find('.') != std::string::npos) {
    while (s.back() == '0') s.pop_back();
    if (s.back() == '.') s.pop_back();
  }
  // A small negative such as -0.001 prints as -0.00 and strips down to -0.
  return s == "-0" ? "0" : s;
}

std::string with_prefix(double v, const char* unit) {
  static const char* kPrefixes[] = {"", "k", "M", "G", "T", "P"};
  int i = 0;
  double a = std::fabs(v);
  while (a >= 1000 && i < 5) {
    a /= 1000;
    v /= 1000;
    ++i;
  }
  return short_number(v) + " " + kPrefixes[i] + unit;
}

// The span, not the value, picks the format: 600 reads "600 s" below a span of 120, "10:00" below
// three hours and "0:10" (hours and minutes) from there on.
std::string clock_label(double s, double span) {
  long t = std::lround(s);
  if (span < 120) return std::to_string(t) + " s";
  char buf[32];
  if (span < 3 * 3600) {
    std::snprintf(buf, sizeof buf, "%ld:%02ld", t / 60, t % 60);
  } else {
    std::snprintf(buf, sizeof buf, "%ld:%02ld", t / 3600, (t / 60) % 60);
  }
  return buf;
}

double nice_step(double raw) {
  if (raw <= 0) return 1;
  double mag = std::pow(10, std::floor(std::log10(raw)));
  // For raw 23 the magnitude is 10, and 50 is the first candidate not below it. The tolerance
  // keeps a raw value a rounding error above 20 from jumping to 50.
  for (double m : {1.0, 2.0, 5.0, 10.0})
    if (m * mag >= raw * (1 - 1e-9)) return m * mag;
  return 10 * mag;
}

}  // namespace

double Axis::position(double v, double px_lo, double px_hi) const {
  double a = lo, b = hi;
  if (log) {
    a = std::log10(lo);
    b = std::log10(hi);
    // Zero and negatives have no logarithm, so they sit at the lower end.
    v = v > 0 ? std::log10(v) : a;
  }
  v = std::clamp(v, a, b);
  return b > a ? px_lo + (v - a) / (b - a) * (px_hi - px_lo) : px_lo;
}

Axis linear_axis(double data_lo, double data_hi, Unit unit, int target_ticks) {
  Axis ax;
  ax.unit = unit;
  // Data without negatives starts at zero: 0 to 87 with 5 target ticks gives a raw step of 17.4, a
  // step of 20 and an axis from 0 to 100.
  double lo = std::min(0.0, data_lo);
  double hi = std::max(data_hi, lo);
  if (hi - lo <= 0) hi = lo + 1;
  double step = nice_step((hi - lo) / std::max(1, target_ticks));
  ax.lo = std::floor(lo / step) * step;
  ax.hi = std::ceil(hi / step - 1e-9) * step;
  for (int i = 0; i <= 4 * std::max(1, target_ticks); ++i) {
    double v = ax.lo + i * step;
    if (v > ax.hi + step * 1e-6) break;
    // Rounding can leave a tiny remainder where a tick should be zero; it is snapped so that the
    // label reads 0.
    double r = std::abs(v) < step * 1e-6 ? 0 : v;
    ax.ticks.push_back({r, format_value(r, unit)});
  }
  return ax;
}

Axis log_axis(double data_lo, double data_hi, Unit unit) {
  Axis ax;
  ax.unit = unit;
  ax.log = true;
  double lo = data_lo > 0 ? data_lo : 1;
  double hi = std::max(data_hi, lo);
  // The ends move out to whole decades, 30 to 400 becoming 10 to 1000. The small offsets keep a
  // value that is already a power of ten from gaining a decade.
  int d_lo = static_cast<int>(std::floor(std::log10(lo) + 1e-9));
  int d_hi = static_cast<int>(std::ceil(std::log10(hi) - 1e-9));
  if (d_hi <= d_lo) d_hi = d_lo + 1;
  ax.lo = std::pow(10, d_lo);
  ax.hi = std::pow(10, d_hi);
  bool dense = d_hi - d_lo <= 2;
  for (int d = d_lo; d <= d_hi; ++d) {
    for (double m : {1.0, 2.0, 5.0}) {
      // Ticks at 2 and 5 appear only across at most two decades, and not in the last one, where
      // they would lie beyond hi.
      if (m != 1 && (!dense || d == d_hi)) continue;
      double v = m * std::pow(10, d);
      ax.ticks.push_back({v, format_value(v, unit)});
    }
  }
  return ax;
}

Axis time_axis(double span_s, int target_ticks) {
  static const double kSteps[] = {1,   2,   5,    10,   15,   30,    60,    120,   300,
                                  600, 900, 1800, 3600, 7200, 10800, 21600, 43200, 86400};
  Axis ax;
  ax.unit = Unit::time_s;
  double span = std::max(span_s, 1.0);
  // Beyond the list: whole days, so a run of any length gets target_ticks ticks.
  double step = std::ceil(span / std::max(1, target_ticks) / 86400) * 86400;
  // The first step that fits wins: a span of 500 s with 5 target ticks takes 120 (500 / 120 is
  // about 4.2), and the axis ends at 600.
  for (double s : kSteps) {
    if (span / s <= target_ticks) {
      step = s;
      break;
    }
  }
  ax.lo = 0;
  ax.hi = std::ceil(span / step - 1e-9) * step;
  for (int i = 0; i <= 4 * std::max(1, target_ticks) && i * step <= ax.hi + 1e-6; ++i)
    ax.ticks.push_back({i * step, clock_label(i * step, ax.hi)});
  return ax;
}

// Positions count nines: 1 is 90 %, 2 is 99 %, 3 is 99.9 %, so the tail gets as much room as the
// bulk.
Axis percentile_axis() {
  Axis ax;
  ax.unit = Unit::percentile;
  ax.lo = 0;
  ax.hi = 5;
  for (int i = 0; i <= 5; ++i) ax.ticks.push_back({double(i), format_value(i, Unit::percentile)});
  return ax;
}

std::string format_value(double v, Unit unit) {
  switch (unit) {
    case Unit::count:
      // From 10000 up a prefix always applies, giving "10 k"; smaller counts stay plain.
      return std::fabs(v) >= 10000 ? with_prefix(v, "") : short_number(v);
    case Unit::bytes_per_s:
      return with_prefix(v, "B/s");
    case Unit::micros:
      if (std::fabs(v) >= 1e6) return short_number(v / 1e6) + " s";
      if (std::fabs(v) >= 1e3) return short_number(v / 1e3) + " ms";
      return short_number(v) + " µs";
    case Unit::time_s:
      return clock_label(v, v);
    case Unit::percentile: {
      double p = 100 * (1 - std::pow(10, -v));
      // Each nine past the second needs one decimal, so 3 prints "99.9 %" and 5 prints "99.999 %".
      int decimals = std::max(0, static_cast<int>(std::lround(v)) - 2);
      char buf[32];
      std::snprintf(buf, sizeof buf, "%.*f %%", decimals, p);
      return buf;
    }
  }
  return short_number(v);
}

std::string format_integer(double v) {
  std::string digits = printf_string("%.0f", std::fabs(v));
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A comma goes in wherever the digits left are a multiple of three: 1234567 becomes 1,234,567.
    if (i > 0 && (digits.size() - i) % 3 == 0) out.push_back(',');
    out.push_back(digits[i]);
  }
  return (v < 0 ? "-" : "") + out;
}

std::string format_duration_s(double s) {
  if (s < 60) return short_number(s) + " s";
  // Rounding before the split lets seconds carry: 3599.6 prints "1 h 00 m 00 s".
  long t = std::lround(s);
  char buf[48];
  if (t < 3600)
    std::snprintf(buf, sizeof buf, "%ld m %02ld s", t / 60, t % 60);
  else
    std::snprintf(buf, sizeof buf, "%ld h %02ld m %02ld s", t / 3600, (t / 60) % 60, t % 60);
  return buf;
}

}  // namespace pellidor::report
