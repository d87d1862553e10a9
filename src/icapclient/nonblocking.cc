// The non-blocking forms of the connect and of the exchange (first cut: they
// run the blocking forms and report done at once).
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include "icapclient/icapclient.h"
#include "icapclient/internal.h"

// Runs a whole exchange inside vl_call_start and keeps its return code until vl_call_finish hands
// it over and frees the call. Start and resume both give a default vl_wait, whose want is done, so
// the driving loop has nothing to watch. The idle check stands apart and works on the connection
// alone.
struct vl_call {
  int result = 0;
};

void std::default_delete<vl_call>::operator()(vl_call* call) const {
  delete call;
}

std::unique_ptr<vl_call> vl_call_start(vl_request* request, int timeout,
                                       const vl_headers* http_request,
                                       const vl_headers* http_response, void* source,
                                       vl_read_callback read_cb, void* sink,
                                       vl_write_callback write_cb, vl_wait* next) {
  auto call = std::unique_ptr<vl_call>(new vl_call());
  call->result = vl_client_icapfilter(request, timeout, http_request, http_response, source,
                                      read_cb, sink, write_cb);
  *next = vl_wait{};
  return call;
}

vl_wait vl_call_resume(vl_call*, short) {
  return vl_wait{};
}

int vl_call_finish(std::unique_ptr<vl_call> call) {
  return call->result;
}

bool vl_connection_idle_ok(vl_connection* connection) {
  // Cleared first, so the early returns below cannot leave a stale true.
  connection->seen_idle = false;
  if (connection->fd() < 0) return false;
  // Bytes held in the TLS link do not show up in a recv on the socket.
  if (connection->tls != nullptr &&
      (connection->tls->HasUnsent() || connection->tls->HasBuffered()))
    return false;
  char byte;
  // The peek consumes nothing; a stray byte gives 1 and a close gives 0, so both count as not
  // idle.
  const ssize_t n = ::recv(connection->fd(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  connection->seen_idle = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  return connection->seen_idle;
}
