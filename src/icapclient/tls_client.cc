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

class vl_tls_client {
 public:
  explicit vl_tls_client(std::shared_ptr<tls::ClientContext> context)
      : context_(std::move(context)) {}
  tls::ClientContext& context() { return *context_; }

 private:
  std::shared_ptr<tls::ClientContext> context_;
};

class vl_tls_sessions {
 public:
  tls::SessionCache cache;
};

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
  if (context == nullptr) return nullptr;
  return std::make_shared<vl_tls_client>(std::move(context));
}

vl_tls_counts vl_tls_client_counts(const vl_tls_client& client) {
  tls::HandshakeCounts& counts = const_cast<vl_tls_client&>(client).context().counts();
  vl_tls_counts out;
  out.full = counts.full.load(std::memory_order_relaxed);
  out.resumed = counts.resumed.load(std::memory_order_relaxed);
  return out;
}

std::unique_ptr<vl_tls_sessions> vl_tls_sessions_create() {
  return std::unique_ptr<vl_tls_sessions>(new vl_tls_sessions());
}

namespace icapclient_internal {

bool StartTls(vl_connection& c, Clock::time_point deadline, vl_connect_info* info) {
  tls::Failure failure;
  int64_t elapsed_us = -1;
  tls::SessionCache* cache = c.tls_sessions != nullptr ? &c.tls_sessions->cache : nullptr;
  const std::string key = c.host() + ":" + std::to_string(c.port());
  c.tls = TlsLink::Open(c.tls_client->context(), cache, c.fd(), c.host(), key, deadline, &failure,
                        &elapsed_us);
  c.tls_handshake_us = elapsed_us;
  if (info != nullptr) info->handshake_us = elapsed_us;
  if (c.tls == nullptr) {
    const std::string cause = tls::CauseName(failure);
    debug_print(3, "TLS handshake with %s:%d failed (%s): %s\n", c.host().c_str(), c.port(),
                cause.c_str(), failure.detail.c_str());
    if (info != nullptr) {
      info->cause = cause;
      info->message = "TLS handshake with " + c.host() + ":" + std::to_string(c.port()) +
                      " failed: " + failure.detail;
    }
    return false;
  }
  if (info != nullptr) info->resumed = c.tls->resumed();
  return true;
}

}  // namespace icapclient_internal

std::unique_ptr<vl_connection> vl_connect_tls(const char* host, int port, int timeout,
                                              const std::shared_ptr<vl_tls_client>& tls,
                                              vl_tls_sessions* sessions, vl_connect_info* info) {
  using icapclient_internal::Clock;
  vl_connect_info scratch;
  vl_connect_info& out = info != nullptr ? *info : scratch;
  out = vl_connect_info{};
  const Clock::time_point start = Clock::now();
  const Clock::time_point deadline =
      start + std::chrono::milliseconds(icapclient_internal::TimeoutMs(timeout));
  std::unique_ptr<vl_connection> c = vl_connect_to(host, port, 0, timeout);
  out.connect_us =
      std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
  if (c == nullptr) {
    out.cause = "connect";
    out.message = std::string("cannot connect to ") + (host != nullptr ? host : "(no host)") + ":" +
                  std::to_string(port);
    return nullptr;
  }
  if (tls == nullptr) return c;
  c->tls_client = tls;
  c->tls_sessions = sessions;
  if (!icapclient_internal::StartTls(*c, deadline, &out)) {
    c->HardClose();
    return nullptr;
  }
  return c;
}

vl_connection_tls vl_connection_tls_info(const vl_connection* connection) {
  vl_connection_tls out;
  if (connection == nullptr || connection->tls == nullptr) return out;
  out.on = true;
  out.resumed = connection->tls->resumed();
  out.handshake_us = connection->tls_handshake_us;
  out.failure = tls::CauseName(connection->tls->failure());
  return out;
}
