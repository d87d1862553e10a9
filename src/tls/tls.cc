// tls: sessions on OpenSSL 3 over caller-owned sockets, and the names of
// their statuses and failures.
#include "tls/tls.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "tls/internal.h"

namespace tls {

namespace {

using internal::OpenSslReason;

// An SSL_get_error() result that says the call needs the socket to go on.
bool NeedsTheSocket(int error) {
  return error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE;
}

// OpenSSL's reasons for a record that is not TLS at all: what a client
// reads from a server that answers in the clear.
bool IsNotTlsReason(int reason) {
  return reason == SSL_R_WRONG_VERSION_NUMBER || reason == SSL_R_PACKET_LENGTH_TOO_LONG ||
         reason == SSL_R_HTTP_REQUEST || reason == SSL_R_HTTPS_PROXY_REQUEST;
}

bool IsIpAddress(const std::string& host) {
  unsigned char buf[sizeof(struct in6_addr)];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

struct AlertEntry {
  int code;
  const char* name;
};
constexpr AlertEntry kAlerts[] = {
    {0, "close_notify"},
    {10, "unexpected_message"},
    {20, "bad_record_mac"},
    {21, "decryption_failed"},
    {22, "record_overflow"},
    {30, "decompression_failure"},
    {40, "handshake_failure"},
    {41, "no_certificate"},
    {42, "bad_certificate"},
    {43, "unsupported_certificate"},
    {44, "certificate_revoked"},
    {45, "certificate_expired"},
    {46, "certificate_unknown"},
    {47, "illegal_parameter"},
    {48, "unknown_ca"},
    {49, "access_denied"},
    {50, "decode_error"},
    {51, "decrypt_error"},
    {60, "export_restriction"},
    {70, "protocol_version"},
    {71, "insufficient_security"},
    {80, "internal_error"},
    {86, "inappropriate_fallback"},
    {90, "user_canceled"},
    {100, "no_renegotiation"},
    {109, "missing_extension"},
    {110, "unsupported_extension"},
    {111, "certificate_unobtainable"},
    {112, "unrecognized_name"},
    {113, "bad_certificate_status_response"},
    {114, "bad_certificate_hash_value"},
    {115, "unknown_psk_identity"},
    {116, "certificate_required"},
    {120, "no_application_protocol"},
};

}  // namespace

const char* VersionName(Version v) {
  return v == Version::tls1_2 ? "TLSv1.2" : "TLSv1.3";
}

// ---------------------------------------------------------------------------
// Names

const char* IoStatusName(IoStatus s) {
  switch (s) {
    case IoStatus::done:
      return "done";
    case IoStatus::want_read:
      return "want_read";
    case IoStatus::want_write:
      return "want_write";
    case IoStatus::closed_clean:
      return "closed_clean";
    case IoStatus::closed_abrupt:
      return "closed_abrupt";
    case IoStatus::error:
      return "error";
  }
  return "?";
}

// Codes missing from kAlerts keep their number: 48 gives "unknown_ca", 5 gives "alert 5".
std::string AlertName(int alert) {
  for (const AlertEntry& a : kAlerts) {
    if (a.code == alert) return a.name;
  }
  return "alert " + std::to_string(alert);
}

std::string CauseName(const Failure& failure) {
  switch (failure.cause) {
    case Cause::none:
      return "";
    case Cause::handshake:
      return "tls.handshake";
    case Cause::untrusted:
      return "tls.untrusted";
    case Cause::name_mismatch:
      return "tls.name_mismatch";
    case Cause::alert:
      return "tls.alert " + AlertName(failure.alert);
    case Cause::io:
      return "tls.io";
    case Cause::protocol:
      return "tls.protocol";
  }
  return "tls.handshake";
}

// ---------------------------------------------------------------------------
// Session

std::unique_ptr<Session> Session::Client(ClientContext& context, int fd,
                                         const ClientSessionOptions& options, std::string* error) {
  ERR_clear_error();
  std::unique_ptr<Session> s(new Session());
  // On failure the destructor releases whatever Attach had made.
  if (!s->Attach(context.native(), fd, error)) return nullptr;
  s->counts_ = &context.counts();
  s->cache_ = options.cache;
  s->cache_key_ = options.cache_key.empty() ? options.host : options.cache_key;
  SSL* ssl = s->ssl_;
  const std::string& host = options.host;
  if (!host.empty()) {
    // SNI carries host names only, so an address is left out of it and is checked against the
    // certificate's IP entries instead. An empty host gets neither SNI nor a name check.
    bool ip = IsIpAddress(host);
    if (!ip) SSL_set_tlsext_host_name(ssl, host.c_str());
    if (!context.config().insecure) {
      int ok = ip ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str())
                  : SSL_set1_host(ssl, host.c_str());
      if (ok != 1) {
        *error = "cannot check the certificate against " + host;
        ERR_clear_error();
        return nullptr;
      }
    }
  }
  if (s->cache_ != nullptr) {
    if (SSL_SESSION* cached = s->cache_->Take(s->cache_key_)) {
      // SSL_set_session takes a reference of its own, so the copy from Take is freed whether or
      // not it was accepted.
      s->offered_session_ = SSL_set_session(ssl, cached) == 1;
      SSL_SESSION_free(cached);
    }
  }
  // Only the role is set here; the first Handshake, Read or Write starts the exchange.
  SSL_set_connect_state(ssl);
  ERR_clear_error();
  return s;
}

std::unique_ptr<Session> Session::Server(ServerContext& context, int fd, std::string* error) {
  ERR_clear_error();
  std::unique_ptr<Session> s(new Session());
  if (!s->Attach(context.native(), fd, error)) return nullptr;
  s->server_ = true;
  s->counts_ = &context.counts();
  SSL_set_accept_state(s->ssl_);
  return s;
}

bool Session::Attach(ssl_ctx_st* ctx, int fd, std::string* error) {
  fd_ = fd;
  ssl_ = SSL_new(ctx);
  BIO* bio = ssl_ == nullptr ? nullptr : BIO_new(Hooks::Method());
  if (bio == nullptr) {
    *error = "cannot make a TLS session: " + OpenSslReason("out of memory");
    ERR_clear_error();
    return false;
  }
  // The socket hooks and the context's callbacks find the session through the pointers set here
  // and below, so it must stay at one address while ssl_ lives.
  BIO_set_data(bio, this);
  SSL_set_bio(ssl_, bio, bio);  // the session owns the BIO (one reference, both ways)
  SSL_set_app_data(ssl_, this);
  // Idle connections give their record buffers back (a load generator holds
  // thousands of them).
  SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                         SSL_MODE_RELEASE_BUFFERS);
  return true;
}

