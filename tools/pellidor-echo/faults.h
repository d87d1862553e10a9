// faults: how a fault reaches an exchange of pellidor-echo. Which fault an
// exchange draws, which answer plan each fault means, and the malformed
// answers the framing faults send.
//
// Thread safety: DrawFault uses the calling loop's generator and an atomic
// counter; the rest are pure functions.
#pragma once

#include <atomic>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>

#include "echo_config.h"

namespace echo {

// How an exchange is answered.
enum class Plan {
  kEcho,           // streamed echo
  kOptions,        // OPTIONS answer
  kStatus,         // a status without body (404, the error fault)
  kNoContent,      // 204, allowed by the client
  kUnallowed204,   // 204 after the whole request, though not allowed
  kStall,          // no answer
  kContinueClose,  // 100 Continue, then close
  kMalformed,      // a broken answer, then close
  kDrip,           // the normal answer, one byte per interval
  kResetRequest,   // a reset as soon as the ICAP head is in, no answer
  kRefused,        // the request was refused (400, 501): status, then close
};

// The plan an exchange follows, and whether its answer is cut after the
// first body chunk (close-mid-answer, reset-mid-answer).
struct PlanChoice {
  Plan plan = Plan::kEcho;
  bool cut = false;
};

// The fault that hits one exchange: kNone when the exchange is not eligible
// (an OPTIONS exchange without --fault-options, except for `close`), when
// the draw (--fault-share, --fault-every over `eligible`) misses, or when
// the fault drawn for `mixed` does not apply to OPTIONS.
Fault DrawFault(const Config& cfg, bool is_options, std::atomic<uint64_t>& eligible,
                std::mt19937_64& rng);

// The plan for an exchange of a known service under fault `f`. `normal` is
// kEcho or kOptions; `may_204` says the client allows a 204 (Allow: 204 or
// a preview).
PlanChoice PlanFor(Fault f, Plan normal, bool may_204);

// The broken answer of a framing fault (garbage-status, oversized-headers,
// huge-header, long-status, no-header-end, encapsulated-order,
// encapsulated-past-end, bad-chunk-size, chunk-overflow). `block` is the
// echoed HTTP header block (empty: a stock one is used). Any other fault
// gets a plain 500.
std::string MalformedAnswer(Fault f, bool reqmod, std::string_view block, std::string_view istag);

}  // namespace echo
