// icapclient: the ICAP (RFC 3507) client layer.
//
// What it offers, and nothing else: connections to an ICAP server, request
// records and whole exchanges (OPTIONS learnt and cached by the layer itself,
// REQMOD and RESPMOD with preview, 204 and full-duplex streaming), ordered
// header lists, the command-line parser with its option table and actions.
// The debug log, threads and mutexes come from base/base.h, included here.
//
// The layer knows nothing of workers, settings or statistics. The caller owns
// connections, records and timers; the layer owns sockets only while a call
// runs on them.
//
// Thread safety: a connection and the records made on it are used by one
// thread at a time. Distinct connections may run exchanges in parallel. The
// OPTIONS cache is process-wide and safe under any number of threads. Header
// lists handed in as sources (`vl_headers_addheaders`,
// `vl_icap_append_xheaders`, `vl_client_icapfilter`) are only read, so one
// list may be shared by all threads once it is no longer written.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/base.h"

// ---------------------------------------------------------------------------
// Library lifetime

// First call of a program: installs the default log hook (standard error).
void vl_client_library_init();
// Last call of a normal stop: drops the OPTIONS cache. No exchange may run.
void vl_client_library_release();
// Program name and version shown by `vl_cfg_version` / `vl_cfg_build_info`
// and sent as the ICAP User-Agent. Call before parsing. Defaults: "icapclient"
// and the layer's version.
void vl_set_program_info(const char* name, const char* version);

// ---------------------------------------------------------------------------
// Command line

// An option action: `name` is the entry's name ("-p", or "$$" for a
// positional argument); `argv` points at the occurrence's arguments, argv[0]
// the option's argument (argv or argv[0] may be null when the argument is
// missing); `setdata` is the entry's target. Nonzero accepts the occurrence,
// 0 makes the whole parse fail.
using vl_cfg_action = int (*)(const char* name, const char** argv, void* setdata);

// One row of an option table; a row of all nulls ends the table.
struct vl_option {
  const char* name;         // "-x"; "$$" receives every positional argument
  const char* parameter;    // shown in the usage text; null: takes no argument
  void* target;             // handed to the action as `setdata`
  vl_cfg_action action;     // called once per occurrence
  const char* description;  // shown in the usage text
};

// Applies the table to argv[1..argc-1], calling the actions in command-line
// order. An unknown option, or an action's 0, fails the parse (a message at
// level 1 says why). Returns nonzero when every occurrence was accepted.
int vl_args_apply(int argc, char** argv, const vl_option* table);
// Prints the usage text (every option with its parameter and description).
void vl_args_usage(const char* progname, const vl_option* table);

// Library actions. Targets: set_str `const char*`, set_int / enable /
// version / build_info `int`.
int vl_cfg_set_str(const char* name, const char** argv, void* setdata);
// Accepts a whole decimal number within the 32-bit signed range only.
int vl_cfg_set_int(const char* name, const char** argv, void* setdata);
int vl_cfg_enable(const char* name, const char** argv, void* setdata);
// Print the version (and build information) on standard output, set the
// target to 1.
int vl_cfg_version(const char* name, const char** argv, void* setdata);
int vl_cfg_build_info(const char* name, const char** argv, void* setdata);

// ---------------------------------------------------------------------------
// Header lists

// An ordered list of header lines ("Name: value"), kept as given.
struct vl_headers {
  std::vector<std::string> lines;
};

std::unique_ptr<vl_headers> vl_headers_create();
// Appends a copy of `line`. Returns 1.
int vl_headers_add(vl_headers* list, std::string_view line);
// Appends copies of every line of `source`, which is only read. Returns 1.
int vl_headers_addheaders(vl_headers* list, const vl_headers* source);
void vl_headers_destroy(std::unique_ptr<vl_headers> list);

// ---------------------------------------------------------------------------
// Connections, request records, exchanges

inline constexpr int VL_METHOD_OPTIONS = 1;
inline constexpr int VL_METHOD_REQMOD = 2;
inline constexpr int VL_METHOD_RESPMOD = 4;

// How a record's preview_size is read (vl_request::preview_mode). In every
// mode the service's OPTIONS answer decides whether a preview goes out at
// all: none when it offers no Preview, or when its Transfer-Preview and
// Transfer-Complete lists leave the URL's extension out.
inline constexpr int VL_PREVIEW_UP_TO = 0;    // at most preview_size bytes (1 or more), bounded by
                                              // the service's Preview; none when preview_size < 1
