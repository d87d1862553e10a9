// tls: TLS 1.2 and 1.3 over a socket the caller owns, on OpenSSL 3. Shared by
// the client layer and the echo server; knows nothing of ICAP.
//
// What it offers:
//   ClientContext  settings for the client side: the peer verified against
//                  the system's store or a CA file (or not at all), an
//                  optional client certificate, the versions allowed, and
//                  counts of full and resumed handshakes.
//   ServerContext  a certificate and key, session tickets on (and a session
//                  cache for TLS 1.2 session ids), an optional CA that client
//                  certificates must chain to.
//   SessionCache   the client's sessions by peer, for resumption when a
//                  connection is made again. Thread-safe; one per worker or
//                  one shared, as the caller likes.
//   Session        one TLS connection over a caller-owned file descriptor.
//                  Handshake(), Read(), Write() and Shutdown() never wait on
//                  a non-blocking socket: each returns what it needs next
//                  (IoStatus), so the caller's poll loop and timer bound
//                  every step.
//   Failure        why a session failed, classified (CauseName() gives the
//                  names the reports use: tls.handshake, tls.untrusted,
//                  tls.name_mismatch, "tls.alert <name>").
//
// Thread safety: contexts are immutable after Create() and may be shared by
// any number of threads (their counters are atomic). A Session belongs to
// one thread at a time. OpenSSL's error queue is per thread; every call here
// clears it before it starts and empties it before it returns.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/base.h"

// OpenSSL types, kept out of the callers' sight.
struct ssl_ctx_st;
struct ssl_st;
struct ssl_session_st;

namespace tls {

// The key-exchange groups of a context unless told otherwise: OpenSSL's own
// built-in order, fastest first. Set explicitly because a system-wide
// OpenSSL configuration may put a slow group first (P-384 costs a full
// handshake several times what X25519 does), which would make handshake
// figures measure the machine's configuration.
inline constexpr const char* kDefaultGroups = "X25519:P-256:P-384:P-521";

// Protocol versions a context may allow.
enum class Version { tls1_2, tls1_3 };
const char* VersionName(Version v);  // "TLSv1.2", "TLSv1.3"

// Counts of completed handshakes, kept by a context for every session made
// from it. Atomic: sessions on any thread add to them.
struct HandshakeCounts {
  std::atomic<int64_t> full{0};     // handshakes that made a new session
  std::atomic<int64_t> resumed{0};  // handshakes that resumed an earlier one
};

// ---------------------------------------------------------------------------
// Contexts

struct ClientConfig {
  // PEM file of trusted CA certificates. Empty (default): the system's store.
  std::string ca_file;
  // True: the peer's certificate is not checked at all (neither chain nor
  // name). Default false.
  bool insecure = false;
  // PEM certificate (chain) and key to offer when the server asks for a
  // client certificate. Both empty (default) or both given.
  std::string cert_file;
  std::string key_file;
  // Versions allowed; default TLS 1.2 up to TLS 1.3.
  Version min_version = Version::tls1_2;
  Version max_version = Version::tls1_3;
  // Key-exchange groups, most preferred first (OpenSSL's list syntax).
  // Default kDefaultGroups; empty: whatever the system's OpenSSL
  // configuration says.
  std::string groups = kDefaultGroups;
  // True (default): each socket read takes as many bytes as wait, up to a
  // record buffer (a record's header and body in one read, a server's whole
  // flight in one), instead of a record header and then its body. Bytes then
  // often wait inside the session: see Session::HasPending(). False: reads
  // stop at the end of the record they need.
  bool read_ahead = true;
};

class ClientContext {
 public:
  // Builds a context, or returns null with a one-line reason in *error
  // (unreadable file, key not matching the certificate, ...).
  static std::shared_ptr<ClientContext> Create(const ClientConfig& config, std::string* error);
  ~ClientContext();
  ClientContext(const ClientContext&) = delete;
  ClientContext& operator=(const ClientContext&) = delete;

  const ClientConfig& config() const { return config_; }
  HandshakeCounts& counts() { return counts_; }
  ssl_ctx_st* native() const { return ctx_; }

