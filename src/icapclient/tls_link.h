// tls_link: ICAP over TLS on one connection's socket, inside the client
// layer. The exchange moves its bytes through a TlsLink where the plain
// connection uses send/recv: the same results (a count, 0 at the end of the
// stream, -1 with errno), so the exchange's states stay as they are.
//
// Output is staged: what SendV() accepts is copied into a buffer of up to one
// TLS record (16 KiB) and goes out from there, so small pieces (chunk sizes,
// CRLFs) share a record. Accepted bytes may still wait in the stage: the
// caller keeps waiting for the socket to take writes while HasUnsent().
//
// Thread safety: a link belongs to its connection (one thread at a time).
#pragma once

#include <sys/uio.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "tls/tls.h"

namespace icapclient_internal {

class TlsLink {
 public:
  // A client session on `fd` (connected, any blocking mode, left as it is:
  // the link's calls do not wait on the socket, but for Recv's one wait on a
  // blocking socket), its handshake not begun. Null on failure, with the
  // failure in *failure.
  static std::unique_ptr<TlsLink> Client(tls::ClientContext& context, tls::SessionCache* sessions,
                                         int fd, const std::string& host,
                                         const std::string& cache_key, tls::Failure* failure);
  // One step of the handshake, never waiting: done, want_read or want_write
  // (call again once the socket is ready), or error (failure() says why).
  tls::IoStatus Handshake() { return session_->Handshake(); }
  ~TlsLink();
  TlsLink(const TlsLink&) = delete;
  TlsLink& operator=(const TlsLink&) = delete;

  // Takes what it can of the pieces without waiting: the count accepted, or
  // -1 with errno (EAGAIN: the stage is full and the socket takes nothing;
  // EPIPE/ECONNRESET/EPROTO: the connection failed, failure() says why).
  ssize_t SendV(std::span<const iovec> pieces);
  // True while accepted bytes have not all gone to the socket.
  bool HasUnsent() const { return stage_pos_ < stage_.size(); }
  // Reads up to `size` bytes: the count, 0 at the end of the stream (with or
  // without close_notify), -1 with errno (EAGAIN: nothing yet, or with
  // `wait` nothing within timeout_ms; other values: failed, see failure()).
  // With `wait` on a blocking socket the first wait is spent in the socket's
  // receive call (its SO_RCVTIMEO set to timeout_ms), as in the clear; any
  // further wait in poll() up to the same deadline.
  ssize_t Recv(char* buffer, size_t size, bool wait, int timeout_ms);
  // Bytes a read can take now wait inside the session (decrypted, or
  // records read ahead): read before polling again.
  bool HasPending() const { return session_->HasPending(); }
  // Any byte from the socket waits inside the session, part of a record
  // included: something came.
  bool HasBuffered() const { return session_->HasBuffered(); }
  // The poll events the link waits for while the exchange sends
  // (`sending`) or only reads.
  short PollEvents(bool sending) const;
  // Between exchanges: true when nothing arrived on the idle connection.
  bool IdleInStep();
  // Sends close_notify if the socket takes it now.
  void Close();

  bool resumed() const { return session_->resumed(); }
  // The negotiated protocol version and cipher ("TLSv1.3",
  // "TLS_AES_256_GCM_SHA384").
  std::string version() const { return session_->version(); }
  std::string cipher() const { return session_->cipher(); }
  // How the last read ended when it returned 0: without close_notify.
  bool closed_abrupt() const { return closed_abrupt_; }
  const tls::Failure& failure() const { return session_->failure(); }

 private:
  TlsLink() = default;
  // Sends staged bytes; false when the session failed (errno set).
  bool Flush();
  int ErrnoFor(tls::IoStatus status) const;
  // Sets the socket's receive time-out to `ms` (> 0) unless it is already;
  // false when the socket refuses.
  bool SetReceiveTimeout(int ms);

  int fd_ = -1;
  std::unique_ptr<tls::Session> session_;
  std::string stage_;
  size_t stage_pos_ = 0;
  bool read_wants_write_ = false;  // the last read needs the socket writable
  bool write_wants_read_ = false;  // the last write needs the socket readable
  bool closed_abrupt_ = false;
  int receive_timeout_ms_ = 0;  // SO_RCVTIMEO set on the socket, ms; 0: none yet
};

}  // namespace icapclient_internal
