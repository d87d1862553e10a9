// Fuzzes the parsing of an ICAP answer the way a client reads one: the ICAP
// header block, its Encapsulated value, the encapsulated HTTP header block
// and a chunked body. Checks: no crash, nothing taken past the input or past
// the end of a block, and the same result whatever the split of the input.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_util.h"
#include "wire/wire_format.h"

namespace {

using icap::HeaderBlockParser;
using icap::WireError;

struct BlockResult {
  bool done = false;
  WireError error = WireError::kNone;
  size_t consumed = 0;
  std::string raw;
  std::string start_line;
  std::vector<std::pair<std::string, std::string>> fields;
  int status = 0;
};

template <typename NextPiece>
BlockResult ParseBlock(HeaderBlockParser::Kind kind, std::string_view in, size_t limit,
                       NextPiece next_piece) {
  HeaderBlockParser p(kind, limit);
  BlockResult r;
  size_t pos = 0;
  while (pos < in.size() && !p.done() && p.error() == WireError::kNone) {
    size_t piece = next_piece();
    if (piece == 0 || piece > in.size() - pos) piece = in.size() - pos;
    size_t used = p.Feed(in.data() + pos, piece);
    FUZZ_CHECK(used <= piece);
    // A block is taken whole or the parser stops: a short take means the end
    // of the block or an error.
    if (used < piece) FUZZ_CHECK(p.done() || p.error() != WireError::kNone);
    pos += used;
    if (used == 0) break;
  }
  r.done = p.done();
  r.error = p.error();
  r.consumed = pos;
  FUZZ_CHECK(!(r.done && r.error != WireError::kNone));
  FUZZ_CHECK(p.size() <= limit);
  if (r.done) {
    // After the end nothing more is taken.
    FUZZ_CHECK(p.Feed("X", 1) == 0);
    const icap::HeaderBlock& b = p.block();
    r.raw = std::string(b.raw());
    FUZZ_CHECK(r.raw == in.substr(0, r.consumed));
    FUZZ_CHECK(r.raw.size() >= 2 && r.raw.compare(r.raw.size() - 2, 2, "\r\n") == 0);
    r.start_line = std::string(b.start_line());
    FUZZ_CHECK(!r.start_line.empty());
    FUZZ_CHECK(b.fields().size() <= icap::kMaxHeaderFields);
    for (const auto& f : b.fields()) {
      FUZZ_CHECK(!f.name.empty());
      FUZZ_CHECK(f.name.find(':') == std::string_view::npos);
      // Field views point into the raw block.
      FUZZ_CHECK(f.name.data() >= b.raw().data() &&
                 f.name.data() + f.name.size() <= b.raw().data() + b.raw().size());
      FUZZ_CHECK(f.value.empty() ||
                 (f.value.data() >= b.raw().data() &&
                  f.value.data() + f.value.size() <= b.raw().data() + b.raw().size()));
      FUZZ_CHECK(f.value.find('\r') == std::string_view::npos);
      FUZZ_CHECK(f.value.find('\n') == std::string_view::npos);
      r.fields.emplace_back(std::string(f.name), std::string(f.value));
    }
    if (kind == HeaderBlockParser::Kind::kIcapResponse) {
      r.status = p.status_line().status;
      FUZZ_CHECK(r.status >= 100 && r.status <= 599);
    }
  }
  return r;
}

bool SameBlock(const BlockResult& a, const BlockResult& b) {
  if (a.done != b.done || a.error != b.error) return false;
  if (!a.done) return true;
  return a.consumed == b.consumed && a.raw == b.raw && a.start_line == b.start_line &&
         a.fields == b.fields && a.status == b.status;
}

void CheckEncapsulated(std::string_view value) {
  icap::Encapsulated e;
  if (icap::ParseEncapsulated(value, &e) != WireError::kNone) return;
  FUZZ_CHECK(e.count >= 1 && e.count <= 3);
  FUZZ_CHECK(icap::IsBodySection(e.body().section));
  FUZZ_CHECK(e.entries[0].offset == 0);
  for (int i = 1; i < e.count; ++i) FUZZ_CHECK(e.entries[i].offset > e.entries[i - 1].offset);
  for (int i = 0; i + 1 < e.count; ++i) FUZZ_CHECK(!icap::IsBodySection(e.entries[i].section));
  FUZZ_CHECK(e.body().offset <= icap::kMaxEncapsulatedOffset);
  // What is written back parses to the same entries.
  std::string text;
  icap::AppendEncapsulated(&text, e);
  icap::Encapsulated again;
  FUZZ_CHECK(icap::ParseEncapsulated(text, &again) == WireError::kNone);
  FUZZ_CHECK(again.count == e.count);
  for (int i = 0; i < e.count; ++i) {
    FUZZ_CHECK(again.entries[i].section == e.entries[i].section);
    FUZZ_CHECK(again.entries[i].offset == e.entries[i].offset);
  }
  for (auto m : {icap::Method::kOptions, icap::Method::kReqmod, icap::Method::kRespmod}) {
    icap::CheckEncapsulatedFor(e, m, true);
    icap::CheckEncapsulatedFor(e, m, false);
  }
}

void DecodeBody(std::string_view in) {
  icap::ChunkedDecoder d;
  size_t pos = 0;
  while (pos < in.size()) {
    size_t used = 0;
    std::string_view out;
    WireError e = d.Feed(in.data() + pos, in.size() - pos, &used, &out);
    FUZZ_CHECK(used <= in.size() - pos);
    pos += used;
    if (e != WireError::kNone || d.done() || used == 0) break;
  }
}

void CheckAnswer(std::string_view in, uint32_t seed, int depth);

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  uint32_t seed = fuzz::TakeSeed(data, size);
  CheckAnswer(std::string_view(reinterpret_cast<const char*>(data), size), seed, 0);
  return 0;
}

