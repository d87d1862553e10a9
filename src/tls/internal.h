// What the sources of src/tls share; internal to the folder: nothing outside
// it includes this.
#pragma once

#include <openssl/bio.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <cerrno>
#include <string>

#include "tls/tls.h"

namespace tls {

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

namespace internal {

// The reason of the oldest error in OpenSSL's queue, or `fallback`. Reads
// the calling thread's queue and leaves it as it is.
std::string OpenSslReason(const char* fallback);

}  // namespace internal
}  // namespace tls