inline constexpr int VL_PREVIEW_ZERO = 1;     // a 0-byte preview ("Preview: 0", a zero chunk)
inline constexpr int VL_PREVIEW_SERVICE = 2;  // exactly the service's Preview value
inline constexpr int VL_PREVIEW_NONE = 3;  // no preview: the whole body at once, no Preview header

// Results of vl_client_icapfilter. Success is the ICAP status (200, 204,
// 206), always > 0; failures are <= 0.
inline constexpr int VL_ERR_STATUS = 0;     // the server answered with a non-2xx status
inline constexpr int VL_ERR_IO = -1;        // reset, closed early, socket error
inline constexpr int VL_ERR_TIMEOUT = -2;   // no byte moved for the time-out, or the
                                            // record's stop deadline passed
inline constexpr int VL_ERR_PROTOCOL = -3;  // malformed or oversized answer
inline constexpr int VL_ERR_SOURCE = -4;    // the body source reported an error
inline constexpr int VL_ERR_SINK = -5;      // the body sink did not take the bytes
inline constexpr int VL_ERR_REQUEST = -6;   // refused before sending: a header line holds
                                            // CR, LF or NUL, or an unknown method value

// ---------------------------------------------------------------------------
// Failures and timings

// Why an exchange or a connect failed. Each cause has a stable name
// (vl_cause_name) that callers may count by. The results of
// vl_client_icapfilter come with these causes:
//   VL_ERR_STATUS    icap_status
//   VL_ERR_IO        closed_*, reset_*, io_error; request_refused (no open
//                    connection, or one left out of step); protocol (bytes
//                    came on the idle connection); connect_* (the reconnect
//                    after an OPTIONS answer that closed)
//   VL_ERR_TIMEOUT   timeout_*
//   VL_ERR_PROTOCOL  protocol; request_refused (host or service with spaces)
//   VL_ERR_SOURCE    source
//   VL_ERR_SINK      sink
//   VL_ERR_REQUEST   request_refused
enum class vl_cause : uint8_t {
  none,                  // ""  (no failure)
  connect_refused,       // "connect.refused": nothing listens there (ECONNREFUSED)
  connect_unreachable,   // "connect.unreachable": no route (ENETUNREACH, EHOSTUNREACH)
  connect_dns,           // "connect.dns": the name does not resolve
  connect_timeout,       // "connect.timeout": not connected within the time-out
  connect_other,         // "connect.other": any other connect failure (bad port, ...)
  timeout_options,       // "timeout.options": in the OPTIONS exchange, or waiting for another
                         // thread's OPTIONS exchange
  timeout_send,          // "timeout.send": request bytes wait to go out, the server takes none
  timeout_first_byte,    // "timeout.first_byte": no byte of the answer came
  timeout_continue,      // "timeout.continue": the preview is out, no 100 Continue or answer
  timeout_body,          // "timeout.body": the answer began, then stopped
  closed_before_answer,  // "closed.before_answer": the server closed, no answer byte read
  closed_mid_answer,     // "closed.mid_answer": the server closed in the middle of the answer
  reset_before_answer,   // "reset.before_answer": the connection was reset (ECONNRESET,
                         // EPIPE), no answer byte read
  reset_mid_answer,      // "reset.mid_answer": reset in the middle of the answer
  icap_status,           // "icap.<code> <reason phrase>": a final answer that is not 2xx, e.g.
                         // "icap.404 Service Not Found" (the phrase as the server sent it, at most
                         // 64 bytes; "icap.<code>" when it sent none)
  protocol,              // "protocol.<error name>": a malformed or unexpected answer, e.g.
                         // "protocol.bad protocol version", "protocol.204 without Allow: 204"
  source,                // "source.<errno name>": the body source failed, e.g. "source.EIO";
                         // "source.read failed" when errno was 0
  sink,                  // "sink.refused": the body sink did not take the answer's bytes
  request_refused,       // "request.refused": refused before anything was sent (a line holding
                         // CR, LF or NUL, an unknown method, no open connection, a connection
                         // left out of step)
  io_error,              // "io.<errno name>": another socket error (poll, setsockopt), rare
  tls_handshake,         // "tls.handshake": the TLS handshake failed or did not end in time
  tls_untrusted,         // "tls.untrusted": the server's certificate does not chain to a trusted
                         // CA (or has expired, ...)
  tls_name_mismatch,     // "tls.name_mismatch": the certificate is for another name or address
  tls_alert,             // "tls.alert <name>": the server sent a fatal TLS alert, e.g.
                         // "tls.alert certificate_required" (detail: the RFC 8446 name)
};

