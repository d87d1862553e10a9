// tls: contexts, the client session cache and sessions on OpenSSL 3.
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

namespace tls {

namespace {

int NativeVersion(Version v) {
  return v == Version::tls1_2 ? TLS1_2_VERSION : TLS1_3_VERSION;
}

// The reason of the oldest error in OpenSSL's queue, or `fallback`.
std::string OpenSslReason(const char* fallback) {
  unsigned long e = ERR_peek_error();
  if (e == 0) return fallback;
  const char* reason = ERR_reason_error_string(e);
  if (reason != nullptr) return reason;
  char text[256];
  ERR_error_string_n(e, text, sizeof text);
  return text;
}

// Empty when `path` can be opened for reading, else why not.
std::string Unreadable(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return path + ": " + std::strerror(errno);
  std::fclose(f);
  return "";
}

// Sets *error to "what path: reason" and returns false.
bool FileFailure(std::string* error, const char* what, const std::string& path) {
  std::string unreadable = Unreadable(path);
  if (!unreadable.empty()) {
    *error = std::string(what) + " " + unreadable;
  } else {
    *error = std::string(what) + " " + path + ": " + OpenSslReason("not usable");
  }
  ERR_clear_error();
  return false;
}

bool SetVersions(SSL_CTX* ctx, Version min, Version max, std::string* error) {
  if (NativeVersion(min) > NativeVersion(max)) {
    *error = "the lowest TLS version allowed is above the highest";
    return false;
  }
  SSL_CTX_set_min_proto_version(ctx, NativeVersion(min));
  SSL_CTX_set_max_proto_version(ctx, NativeVersion(max));
  return true;
}

bool SetGroups(SSL_CTX* ctx, const std::string& groups, std::string* error) {
  if (groups.empty() || SSL_CTX_set1_groups_list(ctx, groups.c_str()) == 1) return true;
  *error = "bad key-exchange group list \"" + groups + "\": " + OpenSslReason("unknown group");
  ERR_clear_error();
  return false;
}

// Loads a certificate chain and its key into ctx.
bool LoadIdentity(SSL_CTX* ctx, const std::string& cert, const std::string& key,
                  std::string* error) {
  if (cert.empty() != key.empty()) {
    *error = "a certificate needs its key and a key its certificate";
    return false;
  }
  if (cert.empty()) return true;
  if (SSL_CTX_use_certificate_chain_file(ctx, cert.c_str()) != 1) {
    return FileFailure(error, "certificate", cert);
  }
  bool loaded = SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM) == 1;
  bool mismatch = ERR_GET_REASON(ERR_peek_last_error()) == X509_R_KEY_VALUES_MISMATCH;
  if (!loaded && !mismatch) return FileFailure(error, "key", key);
  if (mismatch || SSL_CTX_check_private_key(ctx) != 1) {
    *error = "key " + key + " does not match certificate " + cert;
    ERR_clear_error();
    return false;
  }
  return true;
}

// OpenSSL fills some caches of a certificate on first use (its extensions,
// the canonical form of its names), under the certificate's lock but read
// without it. Filling them here, while one thread owns the context, keeps
// the handshakes of many threads from racing on the shared certificates.
void WarmCertificate(X509* x) {
  if (x == nullptr) return;
  X509_check_purpose(x, -1, 0);
  X509_NAME_hash_ex(X509_get_subject_name(x), nullptr, nullptr, nullptr);
  X509_NAME_hash_ex(X509_get_issuer_name(x), nullptr, nullptr, nullptr);
}

void WarmContext(SSL_CTX* ctx) {
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  STACK_OF(X509_OBJECT)* objects = store != nullptr ? X509_STORE_get0_objects(store) : nullptr;
  for (int i = 0; objects != nullptr && i < sk_X509_OBJECT_num(objects); ++i) {
    WarmCertificate(X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i)));
  }
  WarmCertificate(SSL_CTX_get0_certificate(ctx));
  ERR_clear_error();
}

