// wire_format: the ICAP (RFC 3507) wire layout, shared by the client layer and
// the bundled echo server. Everything here is pure code on bytes: no sockets,
// no global state, no allocation beyond the strings a caller hands in and a
// parser's own header block (see HeaderBlock). Every parser is fed
// incrementally (any split of the input gives the same result) and bounded;
// errors are values (`WireError`).
//
// What it offers:
//   constants      kCrlf, kLastChunk, kLastChunkIeof, size limits.
//   WireError      every way a message can be malformed; WireErrorName().
//   HeaderBlockParser
//                  a start line plus header fields up to the empty line, for
//                  ICAP responses, ICAP requests or encapsulated HTTP blocks.
//                  Feed(data, size) consumes up to the end of the block and
//                  never beyond it; Find() looks names up case-insensitively.
//   ParseIcapStatusLine / ParseIcapRequestLine
//                  the two ICAP start lines.
//   Encapsulated   ParseEncapsulated() checks names, order, offsets and the one
//                  body entry that ends the list; AppendEncapsulated() writes
//                  it; CheckEncapsulatedFor() checks the sections a given
//                  method and direction may carry.
//   ChunkedDecoder incremental chunked-body decoder (sizes bounded by value,
//                  extensions, "ieof", bounded trailers); hands out data in
//                  place, without copying.
//   Chunk encoding FormatChunkHeader(), AppendChunk(), the last-chunk texts.
//   Composing      AppendLine(), AppendHeader(), AppendEndOfBlock(),
//                  IsSafeHeaderLine(); whole request heads with
//                  AppendRequestTarget() and ComposeRequestHead().
//   Small helpers  ParseDecimal(), ListHasToken(), EqualsIgnoreCase(),
//                  ReasonPhrase().
//
// Thread safety: the functions are reentrant; a parser or decoder object is
// used by one thread at a time.
//
// Sources: header_block.cc (start lines, HeaderBlockParser), encapsulated.cc,
// chunked.cc (decoder and chunk encoding), compose.cc, wire_format.cc (names
// and small helpers); wire_internal.h holds what they share, inline, and is
// not part of this interface.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory_resource>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace icap {

// ---------------------------------------------------------------------------
// Constants

inline constexpr std::string_view kCrlf = "\r\n";
inline constexpr std::string_view kIcapVersion = "ICAP/1.0";
// Ends a chunked body (and a preview that does not hold the whole body).
inline constexpr std::string_view kLastChunk = "0\r\n\r\n";
// Ends a preview that holds the whole body.
inline constexpr std::string_view kLastChunkIeof = "0; ieof\r\n\r\n";

// Largest header block (start line, fields and the empty line), in bytes.
inline constexpr size_t kMaxHeaderBlock = 64 * 1024;
// Longest single line of a header block, CRLF included, in bytes.
inline constexpr size_t kMaxLineLength = 8 * 1024;
// Most header fields in one block.
inline constexpr size_t kMaxHeaderFields = 256;
// Largest chunk size accepted (2^63 bytes). The value is bounded, not its
// digits: leading zeros are passed over.
inline constexpr uint64_t kMaxChunkSize = uint64_t{1} << 63;
// Longest chunk-size line: the size's digits (leading zeros included), the
// extensions and CRLF.
inline constexpr size_t kMaxChunkLine = 1024;
// Most hex digits FormatChunkHeader writes: 15 keep every size it is given
// below 2^60.
inline constexpr size_t kMaxChunkSizeDigits = 15;
// Largest trailer section after the last chunk, final CRLF included.
inline constexpr size_t kMaxTrailer = 8 * 1024;
// Largest encoded chunk header: kMaxChunkSizeDigits hex digits and CRLF.
inline constexpr size_t kMaxChunkHeader = kMaxChunkSizeDigits + 2;
// Largest Encapsulated offset accepted (header sections are bounded far below).
inline constexpr uint64_t kMaxEncapsulatedOffset = 1u << 30;

// ---------------------------------------------------------------------------
// Errors

