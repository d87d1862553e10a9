// stats/verdict: what a scanner made of a served exchange, as counted by the
// board and named in the reports.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace stats {

enum class Verdict : uint8_t {
  kClean,     // a 204, or the message came back unchanged
  kModified,  // the message came back changed
  kBlocked,   // an error page in place of the message, or a finding header
};
inline constexpr size_t kVerdictCount = 3;
inline constexpr std::array<std::string_view, kVerdictCount> kVerdictNames = {"clean", "modified",
                                                                              "blocked"};

// "clean", "modified", "blocked".
inline std::string_view verdict_name(Verdict v) {
  return kVerdictNames[static_cast<size_t>(v)];
}
// The verdict called `name`; false when no verdict is.
inline bool verdict_from_name(std::string_view name, Verdict* out) {
  for (size_t i = 0; i < kVerdictCount; ++i) {
    if (kVerdictNames[i] == name) {
      *out = static_cast<Verdict>(i);
      return true;
    }
  }
  return false;
}

}  // namespace stats