// An SSL_get_error() result that says the call needs the socket to go on.
bool NeedsTheSocket(int error) {
  return error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE;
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

// ---------------------------------------------------------------------------
// Socket hooks: a BIO that reads and writes the caller's descriptor with
// recv/send (MSG_NOSIGNAL, MSG_DONTWAIT but in ReadWaiting()), counts the
// bytes and keeps errno and end of file for the classification of failures.

struct Session::Hooks {
  static int Write(BIO* bio, const char* data, int size) {
    auto* s = static_cast<Session*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    ssize_t n = send(s->fd_, data, static_cast<size_t>(size), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      s->wire_out_ += n;
      return static_cast<int>(n);
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
      BIO_set_retry_write(bio);
    } else {
      s->last_errno_ = errno;
    }
    return -1;
  }

  static int Read(BIO* bio, char* data, int size) {
    auto* s = static_cast<Session*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    ++s->socket_reads_;
    const int flags = s->wait_in_read_ ? 0 : MSG_DONTWAIT;
    s->wait_in_read_ = false;  // one wait per ReadWaiting(): the caller's deadline holds
    ssize_t n = recv(s->fd_, data, static_cast<size_t>(size), flags);
    if (n > 0) {
      s->wire_in_ += n;
      return static_cast<int>(n);
    }
    if (n == 0) {
      s->eof_ = true;
      return 0;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
      BIO_set_retry_read(bio);
    } else {
      s->last_errno_ = errno;
    }
    return -1;
  }

  static long Ctrl(BIO* bio, int cmd, long, void* ptr) {
    auto* s = static_cast<Session*>(BIO_get_data(bio));
    switch (cmd) {
      case BIO_CTRL_FLUSH:
        return 1;
      case BIO_CTRL_EOF:
        return s != nullptr && s->eof_ ? 1 : 0;
      case BIO_C_GET_FD:
        if (s == nullptr) return -1;
        if (ptr != nullptr) *static_cast<int*>(ptr) = s->fd_;
        return s->fd_;
      default:
        return 0;
    }
  }

  static int Create(BIO* bio) {
    BIO_set_init(bio, 1);
    return 1;
  }

  static BIO_METHOD* Method() {
    static BIO_METHOD* method = [] {
      BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "pellidor socket");
      BIO_meth_set_write(m, Write);
      BIO_meth_set_read(m, Read);
      BIO_meth_set_ctrl(m, Ctrl);
      BIO_meth_set_create(m, Create);
      return m;
    }();
    return method;
  }

  // Keeps the last fatal alert the peer sent.
  static void Info(const SSL* ssl, int where, int ret) {
    if ((where & SSL_CB_ALERT) == 0 || (where & SSL_CB_READ) == 0) return;
    auto* s = static_cast<Session*>(SSL_get_app_data(ssl));
    if (s != nullptr && (ret >> 8) == SSL3_AL_FATAL) s->received_alert_ = ret & 0xff;
  }

  // A new session from the server (TLS 1.2: in the handshake; TLS 1.3: a
  // ticket after it). Returns 0: the cache took a reference of its own.
  static int NewSession(SSL* ssl, SSL_SESSION* session) {
    auto* s = static_cast<Session*>(SSL_get_app_data(ssl));
    if (s != nullptr && s->cache_ != nullptr && SSL_SESSION_is_resumable(session) == 1) {
      s->cache_->Put(s->cache_key_, session);
    }
    return 0;
  }
};

const char* VersionName(Version v) {
  return v == Version::tls1_2 ? "TLSv1.2" : "TLSv1.3";
}

// ---------------------------------------------------------------------------
// Contexts

