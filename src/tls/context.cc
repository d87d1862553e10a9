// tls: contexts (versions, groups, identities, verification) and the client
// session cache, on OpenSSL 3.
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "tls/internal.h"
#include "tls/tls.h"

namespace tls {

namespace internal {

std::string OpenSslReason(const char* fallback) {
  unsigned long e = ERR_peek_error();
  if (e == 0) return fallback;
  const char* reason = ERR_reason_error_string(e);
  if (reason != nullptr) return reason;
  char text[256];
  ERR_error_string_n(e, text, sizeof text);
  return text;
}

}  // namespace internal

namespace {

using internal::OpenSslReason;

int NativeVersion(Version v) {
  return v == Version::tls1_2 ? TLS1_2_VERSION : TLS1_3_VERSION;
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
  // The file is opened once more because errno names a missing or forbidden file plainly. If it
  // does open, the reason comes from OpenSSL's queue, which is therefore cleared only at the end.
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
  // Equal versions pass and pin the context to that one version.
  if (NativeVersion(min) > NativeVersion(max)) {
    *error = "the lowest TLS version allowed is above the highest";
    return false;
  }
  SSL_CTX_set_min_proto_version(ctx, NativeVersion(min));
  SSL_CTX_set_max_proto_version(ctx, NativeVersion(max));
  return true;
}

bool SetGroups(SSL_CTX* ctx, const std::string& groups, std::string* error) {
  // An empty list leaves OpenSSL's default groups in place.
  if (groups.empty() || SSL_CTX_set1_groups_list(ctx, groups.c_str()) == 1) return true;
  *error = "bad key-exchange group list \"" + groups + "\": " + OpenSslReason("unknown group");
  ERR_clear_error();
  return false;
}

// Loads a certificate chain and its key into ctx.
bool LoadIdentity(SSL_CTX* ctx, const std::string& cert, const std::string& key,
                  std::string* error) {
  // One path without the other is refused before anything is loaded. Both empty is valid and
  // leaves the context without an identity.
  if (cert.empty() != key.empty()) {
    *error = "a certificate needs its key and a key its certificate";
    return false;
  }
  if (cert.empty()) return true;
  if (SSL_CTX_use_certificate_chain_file(ctx, cert.c_str()) != 1) {
    return FileFailure(error, "certificate", cert);
  }
  bool loaded = SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM) == 1;
  // The certificate is already in ctx, so OpenSSL can compare the key with it while loading and
  // fail with this reason. That case is told apart from a bad key file because its message has to
  // name both files.
  bool mismatch = ERR_GET_REASON(ERR_peek_last_error()) == X509_R_KEY_VALUES_MISMATCH;
  if (!loaded && !mismatch) return FileFailure(error, "key", key);
  // A key that loaded is still checked: one of another type than the certificate, say RSA beside
  // EC, goes into a slot of its own without being compared.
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
  // Purpose -1 asks for no particular purpose, only for the extensions to be parsed and cached.
  X509_check_purpose(x, -1, 0);
  X509_NAME_hash_ex(X509_get_subject_name(x), nullptr, nullptr, nullptr);
  X509_NAME_hash_ex(X509_get_issuer_name(x), nullptr, nullptr, nullptr);
}

// Must run after the last certificate is loaded, since later ones would miss the warming.
void WarmContext(SSL_CTX* ctx) {
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  STACK_OF(X509_OBJECT)* objects = store != nullptr ? X509_STORE_get0_objects(store) : nullptr;
  for (int i = 0; objects != nullptr && i < sk_X509_OBJECT_num(objects); ++i) {
    // The store can also hold CRLs, for which the getter gives null; WarmCertificate skips those.
    WarmCertificate(X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i)));
  }
  WarmCertificate(SSL_CTX_get0_certificate(ctx));
  ERR_clear_error();
}

}  // namespace

// ---------------------------------------------------------------------------
// Contexts

namespace {

// A context of `method` limited to the versions and key exchange groups
// given; null with `error` set when OpenSSL refuses any of it.
SSL_CTX* NewContext(const SSL_METHOD* method, Version min, Version max, const std::string& groups,
                    std::string* error) {
  // OpenSslReason reads the oldest error, so one left on this thread by earlier work would be
  // reported as the reason for a failure here.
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
  // The object owns ctx_ from the start, so each early return below frees the context through the
  // destructor.
  std::shared_ptr<ClientContext> c(new ClientContext());
  c->config_ = config;
  c->ctx_ =
      NewContext(TLS_client_method(), config.min_version, config.max_version, config.groups, error);
  if (c->ctx_ == nullptr) return nullptr;
  SSL_CTX* ctx = c->ctx_;
  // With insecure set the handshake goes on whatever the certificate, and Session::Client leaves
  // out the name check as well.
  if (config.insecure) {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  } else {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    // A CA file takes the place of the system's store and does not add to it.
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
  // Client mode is what makes OpenSSL call the new-session callback. The context stores nothing
  // itself, so a later connection finds a session only through the SessionCache that the callback
  // fills.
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
  // Tested here because LoadIdentity accepts two empty paths.
  if (config.cert_file.empty()) {
    *error = "a TLS server needs a certificate and its key";
    return nullptr;
  }
  if (!LoadIdentity(ctx, config.cert_file, config.key_file, error)) return nullptr;
  static const unsigned char kIdContext[] = "pellidor";
  // A session resumes only under the id context it was made with, and OpenSSL demands one when
  // client certificates are verified. The size leaves out the closing NUL, which makes 8 bytes.
  SSL_CTX_set_session_id_context(ctx, kIdContext, sizeof kIdContext - 1);
  if (!config.session_tickets) SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
  if (!config.client_ca_file.empty()) {
    if (SSL_CTX_load_verify_locations(ctx, config.client_ca_file.c_str(), nullptr) != 1) {
      FileFailure(error, "client CA file", config.client_ca_file);
      return nullptr;
    }
    // The CAs loaded above do the verifying; this list tells clients which issuers are accepted.
    // The context takes ownership of it.
    SSL_CTX_set_client_CA_list(ctx, SSL_load_client_CA_file(config.client_ca_file.c_str()));
    // Without the second flag a client that sends no certificate would be let in.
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
  // When the copy fails, an entry already stored under the key stays.
  if (session == nullptr) return;
  SSL_SESSION* old = nullptr;
  {
    vl_mutex_lock lock(mutex_);
    // try_emplace leaves an existing entry alone, so its pointer can be saved before it is
    // overwritten, then freed once the lock is released.
    auto [it, inserted] = sessions_.try_emplace(key, session);
    if (!inserted) {
      old = it->second;
      it->second = session;
    }
  }
  if (old != nullptr) SSL_SESSION_free(old);
}

// The entry stays in the cache. The caller owns the copy and must free it, as Session::Client
// does; null means an unknown key or a failed copy.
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
    // The pointer is saved before erase, as the map does not free sessions; the freeing itself
    // waits until the lock is released.
    old = it->second;
    sessions_.erase(it);
  }
  SSL_SESSION_free(old);
}

size_t SessionCache::size() {
  vl_mutex_lock lock(mutex_);
  return sessions_.size();
}

}  // namespace tls
