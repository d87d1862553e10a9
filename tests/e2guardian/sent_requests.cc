#include "sent_requests.h"

#include <cctype>
#include <cstdlib>
#include <sstream>
#include <utility>

#include "e2g_peer.h"

namespace e2g {

namespace {

struct Cut {};  // the bytes end inside the request
struct Malformed {
  std::string what;
};

// A cursor over the stream.
class Reader {
 public:
  explicit Reader(std::string_view bytes) : bytes_(bytes) {}
  size_t at() const { return at_; }
  bool at_end() const { return at_ == bytes_.size(); }
  std::string_view rest() const { return bytes_.substr(at_); }
  std::string_view take(size_t n) {
    if (bytes_.size() - at_ < n) throw Cut{};
    std::string_view s = bytes_.substr(at_, n);
    at_ += n;
    return s;
  }
  // Up to and including `end`.
  std::string_view until(std::string_view end) {
    const size_t found = bytes_.find(end, at_);
    if (found == std::string_view::npos) throw Cut{};
    return take(found + end.size() - at_);
  }
  // One CRLF-ended line, without the CRLF.
  std::string_view line() {
    std::string_view l = until("\r\n");
    return l.substr(0, l.size() - 2);
  }

 private:
  std::string_view bytes_;
  size_t at_ = 0;
};

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

size_t parse_number(std::string_view text, int base, const char* what) {
  if (text.empty() || text.size() > 15) throw Malformed{std::string("bad ") + what};
  for (char c : text)
    if (base == 16 ? !std::isxdigit(static_cast<unsigned char>(c))
                   : !std::isdigit(static_cast<unsigned char>(c)))
      throw Malformed{std::string("bad ") + what + " \"" + std::string(text) + "\""};
  return std::strtoull(std::string(text).c_str(), nullptr, base);
}

// The chunks up to and with the zero chunk, their data appended to *body;
// returns the zero chunk's extension ("ieof" or empty).
std::string read_chunks(Reader& r, std::string* body) {
  for (;;) {
    const std::string_view size_line = r.line();
    const size_t semi = size_line.find(';');
    const size_t size = parse_number(trim(size_line.substr(0, semi)), 16, "chunk size");
    const std::string_view ext =
        semi == std::string_view::npos ? std::string_view() : trim(size_line.substr(semi + 1));
    if (size == 0) {
      if (!r.line().empty()) throw Malformed{"a trailer after the last chunk"};
      return std::string(ext);
    }
    if (!ext.empty()) throw Malformed{"an extension on a chunk with data"};
    body->append(r.take(size));
    if (r.take(2) != "\r\n") throw Malformed{"no CRLF after a chunk's data"};
  }
}

// The sections of an Encapsulated value: ("req-hdr", 0), ("req-body", 120).
std::vector<std::pair<std::string, size_t>> sections(const std::string& value) {
  std::vector<std::pair<std::string, size_t>> out;
  std::istringstream in(value);
  for (std::string item; std::getline(in, item, ',');) {
    const std::string_view entry = trim(item);
    const size_t eq = entry.find('=');
    if (eq == std::string_view::npos) throw Malformed{"Encapsulated entry without '='"};
    const std::string name(entry.substr(0, eq));
    const size_t offset = parse_number(entry.substr(eq + 1), 10, "Encapsulated offset");
    if (!out.empty() && offset < out.back().second) throw Malformed{"Encapsulated out of order"};
    out.emplace_back(name, offset);
  }
  if (out.empty() || out.front().second != 0) throw Malformed{"Encapsulated not from 0"};
  const std::string& last = out.back().first;
  if (last != "null-body" && last != "req-body" && last != "res-body" && last != "opt-body")
    throw Malformed{"Encapsulated not ended by a body entry"};
  for (size_t i = 0; i + 1 < out.size(); ++i)
    if (out[i].first != "req-hdr" && out[i].first != "res-hdr")
      throw Malformed{"Encapsulated: " + out[i].first + " before the end"};
  return out;
}

void read_head(Reader& r, SentRequest* q) {
  const std::string_view head = r.until("\r\n\r\n");
  q->icap_head = std::string(head.substr(0, head.size() - 4));
  std::istringstream line(q->icap_head.substr(0, q->icap_head.find("\r\n")));
  std::string version;
  line >> q->method >> q->uri >> version;
  if (version != "ICAP/1.0") throw Malformed{"request line \"" + line.str() + "\""};
  bool found = false;
  const std::string preview = header_value(q->icap_head, "Preview", &found);
  if (found) q->preview = static_cast<int64_t>(parse_number(preview, 10, "Preview"));
  q->encapsulated = header_value(q->icap_head, "Encapsulated", &found);
  if (!found && q->method != "OPTIONS") throw Malformed{q->method + " without Encapsulated"};
}

// The body after the head: the preview (or the whole body), then, after a
// preview without ieof, the rest if it was sent.
void read_body(Reader& r, SentRequest* q) {
  const std::string ext = read_chunks(r, &q->body);
  if (q->preview < 0) {
    if (!ext.empty()) throw Malformed{"\"" + ext + "\" on the last chunk without a preview"};
    return;
  }
  q->preview_bytes = q->body.size();
  if (q->preview_bytes > static_cast<size_t>(q->preview))
    throw Malformed{"a preview longer than its Preview header"};
  q->ieof = ext == "ieof";
  if (!q->ieof && !ext.empty()) throw Malformed{"last chunk extension \"" + ext + "\""};
  // The rest starts with a chunk size; a next request with its method.
  if (q->ieof || r.at_end() || !std::isxdigit(static_cast<unsigned char>(r.rest().front()))) return;
  q->continued = true;
  if (!read_chunks(r, &q->body).empty()) throw Malformed{"an extension on the rest's last chunk"};
}

SentRequest read_request(Reader& r) {
  SentRequest q;
  read_head(r, &q);
  if (q.encapsulated.empty()) return q;
  const auto parts = sections(q.encapsulated);
  q.http_head = std::string(r.take(parts.back().second));
  if (!q.http_head.empty() && q.http_head.size() < 4) throw Malformed{"a short HTTP head"};
  if (!q.http_head.empty() && q.http_head.compare(q.http_head.size() - 4, 4, "\r\n\r\n") != 0)
    throw Malformed{"the HTTP head does not end at the body offset"};
  q.has_body = parts.back().first != "null-body";
  if (q.has_body) read_body(r, &q);
  return q;
}

}  // namespace

std::string SentRequest::http_method() const {
  return http_head.substr(0, http_head.find_first_of(" \r"));
}

SentStream ParseSentRequests(std::string_view bytes) {
  SentStream s;
  Reader r(bytes);
  while (!r.at_end()) {
    const size_t start = r.at();
    try {
      s.requests.push_back(read_request(r));
    } catch (const Cut&) {
      s.cut_bytes = bytes.size() - start;
      break;
    } catch (const Malformed& m) {
      s.error = m.what + " (request at byte " + std::to_string(start) + ", parsed to byte " +
                std::to_string(r.at()) + ")";
      break;
    }
  }
  return s;
}

}  // namespace e2g
