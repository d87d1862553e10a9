// json_out: building and writing json::Value trees.
#include "json_out.h"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace pellidor::report::json {

// Fills both number and integer, as the parser does, so readers of either field see the same
// value.
Value make_int(std::int64_t v) {
  Value x;
  x.kind = Kind::number;
  x.number = static_cast<double>(v);
  x.is_integer = true;
  x.integer = v;
  return x;
}

// Whole values below 9e15 become integers; up to there a double holds each integer exactly and the
// cast cannot overflow. So 3.0 is written as 3, while 1e16 stays a double. Infinity and NaN become
// null, since JSON cannot express them.
Value make_number(double v) {
  if (std::isfinite(v) && v == std::floor(v) && std::fabs(v) < 9e15) {
    return make_int(static_cast<std::int64_t>(v));
  }
  Value x;
  x.kind = std::isfinite(v) ? Kind::number : Kind::null;
  x.number = v;
  return x;
}

Value make_string(std::string_view s) {
  Value x;
  x.kind = Kind::string;
  x.string = std::string(s);
  return x;
}

Value make_object() {
  Value x;
  x.kind = Kind::object;
  return x;
}

Value make_array() {
  Value x;
  x.kind = Kind::array;
  return x;
}

// Replacing keeps the member's place in the order. Going through here also avoids repeated names,
// which the reader refuses.
void set(Value& o, std::string_view key, Value v) {
  for (Member& m : o.members) {
    if (m.key == key) {
      m.value = std::move(v);
      return;
    }
  }
  o.members.push_back({std::string(key), std::move(v)});
}

namespace {

void write_string(std::string& out, std::string_view s) {
  out += '"';
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += ch;
    } else if (c < 0x20) {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\u%04x", c);
      out += esc;
    } else {
      out += ch;
    }
  }
  out += '"';
}

// Appends to out and calls itself for elements and members, so the stack used grows with the depth
// of the tree.
void write(std::string& out, const Value& v) {
  switch (v.kind) {
    case Kind::null:
      out += "null";
      return;
    case Kind::boolean:
      out += v.boolean ? "true" : "false";
      return;
    case Kind::number: {
      char buf[64];
      if (v.is_integer) {
        out.append(buf, std::to_chars(buf, buf + sizeof buf, v.integer).ptr);
      } else {
        // 1.23456 becomes 1234.56, rounds to 1235 and is written as 1.235; to_chars picks the
        // shortest text that reads back as the same double.
        double r = std::round(v.number * 1000.0) / 1000.0;
        // Negative zero also equals 0, so this drops its sign: -0.0001 would otherwise be written
        // as -0.
        if (r == 0) r = 0;
        out.append(buf, std::to_chars(buf, buf + sizeof buf, r).ptr);
      }
      return;
    }
    case Kind::string:
      write_string(out, v.string);
      return;
    case Kind::array:
      out += '[';
      for (std::size_t i = 0; i < v.items.size(); ++i) {
        if (i != 0) out += ',';
        write(out, v.items[i]);
      }
      out += ']';
      return;
    case Kind::object:
      out += '{';
      for (std::size_t i = 0; i < v.members.size(); ++i) {
        if (i != 0) out += ',';
        write_string(out, v.members[i].key);
        out += ':';
        write(out, v.members[i].value);
      }
      out += '}';
      return;
  }
}

}  // namespace

std::string to_text(const Value& v) {
  std::string out;
  write(out, v);
  return out;
}

}  // namespace pellidor::report::json