namespace {

// A context of `method` limited to the versions and key exchange groups
// given; null with `error` set when OpenSSL refuses any of it.
SSL_CTX* NewContext(const SSL_METHOD* method, Version min, Version max, const std::string& groups,
                    std::string* error) {
  ERR_clear_error();
  SSL_CTX* ctx = SSL_CTX_new(method);
  if (ctx == nullptr) {
    *error = "cannot make a TLS context: " + OpenSslReason("out of memory");
    ERR_clear_error();
    return nullptr;
  }
  if (!SetVersions(ctx, min, max, error) || !SetGroups(ctx, groups, error)) {
    SSL_CTX_free(ctx);
    return nullptr;
  }
  return ctx;
}

}  // namespace

std::shared_ptr<ClientContext> ClientContext::Create(const ClientConfig& config,
                                                     std::string* error) {
  std::shared_ptr<ClientContext> c(new ClientContext());
  c->config_ = config;
  c->ctx_ =
      NewContext(TLS_client_method(), config.min_version, config.max_version, config.groups, error);
  if (c->ctx_ == nullptr) return nullptr;
  SSL_CTX* ctx = c->ctx_;
  if (config.insecure) {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  } else {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    if (!config.ca_file.empty()) {
      if (SSL_CTX_load_verify_locations(ctx, config.ca_file.c_str(), nullptr) != 1) {
        FileFailure(error, "CA file", config.ca_file);
        return nullptr;
      }
    } else if (SSL_CTX_set_default_verify_paths(ctx) != 1) {
      *error = "cannot load the system's CA store: " + OpenSslReason("unknown reason");
      ERR_clear_error();
      return nullptr;
    }
  }
  if (!LoadIdentity(ctx, config.cert_file, config.key_file, error)) return nullptr;
  WarmContext(ctx);
  SSL_CTX_set_read_ahead(ctx, config.read_ahead ? 1 : 0);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  SSL_CTX_sess_set_new_cb(ctx, Session::Hooks::NewSession);
  SSL_CTX_set_info_callback(ctx, Session::Hooks::Info);
  return c;
}

ClientContext::~ClientContext() {
  SSL_CTX_free(ctx_);
}

std::shared_ptr<ServerContext> ServerContext::Create(const ServerConfig& config,
                                                     std::string* error) {
  std::shared_ptr<ServerContext> c(new ServerContext());
  c->config_ = config;
  c->ctx_ =
      NewContext(TLS_server_method(), config.min_version, config.max_version, config.groups, error);
  if (c->ctx_ == nullptr) return nullptr;
  SSL_CTX* ctx = c->ctx_;
  if (config.cert_file.empty()) {
    *error = "a TLS server needs a certificate and its key";
    return nullptr;
  }
  if (!LoadIdentity(ctx, config.cert_file, config.key_file, error)) return nullptr;
  static const unsigned char kIdContext[] = "pellidor";
  SSL_CTX_set_session_id_context(ctx, kIdContext, sizeof kIdContext - 1);
  if (!config.session_tickets) SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
  if (!config.client_ca_file.empty()) {
    if (SSL_CTX_load_verify_locations(ctx, config.client_ca_file.c_str(), nullptr) != 1) {
      FileFailure(error, "client CA file", config.client_ca_file);
      return nullptr;
    }
    SSL_CTX_set_client_CA_list(ctx, SSL_load_client_CA_file(config.client_ca_file.c_str()));
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  }
  SSL_CTX_set_info_callback(ctx, Session::Hooks::Info);
  SSL_CTX_set_read_ahead(ctx, config.read_ahead ? 1 : 0);
  WarmContext(ctx);
  ERR_clear_error();
  return c;
}

ServerContext::~ServerContext() {
  SSL_CTX_free(ctx_);
}

// ---------------------------------------------------------------------------
// Session cache

SessionCache::~SessionCache() {
  vl_mutex_lock lock(mutex_);
  for (auto& [key, session] : sessions_) SSL_SESSION_free(session);
}