Session::~Session() {
  if (ssl_ == nullptr) return;
  // A connection dropped without close_notify keeps its session resumable
  // (OpenSSL would otherwise mark it spent); a failed one does not.
  if (state_ == State::open || state_ == State::closed) {
    SSL_set_shutdown(ssl_, SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
  }
  // This frees the BIO too, but the descriptor stays open: it belongs to the caller.
  SSL_free(ssl_);
}

// After this, Handshake, Read, Write and Shutdown all return error. An OpenSslReason passed in
// detail was read before the call, so the queue can be cleared. Callers set alert, sys_errno and
// peer_not_tls beforehand.
IoStatus Session::Fail(Cause cause, std::string detail) {
  state_ = State::failed;
  failure_.cause = cause;
  failure_.detail = std::move(detail);
  ERR_clear_error();
  return IoStatus::error;
}

void Session::HandshakeDone() {
  state_ = State::open;
  bool reused = SSL_session_reused(ssl_) == 1;
  if (counts_ != nullptr) (reused ? counts_->resumed : counts_->full)++;
  if (!server_ && offered_session_ && !reused && cache_ != nullptr) cache_->Drop(cache_key_);
}

IoStatus Session::Handshake() {
  switch (state_) {
    case State::open:
      return IoStatus::done;
    case State::closed:
    case State::failed:
      return IoStatus::error;
    case State::handshaking:
      break;
  }
  // SSL_get_error also looks at the thread's error queue, so an error left by another session
  // could turn a plain want_read into a failure.
  ERR_clear_error();
  int ret = SSL_do_handshake(ssl_);
  // Worked out before Classify, which may clear the queue that SSL_get_error relies on. HasPending
  // depends on this flag.
  starved_ = ret != 1 && NeedsTheSocket(SSL_get_error(ssl_, ret));
  if (ret == 1) {
    HandshakeDone();
    return IoStatus::done;
  }
  return Classify(ret, true);
}

IoResult Session::Read(std::span<char> buffer) {
  // A caller may skip Handshake(): Read drives it and hands on its want_read or want_write. On a
  // closed session this gives error, so closed_clean or closed_abrupt is reported once.
  if (state_ != State::open) {
    IoStatus hs = Handshake();
    if (hs != IoStatus::done) return {hs, 0};
  }
  ERR_clear_error();
  size_t n = 0;
  int ret = SSL_read_ex(ssl_, buffer.data(), buffer.size(), &n);
  starved_ = ret != 1 && NeedsTheSocket(SSL_get_error(ssl_, ret));
  if (ret == 1) return {IoStatus::done, n};
  return {Classify(ret, false), 0};
}

IoResult Session::ReadWaiting(std::span<char> buffer) {
  // The Read hook clears the flag at its first recv, so at most one blocks. A read served from
  // buffered bytes makes no recv; the reset below keeps the flag from blocking a later Read.
  wait_in_read_ = true;
  IoResult r = Read(buffer);
  wait_in_read_ = false;
  return r;
}

IoResult Session::Write(std::span<const char> data) {
  if (state_ != State::open) {
    IoStatus hs = Handshake();
    if (hs != IoStatus::done) return {hs, 0};
  }
  // Placed after the handshake, so an empty write still drives it.
  if (data.empty()) return {IoStatus::done, 0};
  ERR_clear_error();
  size_t n = 0;
  // Partial writes are on: n can be 16384 of 40000 bytes (one full record), and the caller sends
  // the rest. After want_read or want_write the same bytes must be offered again, though their
  // address may differ.
  int ret = SSL_write_ex(ssl_, data.data(), data.size(), &n);
  if (ret == 1) return {IoStatus::done, n};
  return {Classify(ret, false), 0};
}

IoStatus Session::Shutdown() {
  if (state_ == State::failed) return IoStatus::error;
  // A session still in its handshake or already closed sends nothing and counts as done.
  if (state_ != State::open) return IoStatus::done;
  ERR_clear_error();
  int ret = SSL_shutdown(ssl_);
  // 0 means close_notify went out and the peer's has not arrived, 1 that both are through; either
  // is enough here.
  if (ret >= 0) {
    ERR_clear_error();
    return IoStatus::done;
  }
  IoStatus s = Classify(ret, false);
  // A peer that is already gone has nothing left to be told.
  if (s == IoStatus::closed_abrupt || s == IoStatus::closed_clean) return IoStatus::done;
  return s;
}

bool Session::HasPending() const {
  // Bytes left over after a starved read belong to an unfinished record. With 100 of its 500 bytes
  // buffered, HasBuffered() is true and this is false, so a loop that reads while this is true
  // does not spin.
  return ssl_ != nullptr && !starved_ && SSL_has_pending(ssl_) == 1;
}

bool Session::HasBuffered() const {
  return ssl_ != nullptr && SSL_has_pending(ssl_) == 1;
}

bool Session::resumed() const {
  return ssl_ != nullptr && SSL_session_reused(ssl_) == 1;
}

std::string Session::version() const {
  return ssl_ != nullptr ? SSL_get_version(ssl_) : "";
}

std::string Session::group() const {
  if (ssl_ == nullptr) return "";
  const char* name = SSL_group_to_name(ssl_, SSL_get_negotiated_group(ssl_));
  return name != nullptr ? name : "";
}

std::string Session::cipher() const {
  const char* name = ssl_ != nullptr ? SSL_get_cipher_name(ssl_) : nullptr;
  return name != nullptr ? name : "";
}

// Must run right after the failed call and on its thread, since SSL_get_error reads that thread's
// queue. The want results leave state_ alone, so the call can be repeated.
IoStatus Session::Classify(int ret, bool in_handshake) {
  switch (SSL_get_error(ssl_, ret)) {
    case SSL_ERROR_WANT_READ:
      return IoStatus::want_read;
    case SSL_ERROR_WANT_WRITE:
      return IoStatus::want_write;
    case SSL_ERROR_ZERO_RETURN:
      if (in_handshake) return Fail(Cause::handshake, "the peer closed during the handshake");
      state_ = State::closed;
      ERR_clear_error();
      return IoStatus::closed_clean;
    case SSL_ERROR_SYSCALL:
      // The socket hooks saved errno at the failing send or recv, before later calls could change
      // it. Zero here is taken as an end of file without close_notify.
      if (last_errno_ != 0) {
        failure_.sys_errno = last_errno_;
        std::string what = std::strerror(last_errno_);
        if (in_handshake) return Fail(Cause::handshake, what + " during the handshake");
        return Fail(Cause::io, what);
      }
      if (in_handshake) return Fail(Cause::handshake, "the peer closed during the handshake");
      state_ = State::closed;
      ERR_clear_error();
      return IoStatus::closed_abrupt;
    case SSL_ERROR_SSL:
      return ClassifySsl(in_handshake);
    default:
      return Fail(in_handshake ? Cause::handshake : Cause::protocol, OpenSslReason("TLS error"));
  }
}

IoStatus Session::ClassifySsl(bool in_handshake) {
  unsigned long e = ERR_peek_error();
  // OpenSSL 3 reports a connection cut without close_notify as this error. After the handshake it
  // is an end and not a failure, so failure_ stays untouched.
  if (ERR_GET_LIB(e) == ERR_LIB_SSL && ERR_GET_REASON(e) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
    if (in_handshake) return Fail(Cause::handshake, "the peer closed during the handshake");
    state_ = State::closed;
    ERR_clear_error();
    return IoStatus::closed_abrupt;
  }
  if (in_handshake && ERR_GET_LIB(e) == ERR_LIB_SSL && IsNotTlsReason(ERR_GET_REASON(e))) {
    // Set before Fail, which leaves this field as it is.
    failure_.peer_not_tls = true;
    return Fail(Cause::handshake, OpenSslReason("not a TLS record"));
  }
  // A context that does not verify still records a result for the certificate, so the mode is
  // tested as well.
  bool verifying = (SSL_get_verify_mode(ssl_) & SSL_VERIFY_PEER) != 0;
  long verify = SSL_get_verify_result(ssl_);
  if (verifying && verify != X509_V_OK) {
    std::string why = X509_verify_cert_error_string(verify);
    if (verify == X509_V_ERR_HOSTNAME_MISMATCH || verify == X509_V_ERR_IP_ADDRESS_MISMATCH) {
      return Fail(Cause::name_mismatch, "certificate name mismatch: " + why);
    }
    return Fail(Cause::untrusted, "certificate not trusted: " + why);
  }
  // Zero is a real code (close_notify), so only a negative value means no alert. Under TLS 1.3 a
  // server can refuse the client's certificate after the client's handshake is done, so this
  // applies outside the handshake too.
  if (received_alert_ >= 0) {
    failure_.alert = received_alert_;
    return Fail(Cause::alert, "the peer sent the alert " + AlertName(received_alert_));
  }
  return Fail(in_handshake ? Cause::handshake : Cause::protocol, OpenSslReason("TLS error"));
}

}  // namespace tls
