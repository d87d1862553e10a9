// exchange: what the files of a connection share: the state of the
// exchange under way and the buffer limits. Private to the connection files
// of pellidor-echo (connection.cc, connection_request.cc,
// connection_answer.cc, connection_time.cc).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "connection.h"
#include "faults.h"
#include "record.h"
#include "wire/wire_format.h"

namespace echo {

// Reading pauses while more than this much output waits to be written.
// One read takes at most what is left of it (and at least kMinRead), and
// written bytes are dropped from the front of the output before each read,
// so a connection whose client does not read its answers holds at most
// kOutputHighWater + kMinRead of answer and as much of request: under
// 64 KiB of buffers with their growth, besides the kernel's socket buffers.
inline constexpr size_t kOutputHighWater = 16 * 1024;
inline constexpr size_t kMinRead = 4 * 1024;
// Buffers larger than this are released once empty, so idle connections
// stay small.
inline constexpr size_t kIdleBufferMax = 16 * 1024;
// Reads per readiness event before other connections get their turn.
inline constexpr int kReadsPerEvent = 4;
// Body bytes the drip fault keeps to echo.
inline constexpr size_t kDripBodyMax = 64 * 1024;
// How long a closing connection waits for the peer's close.
inline constexpr int64_t kLingerMs = 2000;
// Pause between the last bytes of a cut answer and the reset, so the peer
// sees the bytes before the reset.
inline constexpr int64_t kResetDelayMs = 50;

struct Connection::Exchange {
  ExchangeRecord rec;
  icap::HeaderBlockParser head{icap::HeaderBlockParser::Kind::kIcapRequest};
  icap::Method method = icap::Method::kOptions;
  icap::Encapsulated encap;
  // Encapsulated header sections still to read, in order.
  icap::Section sections[2] = {};
  uint64_t section_length[2] = {};
  int section_count = 0;
  int section_index = 0;
  std::unique_ptr<icap::HeaderBlockParser> http;
  std::string req_hdr_raw;  // encapsulated blocks as received
  std::string res_hdr_raw;
  icap::ChunkedDecoder decoder;
  Plan plan = Plan::kEcho;
  bool known_service = false;  // a service of this server: takes a worker (--workers)
  Fault fault = Fault::kNone;
  int status = 0;          // for Plan::kStatus
  bool allow_204 = false;  // "Allow: 204" in the request
  bool has_body = false;
  int64_t preview = -1;  // announced preview; -1: none
  bool in_preview = false;
  uint64_t preview_bytes = 0;
  bool holding = false;  // echo output kept back until the preview ends
  std::string held;
  bool emitted_chunk = false;  // an echo chunk has been queued for the socket
  bool held_chunk = false;     // an echo chunk waits in `held`
  bool cut_pending = false;    // close/reset-mid-answer after the first chunk
  bool head_out = false;       // the echo answer has started towards the socket
  std::string drip_body;
  // The scanner (--block, --modify): the body is kept whole in scan_body
  // until its end, then answered; threat names the pattern found (empty:
  // none yet), after which nothing more is kept.
  bool scan = false;
  std::string scan_body;
  std::string threat;
  const char* outcome = "served";
};

}  // namespace echo