void SessionCache::Put(const std::string& key, ssl_session_st* session) {
  // A copy of its own: the connection that got `session` goes on using it.
  session = SSL_SESSION_dup(session);
  if (session == nullptr) return;
  SSL_SESSION* old = nullptr;
  {
    vl_mutex_lock lock(mutex_);
    auto [it, inserted] = sessions_.try_emplace(key, session);
    if (!inserted) {
      old = it->second;
      it->second = session;
    }
  }
  if (old != nullptr) SSL_SESSION_free(old);
}

ssl_session_st* SessionCache::Take(const std::string& key) {
  vl_mutex_lock lock(mutex_);
  auto it = sessions_.find(key);
  if (it == sessions_.end()) return nullptr;
  // Each connection resumes with a copy: OpenSSL writes into the session a
  // connection uses, so one object must not serve two at once.
  return SSL_SESSION_dup(it->second);
}

void SessionCache::Drop(const std::string& key) {
  SSL_SESSION* old = nullptr;
  {
    vl_mutex_lock lock(mutex_);
    auto it = sessions_.find(key);
    if (it == sessions_.end()) return;
    old = it->second;
    sessions_.erase(it);
  }
  SSL_SESSION_free(old);
}

size_t SessionCache::size() {
  vl_mutex_lock lock(mutex_);
  return sessions_.size();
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
  if (!s->Attach(context.native(), fd, error)) return nullptr;
  s->counts_ = &context.counts();
  s->cache_ = options.cache;
  s->cache_key_ = options.cache_key.empty() ? options.host : options.cache_key;
  SSL* ssl = s->ssl_;
  const std::string& host = options.host;
  if (!host.empty()) {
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
      s->offered_session_ = SSL_set_session(ssl, cached) == 1;
      SSL_SESSION_free(cached);
    }
  }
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
  SSL_free(ssl_);
}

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
  ERR_clear_error();
  int ret = SSL_do_handshake(ssl_);
  starved_ = ret != 1 && NeedsTheSocket(SSL_get_error(ssl_, ret));
  if (ret == 1) {
    HandshakeDone();
    return IoStatus::done;
  }
  return Classify(ret, true);
}

IoResult Session::Read(std::span<char> buffer) {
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
  if (data.empty()) return {IoStatus::done, 0};
  ERR_clear_error();
  size_t n = 0;
  int ret = SSL_write_ex(ssl_, data.data(), data.size(), &n);
  if (ret == 1) return {IoStatus::done, n};
  return {Classify(ret, false), 0};
}

IoStatus Session::Shutdown() {
  if (state_ == State::failed) return IoStatus::error;
  if (state_ != State::open) return IoStatus::done;
  ERR_clear_error();
  int ret = SSL_shutdown(ssl_);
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
  if (ERR_GET_LIB(e) == ERR_LIB_SSL && ERR_GET_REASON(e) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
    if (in_handshake) return Fail(Cause::handshake, "the peer closed during the handshake");
    state_ = State::closed;
    ERR_clear_error();
    return IoStatus::closed_abrupt;
  }
  bool verifying = (SSL_get_verify_mode(ssl_) & SSL_VERIFY_PEER) != 0;
  long verify = SSL_get_verify_result(ssl_);
  if (verifying && verify != X509_V_OK) {
    std::string why = X509_verify_cert_error_string(verify);
    if (verify == X509_V_ERR_HOSTNAME_MISMATCH || verify == X509_V_ERR_IP_ADDRESS_MISMATCH) {
      return Fail(Cause::name_mismatch, "certificate name mismatch: " + why);
    }
    return Fail(Cause::untrusted, "certificate not trusted: " + why);
  }
  if (received_alert_ >= 0) {
    failure_.alert = received_alert_;
    return Fail(Cause::alert, "the peer sent the alert " + AlertName(received_alert_));
  }
  return Fail(in_handshake ? Cause::handshake : Cause::protocol, OpenSslReason("TLS error"));
}

}  // namespace tls