namespace {

// One answer; an interim "100 Continue" is followed by the final answer.
void CheckAnswer(std::string_view in, uint32_t seed, int depth) {
  using Kind = HeaderBlockParser::Kind;

  BlockResult whole =
      ParseBlock(Kind::kIcapResponse, in, icap::kMaxHeaderBlock, [] { return size_t{0}; });
  fuzz::Splitter split(seed, 13);
  BlockResult pieces =
      ParseBlock(Kind::kIcapResponse, in, icap::kMaxHeaderBlock, [&] { return split.Next(); });
  FUZZ_CHECK(SameBlock(whole, pieces));
  if (in.size() <= 4096) {
    BlockResult bytes =
        ParseBlock(Kind::kIcapResponse, in, icap::kMaxHeaderBlock, [] { return size_t{1}; });
    FUZZ_CHECK(SameBlock(whole, bytes));
  }
  // A small limit must hold too.
  BlockResult small = ParseBlock(Kind::kIcapResponse, in, 256, [] { return size_t{0}; });
  if (whole.done && whole.raw.size() <= 256) FUZZ_CHECK(SameBlock(whole, small));
  if (whole.done && whole.raw.size() > 256)
    FUZZ_CHECK(!small.done && small.error != WireError::kNone);

  // The other two kinds of block, on the same bytes.
  BlockResult req =
      ParseBlock(Kind::kIcapRequest, in, icap::kMaxHeaderBlock, [] { return size_t{0}; });
  BlockResult http = ParseBlock(Kind::kHttp, in, icap::kMaxHeaderBlock, [] { return size_t{0}; });
  (void)req;
  (void)http;

  if (!whole.done) return;
  std::string_view rest = in.substr(whole.consumed);
  if (whole.status == 100 && depth < 3) {
    CheckAnswer(rest, seed + 7, depth + 1);
    return;
  }
  icap::Encapsulated e;
  std::string enc;
  for (const auto& f : whole.fields) {
    if (icap::EqualsIgnoreCase(f.first, "Encapsulated")) {
      enc = f.second;
      break;
    }
  }
  CheckEncapsulated(enc);
  if (icap::ParseEncapsulated(enc, &e) != WireError::kNone) return;
  // Encapsulated header sections, then the body where there is one.
  uint64_t at = 0;
  for (int i = 0; i + 1 < e.count; ++i) {
    uint64_t len = e.HeaderLength(e.entries[i].section);
    if (at + len > rest.size()) return;
    fuzz::Splitter s2(seed + 1, 5);
    BlockResult h1 = ParseBlock(Kind::kHttp, rest.substr(at, len), len, [] { return size_t{0}; });
    BlockResult h2 = ParseBlock(Kind::kHttp, rest.substr(at, len), len, [&] { return s2.Next(); });
    FUZZ_CHECK(SameBlock(h1, h2));
    at += len;
  }
  if (e.body().section != icap::Section::kNullBody && at <= rest.size())
    DecodeBody(rest.substr(at));
}

}  // namespace
