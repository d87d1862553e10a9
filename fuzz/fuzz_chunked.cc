// Fuzzes the chunked-body decoder: no crash, no read past the input, the
// same result whatever the split of the input, and data counts that add up.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_util.h"
#include "wire/wire_format.h"

namespace {

struct Result {
  icap::WireError error = icap::WireError::kNone;
  bool done = false;
  bool ieof = false;
  size_t consumed = 0;
  std::string data;
};

// Feeds `in` in pieces of the sizes `next_piece` gives (0: all at once).
template <typename NextPiece>
Result Decode(std::string_view in, NextPiece next_piece) {
  icap::ChunkedDecoder d;
  Result r;
  size_t pos = 0;
  while (pos < in.size() && !d.done() && r.error == icap::WireError::kNone) {
    size_t piece = next_piece();
    if (piece == 0 || piece > in.size() - pos) piece = in.size() - pos;
    // Hand the piece over as a socket read would: the decoder is called
    // again on what is left of it until it has taken it all or stops.
    size_t off = 0;
    while (off < piece) {
      size_t used = 0;
      std::string_view out;
      icap::WireError e = d.Feed(in.data() + pos + off, piece - off, &used, &out);
      FUZZ_CHECK(used <= piece - off);
      if (!out.empty()) {
        // Data is handed out in place, inside what was consumed.
        FUZZ_CHECK(out.data() >= in.data() + pos + off);
        FUZZ_CHECK(out.data() + out.size() <= in.data() + pos + off + used);
        r.data.append(out);
      }
      off += used;
      if (e != icap::WireError::kNone) {
        FUZZ_CHECK(e == d.error());
        r.error = e;
        break;
      }
      if (d.done()) break;
      if (used == 0 && out.empty()) {
        // No progress on non-empty input without an error or the end.
        FUZZ_CHECK(off == piece);
      }
    }
    pos += off;
    if (off < piece && !d.done() && r.error == icap::WireError::kNone) fuzz::Fail("stalled");
  }
  r.done = d.done();
  r.ieof = d.ieof();
  r.consumed = pos;
  FUZZ_CHECK(d.data_bytes() == r.data.size());
  if (r.done) {
    // Nothing more is taken after the end.
    size_t used = 1;
    std::string_view out;
    d.Feed("0\r\n\r\n", 5, &used, &out);
    FUZZ_CHECK(used == 0 && out.empty());
  }
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  uint32_t seed = fuzz::TakeSeed(data, size);
  std::string_view in(reinterpret_cast<const char*>(data), size);

  Result whole = Decode(in, [] { return size_t{0}; });
  fuzz::Splitter split(seed, 7);
  Result pieces = Decode(in, [&] { return split.Next(); });
  Result bytes = Decode(in, [] { return size_t{1}; });

  for (const Result* r : {&pieces, &bytes}) {
    FUZZ_CHECK(r->error == whole.error);
    FUZZ_CHECK(r->done == whole.done);
    FUZZ_CHECK(r->ieof == whole.ieof);
    FUZZ_CHECK(r->data == whole.data);
    if (whole.done) FUZZ_CHECK(r->consumed == whole.consumed);
  }
  if (whole.done) {
    FUZZ_CHECK(whole.error == icap::WireError::kNone);
    // The decoded data, encoded again, decodes to the same data.
    std::string again;
    icap::AppendChunk(&again, whole.data);
    again.append(icap::kLastChunk);
    Result round = Decode(again, [] { return size_t{0}; });
    FUZZ_CHECK(round.done && round.data == whole.data && round.consumed == again.size());
  }
  return 0;
}