enum class WireError {
  kNone = 0,
  // Line structure
  kBadLineEnd,      // LF without CR, or CR not followed by LF
  kBadCharacter,    // a control character (other than HTAB) inside a line
  kLineTooLong,     // a line longer than kMaxLineLength
  kBlockTooLarge,   // a header block longer than its limit
  kTooManyFields,   // more than kMaxHeaderFields fields
  kEmptyStartLine,  // the block starts with the empty line
  // Start lines
  kBadVersion,     // not "ICAP/1.0" where the version belongs
  kBadStatusCode,  // status code not exactly three digits (100..599)
  kBadStartLine,   // start line not made of its parts and single spaces
  kBadMethod,      // request method not a token
  kBadUri,         // request URI empty
  // Header fields
  kBadHeaderField,  // no colon, empty name, or a name that is not a token
  kFoldedHeader,    // a field line that starts with a space or tab
  // Encapsulated
  kBadEncapsulated,          // syntax: "name=offset" entries, comma separated
  kEncapsulatedUnknownName,  // a name outside req-hdr/res-hdr/*-body/null-body
  kEncapsulatedBadOrder,     // names repeated or out of order, offsets not increasing
  kEncapsulatedNoBody,       // no body entry, or a body entry that is not last
  kEncapsulatedNotAllowed,   // a section the method and direction cannot carry
  // Chunked body
  kBadChunkSize,       // empty or non-hex chunk size
  kChunkSizeTooLarge,  // a chunk size above kMaxChunkSize
  kBadChunkExtension,  // extension syntax, "ieof" on a non-empty chunk, or a size line
                       // longer than kMaxChunkLine
  kBadChunkEnd,        // chunk data not followed by CRLF
  kTrailerTooLarge,    // trailer section beyond kMaxTrailer
};

// A short, stable English name for the error ("bad line end", ...).
const char* WireErrorName(WireError error);

// ---------------------------------------------------------------------------
// Header blocks

// A parsed header block: the start line and the fields in order. Views stay
// valid until the owning parser is fed again or reset. Its text and field
// lists come from a memory resource of the wire library's own, which keeps
// the usual small blocks on the heap and maps an unusually large one on its
// own, so that a hostile answer leaves no large piece in the heap's arenas.
class HeaderBlock {
 public:
  struct Field {
    std::string_view name;
    std::string_view value;  // without surrounding spaces and tabs
  };

  using Fields = std::pmr::vector<Field>;

  HeaderBlock();
  // Not copied or moved: the views point into the block's own text.
  HeaderBlock(const HeaderBlock&) = delete;
  HeaderBlock& operator=(const HeaderBlock&) = delete;

  std::string_view start_line() const { return start_line_; }
  const Fields& fields() const { return fields_; }
  // The first value of the field `name` (case-insensitive), if any.
  std::optional<std::string_view> Find(std::string_view name) const;
  // How many fields are called `name` (case-insensitive).
  size_t Count(std::string_view name) const;
  // The whole block as it was received, the final empty line included.
  std::string_view raw() const { return raw_; }

 private:
  friend class HeaderBlockParser;
  std::pmr::string raw_;
  std::string_view start_line_;
  Fields fields_;
};

// The two ICAP start lines.
struct IcapStatusLine {
  int status = 0;           // 100..599
  std::string_view reason;  // may be empty
};
struct IcapRequestLine {
  std::string_view method;  // a token: "OPTIONS", "REQMOD", "RESPMOD", ...
  std::string_view uri;     // non-empty, no spaces
};
// "ICAP/1.0 SP 3DIGIT [SP reason]". The reason may hold any printable text.
WireError ParseIcapStatusLine(std::string_view line, IcapStatusLine* out);
// "method SP uri SP ICAP/1.0".
WireError ParseIcapRequestLine(std::string_view line, IcapRequestLine* out);

// Incremental header-block parser.
//
//   HeaderBlockParser p(HeaderBlockParser::Kind::kIcapResponse);
//   size_t used = p.Feed(data, size);   // repeat with the next bytes
//   if (p.error() != WireError::kNone) ... ; if (p.done()) ... p.block() ...
//
// Feed consumes bytes up to and including the empty line that ends the block,
// and nothing after it, so the caller keeps the bytes that follow (a body).
// After an error or the end, Feed consumes nothing more. Lines must end with
// CRLF. The start line is checked as its kind demands; for an ICAP response a
// wrong version is reported as soon as the first bytes differ from
// "ICAP/1.0 ", so garbage fails without waiting for a line end.
class HeaderBlockParser {
 public:
  enum class Kind {
    kIcapResponse,  // start line checked by ParseIcapStatusLine
    kIcapRequest,   // start line checked by ParseIcapRequestLine
    kHttp,          // any non-empty start line (HTTP request or status line)
  };

  explicit HeaderBlockParser(Kind kind, size_t max_size = kMaxHeaderBlock);

  // Starts a new block. Memory of a usual block is kept for the next one,
  // that of an unusually large block is given back. `max_size` 0 keeps the
  // limit.
  void Reset(size_t max_size = 0);
  // Consumes from `data`; returns how many bytes were taken.
  size_t Feed(const char* data, size_t size);

  bool done() const { return done_; }
  WireError error() const { return error_; }
  // Bytes taken so far in this block.
  size_t size() const { return block_.raw_.size(); }
  // Valid once done().
  const HeaderBlock& block() const { return block_; }
  // Valid once done(), for the two ICAP kinds.
  const IcapStatusLine& status_line() const { return status_; }
  const IcapRequestLine& request_line() const { return request_; }

