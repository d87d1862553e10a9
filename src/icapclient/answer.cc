// vl_answer_of and vl_answer_has_header: what the final answer of a record's
// last exchange carried, read from the parsers that kept it.
#include <string_view>

#include "icapclient/internal.h"

namespace {

// The status of an HTTP status line ("HTTP/1.1 403 Forbidden" gives 403),
// or 0 when the line does not say one.
int HttpStatusOf(std::string_view line) {
  if (line.substr(0, 5) != "HTTP/") return 0;
  const size_t sp = line.find(' ');
  if (sp == std::string_view::npos || line.size() < sp + 4) return 0;
  int status = 0;
  for (size_t i = sp + 1; i < sp + 4; ++i) {
    const char c = line[i];
    if (c < '0' || c > '9') return 0;
    status = status * 10 + (c - '0');
  }
  return status >= 100 ? status : 0;
}

}  // namespace

vl_answer_facts vl_answer_of(const vl_request* request) {
  vl_answer_facts facts;
  const vl_request_state* st = request->state.get();
  if (st == nullptr || request->status < 200 || !st->icap_parser.done()) return facts;
  facts.icap_status = request->status;
  const icap::HeaderBlock& head = st->icap_parser.block();
  const auto value = head.Find("Encapsulated");
  icap::Encapsulated enc;
  if (!value || icap::ParseEncapsulated(*value, &enc) != icap::WireError::kNone) return facts;
  const icap::Section body = enc.body().section;
  facts.has_body = body == icap::Section::kReqBody || body == icap::Section::kResBody;
  const bool response = enc.Get(icap::Section::kResHdr) != nullptr;
  if (!response && enc.Get(icap::Section::kReqHdr) == nullptr) return facts;
  if (!st->http_parser.done()) return facts;
  facts.http = response ? vl_answer_head::response : vl_answer_head::request;
  facts.http_start_line = st->http_parser.block().start_line();
  if (response) facts.http_status = HttpStatusOf(facts.http_start_line);
  return facts;
}

bool vl_answer_has_header(const vl_request* request, std::string_view name) {
  const vl_request_state* st = request->state.get();
  if (st == nullptr || request->status < 200 || !st->icap_parser.done()) return false;
  return st->icap_parser.block().Count(name) > 0;
}
