#include "wire/wire_format.h"

#include <sys/mman.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cstring>
#include <new>
#include <string_view>

namespace icap {
namespace {

// The bytes of a token (RFC 9110 tchar): digits, letters and
// !#$%&'*+-.^_`|~, as a table indexed by the byte.
constexpr std::array<bool, 256> kTokenChars = [] {
  std::array<bool, 256> t{};
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) t[c] = t[c - 'a' + 'A'] = true;
  for (char c : std::string_view("!#$%&'*+-.^_`|~")) t[static_cast<unsigned char>(c)] = true;
  return t;
}();

bool IsTokenChar(unsigned char c) {
  return kTokenChars[c];
}

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s)
    if (!IsTokenChar(c)) return false;
  return true;
}

bool IsControl(unsigned char c) {
  return (c < 0x20 && c != '\t') || c == 0x7f;
}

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

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

int HexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c |= 0x20;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

constexpr std::string_view kStatusPrefix = "ICAP/1.0 ";

int SectionRank(Section s) {
  switch (s) {
    case Section::kReqHdr:
      return 0;
    case Section::kResHdr:
      return 1;
    default:
      return 2;
  }
}

}  // namespace

const char* WireErrorName(WireError error) {
  switch (error) {
    case WireError::kNone:
      return "no error";
    case WireError::kBadLineEnd:
      return "bad line end";
    case WireError::kBadCharacter:
      return "control character in line";
    case WireError::kLineTooLong:
      return "line too long";
    case WireError::kBlockTooLarge:
      return "header block too large";
    case WireError::kTooManyFields:
      return "too many header fields";
    case WireError::kEmptyStartLine:
      return "empty start line";
    case WireError::kBadVersion:
      return "bad protocol version";
    case WireError::kBadStatusCode:
      return "bad status code";
    case WireError::kBadStartLine:
      return "bad start line";
    case WireError::kBadMethod:
      return "bad method";
    case WireError::kBadUri:
      return "bad request URI";
    case WireError::kBadHeaderField:
      return "bad header field";
    case WireError::kFoldedHeader:
      return "folded header line";
    case WireError::kBadEncapsulated:
      return "bad Encapsulated syntax";
    case WireError::kEncapsulatedUnknownName:
      return "unknown Encapsulated section";
    case WireError::kEncapsulatedBadOrder:
      return "Encapsulated sections out of order";
    case WireError::kEncapsulatedNoBody:
      return "Encapsulated without a final body entry";
    case WireError::kEncapsulatedNotAllowed:
      return "Encapsulated section not allowed here";
    case WireError::kBadChunkSize:
      return "bad chunk size";
    case WireError::kChunkSizeTooLarge:
      return "chunk size too large";
    case WireError::kBadChunkExtension:
      return "bad chunk extension";
    case WireError::kBadChunkEnd:
      return "chunk data not followed by CRLF";
    case WireError::kTrailerTooLarge:
      return "trailer too large";
  }
  return "unknown error";
}

// ---------------------------------------------------------------------------
// Header blocks

std::optional<std::string_view> HeaderBlock::Find(std::string_view name) const {
  for (const Field& f : fields_)
    if (f.name.size() == name.size() && EqualsIgnoreCase(f.name, name)) return f.value;
  return std::nullopt;
}

