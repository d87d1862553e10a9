/*
 * Turns JSON text into a tree of Values, and separately cuts a file into lines that can be fed to
 * it. The parser is a recursive descent over one cursor, pos_: each parsing method starts with the
 * cursor on the first character of its construct and leaves it just past the end. The first fault
 * is recorded with its position, and false then travels up through all callers. LineSource hands
 * out views into its own buffer, so a line must be used before the next one is asked for; a parsed
 * tree holds copies and outlives it.
 */
#include "json.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <unordered_set>

namespace pellidor::report::json {

// A linear search in file order. The pointer leads into this tree and is lost when the members
// vector grows or the Value is moved or destroyed.
const Value* Value::get(std::string_view key) const {
  if (kind != Kind::object) return nullptr;
  for (const auto& [k, v] : members) {
    if (k == key) return &v;
  }
  return nullptr;
}

namespace {

// Good for one run. It keeps a view of the text and a reference to the limits, so both must
// outlive it; parse() builds and runs it in one expression, which also covers a defaulted Limits.
class Parser {
 public:
  Parser(std::string_view text, const Limits& limits) : s_(text), limits_(limits) {}

  // The value is handed over only after the check for trailing text, so a half-built tree never
  // reaches the caller.
  ParseResult run() {
    ParseResult r;
    Value v;
    skip_ws();
    if (!parse_value(v, 0)) {
      r.error = error_;
      return r;
    }
    skip_ws();
    if (pos_ != s_.size()) {
      fail("unexpected text after the value");
      r.error = error_;
      return r;
    }
    r.value = std::move(v);
    return r;
  }

