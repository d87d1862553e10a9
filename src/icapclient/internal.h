// Internals of the client layer shared by its source files. Not part of the
// public interface: nothing outside src/icapclient includes this.
#pragma once

#include <poll.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "icapclient/icapclient.h"
#include "icapclient/tls_link.h"
#include "wire/wire_format.h"

namespace icapclient_internal {
class Connector;
}

// One TCP socket to an ICAP server, with TCP_NODELAY. The socket blocks; the
// exchange passes MSG_DONTWAIT where it must not wait and bounds blocking
// receives with SO_RCVTIMEO.
class vl_connection {
 public:
  vl_connection(int fd, std::string host, int port)
      : fd_(fd), host_(std::move(host)), port_(port) {}
  ~vl_connection();
  vl_connection(const vl_connection&) = delete;
  vl_connection& operator=(const vl_connection&) = delete;

  int fd() const { return fd_; }
  const std::string& host() const { return host_; }
  int port() const { return port_; }
  // Closes with a reset (SO_LINGER 0).
  void HardClose();
  // Replaces the socket by a new connection to the same host and port (after
  // an OPTIONS answer that closed the old one), within `timeout_ms`. False
  // when it cannot connect (`*failure` says why).
  bool Reopen(int timeout_ms, vl_failure* failure);
  // Takes the socket, TLS link and times of `fresh` (a new connection to
  // the same server) in place of its own (closed first), as a new
  // connection is: in step, no exchange yet.
  void Replace(vl_connection& fresh);
  // Ends a reconnect made by `connector` (done; the old socket closed
  // already): the connection is as a new one (in step, no exchange yet) on
  // the new socket. False when the connect failed (`*failure` says why);
  // after a failed TLS handshake the new socket is kept without TLS, out of
  // step for the caller to mark.
  bool Adopt(icapclient_internal::Connector& connector, vl_failure* failure);

  // Set after an exchange that left the connection out of step (keep_alive 0):
  // later exchanges on it fail at once, before any byte is sent.
  bool out_of_step = false;
  // Exchanges run on this connection so far.
  int64_t exchanges = 0;
  // SO_RCVTIMEO currently set on the socket, milliseconds (0: none yet).
  int recv_timeout_ms = 0;
  // Set by vl_connection_idle_wait when nothing arrived during the wait
  // before this exchange; cleared by the exchange's check.
  bool seen_idle = false;
  // Timings of the connect that made the socket.
  vl_connect_times times;

  // TLS over the socket, or null (plain). The socket is then non-blocking.
  std::unique_ptr<icapclient_internal::TlsLink> tls;
  // What a reconnect needs to set TLS up again (null client: plain).
  std::shared_ptr<vl_tls_client> tls_client;
  vl_tls_sessions* tls_sessions = nullptr;

 private:
  int fd_;
  std::string host_;
  int port_;
};

namespace icapclient_internal {

// What one OPTIONS exchange taught about a service.
// Only what the exchange uses is kept: Allow: 204 needs no offer (a 204 is
// allowed whenever the request says so), and Max-Connections, ISTag and
// Transfer-Ignore change nothing a load test sends.
struct ServiceOptions {
  int preview = -1;        // Preview bytes offered, -1 when the service offers none
  bool allow_206 = false;  // Allow lists 206: a request may allow 206
  int ttl = -1;            // Options-TTL seconds, -1: not given (never expires)
  // Transfer-Preview and Transfer-Complete as received (extension lists).
  std::string transfer_preview, transfer_complete;
};

using Clock = std::chrono::steady_clock;

// Ends the TLS handshake on a freshly connected `c` (c.tls_client set):
// `link` the session whose handshake completed, or null when it failed with
// `why`; records its time (`elapsed_us`) in c.times. False on failure, with
// the cause in *failure (may be null) and the reason at level 3.
bool FinishTls(vl_connection& c, std::unique_ptr<TlsLink> link, tls::Failure why,
               int64_t elapsed_us, vl_failure* failure);
// The TLS library's context of a client, and the cache of `sessions` (null
// when sessions is).
tls::ClientContext& TlsContext(vl_tls_client& client);
tls::SessionCache* TlsCache(vl_tls_sessions* sessions);

// Process-wide OPTIONS cache, keyed by host, port and service.
struct CachedOptions {
  std::shared_ptr<const ServiceOptions> options;
  Clock::time_point expires;  // Clock::time_point::max() when it never expires
};

}  // namespace icapclient_internal

// The layer's per-record state: addressing, extra headers, and the head and
// parsers reused from one exchange to the next. When its record ends, the
// state is kept for the thread's next record (TakeState / GiveState), so
// that the memory of its strings and parsers is not allocated again for
// every connection: Clear() must leave it as a new one is, save for that
// memory and what is made from the host and service alone (a member added
// here is cleared there). The host and service are set by SetAddress.
struct vl_request_state {
  vl_connection* connection = nullptr;
  std::string host;
  std::string service;
  std::vector<std::string> xheaders;

  // Request line after the method, Host, User-Agent; made from host and
  // service, and the port and User-Agent below, when any of them changes.
  std::string request_target;
  int target_port = -1;      // the port request_target names
  std::string target_agent;  // the User-Agent request_target names
  std::string head;          // request head being sent
  std::string cache_key;     // OPTIONS cache key, rewritten where it is used
  // Host and service hold no space or control character (set with them).
  bool url_parts_safe = true;
  icap::HeaderBlockParser icap_parser{icap::HeaderBlockParser::Kind::kIcapResponse};
  icap::HeaderBlockParser http_parser{icap::HeaderBlockParser::Kind::kHttp};
  icap::ChunkedDecoder decoder;

