// Header blocks: the ICAP start lines and the incremental, bounded parser of
// a start line and its header fields, with the memory its blocks live in.
#include "wire/wire_format.h"

#include <sys/mman.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <bit>
#include <cstring>
#include <new>
#include <string_view>

#include "wire/wire_internal.h"

namespace icap {

using wire_internal::CaseFoldEqual;
using wire_internal::IsControl;
using wire_internal::IsToken;
using wire_internal::IsTokenChar;
using wire_internal::Trim;

namespace {

// A byte the line scanner passes over: printable, or any byte above 0x7f.
bool IsPlain(unsigned char c) {
  return c >= 0x20 && c != 0x7f;
}

// How many bytes at the start of [p, p + n) are plain: sixteen at a time
// with SSE2, then eight at a time while a whole word of them is: a byte
// below 0x20 sets its high bit in
// (w - 0x20..) & ~w & 0x80.., a 0x7f byte in the same test of w ^ 0x7f..
// against 1 (bytes above 0x7f never set it); a word with either goes to the
// byte-wise test.
size_t PlainRun(const char* p, size_t n) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHigh = 0x8080808080808080ULL;
  size_t k = 0;
#if defined(__SSE2__)
  // Sixteen at a time where the machine has the vector compares: a byte at
  // most 0x1f is its own minimum with 0x1f.
  const __m128i controls = _mm_set1_epi8(0x1f);
  const __m128i del = _mm_set1_epi8(0x7f);
  while (k + 16 <= n) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + k));
    const __m128i stop =
        _mm_or_si128(_mm_cmpeq_epi8(_mm_min_epu8(v, controls), v), _mm_cmpeq_epi8(v, del));
    if (const int mask = _mm_movemask_epi8(stop); mask != 0)
      return k + static_cast<size_t>(std::countr_zero(static_cast<unsigned>(mask)));
    k += 16;
  }
#endif
  while (k + 8 <= n) {
    uint64_t w;
    std::memcpy(&w, p + k, sizeof w);
    const uint64_t del = w ^ (kOnes * 0x7f);
    const uint64_t stop = (((w - kOnes * 0x20) & ~w) | ((del - kOnes) & ~del)) & kHigh;
    if (stop == 0) {
      k += 8;
      continue;
    }
    // A borrow only runs upwards from a flagged byte, so the lowest flag is
    // exact: on a little-endian machine it marks the first byte that is not
    // plain.
    if constexpr (std::endian::native == std::endian::little)
      return k + static_cast<size_t>(std::countr_zero(stop) / 8);
    break;
  }
  while (k < n && IsPlain(static_cast<unsigned char>(p[k]))) ++k;
  return k;
}

constexpr std::string_view kStatusPrefix = "ICAP/1.0 ";

}  // namespace

std::optional<std::string_view> HeaderBlock::Find(std::string_view name) const {
  for (const Field& f : fields_)
    if (f.name.size() == name.size() && CaseFoldEqual(f.name, name)) return f.value;
  return std::nullopt;
}

size_t HeaderBlock::Count(std::string_view name) const {
  size_t n = 0;
  for (const Field& f : fields_)
    if (f.name.size() == name.size() && CaseFoldEqual(f.name, name)) ++n;
  return n;
}

WireError ParseIcapStatusLine(std::string_view line, IcapStatusLine* out) {
  if (line.substr(0, kStatusPrefix.size()) != kStatusPrefix) return WireError::kBadVersion;
  std::string_view rest = line.substr(kStatusPrefix.size());
  if (rest.size() < 3 || (rest.size() > 3 && rest[3] != ' ')) return WireError::kBadStatusCode;
  int code = 0;
  for (int i = 0; i < 3; ++i) {
    if (rest[i] < '0' || rest[i] > '9') return WireError::kBadStatusCode;
    code = code * 10 + (rest[i] - '0');
  }
  if (code < 100 || code > 599) return WireError::kBadStatusCode;
  out->status = code;
  out->reason = rest.size() > 4 ? rest.substr(4) : std::string_view();
  return WireError::kNone;
}