 private:
  ClientContext() = default;
  ClientConfig config_;
  ssl_ctx_st* ctx_ = nullptr;
  HandshakeCounts counts_;
};

struct ServerConfig {
  // Key-exchange groups, most preferred first; as in ClientConfig.
  std::string groups = kDefaultGroups;
  // PEM certificate (chain) and key the server presents. Required.
  std::string cert_file;
  std::string key_file;
  // PEM file of CAs for client certificates. Non-empty: a client must present
  // a certificate that chains to one of them. Default empty: none is asked.
  std::string client_ca_file;
  // Session tickets (stateless resumption). Default on.
  bool session_tickets = true;
  // As ClientConfig::read_ahead; default false, so that a server loop that
  // reads until a short read sees every waiting byte in its socket's
  // readiness. True: the loop must go on reading while HasPending().
  bool read_ahead = false;
  // Versions allowed; default TLS 1.2 up to TLS 1.3.
  Version min_version = Version::tls1_2;
  Version max_version = Version::tls1_3;
};

class ServerContext {
 public:
  // Builds a context, or returns null with a one-line reason in *error.
  static std::shared_ptr<ServerContext> Create(const ServerConfig& config, std::string* error);
  ~ServerContext();
  ServerContext(const ServerContext&) = delete;
  ServerContext& operator=(const ServerContext&) = delete;

  const ServerConfig& config() const { return config_; }
  HandshakeCounts& counts() { return counts_; }
  ssl_ctx_st* native() const { return ctx_; }

 private:
  ServerContext() = default;
  ServerConfig config_;
  ssl_ctx_st* ctx_ = nullptr;
  HandshakeCounts counts_;
};

// ---------------------------------------------------------------------------
// Client session cache

// The latest resumable session per peer key (the caller's choice, typically
// "host:port"). The cache keeps copies of its own and hands out copies, so
// no session object is ever used by two connections (or threads) at once.
// Thread-safe.
class SessionCache {
 public:
  SessionCache() = default;
  ~SessionCache();
  SessionCache(const SessionCache&) = delete;
  SessionCache& operator=(const SessionCache&) = delete;

  // Stores a copy of `session` as the latest for `key`.
  void Put(const std::string& key, ssl_session_st* session) VL_EXCLUDES(mutex_);
  // Returns a copy of the latest session for `key` (the caller frees it
  // with SSL_SESSION_free), or null.
  ssl_session_st* Take(const std::string& key) VL_EXCLUDES(mutex_);
  // Forgets the session for `key` (after the server refused it).
  void Drop(const std::string& key) VL_EXCLUDES(mutex_);
  size_t size() VL_EXCLUDES(mutex_);

