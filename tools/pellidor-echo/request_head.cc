/*
 * Reads the ICAP head of a request into HeadFacts, or returns the status and note with which it is
 * refused. ReadHead runs the steps in order and stops at the first refusal, so the facts may then
 * be half filled. The method comes first because the Encapsulated check depends on it.
 */
#include "request_head.h"

namespace echo {
namespace {

// Largest Preview a client may announce at all.
constexpr uint64_t kMaxPreview = 1 << 20;

// The comparison is case-sensitive: "options" is refused with 501.
std::optional<Refusal> ReadMethod(std::string_view method, HeadFacts* f) {
  if (method == "OPTIONS") {
    f->method = icap::Method::kOptions;
  } else if (method == "REQMOD") {
    f->method = icap::Method::kReqmod;
  } else if (method == "RESPMOD") {
    f->method = icap::Method::kRespmod;
  } else {
    return Refusal{501, "unknown method"};
  }
  return std::nullopt;
}

std::optional<Refusal> ReadEncapsulated(const icap::HeaderBlock& block, HeadFacts* f) {
  if (block.Count("Encapsulated") > 1) return Refusal{400, "more than one Encapsulated header"};
  if (auto enc = block.Find("Encapsulated")) {
    icap::WireError e = icap::ParseEncapsulated(*enc, &f->encap);
    // Runs only on a list that parsed, and tests it against the method already stored in f.
    if (e == icap::WireError::kNone) e = icap::CheckEncapsulatedFor(f->encap, f->method, false);
    if (e != icap::WireError::kNone)
      return Refusal{400, std::string("bad Encapsulated header: ") + icap::WireErrorName(e)};
  } else if (f->method == icap::Method::kOptions) {
    // OPTIONS may leave the header out; it then counts as a single null-body section at offset 0.
    f->encap.entries[0] = {icap::Section::kNullBody, 0};
    f->encap.count = 1;
  } else {
    return Refusal{400, "no Encapsulated header"};
  }
  return std::nullopt;
}

}  // namespace

// Stops at the empty line, and drops a tail without CRLF. "A: 1\r\nB: 2\r\n\r\n" gives "A: 1" and
// "B: 2".
std::vector<std::string> BlockLines(std::string_view raw) {
  std::vector<std::string> lines;
  while (!raw.empty()) {
    size_t end = raw.find("\r\n");
    if (end == std::string_view::npos || end == 0) break;
    lines.emplace_back(raw.substr(0, end));
    raw.remove_prefix(end + 2);
  }
  return lines;
}

std::string_view ServiceOf(std::string_view uri) {
  constexpr std::string_view kScheme = "icap://";
  constexpr std::string_view kTlsScheme = "icaps://";
  if (uri.size() >= kTlsScheme.size() && icap::EqualsIgnoreCase(uri.substr(0, 8), kTlsScheme)) {
    uri.remove_prefix(kTlsScheme.size());
  } else if (uri.size() >= kScheme.size() && icap::EqualsIgnoreCase(uri.substr(0, 7), kScheme)) {
    uri.remove_prefix(kScheme.size());
  } else {
    return {};
  }
  size_t slash = uri.find('/');
  if (slash == std::string_view::npos) return {};
  uri.remove_prefix(slash + 1);
  return uri.substr(0, uri.find('?'));
}

// Absent headers leave their fields untouched, so `f` must come in with its defaults.
std::optional<Refusal> ReadHead(const icap::HeaderBlockParser& head, uint64_t preview_max,
                                HeadFacts* f) {
  const icap::HeaderBlock& block = head.block();
  if (auto r = ReadMethod(head.request_line().method, f)) return r;
  if (auto r = ReadEncapsulated(block, f)) return r;
  if (auto pv = block.Find("Preview")) {
    uint64_t v = 0;
    if (!icap::ParseDecimal(*pv, kMaxPreview, &v)) return Refusal{400, "bad Preview header"};
    // Separate from the bound above to give its own note: with preview_max 1024, a Preview of 4096
    // parses but is refused here. A Preview of 0 is valid and differs from -1, none.
    if (v > preview_max) return Refusal{400, "Preview larger than the one offered"};
    f->preview = static_cast<int64_t>(v);
  }
  if (auto allow = block.Find("Allow")) f->allow_204 = icap::ListHasToken(*allow, "204");
  if (auto conn = block.Find("Connection")) f->close = icap::ListHasToken(*conn, "close");
  return std::nullopt;
}

}  // namespace echo