// What a failure suggests about the server, beside its cause: a program may
// turn it into a hint for its user (the layer names no option of any).
enum class vl_hint : uint8_t {
  none,
  // A clear connection that the server closed or reset before sending a
  // single byte on it, in the connection's first exchange: what a server
  // that speaks TLS does with a request in the clear (causes
  // closed.before_answer, reset.before_answer).
  server_may_speak_tls,
  // The TLS handshake read bytes that are no TLS record: the server answers
  // in the clear (cause tls.handshake, the text saying "the server did not
  // answer TLS").
  server_not_tls,
};

// A failure, as the last call on a record (or a connect) found it. Part of
// the record: read it on the thread that made the call, before the next
// call. Allocates only when something failed; cleared (without freeing) by
// the next call.
struct vl_failure {
  vl_cause cause = vl_cause::none;
  // icap_status: the ICAP status; source, io_error and connect_*: the errno
  // seen (0 when none, as for a time-out or a name that does not resolve).
  int code = 0;
  // icap_status: the reason phrase as received (at most 64 bytes);
  // protocol: the error's name; else empty.
  std::string detail;
  // One line for a person, naming what failed and where, e.g.
  // "OPTIONS for service avscan answered 404 Service Not Found",
  // "not an ICAP answer: bad protocol version",
  // "Connection refused by 127.0.0.1:1345".
  std::string text;
  // What the failure suggests about the server; none for most failures.
  vl_hint hint = vl_hint::none;

  void Clear() {
    cause = vl_cause::none;
    hint = vl_hint::none;
    code = 0;
    detail.clear();
    text.clear();
  }
};

// The stable name of the failure's cause (see vl_cause): "connect.refused",
// "timeout.first_byte", "icap.404 Service Not Found", "protocol.bad chunk
// size", "source.ENOENT", ...; "" when nothing failed. Allocates: call it on
// failures only.
std::string vl_cause_name(const vl_failure& failure);

// Timings of one exchange, in microseconds on the monotonic clock
// (CLOCK_MONOTONIC, as std::chrono::steady_clock), -1 where a phase did not
// happen. "Request start" is the moment the REQMOD or RESPMOD request begins
// (after an OPTIONS exchange the same call made, before its body is read).
struct vl_exchange_times {
  int64_t start_ns = 0;        // request start, steady-clock nanoseconds (0: the request never
                               // started: refused, or the OPTIONS exchange failed)
  int64_t options_us = -1;     // the OPTIONS exchange this call made, from its start to the last
                               // byte of its answer (-1: none made, or it failed before its end)
  int64_t first_byte_us = -1;  // request start to the first byte of the answer
  int64_t continue_us = -1;    // the preview's last byte sent to the 100 Continue or the
                               // final answer that came instead (-1: no preview)
  int64_t exchange_us = -1;    // request start to the last byte of the answer (-1: no whole
                               // answer was read; a whole error answer counts)
};
// An explicit OPTIONS call (method VL_METHOD_OPTIONS) reports its exchange in
// options_us only. The connect times are the connection's
// (vl_connection_times).

// Timings of the connect that made a connection (or of its last reconnect),
// microseconds on the monotonic clock, -1 where a phase did not happen.
struct vl_connect_times {
  int64_t resolve_us = -1;   // the name lookup, only when the host is not an address
  int64_t connect_us = -1;   // from the first connect() to writable, over every address tried
  int64_t tls_us = -1;       // the TLS handshake (vl_connect_tls), -1: none made
  bool tls_resumed = false;  // that handshake resumed an earlier session
};

// One TCP connection to an ICAP server. Owned by the caller; destroying it
// closes the socket gracefully.
class vl_connection;
// Lets callers hold std::unique_ptr<vl_connection> while the class stays
// opaque; the deleter is defined by the layer.
template <>
struct std::default_delete<vl_connection> {
  void operator()(vl_connection* connection) const;
};

