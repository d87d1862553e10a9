// request_head: what pellidor-echo reads from the ICAP head of a request:
// the method, the Encapsulated sections, Preview, Allow and Connection, or
// why the request is refused. Pure functions; safe from every loop thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wire/wire_format.h"

namespace echo {

// Why a request cannot be served: the status it gets and the record's note.
struct Refusal {
  int status;
  std::string note;
};

// What the ICAP head of a request says about the rest of the exchange.
struct HeadFacts {
  icap::Method method = icap::Method::kOptions;
  icap::Encapsulated encap;
  int64_t preview = -1;    // announced preview; -1: none
  bool allow_204 = false;  // "Allow: 204"
  bool close = false;      // "Connection: close"
};

// Splits a validated header block into its lines, without the empty line.
std::vector<std::string> BlockLines(std::string_view raw);
// The service part of "icap://host[:port]/service[?query]" (or icaps://); empty when the
// URI has none.
std::string_view ServiceOf(std::string_view uri);
// Reads the head's method, Encapsulated, Preview, Allow and Connection. A
// preview is held until it ends, so one larger than `preview_max` is
// refused.
std::optional<Refusal> ReadHead(const icap::HeaderBlockParser& head, uint64_t preview_max,
                                HeadFacts* f);

}  // namespace echo