 private:
  enum class Step { kMore, kLineEnd, kFailed };
  // One byte checked the slow way; `line_len` and `total` count it.
  Step TakeByte(unsigned char c, size_t line_len, size_t total);
  // Takes bytes of the current line from data[*j, size), checked as they
  // are taken; true once its CRLF is taken. False when the input ran out or
  // the line failed (the failing byte is then taken).
  bool ScanLine(const char* data, size_t size, size_t* j, size_t* line_len, size_t* total);
  // `line` without its CRLF; `line_off` is where it starts in raw_.
  void CompleteLine(std::string_view line, size_t line_off);
  void FinishBlock();
  void Fail(WireError e) { error_ = e; }

  Kind kind_;
  size_t max_size_;
  HeaderBlock block_;
  size_t line_start_ = 0;  // offset in raw_ of the line being read
  bool prev_cr_ = false;   // the last byte taken was a CR
  bool have_start_ = false;
  bool done_ = false;
  WireError error_ = WireError::kNone;
  IcapStatusLine status_;
  IcapRequestLine request_;
  // Field positions as offsets into raw_ (views are made at the end, since raw_
  // may move while it grows).
  struct FieldPos {
    uint32_t name_off, name_len, value_off, value_len;
  };
  std::pmr::vector<FieldPos> pos_;
  uint32_t start_len_ = 0;
  // The reason of a status line, or the method and URI of a request line,
  // as positions in the start line.
  struct StartPart {
    ptrdiff_t off = 0;
    size_t len = 0;
  };
  StartPart start_parts_[2];
};

// ---------------------------------------------------------------------------
// Encapsulated

enum class Section { kReqHdr, kResHdr, kReqBody, kResBody, kOptBody, kNullBody };
// "req-hdr", "res-hdr", "req-body", "res-body", "opt-body", "null-body".
std::string_view SectionName(Section s);
inline bool IsBodySection(Section s) {
  return s >= Section::kReqBody;
}

struct Encapsulated {
  struct Entry {
    Section section;
    uint64_t offset;
  };
  // In order; at most req-hdr, res-hdr and one body entry.
  Entry entries[3];
  int count = 0;

  // The entry for `s`, or null.
  const Entry* Get(Section s) const;
  // The body entry (always the last one of a parsed value).
  const Entry& body() const { return entries[count - 1]; }
  // Length of the header section `s` (the distance to the next entry), or 0.
  uint64_t HeaderLength(Section s) const;
};

// Parses an Encapsulated value such as "req-hdr=0, res-hdr=45, res-body=120".
// Checks: known names, each at most once and in the order req-hdr, res-hdr,
// body; offsets decimal, starting at 0, strictly increasing; exactly one
// body entry (req-body, res-body, opt-body or null-body), last.
WireError ParseEncapsulated(std::string_view value, Encapsulated* out);
// Appends the value (without the "Encapsulated: " name), e.g.
// "req-hdr=0, null-body=75".
void AppendEncapsulated(std::string* out, const Encapsulated& e);

enum class Method { kOptions, kReqmod, kRespmod };
// "OPTIONS", "REQMOD", "RESPMOD".
std::string_view MethodName(Method m);
// Checks the sections against RFC 3507 section 4.4.1: requests REQMOD
// [req-hdr] req-body|null-body, RESPMOD [req-hdr] [res-hdr] res-body|null-body,
// OPTIONS opt-body|null-body; responses to REQMOD either of
// [req-hdr] req-body|null-body and [res-hdr] res-body|null-body, to RESPMOD
// [res-hdr] res-body|null-body, to OPTIONS opt-body|null-body.
WireError CheckEncapsulatedFor(const Encapsulated& e, Method method, bool response);

// ---------------------------------------------------------------------------
// Chunked bodies

// Incremental decoder of one chunked body, up to and including its last
// chunk and trailer.
//
//   std::string_view data; size_t used;
//   WireError e = d.Feed(buf, n, &used, &data);
//
// Feed consumes from the input until it has a run of chunk data to hand out
// (`data` then points into the input and `used` covers it), the body ends
// (done()), an error occurs (returned, and kept in error()), or the input is
// used up. Call again with the rest of the input. Nothing after the end of
// the body is consumed.
class ChunkedDecoder {
 public:
  ChunkedDecoder() = default;
  void Reset();
  WireError Feed(const char* in, size_t size, size_t* used, std::string_view* data);

  bool done() const { return state_ == State::kDone; }
  // The last chunk carried the "ieof" extension (the body ended in a preview).
  bool ieof() const { return ieof_; }
  WireError error() const { return error_; }
  // Data bytes handed out since the last Reset.
  uint64_t data_bytes() const { return data_bytes_; }