// Resolves `host` (IPv4 and IPv6, every address tried in turn) and connects
// within `timeout` seconds. `flags` is reserved, pass 0. Null on failure
// (a message at level 3 says why).
std::unique_ptr<vl_connection> vl_connect_to(const char* host, int port, int flags, int timeout);
// As vl_connect_to, and says why it failed: on failure `*failure` (when not
// null) holds a connect_* cause and a text naming the host, the port and the
// reason ("Connection refused by 127.0.0.1:1345", "Cannot resolve no.such:
// Name or service not known", "Connect to 10.0.0.1:1344 timed out"); on
// success it is cleared. `stop_deadline` as in vl_request (null: none)
// bounds the whole connect.
std::unique_ptr<vl_connection> vl_connect(const char* host, int port, int timeout,
                                          vl_failure* failure,
                                          const std::atomic<int64_t>* stop_deadline = nullptr);
// The timings of the connect that made `connection`, or of its last
// reconnect (see vl_client_icapfilter). Valid while the connection lives.
const vl_connect_times& vl_connection_times(const vl_connection* connection);
// Closes the connection at once with a reset (no TIME_WAIT left behind).
void vl_connection_hard_close(std::unique_ptr<vl_connection> connection);
// Waits `ms` milliseconds between two exchanges on `connection` while
// watching it, in one poll() when nothing happens: the next exchange then
// skips its own check that nothing arrived on the idle connection, since
// this wait saw that. Bytes, a close or a reset during the wait leave that
// check to the exchange (which finds the connection out of step) and the
// wait goes on to its end. When `wake_fd` (>= 0) becomes readable the wait
// ends early and returns false; else true once the time has passed. Thread
// safety: as for the connection's exchanges.
bool vl_connection_idle_wait(vl_connection* connection, int ms, int wake_fd = -1);

struct vl_request_state;

// One ICAP request record on a connection; serves every exchange on it.
// Must not outlive its connection.
struct vl_request {
  // Set by the caller before an exchange.
  int method = VL_METHOD_RESPMOD;       // VL_METHOD_REQMOD, VL_METHOD_RESPMOD or VL_METHOD_OPTIONS;
                                        // any other value is refused (VL_ERR_REQUEST)
  int preview_size = 0;                 // largest preview to send (bytes); the service's own
                                        // Preview bounds it, no preview when it offers none
  int preview_mode = VL_PREVIEW_UP_TO;  // how preview_size is read (VL_PREVIEW_*); any other
                                        // value counts as VL_PREVIEW_UP_TO
  int allow_204 = 1;                    // nonzero: send "Allow: 204"
  int allow_206 = 0;                    // nonzero: also allow 206 where the service offers it
  // Ends the exchanges under way: null or 0 means none. Otherwise a
  // steady-clock time (nanoseconds, as
  // std::chrono::steady_clock::now().time_since_epoch()) by which every wait
  // of an exchange on this record ends; the exchange then fails with
  // VL_ERR_TIMEOUT (cause timeout.<phase>, the text saying the stop deadline
  // passed). It is read, with a relaxed load, before every wait, so it may be
  // set by another thread at any time: a wait that began before it was set
  // ends at its own time-out at the latest, so a deadline set to "now plus
  // the time-out" bounds the exchange by it. Waits are never shortened to
  // spin: each lasts min(time-out, deadline). Set by the caller, who keeps
  // the atomic alive while the record is used.
  const std::atomic<int64_t>* stop_deadline = nullptr;
  // Bounds the next exchanges as a whole: 0 means none. Otherwise a
  // steady-clock time (nanoseconds, as above) by which the exchange ends,
  // however steadily its answer comes; past it the exchange fails with
  // VL_ERR_TIMEOUT (cause timeout.<phase>, the text saying the exchange
  // deadline passed). Every wait lasts min(time-out, stop deadline, this).
  // Set by the caller before the exchange, kept until changed.
  int64_t exchange_deadline = 0;

  // Filled by each exchange; describe that exchange alone.
  int keep_alive = 0;          // nonzero: the connection is in step and may be reused
  int status = 0;              // ICAP status of the final answer, 0 when none was read
  int64_t bytes_received = 0;  // bytes read from the socket
  int64_t bytes_sent = 0;      // bytes written to the socket (also after a failure)
  // Of bytes_received and bytes_sent: those of the OPTIONS exchange this
  // call made first (0 when it made none; an explicit OPTIONS call: all).
  int64_t options_bytes_received = 0;
  int64_t options_bytes_sent = 0;
  vl_exchange_times times;  // timings of this exchange
  vl_failure failure;       // why it failed (cause none after a success)

