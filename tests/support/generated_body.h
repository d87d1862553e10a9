// A body source made as it is read and a sink that checks an echo of it, for
// tests that stream bodies far larger than any fixture file through the
// client layer's read and write callbacks.
#pragma once

#include <algorithm>
#include <cstdint>

namespace pellidor::test {

// `size` bytes of a fixed pattern, produced from `pos` on.
struct GeneratedBody {
  uint64_t size = 0;
  uint64_t pos = 0;
  static char At(uint64_t i) { return static_cast<char>((i * 2654435761u) >> 11); }
};

// A vl_read_callback over a GeneratedBody: -2 at its end.
inline int ReadGenerated(void* p, char* buffer, int size) {
  auto* b = static_cast<GeneratedBody*>(p);
  if (b->pos == b->size) return -2;
  int n = static_cast<int>(std::min<uint64_t>(static_cast<uint64_t>(size), b->size - b->pos));
  for (int i = 0; i < n; ++i) buffer[i] = GeneratedBody::At(b->pos + static_cast<uint64_t>(i));
  b->pos += static_cast<uint64_t>(n);
  return n;
}

// What a CheckedSink took: its length and the bytes that differ from the
// pattern at their offset.
struct CheckedSink {
  uint64_t length = 0;
  uint64_t mismatches = 0;
};

// A vl_write_callback into a CheckedSink; takes every byte.
inline int WriteChecked(void* p, const char* buffer, int length) {
  auto* s = static_cast<CheckedSink*>(p);
  for (int i = 0; i < length; ++i)
    if (buffer[i] != GeneratedBody::At(s->length + static_cast<uint64_t>(i))) ++s->mismatches;
  s->length += static_cast<uint64_t>(length);
  return length;
}

}  // namespace pellidor::test
