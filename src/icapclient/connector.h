// The connect of the client layer as a resumable machine: name resolution,
// every address in turn, and with TLS the handshake. Serves the blocking
// connects (vl_connect, vl_connect_tls, the reconnect after a closing
// OPTIONS answer) through its own poll driver, and the non-blocking ones
// (vl_connect_start) step by step. Internal to src/icapclient.
//
// Lifetime and threads: a Connector lives for one connect on one thread at
// a time; the TLS client and sessions it is given must outlive it.
#pragma once

#include <netdb.h>
#include <sys/socket.h>

#include <memory>
#include <string>

#include "icapclient/internal.h"

namespace icapclient_internal {

class Connector {
 public:
  // How the TCP connect waits. kInKernel: a blocking socket whose connect
  // waits in the kernel, bounded by SO_SNDTIMEO (three system calls fewer
  // than a non-blocking connect with poll and SO_ERROR); the machine then
  // only waits for the TLS handshake. kNonBlocking: the connect returns
  // EINPROGRESS and is waited for as writable; the socket is made blocking
  // again once connected, as the other mode leaves it.
  enum class Mode { kInKernel, kNonBlocking };

  Connector(std::shared_ptr<vl_tls_client> tls, vl_tls_sessions* sessions)
      : tls_client_(std::move(tls)), sessions_(sessions) {}
  ~Connector();
  Connector(const Connector&) = delete;
  Connector& operator=(const Connector&) = delete;

  // Starts a connect as vl_connect / vl_connect_tls do: `host` may be null
  // (refused) or a bracketed IPv6 address; the time-out is `timeout`
  // seconds, cut to what is left before `stop` (read once, here).
  vl_wait Open(const char* host, int port, int timeout, const std::atomic<int64_t>* stop,
               Mode mode);
  // Starts a connect to `host` (as given) within `timeout_ms` (> 0).
  vl_wait Start(const std::string& host, int port, int timeout_ms, Mode mode);
  // Resumes after readiness (poll bits) or at the deadline (0).
  vl_wait Resume(short revents);
  // Ends a connect still under way as if its time-out had passed.
  void Expire();
  // Drives the machine to its end, waiting in poll().
  void Drive(vl_wait next);
  bool done() const { return stage_ == Stage::kDone; }
  // Once done: the connection, or null with *failure (when not null)
  // filled; cleared on success.
  std::unique_ptr<vl_connection> Take(vl_failure* failure);
  // A failed handshake leaves the connected socket open (TakeTlsFailed),
  // as a reconnect leaves it; otherwise it is closed with a reset.
  void KeepSocketAfterTlsFailure() { keep_after_tls_failure_ = true; }
  // After a failed handshake with KeepSocketAfterTlsFailure: the connection
  // without TLS; else null.
  std::unique_ptr<vl_connection> TakeTlsFailed() { return std::move(tls_failed_); }

 private:
  enum class Stage { kConnect, kHandshake, kDone };
  vl_wait NextAddress();
  vl_wait ResumeConnect(short revents);
  vl_wait Connected();
  vl_wait StepHandshake();
  // Ends the handshake as failed by its time-out.
  vl_wait HandshakeTimedOut();
  vl_wait EndTls(std::unique_ptr<TlsLink> link);
  vl_wait End() {
    stage_ = Stage::kDone;
    return vl_wait{};
  }

  std::shared_ptr<vl_tls_client> tls_client_;
  vl_tls_sessions* sessions_;
  std::string host_;
  int port_ = 0;
  int timeout_ms_ = 0;
  Mode mode_ = Mode::kInKernel;
  Stage stage_ = Stage::kDone;

  // Addresses: the numeric one, or the resolver's list; `next_` the one to
  // try after the current.
  sockaddr_storage numeric_addr_{};
  addrinfo numeric_ai_{};
  addrinfo* list_ = nullptr;
  const addrinfo* next_ = nullptr;
  int fd_ = -1;  // the socket being connected
  int err_ = 0;  // errno of the last address that failed

  Clock::time_point resolved_;       // the name lookup ended; connect times count from here
  Clock::time_point addr_deadline_;  // the current address must connect by then
  Clock::time_point tls_deadline_;   // the handshake must end by then (from the start)
  Clock::time_point tls_start_;      // the handshake began
  vl_connect_times times_;
  std::unique_ptr<vl_connection> conn_;  // once the socket is connected
  std::unique_ptr<TlsLink> link_;        // the handshake under way
  bool keep_after_tls_failure_ = false;
  std::unique_ptr<vl_connection> tls_failed_;  // its handshake failed (kept)
  tls::Failure why_;                           // why the handshake failed
  vl_failure failure_;
};

}  // namespace icapclient_internal