  std::unique_ptr<vl_request_state> state;  // the layer's own; do not touch
  vl_request();
  ~vl_request();
};

// A record for `service` on `connection`; `host` goes into the request URL
// and the Host header. Null only when memory runs out.
std::unique_ptr<vl_request> vl_client_request(vl_connection* connection, const char* host,
                                              const char* service);
// Adds an ICAP header line to the next exchange.
void vl_icap_add_xheader(vl_request* request, std::string_view line);
// Adds every line of `list` (only read) to the next exchange.
void vl_icap_append_xheaders(vl_request* request, const vl_headers* list);
// Prepares the record for the next exchange on the same connection: the
// extra ICAP headers and the per-exchange results (times and failure
// included) are cleared; method, preview_size, preview_mode, allow_204, allow_206,
// stop_deadline and exchange_deadline are kept.
void vl_client_request_reuse(vl_request* request);
void vl_request_destroy(std::unique_ptr<vl_request> request);

// Body source: fills up to `size` bytes of `buffer`. Returns the count (> 0),
// -2 at the end of the data, -1 on error.
using vl_read_callback = int (*)(void* source, char* buffer, int size);
// Body sink: takes `length` bytes of the answer's body. Returns the count
// taken; fewer than `length` fails the exchange.
using vl_write_callback = int (*)(void* sink, const char* buffer, int length);

// Runs one whole exchange of `request->method` on the record's connection:
// the HTTP request block `http_request` and response block `http_response`
// (either may be null) are encapsulated, the body is drawn from
// `read_cb(source, ...)` (no body when source is null) and sent chunked,
// with a preview where the service offers one; the answer's body goes to
// `write_cb(sink, ...)`. `timeout` (seconds) bounds every wait for progress.
// Returns the ICAP status (> 0) on a 2xx answer, else one of VL_ERR_*. The
// record's keep_alive, status, bytes_received, bytes_sent and times are set
// in all cases, and failure after every failed call (its cause none after a
// success). The clock is read a few times per exchange, and nothing is
// allocated for the failure record unless the call fails.
//
// Details callers may rely on:
// - The first exchange for a host, port and service runs one OPTIONS
//   exchange first (its bytes count in this exchange's byte counts, and
//   apart in options_bytes_received and options_bytes_sent); the
//   answer is shared process-wide for its Options-TTL (without one, until
//   vl_client_library_release). While one thread fetches, the others wait
//   (at most `timeout`, then VL_ERR_TIMEOUT without sending). When the
//   OPTIONS answer closes the connection, the request goes out on a new
//   connection to the same server, replacing the socket of `connection`
//   (and its vl_connection_times).
// - keep_alive is 1 only after a 2xx answer read whole, with the whole
//   request sent, nothing after the answer and no "Connection: close". An
//   answer that ends before the request has gone out (outside the wait after
//   a preview) stops the sending at once and leaves keep_alive 0.
// - A connection left out of step (keep_alive 0 for any reason other than a
//   whole non-2xx answer), or closed by the server while idle, fails the next
//   exchange at once with VL_ERR_IO and bytes_sent 0.
// - `timeout` below 1 counts as 1. A read callback result of 0 counts as the
//   end of the data. A header line (HTTP block or extra ICAP line) holding
//   CR, LF or NUL would break the framing: the exchange is refused with
//   VL_ERR_REQUEST before any byte is sent. Empty lines are left out.
// - A `method` other than VL_METHOD_REQMOD, VL_METHOD_RESPMOD or
//   VL_METHOD_OPTIONS is refused the same way: VL_ERR_REQUEST, nothing sent
//   (not even an OPTIONS exchange), the connection left as it was.
int vl_client_icapfilter(vl_request* request, int timeout, const vl_headers* http_request,
                         const vl_headers* http_response, void* source, vl_read_callback read_cb,
                         void* sink, vl_write_callback write_cb);

