#include "faults.h"

#include <cstdio>
#include <optional>

#include "answers.h"
#include "wire/wire_format.h"

namespace echo {
namespace {

// One row per fault: its plan (none: the normal answer, echo or OPTIONS),
// whether the answer is cut, and whether the plan needs the client to allow
// a 204 (else the normal answer goes out).
struct PlanRow {
  Fault fault;
  std::optional<Plan> plan;
  bool cut;
  bool needs_204;
};

constexpr PlanRow kPlanTable[] = {
    {Fault::kNone, std::nullopt, false, false},
    {Fault::kClose, std::nullopt, false, false},
    {Fault::kCloseMidAnswer, std::nullopt, true, false},
    {Fault::kResetMidAnswer, std::nullopt, true, false},
    {Fault::kAlways204, Plan::kNoContent, false, true},
    {Fault::kError, Plan::kStatus, false, false},
    {Fault::kStall, Plan::kStall, false, false},
    {Fault::kContinueThenClose, Plan::kContinueClose, false, false},
    {Fault::kUnallowed204, Plan::kUnallowed204, false, false},
    {Fault::kDrip, Plan::kDrip, false, false},
    {Fault::kResetMidRequest, Plan::kResetRequest, false, false},
    {Fault::kGarbageStatus, Plan::kMalformed, false, false},
    {Fault::kOversizedHeaders, Plan::kMalformed, false, false},
    {Fault::kBadChunkSize, Plan::kMalformed, false, false},
    {Fault::kChunkOverflow, Plan::kMalformed, false, false},
    {Fault::kEncapsulatedOrder, Plan::kMalformed, false, false},
    {Fault::kEncapsulatedPastEnd, Plan::kMalformed, false, false},
    {Fault::kNoHeaderEnd, Plan::kMalformed, false, false},
    {Fault::kHugeHeader, Plan::kMalformed, false, false},
    {Fault::kLongStatus, Plan::kMalformed, false, false},
};

bool Hit(const Config& cfg, std::atomic<uint64_t>& eligible, std::mt19937_64& rng) {
  if (cfg.fault_every > 0) return (eligible.fetch_add(1) + 1) % cfg.fault_every == 0;
  return cfg.fault_share >= 1.0 ||
         std::uniform_real_distribution<double>(0.0, 1.0)(rng) < cfg.fault_share;
}

// 16384 lines of 64 bytes each ("X-Huge-NNNNN: ", 48 filler bytes, CRLF):
// 1 MiB of header.
std::string HugeHeaderLines() {
  const std::string filler(48, 'h');
  std::string a;
  a.reserve((64 << 14) + 64);
  char line[80];
  for (int i = 0; i < 16384; ++i) {
    std::snprintf(line, sizeof line, "X-Huge-%05d: %s\r\n", i, filler.c_str());
    a += line;
  }
  return a;
}

}  // namespace

Fault DrawFault(const Config& cfg, bool is_options, std::atomic<uint64_t>& eligible,
                std::mt19937_64& rng) {
  Fault f = cfg.fault;
  if (f == Fault::kNone || (is_options && !cfg.fault_options && f != Fault::kClose))
    return Fault::kNone;
  if (!Hit(cfg, eligible, rng)) return Fault::kNone;
  if (f == Fault::kMixed) {
    const auto& pool = MixedFaults();
    f = pool[std::uniform_int_distribution<size_t>(0, pool.size() - 1)(rng)];
  }
  if (is_options && !FaultAppliesToOptions(f)) return Fault::kNone;
  return f;
}

PlanChoice PlanFor(Fault f, Plan normal, bool may_204) {
  for (const PlanRow& row : kPlanTable) {
    if (row.fault != f) continue;
    if (!row.plan || (row.needs_204 && !may_204)) return {normal, row.cut};
    return {*row.plan, row.cut};
  }
  return {Plan::kMalformed, false};
}

std::string MalformedAnswer(Fault f, bool reqmod, std::string_view echoed,
                            std::string_view istag_value) {
  std::string block(echoed);
  if (block.empty()) block = reqmod ? "GET / HTTP/1.1\r\n\r\n" : "HTTP/1.1 200 OK\r\n\r\n";
  const std::string hdr = reqmod ? "req-hdr" : "res-hdr";
  const std::string body = reqmod ? "req-body" : "res-body";
  const std::string len = std::to_string(block.size());
  const std::string ok = "ICAP/1.0 200 OK\r\nISTag: " + std::string(istag_value) + "\r\n";
  const std::string null_end = "Encapsulated: null-body=0\r\n";
  switch (f) {
    case Fault::kGarbageStatus:
      return "GARBAGE-STATUS-LINE ~!@#\r\nISTag: " + std::string(istag_value) + "\r\n" + null_end +
             "\r\n";
    case Fault::kOversizedHeaders:
      return ok + "X-Oversized: " + std::string(70000, 'a') + "\r\n" + null_end + "\r\n";
    case Fault::kHugeHeader:
      return ok + HugeHeaderLines() + null_end + "\r\n";
    case Fault::kLongStatus:
      return "ICAP/1.0 200 " + std::string(100 * 1024, 'x') +
             "\r\nISTag: " + std::string(istag_value) + "\r\n" + null_end + "\r\n";
    case Fault::kNoHeaderEnd:
      return ok + null_end;
    case Fault::kEncapsulatedOrder:
      return ok + "Encapsulated: " + body + "=" + len + ", " + hdr + "=0\r\n\r\n" + block +
             std::string(icap::kLastChunk);
    case Fault::kEncapsulatedPastEnd:
      return ok + "Encapsulated: " + hdr + "=0, null-body=" + std::to_string(block.size() + 65536) +
             "\r\n\r\n" + block;
    case Fault::kBadChunkSize:
      return ok + "Encapsulated: " + hdr + "=0, " + body + "=" + len + "\r\n\r\n" + block +
             "zz\r\nhello\r\n0\r\n\r\n";
    case Fault::kChunkOverflow:
      return ok + "Encapsulated: " + hdr + "=0, " + body + "=" + len + "\r\n\r\n" + block +
             "10000000000000000\r\nhello\r\n0\r\n\r\n";
    default:
      return StatusAnswer(500, istag_value, false);
  }
}

}  // namespace echo
