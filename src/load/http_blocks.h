// load/http_blocks: the HTTP header blocks a worker's exchanges send, kept
// from one exchange to the next so that only the lines whose text changed
// are written again.
//
// Thread safety: none inside; each worker keeps blocks of its own (the
// exchanges keep one of each per thread); the header tables they end with
// are read only.
#pragma once

#include <algorithm>
#include <charconv>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "icapclient/icapclient.h"
#include "load/rules.h"
#include "run/header_options.h"

// Sets `line` to the concatenation of `parts`, keeping its memory.
inline void set_line(std::string& line, std::initializer_list<std::string_view> parts) {
  line.clear();
  for (std::string_view part : parts) line.append(part);
}

// Sets the text of `line` after its first `prefix` bytes (kept) to `text`:
// in place when the length stays, as a Date text's does.
inline void set_line_tail(std::string& line, size_t prefix, std::string_view text) {
  if (line.size() == prefix + text.size()) {
    std::memcpy(line.data() + prefix, text.data(), text.size());
    return;
  }
  line.resize(prefix);
  line.append(text);
}

// The decimal text of `n`, valid while `digits` lives.
inline std::string_view decimal(int64_t n, char (&digits)[24]) {
  const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, n);
  return std::string_view(digits, ec == std::errc() ? end - digits : 0);
}

// True when `list` ends, from line `from` on, with exactly the lines of
// `extra` (none when it is null).
inline bool ends_with_lines(const vl_headers& list, size_t from, const vl_headers* extra) {
  const size_t n = extra != nullptr ? extra->lines.size() : 0;
  if (list.lines.size() != from + n) return false;
  return n == 0 || std::equal(extra->lines.begin(), extra->lines.end(), list.lines.begin() + from);
}

// The HTTP header blocks of the thread's RESPMOD exchanges, kept from one
// exchange to the next. Of their lines only the Date text (once a second),
// the Content-Length and the URL of the GET line change between exchanges:
// update() rewrites the lines whose text changed and leaves the others, so
// that an exchange like the one before costs a clock read and a few
// comparisons. The blocks are written whole the first time, and again when
// the -hx or -rhx lines they end with are not the tables' (the tables are
// fixed during a run; tests change them between runs).
//
//   request:  GET <url> HTTP/1.1 | Date: <when> | User-Agent | -hx lines
//   response: HTTP/1.1 200 OK | Filetype | User | Date: <when> |
//             Last-Modified: <when> | Content-Length: <length> | -rhx lines
class RespmodBlocks {
 public:
  // Brings the blocks to what an exchange of `url`, announcing `length`
  // bytes, at `now` (seconds since the epoch), sends.
  void update(const HeaderTables& tables, std::string_view url, int64_t length, time_t now) {
    if (!ends_with_lines(request_, kRequestLines, tables.http_xheaders.get()) ||
        !ends_with_lines(response_, kResponseLines, tables.http_resp_xheaders.get())) {
      write_whole(tables, url, length, now);
      return;
    }
    std::vector<std::string>& req = request_.lines;
    std::vector<std::string>& res = response_.lines;
    if (now != when_) {
      const std::string& when = ctime_text(now);
      set_line_tail(req[kRequestDate], kDate.size(), when);
      set_line_tail(res[kResponseDate], kDate.size(), when);
      set_line_tail(res[kLastModified], kLastModifiedName.size(), when);
      when_ = now;
    }
    if (length != length_) {
      char digits[24];
      set_line(res[kContentLength], {"Content-Length: ", decimal(length, digits)});
      length_ = length;
    }
    if (!is_get_line_for(req[kGetLine], url)) set_line(req[kGetLine], {"GET ", url, kGetTail});
  }
  const vl_headers* request() const { return &request_; }
  const vl_headers* response() const { return &response_; }

 private:
  static constexpr std::string_view kGetTail = " HTTP/1.1";
  static constexpr std::string_view kDate = "Date: ";
  static constexpr std::string_view kLastModifiedName = "Last-Modified: ";
  // Places of the lines that change, and the counts before the extra lines.
  static constexpr size_t kGetLine = 0, kRequestDate = 1, kRequestLines = 3;
  static constexpr size_t kResponseDate = 3, kLastModified = 4, kContentLength = 5,
                          kResponseLines = 6;

  static bool is_get_line_for(const std::string& line, std::string_view url) {
    return line.size() == 4 + url.size() + kGetTail.size() && line.compare(4, url.size(), url) == 0;
  }

  void write_whole(const HeaderTables& tables, std::string_view url, int64_t length, time_t now) {
    const std::string& when = ctime_text(now);
    std::vector<std::string>& req = request_.lines;
    req.resize(kRequestLines);
    set_line(req[kGetLine], {"GET ", url, kGetTail});
    req[kRequestDate] = date_line(now);
    set_line(req[2], {"User-Agent: Vostrel-Client/x.xx"});
    if (const vl_headers* hx = tables.http_xheaders.get())
      req.insert(req.end(), hx->lines.begin(), hx->lines.end());
    std::vector<std::string>& res = response_.lines;
    res.resize(kResponseLines);
    set_line(res[0], {"HTTP/1.1 200 OK"});
    set_line(res[1], {"Filetype: Unknown"});
    set_line(res[2], {"User: murgeth"});
    res[kResponseDate] = req[kRequestDate];
    set_line(res[kLastModified], {kLastModifiedName, when});
    char digits[24];
    set_line(res[kContentLength], {"Content-Length: ", decimal(length, digits)});
    if (const vl_headers* rhx = tables.http_resp_xheaders.get())
      res.insert(res.end(), rhx->lines.begin(), rhx->lines.end());
    when_ = now;
    length_ = length;
  }

  vl_headers request_;
  vl_headers response_;
  time_t when_ = 0;     // the second the Date lines name
  int64_t length_ = 0;  // the length the Content-Length line announces
};

// The HTTP request block of the thread's REQMOD exchanges, kept from one
// exchange to the next as RespmodBlocks keeps its own: the GET line is
// composed again only for another URL, the Date line once a second.
//
//   GET <url as set_reqmod_request_line writes it> | Date: <when> | User-Agent |
//   -hx lines
class ReqmodBlock {
 public:
  // Brings the block to what an exchange asking for `url` at `now` sends.
  void update(const HeaderTables& tables, std::string_view url, time_t now) {
    std::vector<std::string>& lines = block_.lines;
    const vl_headers* hx = tables.http_xheaders.get();
    if (!ends_with_lines(block_, kLines, hx)) {
      lines.resize(kLines);
      lines[kDateLine] = date_line(now);
      set_line(lines[2], {"User-Agent: Pellidor/x.xx"});
      if (hx) lines.insert(lines.end(), hx->lines.begin(), hx->lines.end());
      set_reqmod_request_line(lines[kGetLine], url);
      url_.assign(url);
      when_ = now;
      return;
    }
    if (now != when_) {
      set_line_tail(lines[kDateLine], kDate.size(), ctime_text(now));
      when_ = now;
    }
    if (url != url_) {
      set_reqmod_request_line(lines[kGetLine], url);
      url_.assign(url);
    }
  }
  const vl_headers* block() const { return &block_; }

 private:
  static constexpr std::string_view kDate = "Date: ";
  static constexpr size_t kGetLine = 0, kDateLine = 1, kLines = 3;

  vl_headers block_;
  std::string url_;  // the URL of the GET line, as given
  time_t when_ = 0;  // the second the Date line names
};
