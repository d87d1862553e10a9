// What one call of the client layer checks and decides before any byte goes
// out: whether the record, its connection and its header lines may run an
// exchange at all, the plan of what to send (method, preview, Allow) from
// the record's settings and the service's options, and the composed head.
// Internal to src/icapclient (icap_call.cc runs them as the call's first
// stages).
//
// Threads: each function works on the record it is given, on the calling
// thread; none keeps state.
#pragma once

#include <string_view>

#include "icapclient/internal.h"

namespace icapclient_internal {

// What a REQMOD or RESPMOD exchange sends, decided before any byte goes out
// from the record's settings and the service's options.
struct ExchangePlan {
  icap::Method method = icap::Method::kRespmod;
  int preview = -1;  // preview bytes, -1: no preview
  bool allow_204 = false;
  bool allow_206 = false;  // only where the service offers 206
};

// Checks made before anything is sent: an open connection in step (an idle
// one is checked for stray bytes, a close or a reset), a host and service
// that can go on the request line, header lines that keep the framing, a
// known method. 0 when the exchange may run, else the VL_ERR_* code it
// fails with, the record's failure set.
int CheckCall(vl_request* request, const vl_headers* http_request, const vl_headers* http_response);

// The plan for the record `r` against a service that offers `o`; `has_body`:
// a body goes out.
ExchangePlan PlanExchange(const vl_request& r, const ServiceOptions& o,
                          const vl_headers* http_request, bool has_body);

// Composes the request head of `plan` into the record's state (`st.head`);
// the empty lines left out are said at level 3.
void ComposeHead(vl_request_state& st, const ExchangePlan& plan, const vl_headers* http_request,
                 const vl_headers* http_response, bool has_body);

// The record's request line after the method, with Host and User-Agent:
// made at the record's first use, unless the thread's last record left one
// for the same host, service, port and User-Agent (SetAddress).
std::string_view RequestTarget(vl_request_state& st);

}  // namespace icapclient_internal
