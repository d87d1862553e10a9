// transport: how one connection of pellidor-echo moves its bytes: plain
// socket calls, or TLS over the socket (non-blocking, inside the event
// loop). Results are those of recv/send: a count, 0 when the peer has ended
// the stream, -1 with errno (EAGAIN: not now).
//
// Over TLS a read may need the socket writable (the handshake's answer, a
// full socket) and a write readable; WantsWrite()/WantsRead() say so, and
// the connection adds those bits to its epoll interest and retries the
// call when they fire. Reads take what waits in the socket, up to a record
// buffer (the context reads ahead: a record's header and body, or several
// records, in one read), so bytes may wait inside the session where epoll
// does not see them: HasPending() says so, and the connection reads on.
//
// Thread safety: a transport belongs to its connection's loop thread.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <string>

#include "echo_config.h"
#include "tls/tls.h"

namespace echo {

class Transport {
 public:
  // Plain when `context` is null; else a TLS server session on `fd`.
  // `fault` shapes how TLS misbehaves. `error` gets why a session could not
  // be made (then ok() is false).
  Transport(int fd, tls::ServerContext* context, TlsFault fault);
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  bool ok() const { return ok_; }
  bool tls() const { return session_ != nullptr || fault_ == TlsFault::kHandshakeStall; }
  ssize_t Recv(char* buffer, size_t size);
  ssize_t Send(const char* data, size_t size);
  // The last Recv waits for the socket to be writable / the last Send for
  // it to be readable.
  bool ReadWantsWrite() const { return read_wants_write_; }
  bool WriteWantsRead() const { return write_wants_read_; }
  // A Recv now would find bytes inside the TLS session, without the socket.
  bool HasPending() const { return session_ != nullptr && session_->HasPending(); }
  // Before the write side is shut: close_notify, unless the fault
  // no-close-notify is on. Does not wait.
  void CloseNotify();
  // For the record: "full TLSv1.3", "resumed TLSv1.2"; "" while plain or
  // before the handshake is done.
  std::string Describe() const;
  // Why the last failed call failed (the TLS failure's detail).
  std::string FailureText() const;

 private:
  int fd_;
  TlsFault fault_;
  std::unique_ptr<tls::Session> session_;
  bool ok_ = true;
  bool read_wants_write_ = false;
  bool write_wants_read_ = false;
};

}  // namespace echo
