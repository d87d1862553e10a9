#include "echo_config.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace echo {
namespace {

struct FaultEntry {
  Fault fault;
  std::string_view name;
  bool options;  // applies to OPTIONS too
};

constexpr FaultEntry kFaults[] = {
    {Fault::kNone, "none", true},
    {Fault::kAlways204, "always-204", false},
    {Fault::kClose, "close", true},
    {Fault::kError, "error", true},
    {Fault::kCloseMidAnswer, "close-mid-answer", true},
    {Fault::kResetMidAnswer, "reset-mid-answer", true},
    {Fault::kResetMidRequest, "reset-mid-request", true},
    {Fault::kStall, "stall", true},
    {Fault::kGarbageStatus, "garbage-status", true},
    {Fault::kOversizedHeaders, "oversized-headers", true},
    {Fault::kContinueThenClose, "continue-then-close", false},
    {Fault::kUnallowed204, "unallowed-204", false},
    {Fault::kBadChunkSize, "bad-chunk-size", false},
    {Fault::kChunkOverflow, "chunk-overflow", false},
    {Fault::kEncapsulatedOrder, "encapsulated-order", false},
    {Fault::kEncapsulatedPastEnd, "encapsulated-past-end", false},
    {Fault::kNoHeaderEnd, "no-header-end", true},
    {Fault::kHugeHeader, "huge-header", true},
    {Fault::kLongStatus, "long-status", true},
    {Fault::kDrip, "drip", true},
    {Fault::kMixed, "mixed", true},
};

bool ParseLong(const char* text, long min, long max, long* out) {
  if (text == nullptr || *text == '\0') return false;
  errno = 0;
  char* end = nullptr;
  long v = std::strtol(text, &end, 10);
  if (errno != 0 || *end != '\0' || v < min || v > max) return false;
  *out = v;
  return true;
}

bool ParseU64(const char* text, uint64_t* out) {
  if (text == nullptr || *text < '0' || *text > '9') return false;
  errno = 0;
  char* end = nullptr;
  unsigned long long v = std::strtoull(text, &end, 10);
  if (errno != 0 || *end != '\0') return false;
  *out = v;
  return true;
}

}  // namespace

std::string_view FaultName(Fault f) {
  for (const auto& e : kFaults)
    if (e.fault == f) return e.name;
  return "unknown";
}

std::optional<Fault> FaultFromName(std::string_view name) {
  for (const auto& e : kFaults)
    if (e.name == name) return e.fault;
  return std::nullopt;
}

const std::vector<Fault>& MixedFaults() {
  static const std::vector<Fault> all = [] {
    std::vector<Fault> v;
    for (const auto& e : kFaults)
      if (e.fault != Fault::kNone && e.fault != Fault::kMixed) v.push_back(e.fault);
    return v;
  }();
  return all;
}

bool FaultAppliesToOptions(Fault f) {
  for (const auto& e : kFaults)
    if (e.fault == f) return e.options;
  return false;
}

