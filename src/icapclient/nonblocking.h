// icapclient/nonblocking: the non-blocking forms of the connect and of the
// exchange; part of the client layer's interface, included by
// icapclient/icapclient.h (include that one).
#pragma once

#include <cstdint>
#include <memory>

#include "icapclient/icapclient.h"

// Non-blocking forms of the connect and of the exchange
//
// For a caller that drives many connections from one thread (an epoll loop):
// each operation runs as far as it can without waiting and then says what it
// waits for (vl_wait); the caller watches the descriptor and its deadline
// and resumes the operation with what it saw. The blocking calls above run
// on the same operations with a small poll driver of their own, so both
// forms give the same results, causes, texts, times and byte counts. The
// caller owns the readiness set and the timers; the layer owns nothing of
// them.
//
// Readiness is level-triggered: an operation that stopped reading because
// the socket was drained is resumed when more arrives, so the caller watches
// with poll() or a level-triggered epoll (not EPOLLET).
//
// Thread safety: one operation is driven by one thread at a time (the loop
// that owns it); distinct operations may run on distinct threads at once.

// What a non-blocking operation waits for next.
struct vl_wait {
  enum class what : uint8_t {
    read,        // the descriptor readable (POLLIN)
    write,       // the descriptor writable (POLLOUT)
    read_write,  // either
    done,        // nothing: the operation has ended, call its finish
  };
  what want = what::done;
  // The descriptor to watch while want != done. Stable for one operation,
  // but for one case: an exchange whose OPTIONS answer closed the connection
  // reconnects (a new socket in the same vl_connection); the caller then
  // watches the new descriptor (re-register when fd differs from the last).
  int fd = -1;
  // Steady-clock nanoseconds (CLOCK_MONOTONIC, as
  // std::chrono::steady_clock::now().time_since_epoch()) at or after which
  // the caller resumes the operation with revents 0 if nothing happened. Set
  // whenever want != done: the earliest of the silence time-out, the
  // record's stop deadline, its exchange deadline and the connect time-out.
  // An early resume is harmless (the operation waits again).
  int64_t deadline_ns = 0;
};

// A connect (and, with TLS, its handshake) in progress. Owned by the caller.
struct vl_connect_op;
template <>
struct std::default_delete<vl_connect_op> {
  void operator()(vl_connect_op* op) const;
};
// Starts a connect as vl_connect_tls does (`tls` null: a plain connect as
// vl_connect), with the same host forms, time-out and stop deadline (read at
// the start, as there). Name resolution may block (numeric addresses do
// not). Every system call after it is non-blocking (the connect returns
// EINPROGRESS and is waited for as writable; the TLS handshake steps on
// want-read and want-write). `*next` says what to wait for; want done at
// once when it failed before any wait (a bad address, a name that does not
// resolve, a refused connect on the loopback). Never null. `sessions` and
// `stop_deadline` must outlive the operation.
std::unique_ptr<vl_connect_op> vl_connect_start(
    const char* host, int port, int timeout, const std::shared_ptr<vl_tls_client>& tls,
    vl_tls_sessions* sessions, vl_wait* next, const std::atomic<int64_t>* stop_deadline = nullptr);
// Resumes the connect after readiness (`revents`: poll bits POLLIN, POLLOUT,
// POLLERR, POLLHUP as epoll reports them) or at the deadline (revents 0).
vl_wait vl_connect_resume(vl_connect_op* op, short revents);
// Once start or resume said done: the connection (its socket blocking, as
// the blocking forms leave it; the exchanges choose per call whether to
// wait), or null with `*failure` (when not null) filled exactly as
// vl_connect_tls fills it (same causes, texts, hints and connect times).
// Cleared on success. Finishing an operation that has not ended fails it as
// a connect time-out.
std::unique_ptr<vl_connection> vl_connect_finish(std::unique_ptr<vl_connect_op> op,
                                                 vl_failure* failure);

// One vl_client_icapfilter call in progress on `request`. Owned by the
// caller; while it lives the record and its connection belong to it (no
// other call on them).
struct vl_call;
// How often a call waiting for another's OPTIONS exchange looks at the
// cache again, milliseconds.
inline constexpr int VL_OPTIONS_POLL_MS = 2;
template <>
struct std::default_delete<vl_call> {
  void operator()(vl_call* call) const;
};
// Starts what vl_client_icapfilter does, with the same arguments and
// lifetime rules (everything passed must outlive the call). Every socket
// call it makes is non-blocking (MSG_DONTWAIT). `*next` says what to wait
// for; want done at once when the call ended before any wait (refused, or
// failed at once). Never null.
//
// From start to finish the call holds one small pair of the layer's shared
// pool (a page for the receives that wait, a page for what is read past a
// preview); the 64 KiB buffers are lent from a bounded pool only for one
// receive that does not wait, or while a body is being sent. All go back at
// finish, so an idle record holds none. Body callbacks are called from
// resume, on the driving thread.
//
// OPTIONS: a fresh copy in the record or the shared cache serves at once.
// When no one else fetches them, the call runs the OPTIONS exchange itself
// (and stores the answer), so a service still sees one OPTIONS exchange per
// process. When another thread's (or call's) fetch is in flight, the call
// never blocks on it: it looks at the cache again every VL_OPTIONS_POLL_MS
// (want read on its connection, deadline_ns the next look), at most
// `timeout` in all (then VL_ERR_TIMEOUT, timeout.options, nothing sent, as
// the blocking call); if its idle connection turns readable meanwhile, it
// stops waiting and runs its own OPTIONS exchange. An OPTIONS answer that
// closes the connection makes the call reconnect, non-blocking too
// (vl_wait::fd then changes).
std::unique_ptr<vl_call> vl_call_start(vl_request* request, int timeout,
                                       const vl_headers* http_request,
                                       const vl_headers* http_response, void* source,
                                       vl_read_callback read_cb, void* sink,
                                       vl_write_callback write_cb, vl_wait* next);
// Resumes the call after readiness (`revents` as for vl_connect_resume) or
// at the deadline (revents 0).
vl_wait vl_call_resume(vl_call* call, short revents);
// Once start or resume said done: exactly what vl_client_icapfilter would
// have returned, the record (keep_alive, status, failure, times, byte
// counts, answer) filled the same way. Finishing a call that has not ended
// fails it as a time-out would and leaves the connection out of step.
int vl_call_finish(std::unique_ptr<vl_call> call);

// The idle check of a kept connection without waiting: false when
// something arrived on it (stray bytes, a close, a reset), as
// vl_connection_idle_wait would find after its pause. True also lets the
// next exchange skip its own check, as after vl_connection_idle_wait. For a
// caller that waits the pause on its own timer (watching the descriptor for
// readability meanwhile, if it likes). One non-blocking system call.
bool vl_connection_idle_ok(vl_connection* connection);
