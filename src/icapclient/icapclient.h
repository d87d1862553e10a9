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

// Results of vl_client_icapfilter. Success is the ICAP status (200, 204,
// 206), always > 0; failures are <= 0.
inline constexpr int VL_ERR_STATUS = 0;     // the server answered with a non-2xx status
inline constexpr int VL_ERR_IO = -1;        // reset, closed early, socket error
inline constexpr int VL_ERR_TIMEOUT = -2;   // no byte moved for the time-out
inline constexpr int VL_ERR_PROTOCOL = -3;  // malformed or oversized answer
inline constexpr int VL_ERR_SOURCE = -4;    // the body source reported an error
inline constexpr int VL_ERR_SINK = -5;      // the body sink did not take the bytes
inline constexpr int VL_ERR_REQUEST = -6;   // a header line holds CR, LF or NUL: nothing sent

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
// Closes the connection at once with a reset (no TIME_WAIT left behind).
void vl_connection_hard_close(std::unique_ptr<vl_connection> connection);

struct vl_request_state;

// One ICAP request record on a connection; serves every exchange on it.
// Must not outlive its connection.
struct vl_request {
  // Set by the caller before an exchange.
  int method = VL_METHOD_RESPMOD;  // VL_METHOD_REQMOD or VL_METHOD_RESPMOD
  int preview_size = 0;            // largest preview to send (bytes); the service's own
                                   // Preview bounds it, no preview when it offers none
  int allow_204 = 1;               // nonzero: send "Allow: 204"
  int allow_206 = 0;               // nonzero: also allow 206 where the service offers it

  // Filled by each exchange; describe that exchange alone.
  int keep_alive = 0;          // nonzero: the connection is in step and may be reused
  int status = 0;              // ICAP status of the final answer, 0 when none was read
  int64_t bytes_received = 0;  // bytes read from the socket
  int64_t bytes_sent = 0;      // bytes written to the socket (also after a failure)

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
// extra ICAP headers and the per-exchange results are cleared; method,
// preview_size, allow_204 and allow_206 are kept.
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
// record's keep_alive, status, bytes_received and bytes_sent are set in all
// cases.
//
// Details callers may rely on:
// - The first exchange for a host, port and service runs one OPTIONS
//   exchange first (its bytes count in this exchange's byte counts); the
//   answer is shared process-wide for its Options-TTL (without one, until
//   vl_client_library_release). While one thread fetches, the others wait
//   (at most `timeout`, then VL_ERR_TIMEOUT without sending). When the
//   OPTIONS answer closes the connection, the request goes out on a new
//   connection to the same server, replacing the socket of `connection`.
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
int vl_client_icapfilter(vl_request* request, int timeout, const vl_headers* http_request,
                         const vl_headers* http_response, void* source, vl_read_callback read_cb,
                         void* sink, vl_write_callback write_cb);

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

// How setting up a connection went.
struct vl_connect_info {
  // "" on success. Otherwise "connect" when no TCP connection was made (the
  // reason at level 3), or the TLS cause: "tls.handshake", "tls.untrusted",
  // "tls.name_mismatch", "tls.alert <name>" (RFC 8446 names, such as
  // "tls.alert unknown_ca").
  std::string cause;
  std::string message;        // one line for people; "" on success
  int64_t connect_us = -1;    // resolving and connecting, microseconds
  int64_t handshake_us = -1;  // the TLS handshake, microseconds; -1: none made
  bool resumed = false;       // the handshake resumed an earlier session
};

// Connects as vl_connect_to does, then, when `tls` is not null, runs the TLS
// handshake within the rest of the same `timeout`: SNI and the certificate
// check use `host` (as a DNS name, or as an address when it is one),
// resumption uses `sessions` (may be null). Exchanges on the connection then
// run over TLS, and so does the new connection a closing OPTIONS answer
// makes. `info` (may be null) gets the outcome. Null on failure.
std::unique_ptr<vl_connection> vl_connect_tls(const char* host, int port, int timeout,
                                              const std::shared_ptr<vl_tls_client>& tls,
                                              vl_tls_sessions* sessions, vl_connect_info* info);

// The TLS facts of a connection.
struct vl_connection_tls {
  bool on = false;            // the connection speaks TLS
  bool resumed = false;       // its last handshake resumed a session
  int64_t handshake_us = -1;  // its last handshake, microseconds
  // When an exchange on it failed in TLS: the cause ("tls.alert <name>",
  // "tls.protocol", ...), else "".
  std::string failure;
};
vl_connection_tls vl_connection_tls_info(const vl_connection* connection);