 private:
  vl_mutex mutex_;
  std::map<std::string, ssl_session_st*> sessions_ VL_GUARDED_BY(mutex_);
};

// ---------------------------------------------------------------------------
// Results

// What a Session call ended with.
enum class IoStatus {
  done,           // the handshake is complete / some bytes moved (IoResult.bytes)
  want_read,      // call again once the socket is readable
  want_write,     // call again once the socket is writable
  closed_clean,   // the peer sent close_notify: no more data will come
  closed_abrupt,  // the peer closed the socket without close_notify
  error,          // failed; Session::failure() says why. The session is dead.
};
const char* IoStatusName(IoStatus s);

struct IoResult {
  IoStatus status = IoStatus::error;
  size_t bytes = 0;  // bytes read or written when status is done
};

// Why a session failed.
enum class Cause {
  none,
  handshake,      // the handshake failed (protocol, versions, peer gone, ...)
  untrusted,      // the peer's certificate does not chain to a trusted CA (or
                  // is expired, revoked, malformed)
  name_mismatch,  // the peer's certificate is for another name
  alert,          // the peer sent a fatal alert (Failure.alert)
  io,             // a socket error after the handshake (Failure.sys_errno)
  protocol,       // a TLS error after the handshake (bad record, ...)
};

struct Failure {
  Cause cause = Cause::none;
  int alert = -1;      // the alert's number when cause is alert
  int sys_errno = 0;   // errno of a socket error, 0 when none
  std::string detail;  // one line for people: what OpenSSL or the check said
  // True when the handshake failed on the peer's first bytes because they
  // were no TLS record (OpenSSL's "wrong version number", ...): the peer
  // most likely speaks in the clear. Default false.
  bool peer_not_tls = false;
};

// The cause's name in reports: "tls.handshake", "tls.untrusted",
// "tls.name_mismatch", "tls.alert <name>" (RFC 8446 alert names, e.g.
// "tls.alert unknown_ca"), "tls.io", "tls.protocol"; "" for none.
std::string CauseName(const Failure& failure);
// An alert's RFC 8446 name ("handshake_failure"), "alert <n>" when unknown.
std::string AlertName(int alert);

// ---------------------------------------------------------------------------
// Session

// Options of one client session.
struct ClientSessionOptions {
  // The peer's name as the user gave it: sent as SNI and checked against the
  // certificate (as a DNS name, or as an IP address when it is one; an IP
  // address is never sent as SNI). Empty: neither.
  std::string host;
  // Where sessions are looked up and stored for resumption, or null (no
  // resumption). Must outlive the session.
  SessionCache* cache = nullptr;
  // The cache key for this peer. Empty: host.
  std::string cache_key;
};

// One TLS connection over `fd`. The descriptor stays the caller's: the
// session never closes it, and it must stay open while the session lives.
// No call waits on the socket (each passes MSG_DONTWAIT), whatever its
// blocking mode, except ReadWaiting() on a blocking descriptor. Bytes are
// sent with MSG_NOSIGNAL (no SIGPIPE).
//
// Writes: after Write() returned want_write (or want_read), the next Write()
// must start with the same bytes as that one, at least as many of them (the
// data may move in memory). A Write() that returns done may have written only
// part of the data (IoResult.bytes); the caller continues from there.
// Reads: bytes may wait inside the session where poll() does not see them
// (decrypted, or whole records read ahead); call Read() until it returns
// want_read before waiting for the socket again (or ask HasPending()).
// Either direction may need the other: a Read() may return want_write and a
// Write() want_read; the caller waits for what the call returned.
class Session {
 public:
  // A client session; null with the reason in *error when OpenSSL cannot
  // make one. The context must outlive the session.
  static std::unique_ptr<Session> Client(ClientContext& context, int fd,
                                         const ClientSessionOptions& options, std::string* error);
  // A server session; null with the reason in *error.
  static std::unique_ptr<Session> Server(ServerContext& context, int fd, std::string* error);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Runs the handshake as far as the socket allows: done, want_read,
  // want_write or error (closed_* never: a peer that leaves in the handshake
  // fails it). Once done, further calls return done.
  IoStatus Handshake();
  bool handshake_done() const { return state_ == State::open; }
  // Reads up to buffer.size() bytes (runs the handshake first when not done).
  IoResult Read(std::span<char> buffer);
  // As Read(), but its first socket read may wait: on a blocking descriptor
  // until bytes come or the socket's receive time-out (SO_RCVTIMEO, the
  // caller's to set) passes. Any further socket read of the call does not
  // wait, so one call waits at most one receive time-out; when the record
  // is not whole by then it returns want_read like Read(). One system call
  // where a poll and a read would be two. On a non-blocking descriptor the
  // same as Read().
  IoResult ReadWaiting(std::span<char> buffer);
  // Writes from data (runs the handshake first when not done). See above.
  IoResult Write(std::span<const char> data);
  // Sends close_notify once; does not wait for the peer's. done, want_write
  // (call again), or error.
  IoStatus Shutdown();
  // True when a Read() now would find bytes without the socket: decrypted
  // bytes, or records read ahead. False after a Read() or Handshake() that
  // returned want_read or want_write, until the next call (what waits then
  // is part of a record, or waits for the socket to take bytes).
  bool HasPending() const;
  // True when any byte from the socket waits inside the session, part of a
  // record included: for checks that nothing came.
  bool HasBuffered() const;

  // Valid once the handshake is done.
  bool resumed() const;
  std::string version() const;  // "TLSv1.3"
  std::string cipher() const;
  std::string group() const;  // the key-exchange group, "x25519", "secp256r1"

  // Why the session failed (cause none while it has not).
  const Failure& failure() const { return failure_; }
  // Bytes moved on the socket, TLS framing included.
  int64_t wire_bytes_in() const { return wire_in_; }
  int64_t wire_bytes_out() const { return wire_out_; }
  // Receive calls made on the socket (those that found it empty included).
  int64_t socket_reads() const { return socket_reads_; }

  // For the socket hooks (internal).
  struct Hooks;

 private:
  enum class State { handshaking, open, closed, failed };
  Session() = default;
  bool Attach(ssl_ctx_st* ctx, int fd, std::string* error);
  IoStatus Fail(Cause cause, std::string detail);
  IoStatus Classify(int ret, bool in_handshake);
  IoStatus ClassifySsl(bool in_handshake);
  void HandshakeDone();

  ssl_st* ssl_ = nullptr;
  int fd_ = -1;
  bool server_ = false;
  State state_ = State::handshaking;
  Failure failure_;
  HandshakeCounts* counts_ = nullptr;
  SessionCache* cache_ = nullptr;
  std::string cache_key_;
  bool offered_session_ = false;  // a cached session was offered
  int received_alert_ = -1;       // last fatal alert received, -1: none
  int last_errno_ = 0;            // errno of the last failed socket call
  bool eof_ = false;              // the socket read returned end of file
  bool wait_in_read_ = false;     // the next socket read may wait (ReadWaiting)
  bool starved_ = false;          // the last read or handshake step needs the socket
  int64_t socket_reads_ = 0;
  int64_t wire_in_ = 0;
  int64_t wire_out_ = 0;
};

}  // namespace tls