WireError ParseIcapRequestLine(std::string_view line, IcapRequestLine* out) {
  size_t sp1 = line.find(' ');
  if (sp1 == std::string_view::npos) return WireError::kBadStartLine;
  std::string_view method = line.substr(0, sp1);
  if (!IsToken(method)) return WireError::kBadMethod;
  std::string_view rest = line.substr(sp1 + 1);
  size_t sp2 = rest.find(' ');
  if (sp2 == std::string_view::npos) return WireError::kBadStartLine;
  std::string_view uri = rest.substr(0, sp2);
  if (uri.empty()) return WireError::kBadUri;
  if (rest.substr(sp2 + 1) != kIcapVersion) return WireError::kBadVersion;
  out->method = method;
  out->uri = uri;
  return WireError::kNone;
}

namespace {

// Storage of header blocks (their text and field lists). Pieces below
// kMappedBlock bytes come from the heap; larger ones (only unusual or hostile
// answers get there) are mapped on their own and unmapped when freed.
// Thousands of threads share the heap's arenas, and large pieces carved from
// them leave those arenas bigger long after the pieces are gone.
constexpr size_t kMappedBlock = 4 * 1024;

// What a header block takes from the heap: room for kHeapText bytes and
// kHeapFields fields, enough for the blocks real servers send. A block that
// needs more gets room for its whole limit at once, which is mapped. The heap
// then only ever sees these few sizes, so the per-thread caches of the
// allocator do not fill up, thread by thread, with pieces of every size that
// unusual answers once needed.
constexpr size_t kHeapText = 1024;
constexpr size_t kHeapFields = 16;

template <class C>
void MakeRoom(C* c, size_t needed, size_t heap_part, size_t limit) {
  if (needed <= c->capacity()) return;
  c->reserve(needed <= heap_part ? heap_part : std::max(needed, limit));
}

// Empties `c`, keeping its memory when it came from the heap and giving it
// back when it was mapped.
template <class C>
void ClearKeepingHeapPart(C* c) {
  if (c->capacity() * sizeof(typename C::value_type) >= kMappedBlock)
    C(c->get_allocator()).swap(*c);
  else
    c->clear();
}

// Under AddressSanitizer every piece comes from the heap, where its checks
// see them.
#if defined(__SANITIZE_ADDRESS__)
#define PELLIDOR_BLOCKS_ON_HEAP 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PELLIDOR_BLOCKS_ON_HEAP 1
#endif
#endif
#ifdef PELLIDOR_BLOCKS_ON_HEAP
constexpr size_t kMapFrom = SIZE_MAX;
#else
constexpr size_t kMapFrom = kMappedBlock;
#endif

class BlockMemory final : public std::pmr::memory_resource {
 private:
  void* do_allocate(size_t bytes, size_t alignment) override {
    if (bytes >= kMapFrom) {
      void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (p == MAP_FAILED) throw std::bad_alloc();
      return p;
    }
    if (alignment <= __STDCPP_DEFAULT_NEW_ALIGNMENT__) return ::operator new(bytes);
    return ::operator new(bytes, std::align_val_t(alignment));
  }
  void do_deallocate(void* p, size_t bytes, size_t alignment) override {
    if (bytes >= kMapFrom)
      ::munmap(p, bytes);
    else if (alignment <= __STDCPP_DEFAULT_NEW_ALIGNMENT__)
      ::operator delete(p);
    else
      ::operator delete(p, std::align_val_t(alignment));
  }
  bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override {
    return this == &other;
  }
};

std::pmr::memory_resource* Blocks() {
  static BlockMemory* const blocks =
      new BlockMemory();  // never destroyed: threads may outlive exit()
  return blocks;
}

}  // namespace

HeaderBlock::HeaderBlock() : raw_(Blocks()), fields_(Blocks()) {}

HeaderBlockParser::HeaderBlockParser(Kind kind, size_t max_size)
    : kind_(kind), max_size_(max_size ? max_size : kMaxHeaderBlock), pos_(Blocks()) {}

