// json: a strict reader of one JSON text (RFC 8259), for the lines of a
// pellidor --json file.
//
// Strict: no comments, no trailing commas, no duplicate object keys, no lone
// surrogates, no invalid UTF-8, no leading zeros; the whole text must be one
// value with nothing but white space after it. Every size the reader keeps
// is bounded by Limits, so a hostile or corrupt file costs bounded memory and
// stack. Values are plain trees owned by the caller; no global state, safe to
// use from several threads on different inputs.
//
// Hand-written on purpose. Debian's nlohmann-json3-dev (3.11) keeps the last
// of two duplicate names, has no depth or string-length bound (a SAX handler
// would have to add them) and words its faults its own way, with no column
// for an out-of-range number; libsimdjson-dev (3.0) bounds the depth but
// keeps duplicates, gives no column at all and only generic messages ("improper
// structure"), and refuses integers past 2^64 that this reader takes as
// doubles. Either would need a layer of its own as large as this reader to
// give the messages and refusals below.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pellidor::report::json {

enum class Kind { null, boolean, number, string, array, object };

struct Member;

struct Value {
  Kind kind = Kind::null;
  bool boolean = false;
  // Every number as a double; integers that fit also in `integer`.
  double number = 0;
  bool is_integer = false;  // written without fraction or exponent, fits int64
  std::int64_t integer = 0;
  std::string string;
  std::vector<Value> items;     // array elements
  std::vector<Member> members;  // object members, in file order

  // The member named `key` of an object; nullptr when absent or not an object.
  const Value* get(std::string_view key) const;
};

struct Member {
  std::string key;
  Value value;
};

struct Limits {
  std::size_t max_depth = 32;          // nesting of arrays and objects
  std::size_t max_string = 64 * 1024;  // bytes of one decoded string or key
  std::size_t max_items = 1 << 20;     // elements of one array or members of one object
};

struct Error {
  std::size_t column = 0;  // 1-based byte offset in the text where the fault is
  std::string message;
};

// The value of `text`, or the first fault found in it.
struct ParseResult {
  std::optional<Value> value;
  Error error;  // meaningful when !value
};
ParseResult parse(std::string_view text, const Limits& limits = {});

// Reads `path` line by line in chunks of `chunk` bytes (any size >= 1; lines
// may span chunks) and calls on_line(line_number, line, ended_by_newline) for
// each line, without its newline. A line longer than max_line bytes stops the
// reading with an error. on_line returns false to stop early. Returns an
// error message ("PATH:LINE: ..." or "PATH: ..."), or nothing when all went well.
template <typename F>
std::optional<std::string> read_lines(const std::string& path, std::size_t chunk,
                                      std::size_t max_line, F&& on_line);

// The untemplated core of read_lines.
class LineSource {
 public:
  LineSource(const std::string& path, std::size_t chunk, std::size_t max_line);
  ~LineSource();
  LineSource(const LineSource&) = delete;
  LineSource& operator=(const LineSource&) = delete;

  // The next line, valid until the next call; nothing at the end of the file
  // or after an error (see error()).
  std::optional<std::string_view> next();
  bool ended_by_newline() const { return newline_; }
  std::size_t line_number() const { return line_; }
  const std::optional<std::string>& error() const { return error_; }

 private:
  bool fill();

  std::string path_;
  int fd_ = -1;
  std::size_t chunk_;
  std::size_t max_line_;
  std::string buf_;
  std::size_t start_ = 0;  // start of the unread part of buf_
  bool eof_ = false;
  bool newline_ = false;
  std::size_t line_ = 0;
  std::optional<std::string> error_;
};

template <typename F>
std::optional<std::string> read_lines(const std::string& path, std::size_t chunk,
                                      std::size_t max_line, F&& on_line) {
  LineSource src(path, chunk, max_line);
  while (auto line = src.next()) {
    if (!on_line(src.line_number(), *line, src.ended_by_newline())) break;
  }
  return src.error();
}

}  // namespace pellidor::report::json
