/*
 * Searches bodies for the configured patterns and builds the messages that follow from a match or
 * a changed body. FindThreat returns a name from ThreatName, and BlockedAnswer puts such a name
 * into both an ICAP header and an HTML page without escaping it. WithContentLength rewrites a
 * header block for a body whose size has changed.
 */
#include "scanner.h"

#include <algorithm>
#include <cctype>

#include "wire/wire_format.h"

namespace echo {
namespace {

// Takes characters as unsigned char because isalnum is undefined for negative values.
bool IsTokenName(std::string_view p) {
  if (p.empty() || p.size() > 64) return false;
  return std::all_of(p.begin(), p.end(), [](unsigned char c) {
    return std::isalnum(c) != 0 || c == '.' || c == '_' || c == '-';
  });
}

bool StartsWithNoCase(std::string_view line, std::string_view prefix) {
  if (line.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(line[i])) !=
        std::tolower(static_cast<unsigned char>(prefix[i])))
      return false;
  return true;
}

constexpr std::string_view kBlockedPage =
    "<html><head><title>403 Forbidden</title></head><body>"
    "<h1>Blocked</h1><p>pellidor-echo found THREAT in this content.</p></body></html>\n";

}  // namespace

// A pattern with a space, "<" or a line break would upset the header or page it is put into, so it
// is named by position: index 1 gives "Pattern.2".
std::string ThreatName(const Config& cfg, size_t index) {
  const std::string& p = cfg.block[index];
  return IsTokenName(p) ? p : "Pattern." + std::to_string(index + 1);
}

// The order of cfg.block decides, not the position in the body, when several patterns occur.
std::string FindThreat(const Config& cfg, std::string_view body, size_t from) {
  for (size_t i = 0; i < cfg.block.size(); ++i) {
    const std::string& p = cfg.block[i];
    // Steps back one byte less than the pattern's length. For "virus" and from 10 the search
    // starts at 6, so the earliest match ends with byte 10, the first new one.
    size_t start = from >= p.size() - 1 ? from - (p.size() - 1) : 0;
    if (body.find(p, start) != std::string_view::npos) return ThreatName(cfg, i);
  }
  return {};
}

// Built from the inside out: the page's final size goes into Content-Length, and the finished HTTP
// header's size is the res-body offset.
std::string BlockedAnswer(std::string_view threat, std::string_view istag, bool close) {
  std::string page(kBlockedPage);
  page.replace(page.find("THREAT"), 6, threat);
  std::string http = "HTTP/1.1 403 Forbidden\r\n";
  icap::AppendHeader(&http, "Content-Type", "text/html");
  icap::AppendHeader(&http, "Content-Length", std::to_string(page.size()));
  icap::AppendEndOfBlock(&http);
  icap::Encapsulated e;
  e.entries[e.count++] = {icap::Section::kResHdr, 0};
  e.entries[e.count++] = {icap::Section::kResBody, http.size()};
  std::string a = "ICAP/1.0 200 OK\r\n";
  icap::AppendHeader(&a, "ISTag", istag);
  icap::AppendHeader(&a, "X-Infection-Found",
                     "Type=0; Resolution=2; Threat=" + std::string(threat) + ";");
  if (close) icap::AppendHeader(&a, "Connection", "close");
  std::string value;
  icap::AppendEncapsulated(&value, e);
  icap::AppendHeader(&a, "Encapsulated", value);
  icap::AppendEndOfBlock(&a);
  a += http;
  // Only the page is chunked; the HTTP header block goes out as it is.
  icap::AppendChunk(&a, page);
  a.append(icap::kLastChunk);
  return a;
}

std::string WithContentLength(std::string_view block, uint64_t length) {
  std::string out;
  size_t pos = 0;
  while (pos < block.size()) {
    size_t end = block.find("\r\n", pos);
    end = end == std::string_view::npos ? block.size() : end + 2;
    std::string_view line = block.substr(pos, end - pos);
    // The start line at position 0 is never taken for a header.
    if (pos > 0 && StartsWithNoCase(line, "content-length:")) {
      // 15 is the length of "content-length:", so the sender's spelling is kept:
      // "Content-LENGTH:5" with length 34 becomes "Content-LENGTH: 34".
      out += line.substr(0, 15);
      out += ' ';
      out += std::to_string(length);
      out += "\r\n";
    } else {
      out += line;
    }
    pos = end;
  }
  return out;
}

}  // namespace echo