void HeaderBlockParser::Reset(size_t max_size) {
  if (max_size) max_size_ = max_size;
  // A block far larger than usual (a hostile answer) does not keep its
  // memory for the parser's whole life.
  ClearKeepingHeapPart(&block_.raw_);
  block_.start_line_ = {};
  ClearKeepingHeapPart(&block_.fields_);
  ClearKeepingHeapPart(&pos_);
  line_start_ = 0;
  prev_cr_ = false;
  have_start_ = false;
  done_ = false;
  error_ = WireError::kNone;
  status_ = {};
  request_ = {};
  start_len_ = 0;
  start_parts_[0] = start_parts_[1] = {};
}

HeaderBlockParser::Step HeaderBlockParser::TakeByte(unsigned char c, size_t line_len,
                                                    size_t total) {
  if (line_len > kMaxLineLength) return Fail(WireError::kLineTooLong), Step::kFailed;
  if (total > max_size_) return Fail(WireError::kBlockTooLarge), Step::kFailed;
  if (kind_ == Kind::kIcapResponse && !have_start_ && line_len <= kStatusPrefix.size() &&
      c != static_cast<unsigned char>(kStatusPrefix[line_len - 1]))
    return Fail(WireError::kBadVersion), Step::kFailed;
  if (prev_cr_) {
    if (c != '\n') return Fail(WireError::kBadLineEnd), Step::kFailed;
    prev_cr_ = false;
    return Step::kLineEnd;
  }
  if (c == '\r') {
    prev_cr_ = true;
  } else if (c == '\n') {
    return Fail(WireError::kBadLineEnd), Step::kFailed;
  } else if (IsControl(c)) {
    return Fail(WireError::kBadCharacter), Step::kFailed;
  }
  return Step::kMore;
}

[[gnu::always_inline]] inline bool HeaderBlockParser::ScanLine(const char* data, size_t size,
                                                               size_t* pos, size_t* line_len_io,
                                                               size_t* total_io) {
  size_t j = *pos, line_len = *line_len_io, total = *total_io;
  bool complete = false;
  while (j < size) {
    const bool in_prefix =
        kind_ == Kind::kIcapResponse && !have_start_ && line_len < kStatusPrefix.size();
    if (!prev_cr_ && !in_prefix) {
      // Bytes that are neither a control character nor a line end need no
      // check but the two size limits: pass over a run of them at once, and
      // take the CRLF that usually ends the run in one step.
      const size_t room = std::min({size - j, kMaxLineLength - line_len, max_size_ - total});
      const size_t k = PlainRun(data + j, room);
      j += k;
      line_len += k;
      total += k;
      if (j == size) break;
      if (data[j] == '\r' && j + 1 < size && data[j + 1] == '\n' &&
          line_len + 2 <= kMaxLineLength && total + 2 <= max_size_) {
        j += 2;
        line_len += 2;
        total += 2;
        complete = true;
        break;
      }
    } else if (in_prefix) {
      // The version of an ICAP status line, compared at once when it matches.
      const size_t n = std::min(kStatusPrefix.size() - line_len, size - j);
      if (total + n <= max_size_ &&
          std::memcmp(data + j, kStatusPrefix.data() + line_len, n) == 0) {
        j += n;
        line_len += n;
        total += n;
        continue;
      }
    }
    const Step step = TakeByte(static_cast<unsigned char>(data[j]), ++line_len, ++total);
    ++j;
    if (step != Step::kMore) {
      complete = step == Step::kLineEnd;
      break;
    }
  }
  *pos = j;
  *line_len_io = line_len;
  *total_io = total;
  return complete;
}

