/*
 * Turns the command line into a Config and builds the help text. ParseArgs hands the shared parser
 * a spec made from the flag table; as a flag is met, its row's function checks the value and
 * writes it straight into the Config. Rules that span several flags wait until the whole line has
 * been read, so the order of flags does not matter to them. Fault names live in one table, which
 * serves parsing, naming, the mixed draw and the OPTIONS question alike. The help text is written
 * by hand and has to be kept in step with both tables.
 */
#include "echo_config.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <utility>

#include "base/cli.h"

namespace echo {
namespace {

// One fault with its command-line name. Names are literals, so the views handed out by FaultName
// stay valid for the whole run.
struct FaultEntry {
  Fault fault;
  std::string_view name;
  bool options;  // applies to OPTIONS too
};

// The lookups below scan this table from the top, and MixedFaults copies its row order. Moving or
// inserting a row therefore shifts the indexes of that list.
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

// Reads a decimal number within [min, max]. On failure *out keeps its old value. Leading blanks
// and a plus sign pass, as strtol skips them.
bool ParseLong(const char* text, long min, long max, long* out) {
  // An empty string needs its own test: strtol would return 0 with end on the terminator, which
  // looks like a valid zero.
  if (text == nullptr || *text == '\0') return false;
  // strtol sets errno on overflow but does not clear it on success, so a stale value would fail a
  // good number.
  errno = 0;
  char* end = nullptr;
  long v = std::strtol(text, &end, 10);
  // Three failures meet here: a number too big for long, text left over (for "80x" end stops at
  // the x), and a value outside the range.
  if (errno != 0 || *end != '\0' || v < min || v > max) return false;
  *out = v;
  return true;
}

// Like ParseLong, for the full unsigned 64-bit range and without bounds; callers that refuse zero
// test for it themselves.
bool ParseU64(const char* text, uint64_t* out) {
  // The first character must be a digit because strtoull accepts a minus sign and wraps: "-1"
  // would become 18446744073709551615. This also shuts out blanks, a plus sign and the empty
  // string.
  if (text == nullptr || *text < '0' || *text > '9') return false;
  errno = 0;
  char* end = nullptr;
  unsigned long long v = std::strtoull(text, &end, 10);
  if (errno != 0 || *end != '\0') return false;
  *out = v;
  return true;
}

}  // namespace

// SetTlsFault compares the user's word with these names, so they are input as well as output. The
// switch has no default, which lets a compiler warn about an enumerator without a name.
std::string_view TlsFaultName(TlsFault f) {
  switch (f) {
    case TlsFault::kNone:
      return "none";
    case TlsFault::kHandshakeStall:
      return "handshake-stall";
    case TlsFault::kNoCloseNotify:
      return "no-close-notify";
  }
  return "unknown";
}

std::string_view FaultName(Fault f) {
  for (const auto& e : kFaults)
    if (e.fault == f) return e.name;
  return "unknown";
}

// An empty result means an unknown name; "none" is a known one and yields Fault::kNone, so callers
// must test the optional and not the fault.
std::optional<Fault> FaultFromName(std::string_view name) {
  for (const auto& e : kFaults)
    if (e.name == name) return e.fault;
  return std::nullopt;
}

// The faults that "mixed" can stand for: the table without kNone, which does nothing, and without
// kMixed, which would name itself. The 21 rows leave 19 entries, including those that do not apply
// to OPTIONS.
const std::vector<Fault>& MixedFaults() {
  // Built once, on the first call; initialisation of a local static is thread-safe, and the
  // returned reference stays good until the program ends.
  static const std::vector<Fault> all = [] {
    std::vector<Fault> v;
    for (const auto& e : kFaults)
      if (e.fault != Fault::kNone && e.fault != Fault::kMixed) v.push_back(e.fault);
    return v;
  }();
  return all;
}

// Answers from the table alone, without looking at --fault-options. A fault that has no row counts
// as not applying.
bool FaultAppliesToOptions(Fault f) {
  for (const auto& e : kFaults)
    if (e.fault == f) return e.options;
  return false;
}

namespace {

// What one flag's value does to the settings. Returns false when the value
// is not acceptable; the flag's `expected` text then goes into the error.
struct ParseState {
  // Not owned. Flags write through it as they are read, so after a failed parse it holds the
  // settings accepted up to that point.
  Config* config;
  bool share_given = false;  // --fault-share was given (mixed keeps it)
  bool tls_only = false;     // --tls-only was given
  bool help = false;
};
using Apply = bool (*)(const char* value, ParseState* st);

// One command-line flag. `value_name` is empty for a flag without a value;
// a non-empty one must be a literal (the parser reads it as a C string).
struct FlagRow {
  // Matched as the whole word, dashes included.
  std::string_view name;
  std::string_view value_name;  // in "missing VALUE"
  std::string_view expected;    // in "expected ..., got VALUE"
  // A plain function pointer: the lambdas in the table must stay without captures to convert to
  // it.
  Apply apply;
};

// A flag that sets an int setting from a value in [Min, Max].
template <int Config::*M, long Min, long Max>
bool IntFlag(const char* v, ParseState* st) {
  // The range is checked while the number is still a long; Min and Max must fit an int, or the
  // cast below could change the value.
  long n = 0;
  if (!ParseLong(v, Min, Max, &n)) return false;
  st->config->*M = static_cast<int>(n);
  return true;
}

// A flag without a value that switches a setting on.
template <bool Config::*M>
bool TrueFlag(const char*, ParseState* st) {
  st->config->*M = true;
  return true;
}

// Only notes the request; the action in FlagSpec sees st->help and stops the parse, so words after
// --help are not examined.
bool SetHelp(const char*, ParseState* st) {
  st->help = true;
  return true;
}

// Refuses the empty string, because ParseArgs reads an empty tls_cert, tls_key or tls_client_ca as
// "flag not given".
bool SetText(const char* v, std::string* out) {
  if (*v == '\0') return false;
  *out = v;
  return true;
}

bool SetShare(const char* v, ParseState* st) {
  errno = 0;
  char* end = nullptr;
  double d = std::strtod(v, &end);
  // The range test is negated so that "nan", which strtod accepts, is refused too: both
  // comparisons are false for it. The empty string would otherwise pass as 0.
  if (errno != 0 || *v == '\0' || *end != '\0' || !(d >= 0.0 && d <= 1.0)) return false;
  st->config->fault_share = d;
  // Lets ParseArgs tell a share the user chose from the default, even when the two are equal.
  st->share_given = true;
  return true;
}

// The tag is stored with its quotes, so abc becomes "abc" and the stored text can reach 34
// characters. A quote inside would end the quoted string early, and a CR or LF would break the
// header line.
bool SetIstag(const char* value, ParseState* st) {
  std::string_view v = value;
  if (v.empty() || v.size() > 32 || v.find_first_of("\"\r\n") != std::string_view::npos)
    return false;
  std::string quoted(1, '"');
  quoted.append(v);
  quoted.push_back('"');
  st->config->istag = std::move(quoted);
  return true;
}

// --always-204 writes the same setting, so of the two flags the later one on the line wins.
bool SetFault(const char* v, ParseState* st) {
  auto f = FaultFromName(v);
  if (!f) return false;
  st->config->fault = *f;
  return true;
}

bool SetTlsFault(const char* v, ParseState* st) {
  // This list is separate from the enum: a new TLS fault must be added here and in TlsFaultName
  // before the flag accepts it.
  for (TlsFault f : {TlsFault::kNone, TlsFault::kHandshakeStall, TlsFault::kNoCloseNotify}) {
    if (TlsFaultName(f) == v) {
      st->config->tls_fault = f;
      return true;
    }
  }
  return false;
}

// Upper bound for settings limited by nothing but their int type.
constexpr int kIntMax = std::numeric_limits<int>::max();
// 86,400,000, which fits an int as IntFlag requires, and also a 32-bit long. The "expected" texts
// spell the number out and must change with it.
constexpr long kDayMs = 24L * 3600 * 1000;
constexpr long kHourMs = 3600L * 1000;

// One row per spelling, so --help and -h are two. The table has static storage, which FlagSpec
// relies on: its actions keep references to the rows after the loop ends.
const FlagRow kFlags[] = {
    {"--help", "", "", SetHelp},
    {"-h", "", "", SetHelp},
    {"--listen", "address", "expected an address",
     [](const char* v, ParseState* st) { return SetText(v, &st->config->listen); }},
    {"--port", "port", "expected a port 0..65535", IntFlag<&Config::port, 0, 65535>},
    {"--threads", "count", "expected a thread count 1..256", IntFlag<&Config::threads, 1, 256>},
    {"--record", "file", "expected a file name",
     [](const char* v, ParseState* st) { return SetText(v, &st->config->record_path); }},
    {"--record-body-max", "bytes", "expected a byte count",
     [](const char* v, ParseState* st) { return ParseU64(v, &st->config->record_body_max); }},
    {"--preview", "bytes", "expected -1 or 0..1048576", IntFlag<&Config::preview, -1, 1 << 20>},
    {"--no-allow-204", "", "",
     [](const char*, ParseState* st) {
       // TrueFlag can only switch a setting on, so this one needs its own function.
       st->config->advertise_204 = false;
       return true;
     }},
    {"--service", "name", "expected a name",
     [](const char* v, ParseState* st) {
       if (*v == '\0' || std::strchr(v, '/') != nullptr) return false;
       // Appends, so repeating the flag adds names; most other flags overwrite what an earlier use
       // set.
       st->config->services.push_back(v);
       return true;
     }},
    {"--max-connections", "count", "expected a positive count",
     IntFlag<&Config::max_connections, 1, kIntMax>},
    {"--options-ttl", "seconds", "expected seconds", IntFlag<&Config::options_ttl, 0, kIntMax>},
    {"--istag", "tag", "expected up to 32 characters without quotes", SetIstag},
    {"--fault", "name", "unknown fault (see --help)", SetFault},
    {"--always-204", "", "",
     [](const char*, ParseState* st) {
       st->config->fault = Fault::kAlways204;
       return true;
     }},
    {"--error-status", "status", "expected a status 300..599",
     IntFlag<&Config::error_status, 300, 599>},
    {"--fault-share", "share", "expected a share 0..1", SetShare},
    {"--fault-every", "count", "expected a positive count",
     [](const char* v, ParseState* st) {
       // ParseU64 stores before the zero test, so a refused 0 is already in the config when the
       // parse fails.
       return ParseU64(v, &st->config->fault_every) && st->config->fault_every != 0;
     }},
    {"--seed", "seed", "expected a number",
     [](const char* v, ParseState* st) { return ParseU64(v, &st->config->seed); }},
    {"--drip-interval-ms", "milliseconds", "expected 1..3600000",
     IntFlag<&Config::drip_interval_ms, 1, 3600 * 1000>},
    {"--record-overwrite", "", "", TrueFlag<&Config::record_overwrite>},
    {"--idle-timeout-ms", "milliseconds", "expected 0..86400000",
     IntFlag<&Config::idle_timeout_ms, 0, kDayMs>},
    {"--header-timeout-ms", "milliseconds", "expected 0..86400000",
     IntFlag<&Config::header_timeout_ms, 0, kDayMs>},
    {"--body-timeout-ms", "milliseconds", "expected 0..86400000",
     IntFlag<&Config::body_timeout_ms, 0, kDayMs>},
    {"--request-timeout-ms", "milliseconds", "expected 0..86400000",
     IntFlag<&Config::request_timeout_ms, 0, kDayMs>},
    {"--delay", "milliseconds", "expected 0..3600000", IntFlag<&Config::delay_ms, 0, kHourMs>},
    {"--delay-jitter", "milliseconds", "expected 0..3600000",
     IntFlag<&Config::delay_jitter_ms, 0, kHourMs>},
    {"--workers", "count", "expected 0..1000000", IntFlag<&Config::workers, 0, 1000000>},
    {"--queue", "count", "expected 0..1000000", IntFlag<&Config::worker_queue, 0, 1000000>},
    {"--block", "pattern", "expected a pattern",
     [](const char* v, ParseState* st) {
       // The empty string is contained in any body, so as a pattern it could not tell one body
       // from another.
       if (*v == '\0') return false;
       st->config->block.push_back(v);
       return true;
     }},
    {"--modify", "", "", TrueFlag<&Config::modify>},
    {"--delay-every", "count", "expected a positive count",
     [](const char* v, ParseState* st) {
       // Zero must not get through: StartHold takes its running count modulo this value. With 3,
       // the 3rd, 6th and 9th exchanges that could be delayed are held.
       return ParseU64(v, &st->config->delay_every) && st->config->delay_every != 0;
     }},
    {"--fault-options", "", "", TrueFlag<&Config::fault_options>},
    {"--tls-cert", "file", "expected a file name",
     [](const char* v, ParseState* st) { return SetText(v, &st->config->tls_cert); }},
    {"--tls-key", "file", "expected a file name",
     [](const char* v, ParseState* st) { return SetText(v, &st->config->tls_key); }},
    {"--tls-client-ca", "file", "expected a file name",
     [](const char* v, ParseState* st) { return SetText(v, &st->config->tls_client_ca); }},
    {"--tls-only", "", "",
     [](const char*, ParseState* st) {
       // Kept out of the Config because ParseArgs uses it just to find contradictions; TLS on
       // --port is already the default once a certificate is given.
       st->tls_only = true;
       return true;
     }},
    {"--tls-port", "port", "expected a port 0..65535", IntFlag<&Config::tls_port, 0, 65535>},
    {"--tls-fault", "name", "expected handshake-stall, no-close-notify or none", SetTlsFault},
    {"--metrics", "address", "expected ADDR:PORT",
     [](const char* v, ParseState* st) { return SetText(v, &st->config->metrics); }},
};

// The flags as the shared parser's spec: every word is a flag, a missing or
// refused value ends the parse with the flag's own line; --help ends it too.
cli::Spec FlagSpec(ParseState* st) {
  cli::Spec spec;
  spec.positionals = cli::Positionals::kNone;
  spec.missing = cli::MissingValue::kError;
  // With the rows filled in, "--port" without a value gives "--port: missing port", and "--port
  // 70000" gives: --port: expected a port 0..65535, got "70000".
  spec.messages = {"unknown option \"{word}\" (see --help)", "", "{word}: missing {param}",
                   "{word}: {note}, got \"{value}\""};
  // The loop variable has to be a reference: the action captures it by reference, and a copy would
  // be gone by the time the parser runs.
  for (const FlagRow& row : kFlags) {
    // A null parameter stands for a flag without a value. Otherwise data() is used as a C string,
    // which works because the names are literals.
    const char* parameter = row.value_name.empty() ? nullptr : row.value_name.data();
    // The action holds the st pointer, so the ParseState must outlive the spec; in ParseArgs it is
    // a local that outlasts the Parse call.
    auto action = [&row, st](const cli::Occurrence& o) {
      // Flags without a value may arrive with a null pointer; the empty string in its place lets
      // the row functions read *v without a null test.
      if (!row.apply(o.value ? o.value : "", st)) return cli::Verdict::kRefuse;
      // Help is set by SetHelp alone, so the parse stops right at that flag; a bad flag before it
      // has already ended the parse with an error.
      return st->help ? cli::Verdict::kStop : cli::Verdict::kAccept;
    };
    spec.options.push_back({row.name, parameter, row.expected, action, ""});
  }
  return spec;
}

}  // namespace

// On true, *help says whether usage was asked for; on false, *error holds the message and the
// Config may be partly filled. *help is not written when the parser itself fails.
bool ParseArgs(int argc, char** argv, Config* c, std::string* error, bool* help) {
  ParseState st{c};
  if (cli::Result r = cli::Parse(argc, argv, FlagSpec(&st)); !r.ok()) {
    *error = std::move(r.message);
    return false;
  }
  *help = st.help;
  // Help skips the checks below, so "--tls-cert a.pem --help" succeeds although the key is
  // missing.
  if (st.help) return true;
  // Decided after the parse so that the order of flags does not matter: "--fault-share 0.5 --fault
  // mixed" keeps 0.5, while "--fault mixed" alone gets 0.3.
  if (c->fault == Fault::kMixed && !st.share_given) c->fault_share = 0.3;
  // Comparing the two booleans catches exactly one file being given; both or neither pass.
  if (c->tls_cert.empty() != c->tls_key.empty()) {
    *error = "--tls-cert and --tls-key go together";
    return false;
  }
  // Port 0 counts as given, since it asks for a free port; a negative tls_port means no TLS port.
  // "--tls-fault none" passes without a certificate because it leaves the fault at kNone.
  if (!c->tls() && (c->tls_port >= 0 || !c->tls_client_ca.empty() ||
                    c->tls_fault != TlsFault::kNone || st.tls_only)) {
    *error =
        "--tls-only, --tls-port, --tls-client-ca and --tls-fault need --tls-cert and --tls-key";
    return false;
  }
  // "--tls-only" claims --port for TLS, while --tls-port leaves --port plain. Port 0 conflicts
  // here as well.
  if (st.tls_only && c->tls_port >= 0) {
    *error = "--tls-only and --tls-port exclude each other";
    return false;
  }
  return true;
}

namespace {

// Starts with a space because Usage puts the program name right before it, and ends with an empty
// line to set off the fault list. Defaults and ranges are plain text, so a changed flag needs its
// line changed here. A closing parenthesis directly followed by a double quote would end the raw
// string.
constexpr std::string_view kUsageOptions = R"( [options]
An ICAP (RFC 3507) echo server: service "echo" answers REQMOD with the request
headers and RESPMOD with the response headers and body, streamed back.