  // The options this record last used, valid until `options.expires`.
  icapclient_internal::CachedOptions options;

  // Makes the state as a new one, keeping the memory of its strings and
  // parsers (that of an unusually large block is given back by the parsers'
  // Reset).
  void Clear();
  // Sets host and service, and `port` (that of the record's connection, -1
  // without one); what was made from them is dropped when they, or the
  // User-Agent, changed.
  void SetAddress(std::string_view new_host, std::string_view new_service, int port);
  // True when its strings hold so much memory that keeping it for another
  // record is not worth it.
  bool TooLargeToKeep() const;
};

namespace icapclient_internal {

// Receives that wait for the answer (the blocking call's, held for the
// call), bytes: one page, which holds a small answer whole.
inline constexpr size_t kCallInput = 4 * 1024;
// Receives that do not wait (what has arrived), into a buffer lent for the
// receive alone, bytes.
inline constexpr size_t kBurstInput = 64 * 1024;
inline constexpr size_t kBodyBuffer = 64 * 1024;  // body reads from the source, bytes
// Body bytes read past the preview along with it, kept by the call (not in a
// body buffer) while the request waits for 100 Continue, bytes: a small body
// is read whole with its preview, a larger one is read on after the wait.
inline constexpr size_t kPreviewStash = 4 * 1024;
inline constexpr int kMaxPreview = 1024 * 1024;  // largest preview ever sent, bytes

// Milliseconds (rounded up) before `at` (steady-clock nanoseconds; 0: none),
// capped at `cap`; 0 once it has passed.
int LeftMs(int64_t at, int cap);
// Milliseconds left before the stop deadline `stop` (steady-clock
// nanoseconds; null or 0: none), capped at `cap`; 0 once it has passed.
int StopLeftMs(const std::atomic<int64_t>* stop, int cap);
// Milliseconds left before the record's stop deadline and its exchange
// deadline, capped at `cap`; 0 once either has passed.
int DeadlinesLeftMs(const vl_request& request, int cap);
// True when the record's exchange deadline (not its stop deadline) has passed.
bool ExchangeDeadlinePassed(const vl_request& request);
// Microseconds from `from` to `to`.
inline int64_t Micros(std::chrono::steady_clock::time_point from,
                      std::chrono::steady_clock::time_point to) {
  return std::chrono::duration_cast<std::chrono::microseconds>(to - from).count();
}
// Steady-clock nanoseconds of `t` (CLOCK_MONOTONIC's count): the unit of
// the records' deadlines and of vl_wait::deadline_ns.
inline int64_t SteadyNs(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}
// The poll() events of a wait for `want` (read, write or both; not done).
inline short WaitEvents(vl_wait::what want) {
  return static_cast<short>(want == vl_wait::what::read    ? POLLIN
                            : want == vl_wait::what::write ? POLLOUT
                                                           : POLLIN | POLLOUT);
}
// The layer's cause of a TLS failure: handshake, untrusted, name mismatch,
// alert (the alert's name goes in the failure's detail); an error after the
// handshake is a protocol error, a socket error a reset.
vl_cause TlsCause(const tls::Failure& failure);
// Fills `*f` (when not null) from a TLS failure, with `text`.
void SetTlsFailure(vl_failure* f, const tls::Failure& failure, std::string_view text);
// Sets `*f` (when not null) to `cause` with `code` and `text`.
void SetFailure(vl_failure* f, vl_cause cause, int code, std::string_view text);
// Clears the per-exchange results of the record (keep_alive, status, byte
// counts, times, failure).
void ClearResults(vl_request* request);
// The symbolic name of an errno value ("ECONNRESET"), "errno <n>" when unknown.
std::string ErrnoName(int err);
// A time-out in seconds as milliseconds: below 1 counts as 1, and it is
// capped at 2,000,000 s so that the milliseconds fit an int.
inline int TimeoutMs(int seconds) {
  constexpr int kMaxSeconds = 2000000;
  return (seconds < 1 ? 1 : seconds > kMaxSeconds ? kMaxSeconds : seconds) * 1000;
}
// A state for a new record: the one the calling thread's last record left
// (cleared), or a new one. Throws std::bad_alloc.
std::unique_ptr<vl_request_state> TakeState();
// Keeps `state` for the calling thread's next record, or frees it.
void GiveState(std::unique_ptr<vl_request_state> state);
// True when `s` holds no space or control character (it can go into a URL).
bool IsSafeUrlPart(std::string_view s);
// Formats "host" for URLs and Host headers: IPv6 literals get brackets.
std::string UrlHost(const std::string& host);
// "User-Agent" value: program name "/" version.
const std::string& UserAgent();

// The OPTIONS cache (options_cache.cc). Fetch() is called by the thread that
// must run the OPTIONS exchange.
class OptionsCache {
 public:
  enum class Lookup { kFound, kFetch, kTimedOut };
  // Gives the cached options for `key`, or tells the caller to fetch them
  // (then it must call Store or Abandon), or gives up at `until` when
  // another thread's fetch has not ended by then.
  static Lookup Get(const std::string& key, Clock::time_point until, CachedOptions* out);
  static void Store(const std::string& key, const CachedOptions& value);
  static void Abandon(const std::string& key);
  static void Clear();
};

}  // namespace icapclient_internal
