// echo_config: the command line of pellidor-echo, its settings and the named
// misbehaviours (faults) the server can be told to show.
//
// Settings are parsed once on the main thread before any loop starts and are
// only read afterwards, by every loop thread, without a lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace echo {

// A named misbehaviour. kNone is the well-behaved server.
enum class Fault {
  kNone,
  kAlways204,            // 204 No Content wherever the client allows one
  kClose,                // "Connection: close" on every answer, then close
  kError,                // answer with the error status (--error-status)
  kCloseMidAnswer,       // send part of the answer, then close
  kResetMidAnswer,       // send part of the answer, then reset (RST)
  kResetMidRequest,      // reset once the ICAP header block has arrived
  kStall,                // read everything, never answer
  kGarbageStatus,        // a status line that is not ICAP, then close
  kOversizedHeaders,     // one header line of 70,000 bytes, then close
  kContinueThenClose,    // "100 Continue", then close
  kUnallowed204,         // 204 even though the client did not allow it
  kBadChunkSize,         // a chunk size that is not hex, then close
  kChunkOverflow,        // a chunk size beyond 64 bits, then close
  kEncapsulatedOrder,    // Encapsulated offsets out of order, then close
  kEncapsulatedPastEnd,  // Encapsulated offset past the bytes sent, then close
  kNoHeaderEnd,          // header block without the empty line, then close
  kHugeHeader,           // 1 MiB of header lines, then close
  kLongStatus,           // a status line of 100 KiB, then close
  kDrip,                 // the answer one byte per --drip-interval-ms
  kMixed,                // a random fault from all of the above, per exchange
};

// How TLS misbehaves (--tls-fault), on every TLS connection.
enum class TlsFault {
  kNone,
  kHandshakeStall,  // take the client's handshake bytes, never answer them
  kNoCloseNotify,   // close connections without sending close_notify
};
std::string_view TlsFaultName(TlsFault f);  // "handshake-stall", ...; "none"

// The flag name of a fault ("close-mid-answer", ...); "none" for kNone.
std::string_view FaultName(Fault f);
// The fault called `name`, if there is one.
std::optional<Fault> FaultFromName(std::string_view name);
// Every fault `mixed` chooses from, in declaration order.
const std::vector<Fault>& MixedFaults();
// True for faults that also apply to OPTIONS exchanges when --fault-options
// is given (the others need a body section OPTIONS answers do not have).
bool FaultAppliesToOptions(Fault f);

struct Config {
  std::string listen = "127.0.0.1";              // address to listen on (IPv4 or IPv6 literal)
  int port = 1344;                               // TCP port; 0 picks a free one
  int threads = 0;                               // event loops; 0: one per CPU, at most 16
  std::string record_path;                       // --record FILE; empty: no record
  std::string metrics;                           // --metrics ADDR:PORT; empty: no endpoint
  uint64_t record_body_max = 64 << 10;           // body bytes kept per record entry
  int preview = 1024;                            // Preview offered by OPTIONS; -1: none
  bool advertise_204 = true;                     // OPTIONS carries "Allow: 204"
  std::vector<std::string> services = {"echo"};  // accepted service names
  int max_connections = 20000;                   // advertised Max-Connections, and the cap
  int connection_cap = 20000;  // connections held at once (set at start, see ConnectionCap)
  int options_ttl = 3600;      // advertised Options-TTL, seconds
  std::string istag = "\"pellidor-echo-1\"";  // ISTag value, quotes included
  Fault fault = Fault::kNone;                 // --fault NAME
  int error_status = 500;                     // status sent by the `error` fault
  double fault_share = 1.0;                   // share of eligible exchanges that get the fault
  uint64_t fault_every = 0;                   // >0: the fault hits every Nth eligible exchange
  uint64_t seed = 1;              // seed of the fault draws (per loop: seed + loop index)
  int drip_interval_ms = 1000;    // pause between two bytes of the `drip` fault
  bool fault_options = false;     // faults also hit OPTIONS exchanges
  bool record_overwrite = false;  // --record may replace an existing file
  // Time-outs in milliseconds; 0: none.
  int idle_timeout_ms = 60000;    // no request begun this long after the last one: close
  int header_timeout_ms = 30000;  // a request head (ICAP and HTTP headers) must arrive within it
  int body_timeout_ms = 30000;    // no byte read or written this long during an exchange: abort
  // A whole request (ICAP head, HTTP headers and body) must arrive within it
  // from its first byte, however steadily its bytes come: else 408 and close.
  int request_timeout_ms = 60000;
  // Slow answers on purpose: an answer of a held REQMOD/RESPMOD exchange
  // leaves delay_ms + a uniform draw in [0, delay_jitter_ms] after its ICAP
  // head arrived; every delay_every-th such exchange (over the whole server)
  // is held. Both 0: none.
  int delay_ms = 0;
  int delay_jitter_ms = 0;
  uint64_t delay_every = 1;
  // Known capacity: at most `workers` REQMOD/RESPMOD exchanges in service at
  // once over all the loops (0: no limit). An exchange takes a worker once
  // its ICAP header block is in (its --delay hold starts then) and frees it
  // when its answer is handed to the socket. The others wait in arrival
  // order, at most `worker_queue` of them; beyond that, 503.
  int workers = 0;
  int worker_queue = 1000;
  // The scanner: a body (RESPMOD or REQMOD) holding one of `block` is
  // answered with an HTTP 403 page and X-Infection-Found; with `modify` a
  // clean body comes back with kModifiedMarker appended. Either holds each
  // body whole until its end instead of streaming it back.
  std::vector<std::string> block;  // --block PATTERN (repeatable); empty: none
  bool modify = false;             // --modify
  bool scanning() const { return !block.empty() || modify; }
  // TLS (TLS 1.2 and 1.3, session tickets on). With a certificate and key,
  // --port speaks TLS, or, with --tls-port, that second port does and --port
  // stays plain.
  std::string tls_cert;                  // --tls-cert FILE (PEM chain); empty: no TLS
  std::string tls_key;                   // --tls-key FILE (PEM key)
  std::string tls_client_ca;             // --tls-client-ca FILE: client certificates required
  int tls_port = -1;                     // --tls-port N: TLS here, beside plain --port; -1: none
  TlsFault tls_fault = TlsFault::kNone;  // --tls-fault NAME
  bool tls() const { return !tls_cert.empty(); }
  // True when --port itself speaks TLS.
  bool tls_on_main_port() const { return tls() && tls_port < 0; }
};

// Parses argv[1..argc-1] into *config. On an error returns false and sets
// *error to a one-line message. Sets *help when --help was given.
bool ParseArgs(int argc, char** argv, Config* config, std::string* error, bool* help);
// The usage text, every flag with its meaning.
std::string Usage(const char* progname);

}  // namespace echo
