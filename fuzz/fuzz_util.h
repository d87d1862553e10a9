// Small helpers shared by the fuzz targets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace fuzz {

// Aborts with a message: libFuzzer records the input as a crash.
[[noreturn]] inline void Fail(const char* what) {
  std::fprintf(stderr, "fuzz check failed: %s\n", what);
  std::abort();
}

#define FUZZ_CHECK(cond)              \
  do {                                \
    if (!(cond)) ::fuzz::Fail(#cond); \
  } while (0)

// Cuts an input into pieces of pseudo-random sizes (1..max_piece) from a
// seed, so one input is also fed the way a socket would hand it over.
class Splitter {
 public:
  Splitter(uint32_t seed, size_t max_piece) : state_(seed | 1), max_piece_(max_piece) {}
  size_t Next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 17;
    state_ ^= state_ << 5;
    return 1 + state_ % max_piece_;
  }

 private:
  uint32_t state_;
  size_t max_piece_;
};

// Splits the fuzzer's bytes into a 16-bit seed and the payload.
inline uint32_t TakeSeed(const uint8_t*& data, size_t& size) {
  uint32_t seed = 0;
  if (size >= 2) {
    seed = data[0] | (uint32_t{data[1]} << 8);
    data += 2;
    size -= 2;
  }
  return seed;
}

}  // namespace fuzz
