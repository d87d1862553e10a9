// scanner: the --block / --modify scanner of pellidor-echo. Finds the
// patterns of --block in a body and composes the answers a scanner sends:
// the blocked page, the modified body.
//
// Pure functions of their arguments and a Scanner built once from the
// settings before the loops start; safe from every loop thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "echo_config.h"

namespace echo {

// What --modify appends to a body it changes.
inline constexpr std::string_view kModifiedMarker = "\n[modified by pellidor-echo]\n";

// The name a blocked body's X-Infection-Found gives for pattern `index`
// (0-based) of cfg.block: the pattern itself when it is made of letters,
// digits, '.', '_' and '-' (at most 64), else "Pattern.N" (N from 1).
std::string ThreatName(const Config& cfg, size_t index);
// The threat of the first --block pattern found in `body` that ends after
// `from` (the bytes before it were searched already, so a pattern
// straddling two pieces is found once the second comes); empty: none.
std::string FindThreat(const Config& cfg, std::string_view body, size_t from);

// The answer to a blocked body: 200 with "X-Infection-Found: Type=0;
// Resolution=2; Threat=NAME;" and an encapsulated HTTP 403 page (res-hdr,
// res-body), in REQMOD too (the page replaces the request).
std::string BlockedAnswer(std::string_view threat, std::string_view istag, bool close);
// The HTTP header block `block` with the value of its Content-Length line
// (any case) set to `length`; unchanged when it has none.
std::string WithContentLength(std::string_view block, uint64_t length);

}  // namespace echo
