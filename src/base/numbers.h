// numbers: a command-line or file text read whole as a number. Pure
// functions; the whole text must be the number (no sign of a double, no
// space, no exponent), else they return false and leave *out as it was.
#pragma once

#include <charconv>
#include <cmath>
#include <cstdint>
#include <string_view>

// A whole number from `low` to `high` (an optional leading '-').
inline bool parse_whole(std::string_view text, int64_t low, int64_t high, int64_t* out) {
  int64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || v < low || v > high)
    return false;
  *out = v;
  return true;
}

// Digits with an optional fraction ("12", "0.25"), as a finite double.
inline bool parse_decimal(std::string_view text, double* out) {
  if (text.empty() || text.front() < '0' || text.front() > '9') return false;
  double v = 0;
  const auto [end, ec] =
      std::from_chars(text.data(), text.data() + text.size(), v, std::chars_format::fixed);
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(v)) return false;
  *out = v;
  return true;
}
