// Library lifetime, command line, header lists and request records.
// Connections are in connection.cc, the call in icap_call.cc, the exchange
// itself in exchange.cc.
#include "icapclient/icapclient.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/cli.h"
#include "icapclient/internal.h"

#ifndef VL_BUILD_TYPE
// Fallback so that vl_cfg_build_info still has a string to print when the build defines no
// VL_BUILD_TYPE.
#define VL_BUILD_TYPE "unknown"
#endif

namespace {

// These three strings are plain globals without a lock, and UserAgent() hands out a reference to
// the last one, so set them before other threads make records.
std::string g_program_name = "icapclient";
std::string g_program_version = "1.0.0";
std::string g_user_agent = "icapclient/1.0.0";

void StderrHook(void* /*context*/, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  std::vfprintf(stderr, format, ap);
  va_end(ap);
}

}  // namespace

// ---------------------------------------------------------------------------
// Library lifetime

void vl_client_library_init() {
  __log_error = StderrHook;
}

void vl_client_library_release() {
  icapclient_internal::OptionsCache::Clear();
}

void vl_set_program_info(const char* name, const char* version) {
  if (name) g_program_name = name;
  if (version) g_program_version = version;
  // Rebuilt from both parts, so a null argument keeps the earlier value: ("scan", nullptr) on the
  // defaults gives "scan/1.0.0". Request targets made with the old agent are dropped later, when
  // SetAddress compares target_agent.
  g_user_agent = g_program_name + "/" + g_program_version;
}

namespace icapclient_internal {

const std::string& UserAgent() {
  return g_user_agent;
}

// Refuses spaces, control characters and DEL, which would break the request line. The bytes are
// read as unsigned char: as signed ones, those from 0x80 up would be negative and count as below '
// '. An empty part passes.
bool IsSafeUrlPart(std::string_view s) {
  for (unsigned char c : s)
    if (c <= ' ' || c == 0x7f) return false;
  return true;
}

// Only an IPv6 address holds a colon, so "::1" becomes "[::1]", while "[::1]" and a plain name
// come back unchanged. The find() comes first and proves the string non-empty before front() is
// read.
std::string UrlHost(const std::string& host) {
  if (host.find(':') != std::string::npos && host.front() != '[') return "[" + host + "]";
  return host;
}

}  // namespace icapclient_internal

// ---------------------------------------------------------------------------
// Command line

namespace {

// The table as the shared parser's spec: exact names, positional words to the
// first "$$" entry (a later one is only listed), a missing argument handed to
// the action as null, actions' refusals left to the actions to explain.
cli::Spec ClientSpec(const vl_option* table) {
  cli::Spec spec;
  spec.positionals = cli::Positionals::kWords;
  spec.missing = cli::MissingValue::kPassNull;
  spec.messages.unknown_option = "Unknown option: {word}";
  spec.messages.unexpected_argument = "Unexpected argument: {word}";
  for (const vl_option* o = table; o->name; ++o) {
    cli::Option row{o->name, o->parameter, "", nullptr, o->description ? o->description : ""};
    if (o->action) {
      // The action keeps a pointer to the table row, not a copy, so the table must outlive the
      // spec. A missing argument arrives as a null args[0], which vl_cfg_set_str and
      // vl_cfg_set_int check for.
      row.action = [o](const cli::Occurrence& occ) {
        const char* args[2] = {occ.value, nullptr};
        return o->action(o->name, args, o->target) ? cli::Verdict::kAccept : cli::Verdict::kRefuse;
      };
    }
    if (!spec.positional && std::strcmp(o->name, "$$") == 0) {
      spec.positional = std::move(row);
    } else {
      spec.options.push_back(std::move(row));
    }
  }
  return spec;
}

}  // namespace

