// The --max-failures gate: the share of failed and soft-failed exchanges
// above which a run that ends as usual still exits with
// kExitFailureLimit, so that a CI job can gate on a load test.
#pragma once

#include <cstdint>
#include <string_view>

// Exit status of a run whose failures exceeded --max-failures.
inline constexpr int kExitFailureLimit = 3;

struct FailureLimit {
  enum class Kind {
    kNone,     // no limit set (the default)
    kCount,    // more than `count` failures
    kPercent,  // a share above `ppm` parts per million of the exchanges
  };
  Kind kind = Kind::kNone;
  uint64_t count = 0;
  uint64_t ppm = 0;  // 0 .. 1,000,000
};

// Parses "N" (a whole number, 0 or more) or "P%" (0 to 100, at most four
// decimals, e.g. "0.5%"). False on anything else, *out left alone.
bool parse_failure_limit(std::string_view text, FailureLimit* out);
// True when `text` is a percentage from 0 to 100 refused only for having more
// than four decimals ("0.00001%"). Pure.
bool failure_limit_too_fine(std::string_view text);

// True when `failures` out of `exchanges` (failed, soft-failed and served
// together) exceed the limit: failures > count, or failures / exchanges >
// ppm / 10^6 exactly (no rounding). Never with no exchange. Pure.
bool failure_limit_exceeded(const FailureLimit& limit, uint64_t failures, uint64_t exchanges);
