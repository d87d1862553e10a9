// tls_raw_client: a TLS client for tests that speak raw bytes to a server
// (stunnel, pellidor-echo): connects to 127.0.0.1, runs the handshake, sends
// and reads with a deadline on every wait. Built on the tls library, with
// poll() doing the waiting.
//
// Thread safety: one object per thread.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "tls/tls.h"

namespace pellidor::test {

class TlsRawClient {
 public:
  // `cache` (may be null) is where sessions are kept for resumption.
  TlsRawClient(tls::ClientContext& context, std::string host, tls::SessionCache* cache = nullptr);
  ~TlsRawClient();
  TlsRawClient(const TlsRawClient&) = delete;
  TlsRawClient& operator=(const TlsRawClient&) = delete;

  // Connects to 127.0.0.1:port and completes the handshake within
  // `deadline`. False on failure (failure() says why when TLS failed).
  bool Connect(int port, std::chrono::milliseconds deadline);
  bool SendAll(std::string_view bytes, std::chrono::milliseconds deadline);
  // Reads until `terminator` has arrived; returns everything read up to and
  // including it (bytes after it stay buffered). Empty on close, error or
  // when the deadline passes first.
  std::string ReadUntil(std::string_view terminator, std::chrono::milliseconds deadline);
  // Reads until the peer ends the connection; returns what came, and how it
  // ended in *how (closed_clean, closed_abrupt, error, or want_read when the
  // deadline passed).
  std::string ReadToEnd(std::chrono::milliseconds deadline, tls::IoStatus* how);
  // Sends close_notify.
  void Shutdown();

  tls::Session* session() { return session_.get(); }
  const tls::Failure& failure() const;
  int fd() const { return fd_; }

 private:
  // Waits for what `status` asks (want_read / want_write) until `until`.
  bool Wait(tls::IoStatus status, std::chrono::steady_clock::time_point until);

  tls::ClientContext& context_;
  std::string host_;
  tls::SessionCache* cache_;
  int fd_ = -1;
  std::unique_ptr<tls::Session> session_;
  std::string buffer_;
  tls::Failure none_;
};

}  // namespace pellidor::test
