// The --max-failures gate: parsing and evaluation.
#include "pellidor/failure_limit.h"

namespace {

// Digits only, value <= `most`. False on an empty text, a non-digit or a
// value above `most`.
bool parse_digits(std::string_view text, uint64_t most, uint64_t* out) {
  if (text.empty()) return false;
  uint64_t v = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    const auto d = static_cast<uint64_t>(c - '0');
    if (v > (most - d) / 10) return false;
    v = v * 10 + d;
  }
  *out = v;
  return true;
}

}  // namespace

bool parse_failure_limit(std::string_view text, FailureLimit* out) {
  if (text.empty()) return false;
  if (text.back() != '%') {
    uint64_t n;
    if (!parse_digits(text, UINT64_MAX, &n)) return false;
    *out = {FailureLimit::Kind::kCount, n, 0};
    return true;
  }
  text.remove_suffix(1);
  const size_t dot = text.find('.');
  std::string_view whole = text.substr(0, dot);
  std::string_view decimals = dot == std::string_view::npos ? "" : text.substr(dot + 1);
  if (dot != std::string_view::npos && decimals.empty()) return false;
  if (decimals.size() > 4) return false;
  uint64_t w, d = 0;
  if (!parse_digits(whole, 100, &w)) return false;
  if (!decimals.empty() && !parse_digits(decimals, 9999, &d)) return false;
  for (size_t i = decimals.size(); i < 4; ++i) d *= 10;
  const uint64_t ppm = w * 10000 + d;
  if (ppm > 1'000'000) return false;
  *out = {FailureLimit::Kind::kPercent, 0, ppm};
  return true;
}

bool failure_limit_too_fine(std::string_view text) {
  if (text.size() < 2 || text.back() != '%') return false;
  text.remove_suffix(1);
  const size_t dot = text.find('.');
  if (dot == std::string_view::npos || text.size() - dot - 1 <= 4) return false;
  uint64_t ignored;
  return parse_digits(text.substr(0, dot), 100, &ignored) &&
         text.find_first_not_of("0123456789", dot + 1) == std::string_view::npos;
}

bool failure_limit_exceeded(const FailureLimit& limit, uint64_t failures, uint64_t exchanges) {
  switch (limit.kind) {
    case FailureLimit::Kind::kNone:
      return false;
    case FailureLimit::Kind::kCount:
      return failures > limit.count;
    case FailureLimit::Kind::kPercent:
      if (exchanges == 0) return false;
      return static_cast<unsigned __int128>(failures) * 1'000'000 >
             static_cast<unsigned __int128>(limit.ppm) * exchanges;
  }
  return false;
}
