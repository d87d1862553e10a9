// JSON text: escaping, numbers, containers.
#include "pellidor/json_writer.h"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace {

// Length of the valid UTF-8 sequence at the start of `s`, 0 when invalid.
size_t utf8_sequence(std::string_view s) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  size_t n;
  uint32_t cp;
  if (b0 < 0x80) return 1;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3;
    cp = b0 & 0x0F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4;
    cp = b0 & 0x07;
  } else {
    return 0;
  }
  if (s.size() < n) return 0;
  for (size_t i = 1; i < n; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  const bool overlong = (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000);
  const bool surrogate = cp >= 0xD800 && cp <= 0xDFFF;
  if (overlong || surrogate || cp > 0x10FFFF) return 0;
  return n;
}

void append_uint(std::string* out, uint64_t v) {
  char buf[24];
  out->append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

// Bytes that go into a string literal as they are.
bool plain_byte(unsigned char b) {
  return b >= 0x20 && b < 0x7f && b != '"' && b != '\\';
}

}  // namespace

void append_json_string(std::string* out, std::string_view text) {
  *out += '"';
  while (!text.empty()) {
    size_t run = 0;
    while (run < text.size() && plain_byte(static_cast<unsigned char>(text[run]))) ++run;
    out->append(text.data(), run);
    text.remove_prefix(run);
    if (text.empty()) break;
    const auto b = static_cast<unsigned char>(text[0]);
    const size_t n = utf8_sequence(text);
    if (n == 0) {
      *out += "\xEF\xBF\xBD";  // U+FFFD in place of a byte that is not UTF-8
      text.remove_prefix(1);
      continue;
    }
    if (b == '"' || b == '\\') {
      *out += '\\';
      *out += static_cast<char>(b);
    } else if (b == '\n') {
      *out += "\\n";
    } else if (b == '\r') {
      *out += "\\r";
    } else if (b == '\t') {
      *out += "\\t";
    } else if (b < 0x20 || b == 0x7f) {
      char esc[8];
      snprintf(esc, sizeof esc, "\\u%04x", b);
      *out += esc;
    } else {
      out->append(text.data(), n);
    }
    text.remove_prefix(n);
  }
  *out += '"';
}

void append_json_double(std::string* out, double v) {
  if (!std::isfinite(v)) {
    *out += "null";
    return;
  }
  v = std::round(v * 1000.0) / 1000.0;
  if (v == 0) v = 0;  // no "-0"
  char buf[64];
  const auto result = std::to_chars(buf, buf + sizeof buf, v);
  out->append(buf, result.ptr);
}

void JsonWriter::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!first_.empty()) {
    if (first_.back() == 0) out_ += ',';
    first_.back() = 0;
  }
}

JsonWriter& JsonWriter::begin_object() {
  before_value();
  out_ += '{';
  first_.push_back(1);
  return *this;
}

JsonWriter& JsonWriter::end_object() {
  out_ += '}';
  first_.pop_back();
  return *this;
}

JsonWriter& JsonWriter::begin_array() {
  before_value();
  out_ += '[';
  first_.push_back(1);
  return *this;
}

JsonWriter& JsonWriter::end_array() {
  out_ += ']';
  first_.pop_back();
  return *this;
}

JsonWriter& JsonWriter::key(std::string_view name) {
  before_value();
  append_json_string(&out_, name);
  out_ += ':';
  after_key_ = true;
  return *this;
}

JsonWriter& JsonWriter::value(std::string_view text) {
  before_value();
  append_json_string(&out_, text);
  return *this;
}

JsonWriter& JsonWriter::value(const char* text) {
  if (text == nullptr) return null();
  return value(std::string_view(text));
}

JsonWriter& JsonWriter::value(uint64_t v) {
  before_value();
  append_uint(&out_, v);
  return *this;
}

JsonWriter& JsonWriter::value(int64_t v) {
  before_value();
  char buf[24];
  out_.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
  return *this;
}

JsonWriter& JsonWriter::value(double v) {
  before_value();
  append_json_double(&out_, v);
  return *this;
}

JsonWriter& JsonWriter::value(bool v) {
  before_value();
  out_ += v ? "true" : "false";
  return *this;
}

JsonWriter& JsonWriter::null() {
  before_value();
  out_ += "null";
  return *this;
}

JsonWriter& JsonWriter::triple(uint64_t a, uint64_t b, uint64_t c) {
  before_value();
  out_ += '[';
  append_uint(&out_, a);
  out_ += ',';
  append_uint(&out_, b);
  out_ += ',';
  append_uint(&out_, c);
  out_ += ']';
  return *this;
}

JsonWriter& JsonWriter::raw(std::string_view json_text) {
  before_value();
  out_ += json_text;
  return *this;
}