size_t HeaderBlockParser::Feed(const char* data, size_t size) {
  if (done_ || error_ != WireError::kNone) return 0;
  std::pmr::string& raw = block_.raw_;
  // data[kept, i) is taken but not yet copied into raw_: a line wholly in
  // `data` is read where it is, and the bytes are copied once.
  size_t i = 0;
  size_t kept = 0;
  const auto keep = [&] {
    MakeRoom(&raw, raw.size() + (i - kept), kHeapText, max_size_);
    raw.append(data + kept, i - kept);
    kept = i;
  };
  while (i < size) {
    size_t total = raw.size() + (i - kept);
    size_t line_len = total - line_start_;
    const size_t line_from = i;
    if (!ScanLine(data, size, &i, &line_len, &total)) {
      // A line that failed is not kept: the block holds what was taken
      // before it, within its limit.
      if (error_ != WireError::kNone) {
        const size_t taken = i;
        i = line_from;
        keep();
        return taken;
      }
      break;
    }
    const size_t start = line_start_;
    line_start_ = total;
    std::string_view line;
    if (start >= raw.size() && line_len > 2) {
      line = std::string_view(data + kept + (start - raw.size()), line_len - 2);
    } else {
      keep();
      line = std::string_view(raw).substr(start, line_len - 2);
    }
    CompleteLine(line, start);
    if (done_ || error_ != WireError::kNone) break;
  }
  keep();
  return i;
}

void HeaderBlockParser::CompleteLine(std::string_view line, size_t line_off) {
  if (!have_start_) {
    have_start_ = true;
    if (line.empty()) return Fail(WireError::kEmptyStartLine);
    WireError e = WireError::kNone;
    if (kind_ == Kind::kIcapResponse) e = ParseIcapStatusLine(line, &status_);
    if (kind_ == Kind::kIcapRequest) e = ParseIcapRequestLine(line, &request_);
    if (e != WireError::kNone) return Fail(e);
    start_len_ = static_cast<uint32_t>(line.size());
    // Where the parts are in the line, for the views made at the end.
    const auto at = [&](std::string_view part) {
      return part.empty() ? StartPart{} : StartPart{part.data() - line.data(), part.size()};
    };
    start_parts_[0] = kind_ == Kind::kIcapResponse ? at(status_.reason) : at(request_.method);
    start_parts_[1] = kind_ == Kind::kIcapRequest ? at(request_.uri) : StartPart{};
    return;
  }
  if (line.empty()) return FinishBlock();
  if (line.front() == ' ' || line.front() == '\t') return Fail(WireError::kFoldedHeader);
  // The name is a token up to the first colon.
  size_t colon = 0;
  while (colon < line.size() && IsTokenChar(static_cast<unsigned char>(line[colon]))) ++colon;
  if (colon == 0 || colon == line.size() || line[colon] != ':')
    return Fail(WireError::kBadHeaderField);
  if (pos_.size() >= kMaxHeaderFields) return Fail(WireError::kTooManyFields);
  const std::string_view value = Trim(line.substr(colon + 1));
  const size_t value_off =
      line_off + (value.empty() ? line.size() : static_cast<size_t>(value.data() - line.data()));
  MakeRoom(&pos_, pos_.size() + 1, kHeapFields, kMaxHeaderFields);
  pos_.push_back({static_cast<uint32_t>(line_off), static_cast<uint32_t>(colon),
                  static_cast<uint32_t>(value_off), static_cast<uint32_t>(value.size())});
}

void HeaderBlockParser::FinishBlock() {
  // The views are made now that raw_ no longer moves.
  const std::string_view raw = block_.raw_;
  block_.start_line_ = raw.substr(0, start_len_);
  MakeRoom(&block_.fields_, pos_.size(), kHeapFields, kMaxHeaderFields);
  for (const FieldPos& p : pos_)
    block_.fields_.push_back(
        {raw.substr(p.name_off, p.name_len), raw.substr(p.value_off, p.value_len)});
  const auto view = [&](const StartPart& part) {
    return block_.start_line_.substr(static_cast<size_t>(part.off), part.len);
  };
  if (kind_ == Kind::kIcapResponse) status_.reason = view(start_parts_[0]);
  if (kind_ == Kind::kIcapRequest) request_ = {view(start_parts_[0]), view(start_parts_[1])};
  done_ = true;
}

}  // namespace icap
