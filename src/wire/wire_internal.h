// Pieces the wire format's own source files share: byte classes, trimming,
// case folding, decimal parsing, section names and the writers of the
// Encapsulated value. Internal to src/wire: nothing outside it includes this.
// Everything is inline, so that the parsers and the composer keep it inlined
// where they use it (they are on every exchange's path).
#pragma once

#include <algorithm>
#include <array>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "wire/wire_format.h"

namespace icap::wire_internal {

// The bytes of a token (RFC 9110 tchar): digits, letters and
// !#$%&'*+-.^_`|~, as a table indexed by the byte.
inline constexpr std::array<bool, 256> kTokenChars = [] {
  std::array<bool, 256> t{};
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) t[c] = t[c - 'a' + 'A'] = true;
  for (char c : std::string_view("!#$%&'*+-.^_`|~")) t[static_cast<unsigned char>(c)] = true;
  return t;
}();

inline bool IsTokenChar(unsigned char c) {
  return kTokenChars[c];
}

inline bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s)
    if (!IsTokenChar(c)) return false;
  return true;
}

inline bool IsControl(unsigned char c) {
  return (c < 0x20 && c != '\t') || c == 0x7f;
}

inline std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// EqualsIgnoreCase, here for the parsers to inline.
inline bool CaseFoldEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x == y) continue;
    // Two different bytes match only as the two cases of one letter.
    const unsigned char lower = x | 0x20;
    if (lower != (y | 0x20) || lower < 'a' || lower > 'z') return false;
  }
  return true;
}

// ParseDecimal, here for the parsers to inline.
inline bool DecimalIn(std::string_view text, uint64_t max, uint64_t* out) {
  if (text.empty() || text.size() > 19) return false;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (v > max) return false;
  *out = v;
  return true;
}

// The name of each Section, in enum order, NUL-padded so that a name can be
// copied as one 16-byte piece, of which `length` bytes count.
struct SectionText {
  char text[16];
  size_t length;
};
inline constexpr SectionText kSectionNames[] = {{"req-hdr", 7},  {"res-hdr", 7},  {"req-body", 8},
                                                {"res-body", 8}, {"opt-body", 8}, {"null-body", 9}};

// Longest Encapsulated value: three entries of the longest name and a
// 20-digit offset, with ", " between them.
inline constexpr size_t kMaxEncapsulatedText = 3 * (9 + 1 + 20) + 2 * 2;
// Room FormatEncapsulated writes into: the value and the whole padded text
// of one more section name (see kSectionNames).
inline constexpr size_t kEncapsulatedRoom = kMaxEncapsulatedText + 16;

// Writes `v` in decimal at `out` (room for 20 bytes); returns the end.
inline char* PutDecimal(char* out, uint64_t v) {
  return std::to_chars(out, out + 20, v).ptr;
}

inline char* PutText(char* out, std::string_view s) {
  if (!s.empty()) std::memcpy(out, s.data(), s.size());
  return out + s.size();
}

inline char* PutCrlf(char* out) {
  out[0] = '\r';
  out[1] = '\n';
  return out + 2;
}

// Writes the Encapsulated value of `e` (at most 3 entries) at `out`, which
// has room for kEncapsulatedRoom bytes; returns the length.
inline size_t FormatEncapsulated(char* out, const Encapsulated& e) {
  char* p = out;
  const int count = std::min(e.count, 3);
  for (int i = 0; i < count; ++i) {
    if (i) {
      std::memcpy(p, ", ", 2);
      p += 2;
    }
    const auto s = static_cast<size_t>(e.entries[i].section);
    if (s < std::size(kSectionNames)) {  // SectionName() of no section is empty
      std::memcpy(p, kSectionNames[s].text, sizeof kSectionNames[s].text);
      p += kSectionNames[s].length;
    }
    *p++ = '=';
    p = PutDecimal(p, e.entries[i].offset);
  }
  return static_cast<size_t>(p - out);
}

}  // namespace icap::wire_internal
