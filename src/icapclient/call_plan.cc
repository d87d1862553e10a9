// The checks and the plan of a call, before any byte goes out.
#include "icapclient/call_plan.h"

#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <span>
#include <string>

namespace icapclient_internal {
namespace {

// The lowercase file extension of the URL in an HTTP request line
// ("GET http://x/a/b.EXE?q HTTP/1.1" gives "exe"), or "".
std::string UrlExtension(const vl_headers* http_request) {
  if (http_request == nullptr || http_request->lines.empty()) return "";
  std::string_view line = http_request->lines.front();
  size_t sp = line.find(' ');
  if (sp == std::string_view::npos) return "";
  std::string_view url = line.substr(sp + 1);
  // Up to the space that ends the URL, or its query or fragment, whichever
  // comes first.
  url = url.substr(0, url.find(' '));
  url = url.substr(0, std::min(url.find('?'), url.find('#')));
  size_t scheme = url.find("://");
  if (scheme != std::string_view::npos) url.remove_prefix(scheme + 3);
  size_t slash = url.rfind('/');
  if (slash == std::string_view::npos) return "";
  std::string_view name = url.substr(slash + 1);
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return "";
  std::string ext(name.substr(dot + 1));
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext;
}

// Transfer-Preview / Transfer-Complete: whether a body with this extension is
// to be previewed. Transfer-Ignore does not stop a load test from sending.
bool PreviewWanted(const ServiceOptions& o, const std::string& ext) {
  if (o.transfer_preview.empty() && o.transfer_complete.empty()) return true;
  if (!ext.empty()) {
    if (icap::ListHasToken(o.transfer_complete, ext)) return false;
    if (icap::ListHasToken(o.transfer_preview, ext)) return true;
  }
  return !icap::ListHasToken(o.transfer_complete, "*");
}

// A connection that has been idle between exchanges is in step only when
// nothing arrived on it meanwhile (no stray bytes, no close, no reset).
// Otherwise `*f` says what came.
bool IdleConnectionInStep(const vl_connection& c, vl_failure* f) {
  if (c.tls != nullptr && (c.tls->HasUnsent() || c.tls->HasBuffered())) {
    SetFailure(f, vl_cause::protocol, 0, "TLS bytes left on an idle connection");
    f->detail = "bytes on an idle connection";
    return false;
  }
  char byte;
  ssize_t n = ::recv(c.fd(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
  const std::string where = c.host() + ":" + std::to_string(c.port());
  if (n > 0) {
    SetFailure(f, vl_cause::protocol, 0, "bytes from " + where + " on an idle connection");
    f->detail = "bytes on an idle connection";
  } else if (n == 0) {
    SetFailure(f, vl_cause::closed_before_answer, 0, where + " closed the idle connection");
  } else {
    SetFailure(f, vl_cause::reset_before_answer, errno,
               "the idle connection to " + where + " failed: " + std::strerror(errno));
  }
  return false;
}

// False when a line would break the framing (CR, LF or NUL inside it).
bool LinesSendable(const std::vector<std::string>& lines) {
  for (const std::string& line : lines)
    if (!line.empty() && !icap::IsSafeHeaderLine(line)) return false;
  return true;
}

std::span<const std::string> LinesOf(const vl_headers* list) {
  return list ? std::span<const std::string>(list->lines) : std::span<const std::string>();
}

bool HasLine(const vl_headers* list) {
  for (const std::string& line : LinesOf(list))
    if (!line.empty()) return true;
  return false;
}

// The empty lines ComposeRequestHead leaves out, said at level 3.
void LogEmptyLines(icap::Method method, const std::vector<std::string>& xheaders,
                   const vl_headers* http_request, const vl_headers* http_response) {
  if (method == icap::Method::kReqmod && HasLine(http_response))
    debug_print(3, "REQMOD carries no HTTP response block; it is left out\n");
  for (const std::string& line : xheaders)
    if (line.empty()) debug_print(3, "Empty ICAP header line left out\n");
  const vl_headers* blocks[2] = {http_request,
                                 method == icap::Method::kRespmod ? http_response : nullptr};
  for (const vl_headers* block : blocks) {
    if (!HasLine(block)) continue;
    for (const std::string& line : block->lines)
      if (line.empty()) debug_print(3, "Empty header line left out\n");
  }
}

// The preview the record asks for where the service offers `o.preview`
// bytes (>= 0): -1 for none.
int PreviewBytes(const vl_request& r, const ServiceOptions& o) {
  switch (r.preview_mode) {
    case VL_PREVIEW_ZERO:
      return 0;
    case VL_PREVIEW_SERVICE:
      return std::min(o.preview, kMaxPreview);
    case VL_PREVIEW_NONE:
      return -1;
    default:
      return r.preview_size > 0 ? std::min({r.preview_size, o.preview, kMaxPreview}) : -1;
  }
}

// Refuses the call before anything is sent: the record's failure, and
// `code` to return.
int Refuse(vl_request* request, int code, const std::string& text) {
  SetFailure(&request->failure, vl_cause::request_refused, 0, text);
  return code;
}

}  // namespace

std::string_view RequestTarget(vl_request_state& st) {
  if (st.request_target.empty()) {
    st.target_port = st.connection->port();
    st.target_agent = UserAgent();
    icap::AppendRequestTarget(&st.request_target, UrlHost(st.host), st.target_port, st.service,
                              st.target_agent);
  }
  return st.request_target;
}

int CheckCall(vl_request* request, const vl_headers* http_request,
              const vl_headers* http_response) {
  vl_request_state* st = request->state.get();
  vl_connection* conn = st ? st->connection : nullptr;
  if (conn == nullptr || conn->fd() < 0) {
    debug_print(3, "ICAP exchange without an open connection\n");
    return Refuse(request, VL_ERR_IO, "ICAP exchange without an open connection");
  }
  const bool seen_idle = conn->seen_idle;
  conn->seen_idle = false;
  if (conn->out_of_step ||
      (conn->exchanges > 0 && !seen_idle && !IdleConnectionInStep(*conn, &request->failure))) {
    debug_print(3, "ICAP connection to %s:%d is closed or out of step\n", conn->host().c_str(),
                conn->port());
    if (conn->out_of_step)
      Refuse(request, 0,
             "the connection to " + conn->host() + ":" + std::to_string(conn->port()) +
                 " is out of step after a failed exchange");
    conn->out_of_step = true;
    return VL_ERR_IO;
  }
  if (!st->url_parts_safe) {
    debug_print(3, "ICAP host or service holds spaces or control characters\n");
    return Refuse(request, VL_ERR_PROTOCOL,
                  "the ICAP host or service holds spaces or control characters");
  }
  if (!LinesSendable(st->xheaders) || (http_request && !LinesSendable(http_request->lines)) ||
      (http_response && !LinesSendable(http_response->lines))) {
    debug_print(3, "ICAP exchange refused: a header line holds CR, LF or NUL\n");
    return Refuse(request, VL_ERR_REQUEST, "a header line holds CR, LF or NUL");
  }
  const int m = request->method;
  if (m != VL_METHOD_OPTIONS && m != VL_METHOD_REQMOD && m != VL_METHOD_RESPMOD) {
    debug_print(3, "ICAP exchange refused: unknown method value %d\n", m);
    return Refuse(request, VL_ERR_REQUEST, "unknown ICAP method value " + std::to_string(m));
  }
  return 0;
}

ExchangePlan PlanExchange(const vl_request& r, const ServiceOptions& o,
                          const vl_headers* http_request, bool has_body) {
  ExchangePlan plan;
  plan.method = r.method == VL_METHOD_REQMOD ? icap::Method::kReqmod : icap::Method::kRespmod;
  if (has_body && o.preview >= 0) {
    plan.preview = PreviewBytes(r, o);
    if (plan.preview >= 0 && !PreviewWanted(o, UrlExtension(http_request))) plan.preview = -1;
  }
  plan.allow_204 = r.allow_204 != 0;
  plan.allow_206 = r.allow_206 != 0 && o.allow_206;
  return plan;
}

void ComposeHead(vl_request_state& st, const ExchangePlan& plan, const vl_headers* http_request,
                 const vl_headers* http_response, bool has_body) {
  if (VL_DEBUG_LEVEL >= 3) LogEmptyLines(plan.method, st.xheaders, http_request, http_response);
  icap::RequestHead head;
  head.method = plan.method;
  head.target = RequestTarget(st);
  head.allow_204 = plan.allow_204;
  head.allow_206 = plan.allow_206;
  head.preview = plan.preview;
  head.icap_lines = st.xheaders;
  head.http_request = LinesOf(http_request);
  head.http_response = LinesOf(http_response);
  head.has_body = has_body;
  st.head.clear();
  icap::ComposeRequestHead(&st.head, head);
}

}  // namespace icapclient_internal