// What the final answer of the last exchange on a record carried, read on
// demand from what the layer kept of it (nothing is gathered for it while
// the exchange runs). Call it after vl_client_icapfilter returned > 0, on
// the thread that made the call; the views are valid until the next call on
// the record.
enum class vl_answer_head : uint8_t {
  none,      // no encapsulated HTTP head (a 204, or a body alone)
  request,   // an HTTP request head (req-hdr): a REQMOD request, changed or not
  response,  // an HTTP response head (res-hdr)
};
struct vl_answer_facts {
  int icap_status = 0;                         // the final answer's ICAP status, 0: none read
  vl_answer_head http = vl_answer_head::none;  // the HTTP head it encapsulated
  int http_status = 0;  // the encapsulated HTTP response's status (100..999), 0 when none or
                        // when its status line does not say one
  std::string_view http_start_line;  // the encapsulated head's start line, "" when none
  bool has_body = false;             // the answer carried a body (req-body or res-body)
};
vl_answer_facts vl_answer_of(const vl_request* request);
// True when the final answer's ICAP head holds a field called `name`
// (case-insensitive). Same conditions as vl_answer_of.
bool vl_answer_has_header(const vl_request* request, std::string_view name);

// ---------------------------------------------------------------------------
// ICAP over TLS

// How connections made with a vl_tls_client speak TLS (1.2 or 1.3).
struct vl_tls_settings {
  // PEM file of the CAs trusted for the server's certificate. Empty
  // (default): the system's store.
  std::string ca_file;
  // True: the server's certificate is not checked at all. Default false.
  bool insecure = false;
  // PEM client certificate and key, offered when the server asks for one.
  // Both empty (default) or both given.
  std::string cert_file;
  std::string key_file;
};

// A TLS client configuration, made once and shared by every thread's
// connections. Counts the handshakes made with it.
class vl_tls_client;
// Null with a one-line reason in *error (a file that cannot be read, a key
// that does not match its certificate).
std::shared_ptr<vl_tls_client> vl_tls_client_create(const vl_tls_settings& settings,
                                                    std::string* error);
// Handshakes completed with `client` so far, on all threads.
struct vl_tls_counts {
  int64_t full = 0;     // new sessions
  int64_t resumed = 0;  // sessions resumed from an earlier connection
};
vl_tls_counts vl_tls_client_counts(const vl_tls_client& client);
// What the handshakes completed with `client` negotiated, on all threads.
struct vl_tls_negotiated {
  // The protocol version ("TLSv1.3") and the cipher (OpenSSL's name,
  // "TLS_AES_256_GCM_SHA384") every handshake so far agreed on; "mixed" when
  // two of them differed; "" before the first handshake.
  std::string version;
  std::string cipher;
};
vl_tls_negotiated vl_tls_client_negotiated(const vl_tls_client& client);

// The sessions kept for resumption, the latest one per server: a connection
// made with them offers the session of the previous one to the same host and
// port. A caller keeps one per thread or one for all (thread-safe). Must
// outlive the connections made with it.
class vl_tls_sessions;
template <>
struct std::default_delete<vl_tls_sessions> {
  void operator()(vl_tls_sessions* sessions) const;
};
std::unique_ptr<vl_tls_sessions> vl_tls_sessions_create();

// Connects as vl_connect does, then, when `tls` is not null, runs the TLS
// handshake within the rest of the same `timeout`: SNI and the certificate
// check use `host` (as a DNS name, or as an address when it is one),
// resumption uses `sessions` (may be null). Exchanges on the connection then
// run over TLS, and so does the new connection a closing OPTIONS answer
// makes; vl_connection_times gives the handshake's time (tls_us). On failure
// `*failure` (when not null) holds a connect_* or tls_* cause and a text
// ("TLS handshake with localhost:11344 failed: certificate name mismatch:
// hostname mismatch"; from a server that answers in the clear "TLS handshake
// with localhost:1344 failed: the server did not answer TLS: wrong version
// number", hint server_not_tls); on success it is cleared. Null on failure.
std::unique_ptr<vl_connection> vl_connect_tls(const char* host, int port, int timeout,
                                              const std::shared_ptr<vl_tls_client>& tls,
                                              vl_tls_sessions* sessions, vl_failure* failure,
                                              const std::atomic<int64_t>* stop_deadline = nullptr);

// The TLS facts of a connection.
struct vl_connection_tls {
  bool on = false;            // the connection speaks TLS
  bool resumed = false;       // its last handshake resumed a session
  int64_t handshake_us = -1;  // its last handshake, microseconds
  // When the session failed: the TLS library's cause name ("tls.alert
  // <name>", "tls.protocol", ...), else "".
  std::string failure;
};
vl_connection_tls vl_connection_tls_info(const vl_connection* connection);

// The non-blocking forms of the connect and of the exchange, for a caller
// that drives many connections from one thread.
#include "icapclient/nonblocking.h"  // IWYU pragma: export
