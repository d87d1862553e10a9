// tls_client: the layer's TLS interface: client configurations, session
// caches, connections with a handshake, and their TLS facts.
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

#include "icapclient/icapclient.h"
#include "icapclient/internal.h"
#include "icapclient/tls_link.h"
#include "tls/tls.h"

// Ties the tls library to the client layer's own types. A client shares one tls::ClientContext,
// which holds the handshake counts, and keeps a summary of negotiated versions and ciphers under
// its mutex. Each handshake outcome passed to FinishTls either moves the link into the connection
// and feeds that summary, or goes through SetTlsFailure and TlsCause into a vl_failure.
// vl_connection_tls_info later reads its facts from the stored link and times.
class vl_tls_client {
 public:
  explicit vl_tls_client(std::shared_ptr<tls::ClientContext> context)
      : context_(std::move(context)) {}
  tls::ClientContext& context() { return *context_; }

  // Notes what one completed handshake negotiated. Any thread.
  void Note(const std::string& version, const std::string& cipher) VL_EXCLUDES(mutex_) {
    vl_mutex_lock lock(mutex_);
    Merge(&negotiated_.version, version);
    Merge(&negotiated_.cipher, cipher);
  }
  vl_tls_negotiated Negotiated() VL_EXCLUDES(mutex_) {
    vl_mutex_lock lock(mutex_);
    return negotiated_;
  }

 private:
  // The first value is kept until a different one arrives: "A", "A", "B" gives "A", "A", "mixed".
  // From then on it stays "mixed".
  static void Merge(std::string* kept, const std::string& seen) {
    if (kept->empty()) {
      *kept = seen;
    } else if (*kept != seen) {
      *kept = "mixed";
    }
  }

  std::shared_ptr<tls::ClientContext> context_;
  vl_mutex mutex_;
  vl_tls_negotiated negotiated_ VL_GUARDED_BY(mutex_);  // of every handshake so far
};

class vl_tls_sessions {
 public:
  tls::SessionCache cache;
};

// Defined here because delete needs the complete type, which callers see only as a declaration.
void std::default_delete<vl_tls_sessions>::operator()(vl_tls_sessions* sessions) const {
  delete sessions;
}

std::shared_ptr<vl_tls_client> vl_tls_client_create(const vl_tls_settings& settings,
                                                    std::string* error) {
  tls::ClientConfig config;
  config.ca_file = settings.ca_file;
  config.insecure = settings.insecure;
  config.cert_file = settings.cert_file;
  config.key_file = settings.key_file;
  std::shared_ptr<tls::ClientContext> context = tls::ClientContext::Create(config, error);
  // No client is made without a context, so context() can dereference it unchecked.
  if (context == nullptr) return nullptr;
  return std::make_shared<vl_tls_client>(std::move(context));
}

vl_tls_counts vl_tls_client_counts(const vl_tls_client& client) {
  tls::HandshakeCounts& counts = const_cast<vl_tls_client&>(client).context().counts();
  vl_tls_counts out;
  // Each counter is read atomically, but the two loads are no joint snapshot: a handshake may be
  // counted between them.
  out.full = counts.full.load(std::memory_order_relaxed);
  out.resumed = counts.resumed.load(std::memory_order_relaxed);
  return out;
}

vl_tls_negotiated vl_tls_client_negotiated(const vl_tls_client& client) {
  return const_cast<vl_tls_client&>(client).Negotiated();
}

std::unique_ptr<vl_tls_sessions> vl_tls_sessions_create() {
  return std::unique_ptr<vl_tls_sessions>(new vl_tls_sessions());
}

namespace icapclient_internal {

vl_cause TlsCause(const tls::Failure& failure) {
  switch (failure.cause) {
    case tls::Cause::untrusted:
      return vl_cause::tls_untrusted;
    case tls::Cause::name_mismatch:
      return vl_cause::tls_name_mismatch;
    case tls::Cause::alert:
      return vl_cause::tls_alert;
    // FinishTls rewrites protocol and io to handshake before reporting, so a failed handshake
    // reported there yields neither of the next two results.
    case tls::Cause::protocol:
      return vl_cause::protocol;
    case tls::Cause::io:
      return vl_cause::reset_mid_answer;
    case tls::Cause::none:
    case tls::Cause::handshake:
      break;
  }
  return vl_cause::tls_handshake;
}

void SetTlsFailure(vl_failure* f, const tls::Failure& failure, std::string_view text) {
  if (f == nullptr) return;
  SetFailure(f, TlsCause(failure), failure.sys_errno, text);
  if (failure.cause == tls::Cause::alert) f->detail = tls::AlertName(failure.alert);
  if (failure.cause == tls::Cause::protocol) f->detail = "bad TLS record";
}

// Takes over the link; a null one means the handshake failed for the reason in `why`, which is
// passed by value because its cause is changed below. The elapsed time is recorded either way. On
// success c.tls_client must be set.
bool FinishTls(vl_connection& c, std::unique_ptr<TlsLink> link, tls::Failure why,
               int64_t elapsed_us, vl_failure* failure) {
  c.tls = std::move(link);
  c.times.tls_us = elapsed_us;
  c.times.tls_resumed = c.tls != nullptr && c.tls->resumed();
  if (c.tls != nullptr) {
    c.tls_client->Note(c.tls->version(), c.tls->cipher());
    return true;
  }
  const std::string key = c.host() + ":" + std::to_string(c.port());
  // Taken before the cause is rewritten, so the debug line still names the original one.
  const std::string cause = tls::CauseName(why);
  debug_print(3, "TLS handshake with %s:%d failed (%s): %s\n", c.host().c_str(), c.port(),
              cause.c_str(), why.detail.c_str());
  // A failure in the handshake is a handshake failure, whatever the socket
  // said (the TLS library names the certificate and alert causes).
  if (why.cause == tls::Cause::io || why.cause == tls::Cause::protocol) {
    why.cause = tls::Cause::handshake;
  }
  // With host h, port 1344 and peer_not_tls set, the text reads "TLS handshake with h:1344 failed:
  // the server did not answer TLS: " and then the detail.
  const char* not_tls = why.peer_not_tls ? "the server did not answer TLS: " : "";
  SetTlsFailure(failure, why, "TLS handshake with " + key + " failed: " + not_tls + why.detail);
  if (failure != nullptr && why.peer_not_tls) failure->hint = vl_hint::server_not_tls;
  return false;
}

tls::ClientContext& TlsContext(vl_tls_client& client) {
  return client.context();
}

// The result points into `sessions`, so it must not be used after that object is deleted.
tls::SessionCache* TlsCache(vl_tls_sessions* sessions) {
  return sessions != nullptr ? &sessions->cache : nullptr;
}

}  // namespace icapclient_internal

vl_connection_tls vl_connection_tls_info(const vl_connection* connection) {
  vl_connection_tls out;
  // A null or plain connection gets the default-constructed answer.
  if (connection == nullptr || connection->tls == nullptr) return out;
  out.on = true;
  out.resumed = connection->tls->resumed();
  out.handshake_us = connection->times.tls_us;
  out.failure = tls::CauseName(connection->tls->failure());
  return out;
}