bool ParseArgs(int argc, char** argv, Config* c, std::string* error, bool* help) {
  *help = false;
  bool share_given = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view flag = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    auto need = [&](std::string_view what) {
      if (value == nullptr) {
        *error = std::string(flag) + ": missing " + std::string(what);
        return false;
      }
      ++i;
      return true;
    };
    auto bad = [&](std::string_view what) {
      *error = std::string(flag) + ": " + std::string(what) + ", got \"" + value + "\"";
      return false;
    };
    long n = 0;
    if (flag == "--help" || flag == "-h") {
      *help = true;
      return true;
    } else if (flag == "--listen") {
      if (!need("address")) return false;
      if (*value == '\0') return bad("expected an address");
      c->listen = value;
    } else if (flag == "--port") {
      if (!need("port")) return false;
      if (!ParseLong(value, 0, 65535, &n)) return bad("expected a port 0..65535");
      c->port = static_cast<int>(n);
    } else if (flag == "--threads") {
      if (!need("count")) return false;
      if (!ParseLong(value, 1, 256, &n)) return bad("expected a thread count 1..256");
      c->threads = static_cast<int>(n);
    } else if (flag == "--record") {
      if (!need("file")) return false;
      if (*value == '\0') return bad("expected a file name");
      c->record_path = value;
    } else if (flag == "--record-body-max") {
      if (!need("bytes")) return false;
      if (!ParseU64(value, &c->record_body_max)) return bad("expected a byte count");
    } else if (flag == "--preview") {
      if (!need("bytes")) return false;
      if (!ParseLong(value, -1, 1 << 20, &n)) return bad("expected -1 or 0..1048576");
      c->preview = static_cast<int>(n);
    } else if (flag == "--no-allow-204") {
      c->advertise_204 = false;
    } else if (flag == "--service") {
      if (!need("name")) return false;
      if (*value == '\0' || std::strchr(value, '/') != nullptr) return bad("expected a name");
      c->services.push_back(value);
    } else if (flag == "--max-connections") {
      if (!need("count")) return false;
      if (!ParseLong(value, 1, std::numeric_limits<int>::max(), &n))
        return bad("expected a positive count");
      c->max_connections = static_cast<int>(n);
    } else if (flag == "--options-ttl") {
      if (!need("seconds")) return false;
      if (!ParseLong(value, 0, std::numeric_limits<int>::max(), &n)) return bad("expected seconds");
      c->options_ttl = static_cast<int>(n);
    } else if (flag == "--istag") {
      if (!need("tag")) return false;
      std::string_view v = value;
      if (v.empty() || v.size() > 32 || v.find_first_of("\"\r\n") != std::string_view::npos)
        return bad("expected up to 32 characters without quotes");
      c->istag = "\"" + std::string(v) + "\"";
    } else if (flag == "--fault") {
      if (!need("name")) return false;
      auto f = FaultFromName(value);
      if (!f) return bad("unknown fault (see --help)");
      c->fault = *f;
    } else if (flag == "--always-204") {
      c->fault = Fault::kAlways204;
    } else if (flag == "--error-status") {
      if (!need("status")) return false;
      if (!ParseLong(value, 300, 599, &n)) return bad("expected a status 300..599");
      c->error_status = static_cast<int>(n);
    } else if (flag == "--fault-share") {
      if (!need("share")) return false;
      errno = 0;
      char* end = nullptr;
      double d = std::strtod(value, &end);
      if (errno != 0 || *value == '\0' || *end != '\0' || !(d >= 0.0 && d <= 1.0))
        return bad("expected a share 0..1");
      c->fault_share = d;
      share_given = true;
    } else if (flag == "--fault-every") {
      if (!need("count")) return false;
      if (!ParseU64(value, &c->fault_every) || c->fault_every == 0)
        return bad("expected a positive count");
    } else if (flag == "--seed") {
      if (!need("seed")) return false;
      if (!ParseU64(value, &c->seed)) return bad("expected a number");
    } else if (flag == "--drip-interval-ms") {
      if (!need("milliseconds")) return false;
      if (!ParseLong(value, 1, 3600 * 1000, &n)) return bad("expected 1..3600000");
      c->drip_interval_ms = static_cast<int>(n);
    } else if (flag == "--fault-options") {
      c->fault_options = true;
    } else {
      *error = "unknown option \"" + std::string(flag) + "\" (see --help)";
      return false;
    }
  }
  if (c->fault == Fault::kMixed && !share_given) c->fault_share = 0.3;
  return true;
}

std::string Usage(const char* progname) {
  std::string u = "Usage: ";
  u += progname;
  u += R"( [options]
An ICAP (RFC 3507) echo server: service "echo" answers REQMOD with the request
headers and RESPMOD with the response headers and body, streamed back.

  --listen ADDR          address to listen on (default 127.0.0.1; ::1 for IPv6)
  --port N               TCP port (default 1344); 0 picks a free port
  --threads N            event loops (default: one per CPU, at most 16)
  --record FILE          write every exchange received to FILE (see README)
  --record-body-max N    body bytes kept per recorded exchange (default 65536)
  --preview N            Preview offered by OPTIONS (default 1024; -1: none)
  --no-allow-204         OPTIONS does not offer "Allow: 204"
  --service NAME         accept service NAME as well as "echo" (repeatable)
  --max-connections N    advertised Max-Connections (default 20000)
  --options-ttl N        advertised Options-TTL in seconds (default 3600)
  --istag TAG            ISTag value, without quotes (default pellidor-echo-1)
  --always-204           same as --fault always-204
  --fault NAME           misbehave as NAME (below)
  --error-status N       status of the "error" fault (default 500)
  --fault-share F        share of exchanges that get the fault, 0..1
                         (default 1; 0.3 with "mixed")
  --fault-every N        the fault hits every Nth exchange instead (counted
                         over the whole server)
  --seed S               seed of the fault draws (default 1)
  --drip-interval-ms N   pause between bytes of the "drip" fault (default 1000)
  --fault-options        faults hit OPTIONS exchanges too (by default only
                         REQMOD/RESPMOD, and "close" everything)
  --help                 this text

Faults (an answer that breaks framing is followed by a close):
  always-204             204 No Content wherever allowed (Allow: 204 or preview)
  close                  "Connection: close" on every answer, then close
  error                  the --error-status answer (connection kept)
  close-mid-answer       answer head and first body chunk (or half the head),
                         then close
  reset-mid-answer       the same, then a TCP reset
  reset-mid-request      TCP reset once the ICAP header block arrived
  stall                  read the request, never answer
  garbage-status         a status line that is not ICAP
  oversized-headers      one header line of 70,000 bytes
  continue-then-close    "100 Continue" at the end of the preview (or of the
                         request), then close
  unallowed-204          204 after the whole request, without Allow: 204
  bad-chunk-size         a chunk size that is not hex
  chunk-overflow         a chunk size of 2^64
  encapsulated-order     Encapsulated offsets out of order
  encapsulated-past-end  Encapsulated null-body offset past the bytes sent
  no-header-end          header block without the empty line
  huge-header            1 MiB of header lines
  long-status            a status line of 100 KiB
  drip                   the whole answer one byte per --drip-interval-ms
                         (at most 64 KiB of body echoed)
  mixed                  one of the above at random for --fault-share of the
                         exchanges
)";
  return u;
}

}  // namespace echo