int vl_args_apply(int argc, char** argv, const vl_option* table) {
  if (table == nullptr) return 0;
  const cli::Result result = cli::Parse(argc, argv, ClientSpec(table));
  // The message is empty when an action refused the word, since the action has then printed its
  // own; printing here regardless would add a blank line.
  if (!result.message.empty()) debug_print(1, "%s\n", result.message.c_str());
  return result.ok() ? 1 : 0;
}

void vl_args_usage(const char* progname, const vl_option* table) {
  if (table == nullptr) return;
  const std::string text = cli::Usage(progname ? progname : g_program_name, ClientSpec(table));
  std::fputs(text.c_str(), stdout);
}

// Stores the pointer, not a copy of the text: the argument must live as long as the target is
// read, as the strings of main's argv do.
int vl_cfg_set_str(const char* name, const char** argv, void* setdata) {
  if (argv == nullptr || argv[0] == nullptr) {
    debug_print(1, "Missing argument for option %s\n", name ? name : "?");
    return 0;
  }
  *static_cast<const char**>(setdata) = argv[0];
  return 1;
}

int vl_cfg_set_int(const char* name, const char** argv, void* setdata) {
  if (argv == nullptr || argv[0] == nullptr) {
    debug_print(1, "Missing argument for option %s\n", name ? name : "?");
    return 0;
  }
  const char* text = argv[0];
  // Steps over one sign, so that "-" or "+" alone leaves no digits and is refused.
  const char* digits = text + ((text[0] == '-' || text[0] == '+') ? 1 : 0);
  bool ok = *digits != '\0';
  // Checked by hand because strtoll alone would skip leading blanks and stop quietly at the first
  // other character: " 5" and "5x" both fail here.
  for (const char* p = digits; ok && *p; ++p) ok = *p >= '0' && *p <= '9';
  long long value = 0;
  if (ok) {
    // strtoll reports overflow only through errno and never resets it, so an old value would
    // refuse a good number. 99999999999 fits a long long and fails the INT_MAX test instead; a
    // number of 30 digits fails by ERANGE. The target stays untouched in both cases.
    errno = 0;
    char* end = nullptr;
    value = std::strtoll(text, &end, 10);
    ok = errno == 0 && *end == '\0' && value >= INT_MIN && value <= INT_MAX;
  }
  if (!ok) {
    debug_print(1, "Option %s expects a whole number between %d and %d, not \"%s\"\n",
                name ? name : "?", INT_MIN, INT_MAX, text);
    return 0;
  }
  *static_cast<int*>(setdata) = static_cast<int>(value);
  return 1;
}

int vl_cfg_enable(const char* /*name*/, const char** /*argv*/, void* setdata) {
  *static_cast<int*>(setdata) = 1;
  return 1;
}

int vl_cfg_version(const char* /*name*/, const char** /*argv*/, void* setdata) {
  std::printf("%s %s\n", g_program_name.c_str(), g_program_version.c_str());
  std::fflush(stdout);
  if (setdata) *static_cast<int*>(setdata) = 1;
  return 1;
}

int vl_cfg_build_info(const char* /*name*/, const char** /*argv*/, void* setdata) {
  std::printf("%s %s\n", g_program_name.c_str(), g_program_version.c_str());
#if defined(__clang__)
  // Tested before __GNUC__, which clang defines as well.
  std::printf("Compiler: clang %s\n", __clang_version__);
#elif defined(__GNUC__)
  std::printf("Compiler: GCC %s\n", __VERSION__);
#endif
  std::printf("Build type: %s\n", VL_BUILD_TYPE);
  std::printf("C++ standard: %ld\n", static_cast<long>(__cplusplus));
  std::fflush(stdout);
  if (setdata) *static_cast<int*>(setdata) = 1;
  return 1;
}

// ---------------------------------------------------------------------------
// Header lists

std::unique_ptr<vl_headers> vl_headers_create() {
  auto list = std::make_unique<vl_headers>();
  // Room for a usual HTTP block at once, not a reallocation per added line.
  list->lines.reserve(8);
  return list;
}

int vl_headers_add(vl_headers* list, std::string_view line) {
  list->lines.emplace_back(line);
  return 1;
}

