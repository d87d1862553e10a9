// Composing: header lines and whole ICAP request heads, measured first and
// then written in place.
#include "wire/wire_format.h"

#include <charconv>
#include <cstring>
#include <span>
#include <string_view>

#include "wire/wire_internal.h"

namespace icap {

using wire_internal::FormatEncapsulated;
using wire_internal::kEncapsulatedRoom;
using wire_internal::PutCrlf;
using wire_internal::PutDecimal;
using wire_internal::PutText;

namespace {

// CR, LF or NUL.
bool BreaksLine(unsigned char c) {
  return c < 0x0e && ((1u << c) & ((1u << '\r') | (1u << '\n') | 1u)) != 0;
}

bool WordBreaksLine(const char* p, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (BreaksLine(static_cast<unsigned char>(p[i]))) return true;
  return false;
}

// True when one of the 8 bytes at `p` is CR, LF or NUL. A byte below 0x0e
// sets its high bit in (w - 0x0e..) & ~w & 0x80.. and, when there is none,
// no bit is set (a borrow only starts at such a byte; bytes above 0x7f have
// the bit clear in ~w). Only a word with one of those few bytes (HTAB,
// mostly) is looked at byte by byte.
bool WordHasLineBreak(const char* p) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHigh = 0x8080808080808080ULL;
  uint64_t w;
  std::memcpy(&w, p, sizeof w);
  return ((w - kOnes * 0x0e) & ~w & kHigh) != 0 && WordBreaksLine(p, sizeof w);
}

}  // namespace

bool IsSafeHeaderLine(std::string_view line) {
  const char* p = line.data();
  const size_t n = line.size();
  if (n < 8) return n != 0 && !WordBreaksLine(p, n);
  for (size_t k = 0; k + 8 < n; k += 8)
    if (WordHasLineBreak(p + k)) return false;
  // The last word ends at the line's end; it may cover bytes already seen.
  return !WordHasLineBreak(p + n - 8);
}

void AppendLine(std::string* out, std::string_view line) {
  out->append(line);
  out->append(kCrlf);
}

void AppendHeader(std::string* out, std::string_view name, std::string_view value) {
  out->append(name);
  out->append(": ");
  out->append(value);
  out->append(kCrlf);
}

void AppendRequestTarget(std::string* out, std::string_view url_host, int port,
                         std::string_view service, std::string_view user_agent) {
  constexpr int kDefaultPort = 1344;
  constexpr std::string_view kScheme = " icap://", kHost = "Host: ", kAgent = "User-Agent: ";
  while (!service.empty() && service.front() == '/') service.remove_prefix(1);
  char port_text[16];
  const auto [port_end, ec] = std::to_chars(port_text, port_text + sizeof port_text, port);
  const std::string_view port_view(port_text, ec == std::errc() ? port_end - port_text : 0);
  const bool host_port = port != kDefaultPort;
  const size_t at = out->size();
  out->resize(at + kScheme.size() + url_host.size() + 1 + port_view.size() + 1 + service.size() +
              1 + kIcapVersion.size() + 2 + kHost.size() + url_host.size() +
              (host_port ? 1 + port_view.size() : 0) + 2 + kAgent.size() + user_agent.size() + 2);
  char* p = PutText(out->data() + at, kScheme);
  p = PutText(p, url_host);
  *p++ = ':';
  p = PutText(p, port_view);
  *p++ = '/';
  p = PutText(p, service);
  *p++ = ' ';
  p = PutCrlf(PutText(p, kIcapVersion));
  p = PutText(PutText(p, kHost), url_host);
  if (host_port) {
    *p++ = ':';
    p = PutText(p, port_view);
  }
  p = PutCrlf(p);
  PutCrlf(PutText(PutText(p, kAgent), user_agent));
}

namespace {

// Size of the block made of the non-empty `lines`, 0 when there are none.
uint64_t BlockSize(std::span<const std::string> lines) {
  uint64_t n = 0;
  for (const std::string& line : lines)
    if (!line.empty()) n += line.size() + 2;
  return n ? n + 2 : 0;
}

// Size of the lines of `lines` that are not empty, each with CRLF.
size_t LinesSize(std::span<const std::string> lines) {
  size_t n = 0;
  for (const std::string& line : lines)
    if (!line.empty()) n += line.size() + 2;
  return n;
}

char* PutNonEmptyLines(char* p, std::span<const std::string> lines) {
  for (const std::string& line : lines)
    if (!line.empty()) p = PutCrlf(PutText(p, line));
  return p;
}

// The Encapsulated entries of `r`, for blocks of `req_len` and `res_len`
// bytes.
Encapsulated RequestEncapsulated(const RequestHead& r, uint64_t req_len, uint64_t res_len) {
  const bool options = r.method == Method::kOptions;
  Encapsulated enc;
  uint64_t offset = 0;
  if (req_len) {
    enc.entries[enc.count++] = {Section::kReqHdr, offset};
    offset += req_len;
  }
  if (res_len) {
    enc.entries[enc.count++] = {Section::kResHdr, offset};
    offset += res_len;
  }
  const Section body = options || !r.has_body        ? Section::kNullBody
                       : r.method == Method::kReqmod ? Section::kReqBody
                                                     : Section::kResBody;
  enc.entries[enc.count++] = {body, offset};
  return enc;
}

}  // namespace

// The head is measured first, then written in place into room made once.
void ComposeRequestHead(std::string* out, const RequestHead& r) {
  constexpr std::string_view kAllow = "Allow: ", kPreview = "Preview: ",
                             kEncapsulated = "Encapsulated: ";
  const bool options = r.method == Method::kOptions;
  const uint64_t req_len = options ? 0 : BlockSize(r.http_request);
  const uint64_t res_len = r.method == Method::kRespmod ? BlockSize(r.http_response) : 0;
  char enc_text[kEncapsulatedRoom];
  const std::string_view enc(
      enc_text, FormatEncapsulated(enc_text, RequestEncapsulated(r, req_len, res_len)));
  const std::string_view allow = r.allow_204 && r.allow_206 ? "204, 206"
                                 : r.allow_204              ? "204"
                                 : r.allow_206              ? "206"
                                                            : "";
  char preview_text[20];
  const std::string_view preview(
      preview_text, r.preview >= 0
                        ? PutDecimal(preview_text, static_cast<uint64_t>(r.preview)) - preview_text
                        : 0);
  const std::string_view method = MethodName(r.method);

  const size_t at = out->size();
  out->resize(at + method.size() + r.target.size() +
              (allow.empty() ? 0 : kAllow.size() + allow.size() + 2) +
              (r.preview >= 0 ? kPreview.size() + preview.size() + 2 : 0) +
              LinesSize(r.icap_lines) + kEncapsulated.size() + enc.size() + 4 + req_len + res_len);
  char* p = PutText(PutText(out->data() + at, method), r.target);
  if (!allow.empty()) p = PutCrlf(PutText(PutText(p, kAllow), allow));
  if (r.preview >= 0) p = PutCrlf(PutText(PutText(p, kPreview), preview));
  p = PutNonEmptyLines(p, r.icap_lines);
  p = PutCrlf(PutCrlf(PutText(PutText(p, kEncapsulated), enc)));
  if (req_len) p = PutCrlf(PutNonEmptyLines(p, r.http_request));
  if (res_len) PutCrlf(PutNonEmptyLines(p, r.http_response));
}

}  // namespace icap