size_t HeaderBlock::Count(std::string_view name) const {
  size_t n = 0;
  for (const Field& f : fields_)
    if (f.name.size() == name.size() && EqualsIgnoreCase(f.name, name)) ++n;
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

// ---------------------------------------------------------------------------
// Encapsulated

namespace {

// The name of each Section, in enum order, NUL-padded so that a name can be
// copied as one 16-byte piece, of which `length` bytes count.
struct SectionText {
  char text[16];
  size_t length;
};
constexpr SectionText kSectionNames[] = {{"req-hdr", 7},  {"res-hdr", 7},  {"req-body", 8},
                                         {"res-body", 8}, {"opt-body", 8}, {"null-body", 9}};

}  // namespace

std::string_view SectionName(Section s) {
  const auto i = static_cast<size_t>(s);
  return i < std::size(kSectionNames)
             ? std::string_view(kSectionNames[i].text, kSectionNames[i].length)
             : std::string_view();
}

namespace {

// The section called `name` (case-insensitive), if any.
std::optional<Section> SectionNamed(std::string_view name) {
  const auto text = [](size_t i) {
    return std::string_view(kSectionNames[i].text, kSectionNames[i].length);
  };
  // Servers write the names in lower case: those are found without folding.
  for (size_t i = 0; i < std::size(kSectionNames); ++i)
    if (text(i) == name) return static_cast<Section>(i);
  for (size_t i = 0; i < std::size(kSectionNames); ++i)
    if (text(i).size() == name.size() && EqualsIgnoreCase(name, text(i)))
      return static_cast<Section>(i);
  return std::nullopt;
}

}  // namespace

const Encapsulated::Entry* Encapsulated::Get(Section s) const {
  for (int i = 0; i < count; ++i)
    if (entries[i].section == s) return &entries[i];
  return nullptr;
}

uint64_t Encapsulated::HeaderLength(Section s) const {
  for (int i = 0; i + 1 < count; ++i)
    if (entries[i].section == s) return entries[i + 1].offset - entries[i].offset;
  return 0;
}

WireError ParseEncapsulated(std::string_view value, Encapsulated* out) {
  Encapsulated e;
  const size_t n = value.size();
  size_t i = 0;
  while (true) {
    // One "name=offset" item, up to the next comma.
    const size_t from = i;
    while (i < n && value[i] != '=' && value[i] != ',') ++i;
    if (i == n || value[i] != '=') return WireError::kBadEncapsulated;
    const std::optional<Section> section = SectionNamed(Trim(value.substr(from, i - from)));
    const size_t eq = ++i;
    while (i < n && value[i] != ',') ++i;
    if (!section) return WireError::kEncapsulatedUnknownName;
    uint64_t offset = 0;
    if (!ParseDecimal(Trim(value.substr(eq, i - eq)), kMaxEncapsulatedOffset, &offset))
      return WireError::kBadEncapsulated;
    if (e.count > 0) {
      const Encapsulated::Entry& prev = e.entries[e.count - 1];
      if (IsBodySection(prev.section)) return WireError::kEncapsulatedNoBody;
      if (SectionRank(*section) <= SectionRank(prev.section) || offset <= prev.offset)
        return WireError::kEncapsulatedBadOrder;
    } else if (offset != 0) {
      return WireError::kEncapsulatedBadOrder;
    }
    e.entries[e.count++] = {*section, offset};
    if (i == n) break;
    ++i;  // the comma
  }
  if (!IsBodySection(e.entries[e.count - 1].section)) return WireError::kEncapsulatedNoBody;
  *out = e;
  return WireError::kNone;
}

namespace {

// Longest Encapsulated value: three entries of the longest name and a
// 20-digit offset, with ", " between them.
constexpr size_t kMaxEncapsulatedText = 3 * (9 + 1 + 20) + 2 * 2;
// Room FormatEncapsulated writes into: the value and the whole padded text
// of one more section name (see kSectionNames).
constexpr size_t kEncapsulatedRoom = kMaxEncapsulatedText + 16;

// Writes `v` in decimal at `out` (room for 20 bytes); returns the end.
char* PutDecimal(char* out, uint64_t v) {
  return std::to_chars(out, out + 20, v).ptr;
}

char* PutText(char* out, std::string_view s) {
  if (!s.empty()) std::memcpy(out, s.data(), s.size());
  return out + s.size();
}

char* PutCrlf(char* out) {
  out[0] = '\r';
  out[1] = '\n';
  return out + 2;
}

// Writes the Encapsulated value of `e` (at most 3 entries) at `out`, which
// has room for kEncapsulatedRoom bytes; returns the length.
size_t FormatEncapsulated(char* out, const Encapsulated& e) {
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

}  // namespace

void AppendEncapsulated(std::string* out, const Encapsulated& e) {
  char text[kEncapsulatedRoom];
  out->append(text, FormatEncapsulated(text, e));
}

WireError CheckEncapsulatedFor(const Encapsulated& e, Method method, bool response) {
  if (e.count == 0) return WireError::kEncapsulatedNoBody;
  const bool req = e.Get(Section::kReqHdr) != nullptr;
  const bool res = e.Get(Section::kResHdr) != nullptr;
  const Section body = e.body().section;
  bool ok = false;
  switch (method) {
    case Method::kOptions:
      ok = e.count == 1 && (body == Section::kOptBody || body == Section::kNullBody);
      break;
    case Method::kReqmod:
      if (!response) {
        ok = !res && (body == Section::kReqBody || body == Section::kNullBody);
      } else {
        ok = !(req && res) && body != Section::kOptBody && !(body == Section::kReqBody && res) &&
             !(body == Section::kResBody && req);
      }
      break;
    case Method::kRespmod:
      if (!response)
        ok = body == Section::kResBody || body == Section::kNullBody;
      else
        ok = !req && (body == Section::kResBody || body == Section::kNullBody);
      break;
  }
  return ok ? WireError::kNone : WireError::kEncapsulatedNotAllowed;
}

// ---------------------------------------------------------------------------
// Chunked bodies

void ChunkedDecoder::Reset() {
  *this = ChunkedDecoder();
}

WireError ChunkedDecoder::FinishSizeLine() {
  std::string_view ext = Trim(ext_);
  if (!ext.empty()) {
    if (ext.front() != ';') return Fail(WireError::kBadChunkExtension);
    ext.remove_prefix(1);
    bool more = true;
    while (more) {
      size_t semi = ext.find(';');
      std::string_view item = Trim(ext.substr(0, semi));
      more = semi != std::string_view::npos;
      if (more) ext.remove_prefix(semi + 1);
      std::string_view name = Trim(item.substr(0, item.find('=')));
      if (!IsToken(name)) return Fail(WireError::kBadChunkExtension);
      if (EqualsIgnoreCase(name, "ieof")) {
        if (size_ != 0) return Fail(WireError::kBadChunkExtension);
        ieof_ = true;
      }
    }
  }
  ext_.clear();
  digits_ = 0;
  if (size_ == 0) {
    state_ = State::kTrailer;
    trailer_bytes_ = 0;
    trailer_line_ = 0;
    trailer_cr_ = false;
  } else {
    state_ = State::kData;
  }
  return WireError::kNone;
}

// A byte after the size's digits (Feed takes the digits themselves).
WireError ChunkedDecoder::SizeByte(unsigned char c, size_t* i) {
  if (digits_ == 0) {
    return Fail(WireError::kBadChunkSize);
  } else if (c == '\r') {
    state_ = State::kSizeLf;
    ++*i;
  } else if (c == '\n') {
    return Fail(WireError::kBadLineEnd);
  } else if (c == ';' || c == ' ' || c == '\t') {
    state_ = State::kExt;
  } else {
    return Fail(WireError::kBadChunkSize);
  }
  return WireError::kNone;
}

WireError ChunkedDecoder::ExtensionByte(unsigned char c, size_t* i) {
  if (c == '\r') {
    state_ = State::kSizeLf;
  } else if (c == '\n') {
    return Fail(WireError::kBadLineEnd);
  } else if (IsControl(c) || digits_ + ext_.size() + 3 > kMaxChunkLine) {
    return Fail(WireError::kBadChunkExtension);
  } else {
    ext_.push_back(static_cast<char>(c));
  }
  ++*i;
  return WireError::kNone;
}

WireError ChunkedDecoder::TrailerByte(unsigned char c, size_t* i) {
  if (++trailer_bytes_ > kMaxTrailer) return Fail(WireError::kTrailerTooLarge);
  if (trailer_cr_) {
    if (c != '\n') return Fail(WireError::kBadLineEnd);
    trailer_cr_ = false;
    if (trailer_line_ == 0) state_ = State::kDone;
    trailer_line_ = 0;
  } else if (c == '\r') {
    trailer_cr_ = true;
  } else if (c == '\n') {
    return Fail(WireError::kBadLineEnd);
  } else if (IsControl(c)) {
    return Fail(WireError::kBadCharacter);
  } else {
    ++trailer_line_;
  }
  ++*i;
  return WireError::kNone;
}

WireError ChunkedDecoder::Step(unsigned char c, size_t* i) {
  switch (state_) {
    case State::kSize:
      return SizeByte(c, i);
    case State::kExt:
      return ExtensionByte(c, i);
    case State::kSizeLf:
      if (c != '\n') return Fail(WireError::kBadLineEnd);
      ++*i;
      return FinishSizeLine();
    case State::kDataCr:
      if (c != '\r') return Fail(WireError::kBadChunkEnd);
      state_ = State::kDataLf;
      ++*i;
      return WireError::kNone;
    case State::kDataLf:
      if (c != '\n') return Fail(WireError::kBadChunkEnd);
      state_ = State::kSize;
      size_ = 0;
      digits_ = 0;
      ++*i;
      return WireError::kNone;
    case State::kTrailer:
      return TrailerByte(c, i);
    case State::kData:
    case State::kDone:
    case State::kError:
      break;
  }
  return WireError::kNone;
}

WireError ChunkedDecoder::Feed(const char* in, size_t size, size_t* used, std::string_view* data) {
  *used = 0;
  *data = {};
  if (state_ == State::kError) return error_;
  size_t i = 0;
  while (i < size && state_ != State::kDone) {
    if (state_ == State::kData) {
      size_t n = static_cast<size_t>(std::min<uint64_t>(size_, size - i));
      *data = std::string_view(in + i, n);
      size_ -= n;
      data_bytes_ += n;
      i += n;
      if (size_ == 0) state_ = State::kDataCr;
      *used = i;
      return WireError::kNone;
    }
    if (state_ == State::kSize) {
      // The digits of a size line, without a call per byte.
      int v;
      while (i < size && (v = HexValue(static_cast<unsigned char>(in[i]))) >= 0) {
        if (digits_ + 3 > kMaxChunkLine) return Fail(WireError::kLineTooLong);
        if (size_ > (kMaxChunkSize - static_cast<uint64_t>(v)) / 16)
          return Fail(WireError::kChunkSizeTooLarge);
        size_ = size_ * 16 + static_cast<uint64_t>(v);
        ++digits_;
        ++i;
      }
      if (i == size) break;
      // The usual end of a size line without extensions.
      if (digits_ > 0 && i + 1 < size && in[i] == '\r' && in[i + 1] == '\n') {
        i += 2;
        if (WireError e = FinishSizeLine(); e != WireError::kNone) return e;
        continue;
      }
    }
    if (state_ == State::kDataCr && i + 1 < size && in[i] == '\r' && in[i + 1] == '\n') {
      // The CRLF after chunk data, in one step.
      i += 2;
      state_ = State::kSize;
      size_ = 0;
      digits_ = 0;
      continue;
    }
    if (WireError e = Step(static_cast<unsigned char>(in[i]), &i); e != WireError::kNone) return e;
  }
  *used = i;
  return WireError::kNone;
}

size_t FormatChunkHeader(char* out, uint64_t size) {
  static constexpr char kHex[] = "0123456789abcdef";
  char tmp[kMaxChunkSizeDigits];
  size_t n = 0;
  do {
    tmp[n++] = kHex[size & 15];
    size >>= 4;
  } while (size && n < kMaxChunkSizeDigits);
  size_t len = 0;
  while (n) out[len++] = tmp[--n];
  out[len++] = '\r';
  out[len++] = '\n';
  return len;
}

void AppendChunk(std::string* out, std::string_view data) {
  if (data.empty()) return;
  char head[kMaxChunkHeader];
  out->append(head, FormatChunkHeader(head, data.size()));
  out->append(data);
  out->append(kCrlf);
}

// ---------------------------------------------------------------------------
// Composing

namespace {

// CR, LF or NUL.
bool BreaksLine(unsigned char c) {
  return c < 0x0e && ((1u << c) & ((1u << '\r') | (1u << '\n') | 1u)) != 0;
}

bool WordBreaksLine(const char* p, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (BreaksLine(static_cast<unsigned char>(p[i]))) return true;
  return false;
}

// True when one of the 8 bytes at `p` is CR, LF or NUL. A byte below 0x0e
// sets its high bit in (w - 0x0e..) & ~w & 0x80.. and, when there is none,
// no bit is set (a borrow only starts at such a byte; bytes above 0x7f have
// the bit clear in ~w). Only a word with one of those few bytes (HTAB,
// mostly) is looked at byte by byte.
bool WordHasLineBreak(const char* p) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHigh = 0x8080808080808080ULL;
  uint64_t w;
  std::memcpy(&w, p, sizeof w);
  return ((w - kOnes * 0x0e) & ~w & kHigh) != 0 && WordBreaksLine(p, sizeof w);
}

}  // namespace

bool IsSafeHeaderLine(std::string_view line) {
  const char* p = line.data();
  const size_t n = line.size();
  if (n < 8) return n != 0 && !WordBreaksLine(p, n);
  for (size_t k = 0; k + 8 < n; k += 8)
    if (WordHasLineBreak(p + k)) return false;
  // The last word ends at the line's end; it may cover bytes already seen.
  return !WordHasLineBreak(p + n - 8);
}

void AppendLine(std::string* out, std::string_view line) {
  out->append(line);
  out->append(kCrlf);
}

void AppendHeader(std::string* out, std::string_view name, std::string_view value) {
  out->append(name);
  out->append(": ");
  out->append(value);
  out->append(kCrlf);
}

std::string_view MethodName(Method m) {
  static constexpr std::string_view kNames[] = {"OPTIONS", "REQMOD", "RESPMOD"};  // enum order
  const auto i = static_cast<size_t>(m);
  return i < std::size(kNames) ? kNames[i] : std::string_view();
}

void AppendRequestTarget(std::string* out, std::string_view url_host, int port,
                         std::string_view service, std::string_view user_agent) {
  constexpr int kDefaultPort = 1344;
  constexpr std::string_view kScheme = " icap://", kHost = "Host: ", kAgent = "User-Agent: ";
  while (!service.empty() && service.front() == '/') service.remove_prefix(1);
  char port_text[16];
  const auto [port_end, ec] = std::to_chars(port_text, port_text + sizeof port_text, port);
  const std::string_view port_view(port_text, ec == std::errc() ? port_end - port_text : 0);
  const bool host_port = port != kDefaultPort;
  const size_t at = out->size();
  out->resize(at + kScheme.size() + url_host.size() + 1 + port_view.size() + 1 + service.size() +
              1 + kIcapVersion.size() + 2 + kHost.size() + url_host.size() +
              (host_port ? 1 + port_view.size() : 0) + 2 + kAgent.size() + user_agent.size() + 2);
  char* p = PutText(out->data() + at, kScheme);
  p = PutText(p, url_host);
  *p++ = ':';
  p = PutText(p, port_view);
  *p++ = '/';
  p = PutText(p, service);
  *p++ = ' ';
  p = PutCrlf(PutText(p, kIcapVersion));
  p = PutText(PutText(p, kHost), url_host);
  if (host_port) {
    *p++ = ':';
    p = PutText(p, port_view);
  }
  p = PutCrlf(p);
  PutCrlf(PutText(PutText(p, kAgent), user_agent));
}

namespace {

// Size of the block made of the non-empty `lines`, 0 when there are none.
uint64_t BlockSize(std::span<const std::string> lines) {
  uint64_t n = 0;
  for (const std::string& line : lines)
    if (!line.empty()) n += line.size() + 2;
  return n ? n + 2 : 0;
}

// Size of the lines of `lines` that are not empty, each with CRLF.
size_t LinesSize(std::span<const std::string> lines) {
  size_t n = 0;
  for (const std::string& line : lines)
    if (!line.empty()) n += line.size() + 2;
  return n;
}

char* PutNonEmptyLines(char* p, std::span<const std::string> lines) {
  for (const std::string& line : lines)
    if (!line.empty()) p = PutCrlf(PutText(p, line));
  return p;
}

// The Encapsulated entries of `r`, for blocks of `req_len` and `res_len`
// bytes.
Encapsulated RequestEncapsulated(const RequestHead& r, uint64_t req_len, uint64_t res_len) {
  const bool options = r.method == Method::kOptions;
  Encapsulated enc;
  uint64_t offset = 0;
  if (req_len) {
    enc.entries[enc.count++] = {Section::kReqHdr, offset};
    offset += req_len;
  }
  if (res_len) {
    enc.entries[enc.count++] = {Section::kResHdr, offset};
    offset += res_len;
  }
  const Section body = options || !r.has_body        ? Section::kNullBody
                       : r.method == Method::kReqmod ? Section::kReqBody
                                                     : Section::kResBody;
  enc.entries[enc.count++] = {body, offset};
  return enc;
}

}  // namespace

// The head is measured first, then written in place into room made once.
void ComposeRequestHead(std::string* out, const RequestHead& r) {
  constexpr std::string_view kAllow = "Allow: ", kPreview = "Preview: ",
                             kEncapsulated = "Encapsulated: ";
  const bool options = r.method == Method::kOptions;
  const uint64_t req_len = options ? 0 : BlockSize(r.http_request);
  const uint64_t res_len = r.method == Method::kRespmod ? BlockSize(r.http_response) : 0;
  char enc_text[kEncapsulatedRoom];
  const std::string_view enc(
      enc_text, FormatEncapsulated(enc_text, RequestEncapsulated(r, req_len, res_len)));
  const std::string_view allow = r.allow_204 && r.allow_206 ? "204, 206"
                                 : r.allow_204              ? "204"
                                 : r.allow_206              ? "206"
                                                            : "";
  char preview_text[20];
  const std::string_view preview(
      preview_text, r.preview >= 0
                        ? PutDecimal(preview_text, static_cast<uint64_t>(r.preview)) - preview_text
                        : 0);
  const std::string_view method = MethodName(r.method);

  const size_t at = out->size();
  out->resize(at + method.size() + r.target.size() +
              (allow.empty() ? 0 : kAllow.size() + allow.size() + 2) +
              (r.preview >= 0 ? kPreview.size() + preview.size() + 2 : 0) +
              LinesSize(r.icap_lines) + kEncapsulated.size() + enc.size() + 4 + req_len + res_len);
  char* p = PutText(PutText(out->data() + at, method), r.target);
  if (!allow.empty()) p = PutCrlf(PutText(PutText(p, kAllow), allow));
  if (r.preview >= 0) p = PutCrlf(PutText(PutText(p, kPreview), preview));
  p = PutNonEmptyLines(p, r.icap_lines);
  p = PutCrlf(PutCrlf(PutText(PutText(p, kEncapsulated), enc)));
  if (req_len) p = PutCrlf(PutNonEmptyLines(p, r.http_request));
  if (res_len) PutCrlf(PutNonEmptyLines(p, r.http_response));
}

// ---------------------------------------------------------------------------
// Helpers

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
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

bool ParseDecimal(std::string_view text, uint64_t max, uint64_t* out) {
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

bool ListHasToken(std::string_view value, std::string_view token) {
  while (true) {
    size_t comma = value.find(',');
    if (EqualsIgnoreCase(Trim(value.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) return false;
    value.remove_prefix(comma + 1);
  }
}

std::string_view ReasonPhrase(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 400:
      return "Bad Request";
    case 404:
      return "ICAP Service Not Found";
    case 405:
      return "Method Not Allowed For Service";
    case 408:
      return "Request Timeout";
    case 500:
      return "Server Error";
    case 501:
      return "Method Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Overloaded";
    case 505:
      return "ICAP Version Not Supported";
  }
  return "Unknown";
}

}  // namespace icap