int vl_headers_addheaders(vl_headers* list, const vl_headers* source) {
  if (source == nullptr) return 1;
  // Inserting a vector's own range into itself is undefined, hence the loop. The count is taken
  // first, as the list grows while it runs: two lines become four, and the loop ends.
  if (source == list) {
    const size_t n = list->lines.size();
    for (size_t i = 0; i < n; ++i) list->lines.push_back(list->lines[i]);
    return 1;
  }
  list->lines.insert(list->lines.end(), source->lines.begin(), source->lines.end());
  return 1;
}

// The list is freed when the by-value parameter goes out of scope; a null pointer is fine.
void vl_headers_destroy(std::unique_ptr<vl_headers> /*list*/) {}

// ---------------------------------------------------------------------------
// Request records

// Host, service and what is made from them (request_target, with the port
// and User-Agent it names, and url_parts_safe) stay for SetAddress to
// compare.
void vl_request_state::Clear() {
  // The state may wait as the thread's spare after its connection is gone, so it must not keep the
  // pointer. The strings and the vector below are emptied but keep their capacity for the next
  // record.
  connection = nullptr;
  xheaders.clear();
  head.clear();
  cache_key.clear();
  icap_parser.Reset(icap::kMaxHeaderBlock);  // the limit of a new parser
  http_parser.Reset(icap::kMaxHeaderBlock);
  decoder.Reset();
  // Call::Learn uses this copy until it expires without comparing the address, so it must not
  // reach a record for another service.
  options = {};
}

void vl_request_state::SetAddress(std::string_view new_host, std::string_view new_service,
                                  int port) {
  // A reused state still holds its last address. When host and service are the same, the check of
  // their characters and the composed target are both spared.
  if (host != new_host || service != new_service) {
    host.assign(new_host);
    service.assign(new_service);
    request_target.clear();
    url_parts_safe =
        icapclient_internal::IsSafeUrlPart(host) && icapclient_internal::IsSafeUrlPart(service);
  }
  // The target also depends on the port and the agent, so a change of either empties it.
  // target_port and target_agent are not updated here; they go on describing the target made last.
  if (port != target_port || target_agent != icapclient_internal::UserAgent())
    request_target.clear();
}

// Counts capacity, not size, because Clear() keeps the memory: one 20 KiB head is over the 16384
// bytes and has the whole state freed instead of kept for the thread's life.
bool vl_request_state::TooLargeToKeep() const {
  constexpr size_t kKeepText = 16 * 1024;  // bytes held by the head and the other strings
  constexpr size_t kKeepLines = 64;        // extra header lines
  return head.capacity() + request_target.capacity() + target_agent.capacity() + host.capacity() +
                 service.capacity() + cache_key.capacity() >
             kKeepText ||
         xheaders.capacity() > kKeepLines;
}

namespace icapclient_internal {
namespace {

// The state the thread's last record left, kept for its next record. The
// flag, which needs no destructor, tells that the spare is gone at the
// thread's exit, when records that other thread-local objects destroy may
// still give their state back.
thread_local bool t_spare_gone = false;
struct SpareState {
  std::unique_ptr<vl_request_state> state;
  // The body runs before the member is destroyed, so the flag is already set while the state
  // itself goes away.
  ~SpareState() { t_spare_gone = true; }
};
thread_local SpareState t_spare;

}  // namespace

// Moving the spare out leaves it null, so a second record alive on the same thread gets a new
// state. The flag is read first, since t_spare must not be touched after its destruction.
std::unique_ptr<vl_request_state> TakeState() {
  if (!t_spare_gone && t_spare.state) return std::move(t_spare.state);
  return std::make_unique<vl_request_state>();
}

// Keeps at most one spare per thread, that of the thread destroying the record; a further or
// oversized state is freed on return.
void GiveState(std::unique_ptr<vl_request_state> state) {
  if (!state || t_spare_gone || t_spare.state || state->TooLargeToKeep()) return;
  state->Clear();
  t_spare.state = std::move(state);
}

}  // namespace icapclient_internal