 private:
  // Keeps the first fault and ignores later ones. The column comes from the cursor, so a caller
  // that wants to point elsewhere must move pos_ before calling. It returns false so that callers
  // can return its result directly.
  bool fail(std::string message) {
    if (error_.message.empty()) error_ = {pos_ + 1, std::move(message)};
    return false;
  }
  bool at_end() const { return pos_ >= s_.size(); }
  // The zero at the end of the text matches no JSON syntax, so callers can compare without a
  // bounds check. A real zero byte looks the same, which is why at_end() is asked where the
  // difference matters.
  char peek() const { return at_end() ? '\0' : s_[pos_]; }
  void skip_ws() {
    while (!at_end() &&
           (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r'))
      ++pos_;
  }
  // Checks only the word itself: in "nullx" the null is accepted, and the x is refused by whoever
  // looks at the next character.
  bool literal(std::string_view word) {
    if (s_.substr(pos_, word.size()) != word) return fail("unknown literal");
    pos_ += word.size();
    return true;
  }

  // Expects a fresh v, since strings, items and members are appended to it. depth is the number of
  // arrays and objects already open around the value.
  bool parse_value(Value& v, std::size_t depth) {
    if (at_end()) return fail("unexpected end of text, a value was expected");
    switch (peek()) {
      case '{':
        return parse_object(v, depth + 1);
      case '[':
        return parse_array(v, depth + 1);
      case '"':
        v.kind = Kind::string;
        return parse_string(v.string);
      case 't':
        v.kind = Kind::boolean;
        v.boolean = true;
        return literal("true");
      case 'f':
        v.kind = Kind::boolean;
        v.boolean = false;
        return literal("false");
      case 'n':
        v.kind = Kind::null;
        return literal("null");
      default:
        if (peek() == '-' || (peek() >= '0' && peek() <= '9')) return parse_number(v);
        return fail(std::string("unexpected character '") + peek() + "'");
    }
  }

  // The outermost container has depth 1, so with a limit of 32 the 33rd level is refused. Testing
  // before any recursion is what bounds the stack.
  bool parse_object(Value& v, std::size_t depth) {
    if (depth > limits_.max_depth)
      return fail("nested deeper than " + std::to_string(limits_.max_depth));
    v.kind = Kind::object;
    std::unordered_set<std::string> seen;  // the keys, once the object is large
    ++pos_;
    skip_ws();
    if (peek() == '}') return ++pos_, true;
    for (;;) {
      skip_ws();
      if (peek() != '"') return fail("a member name in double quotes was expected");
      std::size_t key_pos = pos_;
      std::string key;
      if (!parse_string(key)) return false;
      if (is_duplicate(v, seen, key)) {
        // Back to the opening quote, so that the column points at the repeated name and not behind
        // it.
        pos_ = key_pos;
        return fail("duplicate member name \"" + key + "\"");
      }
      skip_ws();
      if (peek() != ':') return fail("':' was expected after a member name");
      ++pos_;
      skip_ws();
      if (v.members.size() >= limits_.max_items)
        return fail("object has more than " + std::to_string(limits_.max_items) + " members");
      // The member is added first and its value parsed in place. The reference stays valid because
      // nothing else is added to this vector until parse_value returns.
      v.members.push_back(Member{std::move(key), Value{}});
      if (!parse_value(v.members.back().value, depth)) return false;
      skip_ws();
      // After a comma the loop insists on another name, which is how {"a":1,} is refused.
      if (peek() == ',') {
        ++pos_;
        continue;
      }
      if (peek() == '}') return ++pos_, true;
      return fail(at_end() ? "unexpected end of text inside an object" : "',' or '}' was expected");
    }
  }

  // Small objects are searched; large ones keep a set, so a hostile object
  // of a million members costs a million lookups, not 10^12 comparisons.
  static bool is_duplicate(const Value& v, std::unordered_set<std::string>& seen,
                           const std::string& key) {
    constexpr std::size_t kSearched = 16;
    if (v.members.size() < kSearched) return v.get(key) != nullptr;
    // An empty set means the object has just reached 16 members: they are copied in once, and from
    // then on the insert below both tests and records each new key.
    if (seen.empty())
      for (const Member& m : v.members) seen.insert(m.key);
    return !seen.insert(key).second;
  }

  bool parse_array(Value& v, std::size_t depth) {
    if (depth > limits_.max_depth)
      return fail("nested deeper than " + std::to_string(limits_.max_depth));
    v.kind = Kind::array;
    ++pos_;
    skip_ws();
    if (peek() == ']') return ++pos_, true;
    for (;;) {
      skip_ws();
      if (v.items.size() >= limits_.max_items)
        return fail("array has more than " + std::to_string(limits_.max_items) + " elements");
      // The element is made before its value is seen. In [1,] parse_value then meets the bracket
      // and fails, which refuses the trailing comma.
      v.items.emplace_back();
      if (!parse_value(v.items.back(), depth)) return false;
      skip_ws();
      if (peek() == ',') {
        ++pos_;
        continue;
      }
      if (peek() == ']') return ++pos_, true;
      return fail(at_end() ? "unexpected end of text inside an array" : "',' or ']' was expected");
    }
  }

  // Walks the JSON grammar by hand before converting, because from_chars is more lenient and would
  // take 01, for example. It then converts exactly the characters walked over.
  bool parse_number(Value& v) {
    std::size_t start = pos_;
    bool integral = true;
    if (peek() == '-') ++pos_;
    if (peek() == '0') {
      ++pos_;
      // Only a lone 0 may start with zero: 0.5 passes, 05 does not.
      if (peek() >= '0' && peek() <= '9') return fail("number with a leading zero");
    } else if (!digits()) {
      return fail("digit expected in number");
    }
    if (peek() == '.') {
      integral = false;
      ++pos_;
      if (!digits()) return fail("digit expected after the decimal point");
    }
    if (peek() == 'e' || peek() == 'E') {
      integral = false;
      ++pos_;
      if (peek() == '+' || peek() == '-') ++pos_;
      if (!digits()) return fail("digit expected in the exponent");
    }
    const char* b = s_.data() + start;
    const char* e = s_.data() + pos_;
    v.kind = Kind::number;
    if (integral) {
      auto [p, ec] = std::from_chars(b, e, v.integer);
      // An integer beyond int64, such as 9223372036854775808, leaves is_integer false and lives on
      // as a double only.
      v.is_integer = ec == std::errc() && p == e;
    }
    auto [p, ec] = std::from_chars(b, e, v.number);
    if (ec == std::errc::result_out_of_range) {
      // Points the column at the start of the number, as for 1e400, which no double can hold.
      pos_ = start;
      return fail("number out of range");
    }
    // Keeps the two fields in agreement; it also turns -0 into plain 0.
    if (v.is_integer) v.number = static_cast<double>(v.integer);
    return true;
  }
  // Consumes a run of digits and is false when there is none, so 1. and 1e are refused.
  bool digits() {
    std::size_t start = pos_;
    while (peek() >= '0' && peek() <= '9') ++pos_;
    return pos_ > start;
  }

  // Appends the decoded text to out, with the cursor on the opening quote at entry and past the
  // closing one at success.
  bool parse_string(std::string& out) {
    ++pos_;  // opening quote
    for (;;) {
      if (at_end()) return fail("unexpected end of text inside a string");
      // Where char is signed, bytes from 0x80 up would be negative and be taken for control
      // characters by the test below.
      unsigned char c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') return ++pos_, true;
      if (c < 0x20) return fail("control character inside a string");
      if (c == '\\') {
        if (!parse_escape(out)) return false;
      } else if (c < 0x80) {
        out.push_back(static_cast<char>(c));
        ++pos_;
      } else if (!copy_utf8(out)) {
        return false;
      }
      // Tested after each decoded character, so the limit counts decoded bytes, not escapes as
      // written, and out passes it by four bytes at most.
      if (out.size() > limits_.max_string)
        return fail("string longer than " + std::to_string(limits_.max_string) + " bytes");
    }
  }

  bool parse_escape(std::string& out) {
    ++pos_;
    char c = peek();
    ++pos_;
    switch (c) {
      case '"':
        out.push_back('"');
        return true;
      case '\\':
        out.push_back('\\');
        return true;
      case '/':
        out.push_back('/');
        return true;
      case 'b':
        out.push_back('\b');
        return true;
      case 'f':
        out.push_back('\f');
        return true;
      case 'n':
        out.push_back('\n');
        return true;
      case 'r':
        out.push_back('\r');
        return true;
      case 't':
        out.push_back('\t');
        return true;
      case 'u':
        break;
      default:
        // Steps back onto the escape letter for the column. When the text ends after the backslash
        // this also undoes the step past its end.
        --pos_;
        return fail("unknown escape in a string");
    }
    std::uint32_t cp = 0;
    if (!hex4(cp)) return false;
    // A low half is valid only after a high one, and the branch below consumes those pairs
    // together.
    if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("lone low surrogate in a string");
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      std::uint32_t low = 0;
      if (s_.substr(pos_, 2) != "\\u") return fail("high surrogate without its low half");
      pos_ += 2;
      if (!hex4(low)) return false;
      if (low < 0xDC00 || low > 0xDFFF) return fail("high surrogate without its low half");
      // Each half carries ten bits. For D83D DE00: 0x3D shifted by 10 is 0xF400, plus 0x200 and
      // 0x10000 gives U+1F600.
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    put_utf8(out, cp);
    return true;
  }
  // The cursor moves only on success. Comparing p with the end is needed because from_chars stops
  // quietly at the first non-hex character, as in 12g4.
  bool hex4(std::uint32_t& cp) {
    if (s_.size() - pos_ < 4) return fail("four hex digits expected after \\u");
    auto [p, ec] = std::from_chars(s_.data() + pos_, s_.data() + pos_ + 4, cp, 16);
    if (ec != std::errc() || p != s_.data() + pos_ + 4)
      return fail("four hex digits expected after \\u");
    pos_ += 4;
    return true;
  }
  // The lead byte tells the length and each further byte carries six bits: U+00E9 becomes C3 A9.
  // The surrogate checks in parse_escape keep unpaired halves from getting here.
  static void put_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  // One well-formed UTF-8 sequence (no overlong forms, no surrogates, at most U+10FFFF).
  bool copy_utf8(std::string& out) {
    unsigned char c = static_cast<unsigned char>(s_[pos_]);
    // Continuation bytes and C0 and C1, which could only start overlong forms, get length 0 and
    // are refused.
    std::size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
    if (n == 0 || c > 0xF4 || s_.size() - pos_ < n) return fail("invalid UTF-8 in a string");
    // Strips the length marker from the lead byte: the mask is 0x1F for two bytes, 0x0F for three
    // and 0x07 for four.
    std::uint32_t cp = c & (0x7F >> n);
    for (std::size_t i = 1; i < n; ++i) {
      unsigned char cc = static_cast<unsigned char>(s_[pos_ + i]);
      if ((cc & 0xC0) != 0x80) return fail("invalid UTF-8 in a string");
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Two-byte overlong forms need no test here, as the lead byte check has already refused them.
    bool overlong = (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000);
    if (overlong || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF)
      return fail("invalid UTF-8 in a string");
    out.append(s_.substr(pos_, n));
    pos_ += n;
    return true;
  }

  std::string_view s_;
  const Limits& limits_;
  std::size_t pos_ = 0;
  Error error_;
};

}  // namespace

ParseResult parse(std::string_view text, const Limits& limits) {
  return Parser(text, limits).run();
}

// A chunk of 0 is raised to 1, because a read of no bytes would look like the end of the file. A
// failed open is kept in error_, and next() then yields nothing.
LineSource::LineSource(const std::string& path, std::size_t chunk, std::size_t max_line)
    : path_(path), chunk_(chunk == 0 ? 1 : chunk), max_line_(max_line) {
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) error_ = path + ": " + std::strerror(errno);
}

LineSource::~LineSource() {
  if (fd_ >= 0) ::close(fd_);
}

// Reads one more chunk into buf_; false at the end of the file or on an error.
bool LineSource::fill() {
  // Dropping the consumed part moves the rest to the front, which invalidates the view returned by
  // the last next().
  if (start_ > 0) {
    buf_.erase(0, start_);
    start_ = 0;
  }
  std::size_t old = buf_.size();
  buf_.resize(old + chunk_);
  ssize_t n;
  do {
    n = ::read(fd_, buf_.data() + old, chunk_);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    error_ = path_ + ":" + std::to_string(line_ + 1) + ": " + std::strerror(errno);
    // Cuts off the room made for the read, or its zero bytes would pass for file content.
    buf_.resize(old);
    return false;
  }
  buf_.resize(old + static_cast<std::size_t>(n));
  // Only a read of zero bytes marks the end; a short read just means less data this time.
  if (n == 0) eof_ = true;
  return n > 0;
}

std::optional<std::string_view> LineSource::next() {
  if (fd_ < 0 || error_) return std::nullopt;
  std::size_t scanned = 0;  // bytes after start_ already searched for a newline
  for (;;) {
    // scanned is relative to start_ because fill() resets start_ to 0. It lets a line spanning
    // many chunks be searched once and not again from its beginning after each chunk.
    std::size_t nl = buf_.find('\n', start_ + scanned);
    if (nl != std::string::npos && nl - start_ <= max_line_) {
      std::string_view line(buf_.data() + start_, nl - start_);
      start_ = nl + 1;
      newline_ = true;
      ++line_;
      return line;
    }
    // Also reached when a newline was found but too far away. Failing as soon as the pending text
    // passes the limit keeps the buffer from growing with an endless line.
    if (buf_.size() - start_ > max_line_) {
      error_ = path_ + ":" + std::to_string(line_ + 1) + ": line longer than " +
               std::to_string(max_line_) + " bytes";
      return std::nullopt;
    }
    scanned = buf_.size() - start_;
    if (eof_ || !fill()) break;
  }
  // What remains is a last line without a newline. When the file ended with one nothing remains,
  // so no extra empty line is reported; after a read error the remainder is dropped.
  if (error_ || start_ == buf_.size()) return std::nullopt;
  std::string_view line(buf_.data() + start_, buf_.size() - start_);
  start_ = buf_.size();
  newline_ = false;
  ++line_;
  return line;
}

}  // namespace pellidor::report::json
