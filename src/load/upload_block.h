// load/upload_block: the HTTP request block of a REQMOD upload (--upload):
// the file goes as the body of a POST or PUT request.
//
//   <METHOD> <url as set_reqmod_request_line writes it> | Date: <when> |
//   User-Agent | Content-Type: <type> | Content-Length: <length> | -hx lines
//
// Thread safety: one block per thread (the exchange keeps one for each).
#pragma once

#include <ctime>
#include <string>
#include <string_view>

#include "load/http_blocks.h"

class UploadBlock {
 public:
  // Brings the block to what an upload of `length` bytes to `url` with
  // `method` and `type`, at `now`, sends. The lines keep their memory.
  void update(const HeaderTables& tables, std::string_view method, std::string_view url,
              std::string_view type, int64_t length, time_t now) {
    std::vector<std::string>& lines = block_.lines;
    lines.resize(kLines);
    set_reqmod_request_line(scratch_, url);  // "GET <url> HTTP/1.1"
    set_line(lines[0], {method, std::string_view(scratch_).substr(3)});
    if (now != when_ || lines[1].empty()) {
      lines[1] = date_line(now);
      when_ = now;
    }
    set_line(lines[2], {"User-Agent: Pellidor/x.xx"});
    set_line(lines[3], {"Content-Type: ", type});
    char digits[24];
    set_line(lines[4], {"Content-Length: ", decimal(length, digits)});
    if (const vl_headers* hx = tables.http_xheaders.get())
      lines.insert(lines.end(), hx->lines.begin(), hx->lines.end());
  }
  const vl_headers* block() const { return &block_; }

 private:
  static constexpr size_t kLines = 5;
  vl_headers block_;
  std::string scratch_;
  time_t when_ = 0;
};