 private:
  enum class State { kSize, kExt, kSizeLf, kData, kDataCr, kDataLf, kTrailer, kDone, kError };
  WireError Fail(WireError e) {
    error_ = e;
    state_ = State::kError;
    return e;
  }
  WireError FinishSizeLine();
  // One byte outside chunk data and size digits, in the state it belongs
  // to; `*i` moves past it when it is taken.
  WireError Step(unsigned char c, size_t* i);
  WireError SizeByte(unsigned char c, size_t* i);
  WireError ExtensionByte(unsigned char c, size_t* i);
  WireError TrailerByte(unsigned char c, size_t* i);

  State state_ = State::kSize;
  uint64_t size_ = 0;  // size being read, then data left in the chunk
  size_t digits_ = 0;  // digits of the size line so far, leading zeros included
  std::string ext_;    // extension text of the current size line
  bool ieof_ = false;
  size_t trailer_bytes_ = 0;
  size_t trailer_line_ = 0;  // bytes in the current trailer line
  bool trailer_cr_ = false;
  uint64_t data_bytes_ = 0;
  WireError error_ = WireError::kNone;
};

// Writes "<hex size>\r\n" into `out` (room for kMaxChunkHeader bytes);
// returns the length. `size` must be below 16^kMaxChunkSizeDigits.
size_t FormatChunkHeader(char* out, uint64_t size);
// Appends one whole chunk ("<hex>\r\n<data>\r\n"); nothing for empty data.
void AppendChunk(std::string* out, std::string_view data);

// ---------------------------------------------------------------------------
// Composing header blocks

// True when `line` can go out as one header line: non-empty, no CR, LF or NUL.
bool IsSafeHeaderLine(std::string_view line);
// Appends `line` and CRLF.
void AppendLine(std::string* out, std::string_view line);
// Appends "name: value" and CRLF.
void AppendHeader(std::string* out, std::string_view name, std::string_view value);
// Appends the empty line that ends a block.
inline void AppendEndOfBlock(std::string* out) {
  out->append(kCrlf);
}

// Appends what follows the method on an ICAP request line, and the Host and
// User-Agent lines:
//   " icap://<url_host>:<port>/<service> ICAP/1.0\r\n"
//   "Host: <url_host>[:<port>]\r\nUser-Agent: <user_agent>\r\n"
// `url_host` is written as given (an IPv6 literal already in brackets);
// leading slashes of `service` are left out; Host names the port only when
// it is not 1344. The views must not point into `out`.
void AppendRequestTarget(std::string* out, std::string_view url_host, int port,
                         std::string_view service, std::string_view user_agent);

// Everything an ICAP request head says. Views and spans are only read
// during ComposeRequestHead, and must not point into the string it appends
// to.
struct RequestHead {
  Method method = Method::kRespmod;
  std::string_view target;                     // as made by AppendRequestTarget
  bool allow_204 = false;                      // "Allow: 204"
  bool allow_206 = false;                      // "Allow: 206" (both: "Allow: 204, 206")
  int preview = -1;                            // "Preview: <n>" (bytes); -1: no Preview header
  std::span<const std::string> icap_lines;     // extra ICAP header lines, in order
  std::span<const std::string> http_request;   // HTTP request block lines (req-hdr)
  std::span<const std::string> http_response;  // HTTP response block lines (res-hdr)
  bool has_body = false;  // a chunked body follows: req-body (REQMOD) or res-body
};

// Appends the whole head of `r`: the method and target, Allow, Preview, the
// extra ICAP lines, Encapsulated and the empty line, then the encapsulated
// HTTP blocks with their offsets. Empty lines are left out, and a block
// with no line left is not sent. REQMOD carries no HTTP response block and
// OPTIONS no HTTP block at all (their lines are not read); OPTIONS says
// null-body. Lines are written as given: callers check them with
// IsSafeHeaderLine first.
void ComposeRequestHead(std::string* out, const RequestHead& r);

// ---------------------------------------------------------------------------
// Helpers

// ASCII case-insensitive comparison.
bool EqualsIgnoreCase(std::string_view a, std::string_view b);
// A whole unsigned decimal number (digits only, at least one) not above `max`.
bool ParseDecimal(std::string_view text, uint64_t max, uint64_t* out);
// True when the comma-separated list `value` holds `token` (case-insensitive,
// spaces around items ignored), e.g. ListHasToken("204, 206", "206").
bool ListHasToken(std::string_view value, std::string_view token);
// The usual reason phrase of an ICAP status ("OK", "No Content", ...), or
// "Unknown".
std::string_view ReasonPhrase(int status);

}  // namespace icap
