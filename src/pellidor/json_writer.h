// JSON text built in memory, one value at a time (RFC 8259).
//
// Numbers never go through the locale: integers as decimal digits, doubles
// by std::to_chars, rounded to 3 decimals, non-finite ones as null. Strings
// are escaped, and bytes that are not valid UTF-8 become U+FFFD, so the text
// is valid JSON whatever a server sent. Commas and colons are placed by the
// writer; the caller only has to open and close in order. Not thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Appends `text` as a JSON string literal (quotes included).
void append_json_string(std::string* out, std::string_view text);
// Appends `v` as a JSON number (3 decimals at most), or null when not finite.
void append_json_double(std::string* out, double v);

class JsonWriter {
 public:
  JsonWriter& begin_object();
  JsonWriter& end_object();
  JsonWriter& begin_array();
  JsonWriter& end_array();
  // The name of the next member of the open object.
  JsonWriter& key(std::string_view name);

  JsonWriter& value(std::string_view text);
  JsonWriter& value(const char* text);  // null when text is null
  JsonWriter& value(uint64_t v);
  JsonWriter& value(int64_t v);
  JsonWriter& value(int v) { return value(static_cast<int64_t>(v)); }
  JsonWriter& value(double v);
  JsonWriter& value(bool v);
  JsonWriter& null();
  // The array [a,b,c] as one value (the histograms' buckets).
  JsonWriter& triple(uint64_t a, uint64_t b, uint64_t c);

  // A value already written as JSON text (an array built by another writer).
  JsonWriter& raw(std::string_view json_text);

  const std::string& text() const { return out_; }

 private:
  void before_value();

  std::string out_;
  std::vector<char> first_;  // per open container: 1 while no member is written
  bool after_key_ = false;
};