  --listen ADDR          address to listen on (default 127.0.0.1; ::1 for IPv6)
  --port N               TCP port (default 1344); 0 picks a free port
  --threads N            event loops (default: one per CPU, at most 16)
  --record FILE          write every exchange received to FILE (see README)
  --record-overwrite     --record may replace an existing file (by default
                         the file must not exist yet)
  --record-body-max N    body bytes kept per recorded exchange (default 65536)
  --metrics ADDR:PORT    serve http://ADDR:PORT/metrics (Prometheus text format):
                         connections, exchanges by fault and outcome, the
                         scanner's verdicts, the --workers pool and queue
  --preview N            Preview offered by OPTIONS (default 1024; -1: none)
  --no-allow-204         OPTIONS does not offer "Allow: 204"
  --service NAME         accept service NAME as well as "echo" (repeatable)
  --max-connections N    advertised Max-Connections and connection cap
                         (default 20000; lowered to the open-file limit)
  --idle-timeout-ms N    close a connection idle between requests this long
                         (default 60000; 0: never)
  --header-timeout-ms N  a request head must arrive within N ms of its first
                         byte, else 408 and close (default 30000; 0: no limit)
  --body-timeout-ms N    abort an exchange with no byte read or written for
                         N ms (default 30000; 0: no limit)
  --request-timeout-ms N a whole request (head and body) must arrive within
                         N ms of its first byte, however steadily it comes,
                         else 408 and close (default 60000; 0: no limit)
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
  --delay MS             hold every REQMOD/RESPMOD answer MS ms after the
                         request head arrived, before its first byte (never
                         less)
  --delay-jitter MS      hold it a further 0..MS ms, drawn per exchange
  --delay-every N        hold only every Nth exchange (counted over the
                         whole server; default 1)
  --workers N            serve at most N REQMOD/RESPMOD exchanges at once over
                         all loops (default 0: no limit); the --delay hold
                         starts when an exchange gets a worker
  --queue N              exchanges that may wait for a worker, first come
                         first served (default 1000); beyond, 503 Service
                         Overloaded
  --block PATTERN        answer a body holding PATTERN (anywhere, across chunks
                         and the preview) with an HTTP 403 page and
                         X-Infection-Found (repeatable); bodies are then held
                         whole until their end
  --modify               answer every clean body changed: a marker appended,
                         Content-Length set to match
  --fault-options        faults hit OPTIONS exchanges too (by default only
                         REQMOD/RESPMOD, and "close" everything)
  --tls-cert FILE        speak TLS (1.2 and 1.3, session tickets on) with this
                         PEM certificate (chain) and --tls-key; on --port
                         unless --tls-port is given
  --tls-key FILE         the PEM key of --tls-cert
  --tls-only             --port speaks TLS (the default with --tls-cert)
  --tls-port N           TLS on port N beside plain --port (0 picks a free
                         port)
  --tls-client-ca FILE   require client certificates that chain to a CA of
                         this PEM file
  --tls-fault NAME       misbehave in TLS, on every TLS connection:
                         handshake-stall (never answer the handshake) or
                         no-close-notify (close without close_notify)
  --help                 this text

)";

// Covers the names in kFaults apart from "none"; a new row there needs an entry here, since the
// error for an unknown fault sends the user to this text.
constexpr std::string_view kUsageFaults =
    R"(Faults (an answer that breaks framing is followed by a close):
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

}  // namespace

// Returns the text without printing it. progname must not be null, as it is appended as a C
// string.
std::string Usage(const char* progname) {
  std::string u = "Usage: ";
  u += progname;
  u += kUsageOptions;
  u += kUsageFaults;
  return u;
}

}  // namespace echo