// Defined here and not in the header, where vl_request_state is incomplete and its unique_ptr
// could not be destroyed.
vl_request::vl_request() = default;
vl_request::~vl_request() {
  icapclient_internal::GiveState(std::move(state));
}

// A null or empty host falls back to the connection's own; without a connection the host is empty
// and the port -1.
std::unique_ptr<vl_request> vl_client_request(vl_connection* connection, const char* host,
                                              const char* service) {
  auto r = std::make_unique<vl_request>();
  r->state = icapclient_internal::TakeState();
  r->state->connection = connection;
  r->state->SetAddress(host && *host ? std::string_view(host)
                       : connection  ? std::string_view(connection->host())
                                     : std::string_view(),
                       service ? service : "", connection ? connection->port() : -1);
  return r;
}

void vl_icap_add_xheader(vl_request* request, std::string_view line) {
  request->state->xheaders.emplace_back(line);
}

void vl_icap_append_xheaders(vl_request* request, const vl_headers* list) {
  if (list == nullptr) return;
  auto& x = request->state->xheaders;
  x.insert(x.end(), list->lines.begin(), list->lines.end());
}

namespace icapclient_internal {

// Call::Start runs this before its checks, so even a refused call shows no results of the one
// before.
void ClearResults(vl_request* request) {
  request->keep_alive = 0;
  request->status = 0;
  request->bytes_received = 0;
  request->bytes_sent = 0;
  request->options_bytes_received = 0;
  request->options_bytes_sent = 0;
  request->times = vl_exchange_times{};
  request->failure.Clear();
}

}  // namespace icapclient_internal

// The address and the record's copy of the options stay, so the next exchange needs no cache
// lookup until they expire.
void vl_client_request_reuse(vl_request* request) {
  request->state->xheaders.clear();
  icapclient_internal::ClearResults(request);
}

std::string vl_cause_name(const vl_failure& f) {
  using icapclient_internal::ErrnoName;
  // Causes whose name carries a code or detail are answered here; the fixed names come from the
  // table below.
  switch (f.cause) {
    case vl_cause::none:
      return "";
    case vl_cause::icap_status:
      return "icap." + std::to_string(f.code) + (f.detail.empty() ? "" : " " + f.detail);
    case vl_cause::protocol:
      return "protocol." + f.detail;
    case vl_cause::source:
      return f.code ? "source." + ErrnoName(f.code) : "source.read failed";
    case vl_cause::io_error:
      return "io." + ErrnoName(f.code);
    default:
      break;
  }
  // Handled apart because tls_alert, the last cause, lies past the table's end.
  if (f.cause == vl_cause::tls_alert) return "tls.alert " + f.detail;
  static constexpr const char* kNames[] = {
      "",
      "connect.refused",
      "connect.unreachable",
      "connect.dns",
      "connect.timeout",
      "connect.other",
      "timeout.options",
      "timeout.send",
      "timeout.first_byte",
      "timeout.continue",
      "timeout.body",
      "closed.before_answer",
      "closed.mid_answer",
      "reset.before_answer",
      "reset.mid_answer",
      "",
      "",
      "",
      "sink.refused",
      "request.refused",
      "",
      "tls.handshake",
      "tls.untrusted",
      "tls.name_mismatch",
  };
  // The cause's value is the index, so the table must follow the order of vl_cause: sink is 18 and
  // finds "sink.refused". The empty entries at 15 to 17 and 20 hold the places of causes the
  // switch has answered; a new cause needs its entry at the same position.
  const auto i = static_cast<size_t>(f.cause);
  return i < std::size(kNames) ? kNames[i] : "";
}

void vl_request_destroy(std::unique_ptr<vl_request> /*request*/) {}

void std::default_delete<vl_connection>::operator()(vl_connection* connection) const {
  delete connection;
}
