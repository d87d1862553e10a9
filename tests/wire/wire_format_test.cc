/*
 * Drives the header block parser, the chunked decoder and the functions that write requests, and
 * compares their results with literal bytes and error codes. FeedInPieces cuts input at chosen
 * offsets and DecodeAll cuts it in equal steps, because the same bytes must give the same outcome
 * however they arrive. Both helpers stop once the parser is done, so the count they report also
 * shows whether it ran into the bytes behind its block or body. Composed request heads and encoded
 * chunks are read back through the parsers, which ties the two directions together.
 */
#include "wire/wire_format.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace icap {
namespace {

// Feeds `input` in pieces cut at `cuts` (sorted offsets); `used` receives the
// total consumed.

void FeedInPieces(HeaderBlockParser* p, std::string_view input, const std::vector<size_t>& cuts,
                  size_t* used) {
  size_t from = 0;
  *used = 0;
  std::vector<size_t> ends = cuts;
  // The end of the input acts as the last cut, so an empty `cuts` or one that ends early still
  // delivers all the bytes. For 102 bytes and cuts {10, 50} the pieces end at 10, 50 and 102.
  ends.push_back(input.size());
  for (size_t to : ends) {
    // Feed may take less than it was offered, so the rest of the piece is offered again until the
    // piece is used up, the block is done or an error is set.
    while (from < to && !p->done() && p->error() == WireError::kNone) {
      size_t n = p->Feed(input.data() + from, to - from);
      *used += n;
      from += n;
      // A call that takes nothing would repeat forever with the same bytes, so the piece is given
      // up here and its remainder goes out with the next one.
      if (n == 0) break;
    }
    // Bytes the parser left unread are kept: if it took 6 of a piece ending at 10, `from` stays at
    // 6 and the next piece starts there. Moving on to `to` would skip those bytes and lose part of
    // the input.
    from = to > from ? from : to;
    if (p->done() || p->error() != WireError::kNone) break;
  }
}

// Each line tries something of its own: a quoted value, a lower-case name with padding round its
// value, and an empty value. The last four bytes lie behind the blank line and must stay unread,
// which is why the tests use size() - 4 as the block length.
const std::string kResponse =
    "ICAP/1.0 200 OK\r\n"
    "ISTag: \"abc\"\r\n"
    "encapsulated:   res-hdr=0, res-body=38  \r\n"
    "X-Empty:\r\n"
    "\r\n"
    "BODY";

TEST(HeaderBlockParser, SameResultAtEverySplit) {
  const size_t block_len = kResponse.size() - 4;
  for (size_t a = 0; a <= kResponse.size(); ++a) {
    // The first cut visits each offset; the second starts on it and moves in strides of 7 to keep
    // the number of runs down. When b equals a the second piece is empty, so single cuts are
    // covered too.
    for (size_t b = a; b <= kResponse.size(); b += 7) {
      HeaderBlockParser p(HeaderBlockParser::Kind::kIcapResponse);
      size_t used = 0;
      FeedInPieces(&p, kResponse, {a, b}, &used);
      ASSERT_TRUE(p.done()) << a << "," << b;
      // The count is what catches a parser that reads on into BODY; the fields would look right
      // either way.
      ASSERT_EQ(used, block_len) << "must stop at the end of the block";
      EXPECT_EQ(p.status_line().status, 200);
      EXPECT_EQ(p.status_line().reason, "OK");
      // The value was sent with three spaces before it and two after, under a lower-case name, so
      // this needs both trimming and a lookup that ignores case. The "?" fallback keeps a missing
      // field apart from an empty one, which matters for X-Empty below.
      EXPECT_EQ(p.block().Find("Encapsulated").value_or("?"), "res-hdr=0, res-body=38");
      EXPECT_EQ(p.block().Find("ISTAG").value_or("?"), "\"abc\"");
      EXPECT_EQ(p.block().Find("x-empty").value_or("?"), "");
      EXPECT_FALSE(p.block().Find("Missing").has_value());
      EXPECT_EQ(p.block().raw(), kResponse.substr(0, block_len));
    }
  }
}

// Lines are read where they arrive, but the block keeps its own copy: the
// views stay right once the caller's buffer holds other bytes, at every split.
TEST(HeaderBlockParser, BlockOutlivesTheInputBuffer) {
  const size_t block_len = kResponse.size() - 4;
  for (size_t cut = 0; cut <= block_len; ++cut) {
    HeaderBlockParser p(HeaderBlockParser::Kind::kIcapResponse);
    for (auto [from, to] : {std::pair{size_t{0}, cut}, std::pair{cut, block_len}}) {
      // Each piece lives in a string of its own that is overwritten right after Feed and freed at
      // the end of the pass. A view still pointing into it would show '#' or freed memory in the
      // checks below. At cut 0 the first piece is empty and Feed must return 0 for it.
      std::string buffer = kResponse.substr(from, to - from);
      ASSERT_EQ(p.Feed(buffer.data(), buffer.size()), buffer.size());
      std::fill(buffer.begin(), buffer.end(), '#');
    }
    ASSERT_TRUE(p.done()) << cut;
    EXPECT_EQ(p.status_line().reason, "OK") << cut;
    EXPECT_EQ(p.block().start_line(), "ICAP/1.0 200 OK") << cut;
    EXPECT_EQ(p.block().Find("ISTag").value_or("?"), "\"abc\"") << cut;
    EXPECT_EQ(p.block().Find("Encapsulated").value_or("?"), "res-hdr=0, res-body=38") << cut;
    EXPECT_EQ(p.block().raw(), kResponse.substr(0, block_len)) << cut;
  }
}

// The kind decides how the start line is read: the request kind splits it into method and URI,
// while for HTTP only the whole start line is checked. Each Feed must take its full input, since
// both strings end exactly at the blank line.
TEST(HeaderBlockParser, RequestAndHttpKinds) {
  HeaderBlockParser req(HeaderBlockParser::Kind::kIcapRequest);
  std::string r = "RESPMOD icap://h:1344/echo ICAP/1.0\r\nHost: h\r\n\r\n";
  EXPECT_EQ(req.Feed(r.data(), r.size()), r.size());
  ASSERT_TRUE(req.done());
  EXPECT_EQ(req.request_line().method, "RESPMOD");
  EXPECT_EQ(req.request_line().uri, "icap://h:1344/echo");

  HeaderBlockParser http(HeaderBlockParser::Kind::kHttp);
  std::string h = "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\n";
  EXPECT_EQ(http.Feed(h.data(), h.size()), h.size());
  ASSERT_TRUE(http.done());
  EXPECT_EQ(http.block().start_line(), "HTTP/1.1 200 OK");
  ASSERT_EQ(http.block().fields().size(), 1u);
  // Reset reuses the parser for the next block.
  http.Reset();
  // Reset has to clear the done state as well as the content, otherwise the second Feed would find
  // a finished block and the same input could not be read again.
  EXPECT_FALSE(http.done());
  EXPECT_EQ(http.Feed(h.data(), h.size()), h.size());
  EXPECT_TRUE(http.done());
}

// One parser through blocks of many sizes, each on both sides of where its
// storage moves from the heap to a mapping of the whole limit, in an order
// that goes up and down; each block split at a few places.
TEST(HeaderBlockParser, ReusedForBlocksOfEverySize) {
  // Builds a block of `fields` fields named X-0, X-1 and so on, each filled with a letter chosen
  // by its index, so a value that ended up under the wrong name shows. The letters repeat after 26
  // fields.
  auto make = [](size_t fields, size_t value_len) {
    std::string s = "ICAP/1.0 200 OK\r\n";
    for (size_t i = 0; i < fields; ++i)
      s += "X-" + std::to_string(i) + ": " +
           std::string(value_len, static_cast<char>('a' + i % 26)) + "\r\n";
    return s + "\r\n";
  };
  // The pairs are field count and value length. One value of 980 bytes gives 17 + 5 + 980 + 2 + 2
  // = 1006 bytes and one of 1010 gives 1036, so the two lie on either side of 1024, as do the cuts
  // 1023 and 1025 below. Large blocks are followed by small ones to show that nothing of the
  // earlier block remains.
  const std::vector<std::pair<size_t, size_t>> sizes = {
      {0, 0},   {15, 1},   {16, 1},   {17, 1},   {2, 10},  {255, 200}, {256, 200},
      {1, 980}, {1, 1010}, {1, 2000}, {3, 8000}, {256, 1}, {1, 1},     {40, 30}};
  HeaderBlockParser p(HeaderBlockParser::Kind::kIcapResponse);
  for (const auto& [n, len] : sizes) {
    const std::string b = make(n, len);
    ASSERT_LE(b.size(), kMaxHeaderBlock);
    for (size_t cut : {size_t{0}, size_t{1}, size_t{1023}, size_t{1025}, size_t{5000}}) {
      // The parser is shared by all the passes, so it must be reset before each one; a finished
      // parser would not read the next block.
      p.Reset();
      size_t used = 0;
      // The cut is held to the block size because FeedInPieces does not check it: with cut 5000
      // and the 19-byte block of no fields it would read far past the end of the string.
      FeedInPieces(&p, b, {std::min(cut, b.size())}, &used);
      ASSERT_TRUE(p.done()) << n << "x" << len << " cut " << cut << ": "
                            << WireErrorName(p.error());
      EXPECT_EQ(used, b.size());
      EXPECT_EQ(p.block().raw(), b);
      ASSERT_EQ(p.block().fields().size(), n);
      // back() needs at least one field, and the first size has none. For 256 fields the last is
      // X-255, and 255 % 26 = 21 makes its value a run of 'v'.
      if (n > 0) {
        EXPECT_EQ(p.block().fields().back().name, "X-" + std::to_string(n - 1));
        EXPECT_EQ(p.block().fields().back().value,
                  std::string(len, static_cast<char>('a' + (n - 1) % 26)));
      }
    }
  }
}

// One malformed input with the error it must give; `name` appears only in the failure messages.
struct BadBlock {
  const char* name;
  HeaderBlockParser::Kind kind;
  std::string input;
  WireError error;
};

TEST(HeaderBlockParser, MalformedBlocksGiveTheirErrorAtEverySplit) {
  using K = HeaderBlockParser::Kind;
  // Each input breaks one rule, so the expected error does not depend on which check runs first.
  // "garbage" has no line end at all, so the version has to be refused before the line is
  // complete. The NUL case passes its length, 17 + 6 + 4 = 27, because a string built from the
  // bare literal would end at the NUL.
  const std::vector<BadBlock> cases = {
      {"http version", K::kIcapResponse, "HTTP/1.1 200 OK\r\n\r\n", WireError::kBadVersion},
      {"garbage", K::kIcapResponse, "garbage", WireError::kBadVersion},
      {"no reason space", K::kIcapResponse, "ICAP/1.0 200OK\r\n\r\n", WireError::kBadStatusCode},
      {"short code", K::kIcapResponse, "ICAP/1.0 20\r\n\r\n", WireError::kBadStatusCode},
      {"code range", K::kIcapResponse, "ICAP/1.0 999 X\r\n\r\n", WireError::kBadStatusCode},
      {"bare lf", K::kIcapResponse, "ICAP/1.0 200 OK\nX: y\r\n\r\n", WireError::kBadLineEnd},
      {"cr alone", K::kIcapResponse, "ICAP/1.0 200 OK\r\rX: y\r\n\r\n", WireError::kBadLineEnd},
      {"nul", K::kIcapResponse, std::string("ICAP/1.0 200 OK\r\nX: a\0b\r\n\r\n", 27),
       WireError::kBadCharacter},
      {"no colon", K::kIcapResponse, "ICAP/1.0 200 OK\r\nNoColon\r\n\r\n",
       WireError::kBadHeaderField},
      {"space in name", K::kIcapResponse, "ICAP/1.0 200 OK\r\nBad Name: x\r\n\r\n",
       WireError::kBadHeaderField},
      {"empty name", K::kIcapResponse, "ICAP/1.0 200 OK\r\n: x\r\n\r\n",
       WireError::kBadHeaderField},
      {"folded", K::kIcapResponse, "ICAP/1.0 200 OK\r\nA: b\r\n c\r\n\r\n",
       WireError::kFoldedHeader},
      {"long line", K::kIcapResponse,
       "ICAP/1.0 200 OK\r\nX: " + std::string(kMaxLineLength, 'a') + "\r\n\r\n",
       WireError::kLineTooLong},
      {"large block", K::kIcapResponse,
       "ICAP/1.0 200 OK\r\n" +
           [] {
             std::string s;
             while (s.size() <= kMaxHeaderBlock) s += "X-Fill: " + std::string(1000, 'f') + "\r\n";
             return s;
           }(),
       WireError::kBlockTooLarge},
      {"many fields", K::kIcapResponse,
       "ICAP/1.0 200 OK\r\n" +
           [] {
             std::string s;
             // The loop runs to kMaxHeaderFields inclusive, which gives one field more than
             // allowed. Six bytes a field keep the block well below its size limit, so the count
             // is what fails.
             for (size_t i = 0; i <= kMaxHeaderFields; ++i) s += "A: b\r\n";
             return s + "\r\n";
           }(),
       WireError::kTooManyFields},
      {"empty start", K::kHttp, "\r\nA: b\r\n\r\n", WireError::kEmptyStartLine},
      {"request no uri", K::kIcapRequest, "OPTIONS  ICAP/1.0\r\n\r\n", WireError::kBadUri},
      {"request version", K::kIcapRequest, "OPTIONS icap://x/ ICAP/2.0\r\n\r\n",
       WireError::kBadVersion},
      {"request parts", K::kIcapRequest, "OPTIONS\r\n\r\n", WireError::kBadStartLine},
      {"request method", K::kIcapRequest, "OP(T) icap://x/ ICAP/1.0\r\n\r\n",
       WireError::kBadMethod},
  };
  for (const BadBlock& c : cases) {
    // Short inputs are cut at each offset and those above 2000 bytes only at each 997th, which
    // bounds the time for the large blocks. Cut 0 delivers the input whole.
    for (size_t cut = 0; cut <= c.input.size(); cut += (c.input.size() > 2000 ? 997 : 1)) {
      HeaderBlockParser p(c.kind);
      size_t used = 0;
      FeedInPieces(&p, c.input, {cut}, &used);
      EXPECT_FALSE(p.done()) << c.name;
      ASSERT_EQ(p.error(), c.error) << c.name << " cut " << cut << ": " << WireErrorName(p.error());
      // Once failed, the parser takes nothing more.
      EXPECT_EQ(p.Feed("x", 1), 0u);
    }
  }
}

// A line that fails is not kept: what the block holds stays within its
// limit at every split, and is exactly the lines before it when the block
// comes in one piece.
TEST(HeaderBlockParser, FailedLineIsNotKept) {
  using K = HeaderBlockParser::Kind;
  const std::string start = "HTTP/1.1 200 OK\r\n";
  // `limit` is the block size handed to the parser. In the first case the start line takes 17 of
  // the 30 bytes allowed and the next line would need 45 more. The bad byte's literal is written
  // in two parts because "\x01cd" would be read as one longer hex escape.
  const struct {
    const char* name;
    std::string input;
    size_t limit;
    WireError error;
  } cases[] = {
      {"block too large", start + "X: " + std::string(40, 'a') + "\r\n\r\n", 30,
       WireError::kBlockTooLarge},
      {"line too long", start + "X: " + std::string(kMaxLineLength, 'a') + "\r\n\r\n",
       kMaxHeaderBlock, WireError::kLineTooLong},
      {"bad byte", start + "X: ab\x01" + "cd\r\n\r\n", kMaxHeaderBlock, WireError::kBadCharacter},
  };
  for (const auto& c : cases) {
    for (size_t cut = 0; cut <= c.input.size(); cut += (c.input.size() > 200 ? 331 : 1)) {
      HeaderBlockParser p(K::kHttp, c.limit);
      size_t used = 0;
      FeedInPieces(&p, c.input, {cut}, &used);
      ASSERT_EQ(p.error(), c.error) << c.name << " cut " << cut;
      EXPECT_LE(p.size(), c.limit) << c.name << " cut " << cut;
      // Only the uncut input gives an exact size: the start line's 17 bytes and nothing of the
      // line that failed. With a cut the test asks no more than that the limit holds.
      if (cut == 0) {
        EXPECT_EQ(p.size(), start.size()) << c.name;
      }
    }
  }
}

// The scan passes over long runs of ordinary bytes a word at a time: a bad
// byte is found at every position of such a run, each kind of bad byte, and
// bytes above 0x7f (and tabs) pass.
TEST(HeaderBlockParser, BadByteFoundAtEveryPositionOfALongValue) {
  const std::string head = "ICAP/1.0 200 OK\r\nX-Long: ";
  const std::string value = "abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  // The bytes sit at the edges of what is refused: 0x00 and 0x1f bound the controls and 0x7f is
  // DEL. The line feed is in the list because it is refused too, but with an error of its own.
  const std::vector<char> bad = {'\0', '\x01', '\x1f', '\x7f', '\n'};
  for (size_t at = 0; at < value.size(); ++at) {
    for (char b : bad) {
      std::string v = value;
      v[at] = b;
      const std::string input = head + v + "\r\n\r\n";
      HeaderBlockParser p(HeaderBlockParser::Kind::kIcapResponse);
      const size_t used = p.Feed(input.data(), input.size());
      const WireError want = b == '\n' ? WireError::kBadLineEnd : WireError::kBadCharacter;
      ASSERT_EQ(p.error(), want) << "at " << at << " byte " << int(b);
      // The bad byte itself counts as consumed: with 25 bytes of head and the byte at position 0,
      // Feed returns 26.
      EXPECT_EQ(used, head.size() + at + 1) << "at " << at << " byte " << int(b);
      // Bytes after the bad one (a space, which a borrow of the word test
      // could flag, or a second bad byte) do not move where it is found.
      for (char after : {' ', '\x01', '\x7f'}) {
        // The last position has no byte of the value after it; writing there would go past the end
        // of the string.
        if (at + 1 >= value.size()) break;
        std::string w = v;
        w[at + 1] = after;
        const std::string again = head + w + "\r\n\r\n";
        HeaderBlockParser q(HeaderBlockParser::Kind::kIcapResponse);
        EXPECT_EQ(q.Feed(again.data(), again.size()), head.size() + at + 1)
            << "at " << at << " byte " << int(b) << " then " << int(after);
        EXPECT_EQ(q.error(), want);
      }
    }
    // These lie next to the refused ones or look like them to a scan on whole words: 0x80 and 0xff
    // have the top bit set, '~' is just below DEL, and tab is the one control that passes.
    for (char ok : {'\x80', '\xff', '\t', ' ', '~'}) {
      std::string v = value;
      v[at] = ok;
      const std::string input = head + v + "\r\n\r\n";
      HeaderBlockParser p(HeaderBlockParser::Kind::kIcapResponse);
      EXPECT_EQ(p.Feed(input.data(), input.size()), input.size());
      ASSERT_TRUE(p.done()) << "at " << at << " byte " << int(ok) << ": "
                            << WireErrorName(p.error());
      // Only one byte of `v` was replaced, so the trimming loops stop after at most one step and
      // cannot empty the view. A space or tab inside the value stays in it.
      std::string_view trimmed = v;  // a space or tab at either end is not in the value
      while (trimmed.front() == ' ' || trimmed.front() == '\t') trimmed.remove_prefix(1);
      while (trimmed.back() == ' ' || trimmed.back() == '\t') trimmed.remove_suffix(1);
      EXPECT_EQ(p.block().Find("X-Long").value_or("?"), trimmed);
    }
  }
}

// Offsets count from the start of the encapsulated part, so a header's length is the next entry's
// offset less its own: 45 - 0 = 45 and 120 - 45 = 75. The body is the last entry and has no end
// here.
TEST(Encapsulated, ParseAndFormat) {
  Encapsulated e;
  ASSERT_EQ(ParseEncapsulated("req-hdr=0, res-hdr=45,res-body=120", &e), WireError::kNone);
  ASSERT_EQ(e.count, 3);
  EXPECT_EQ(e.HeaderLength(Section::kReqHdr), 45u);
  EXPECT_EQ(e.HeaderLength(Section::kResHdr), 75u);
  EXPECT_EQ(e.body().section, Section::kResBody);
  EXPECT_EQ(e.body().offset, 120u);
  std::string out;
  AppendEncapsulated(&out, e);
  EXPECT_EQ(out, "req-hdr=0, res-hdr=45, res-body=120");
  // The last argument is false for a request, as in the check of composed heads further down. The
  // same list is refused with true, and refused for REQMOD because of its response parts.
  EXPECT_EQ(CheckEncapsulatedFor(e, Method::kRespmod, false), WireError::kNone);
  EXPECT_EQ(CheckEncapsulatedFor(e, Method::kRespmod, true), WireError::kEncapsulatedNotAllowed);
  EXPECT_EQ(CheckEncapsulatedFor(e, Method::kReqmod, false), WireError::kEncapsulatedNotAllowed);

  // `e` still holds three entries from the first parse, so a count of 2 also shows that parsing
  // replaces the old list. Spaces and tabs may stand round names, '=' and commas, and case does
  // not matter.
  ASSERT_EQ(ParseEncapsulated(" REQ-HDR = 0 ,\tnull-body=9 ", &e), WireError::kNone);
  EXPECT_EQ(e.count, 2);
  EXPECT_EQ(e.body().offset, 9u);
  ASSERT_EQ(ParseEncapsulated("null-body=0", &e), WireError::kNone);
  EXPECT_EQ(CheckEncapsulatedFor(e, Method::kOptions, true), WireError::kNone);
  ASSERT_EQ(ParseEncapsulated("res-hdr=0, null-body=30", &e), WireError::kNone);
  // With true a REQMOD may carry res-hdr, which was refused for it with false above; OPTIONS may
  // not carry it.
  EXPECT_EQ(CheckEncapsulatedFor(e, Method::kReqmod, true), WireError::kNone);
  EXPECT_EQ(CheckEncapsulatedFor(e, Method::kOptions, true), WireError::kEncapsulatedNotAllowed);

  // The rules behind the errors: the first offset is 0, offsets rise strictly, names keep their
  // order without repeats, and exactly one body entry ends the list. An empty item is a syntax
  // error, while an empty name before '=' counts as unknown. The 20-digit offset does not fit in
  // 64 bits.
  const std::vector<std::pair<std::string, WireError>> bad = {
      {"", WireError::kBadEncapsulated},
      {"req-hdr", WireError::kBadEncapsulated},
      {"req-hdr=0,", WireError::kBadEncapsulated},
      {"req-hdr=x, null-body=3", WireError::kBadEncapsulated},
      {"req-hdr=-1, null-body=3", WireError::kBadEncapsulated},
      {"req-hdr=0, null-body=99999999999999999999", WireError::kBadEncapsulated},
      {"foo-hdr=0, null-body=3", WireError::kEncapsulatedUnknownName},
      {"res-hdr=0, req-hdr=10, null-body=30", WireError::kEncapsulatedBadOrder},
      {"req-hdr=0, req-hdr=10, null-body=30", WireError::kEncapsulatedBadOrder},
      {"req-hdr=0, res-hdr=0, null-body=30", WireError::kEncapsulatedBadOrder},
      {"req-hdr=5, null-body=30", WireError::kEncapsulatedBadOrder},
      {"req-hdr=0, res-hdr=20", WireError::kEncapsulatedNoBody},
      {"null-body=0, req-body=10", WireError::kEncapsulatedNoBody},
      {"=0, null-body=3", WireError::kEncapsulatedUnknownName},
      {" , null-body=3", WireError::kBadEncapsulated},
      {"req-hdr=0=1, null-body=3", WireError::kBadEncapsulated},
      {"req-hdr=0, null-body=3,", WireError::kBadEncapsulated},
      {"req-hdr=0, null-body", WireError::kBadEncapsulated},
  };
  for (const auto& [text, error] : bad) EXPECT_EQ(ParseEncapsulated(text, &e), error) << text;
}

// Decodes `input` fed in pieces of `step` bytes; returns the data and the error.
WireError DecodeAll(std::string_view input, size_t step, std::string* data, size_t* consumed,
                    ChunkedDecoder* d) {
  size_t pos = 0;
  while (pos < input.size() && !d->done()) {
    size_t end = std::min(input.size(), pos + step);
    // One call may use only part of what it is given and return one run of data, so the rest is
    // offered again. The loop relies on Feed moving forward or finishing whenever it reports no
    // error.
    while (pos < end && !d->done()) {
      size_t used = 0;
      std::string_view piece;
      WireError e = d->Feed(input.data() + pos, end - pos, &used, &piece);
      // On an error `consumed` is left as the caller set it, while the data decoded so far is
      // already in `data`.
      if (e != WireError::kNone) return e;
      data->append(piece);
      pos += used;
    }
  }
  *consumed = pos;
  // Running out of input before the body ends is no error here, so callers that need a whole body
  // must also check done().
  return WireError::kNone;
}

TEST(ChunkedDecoder, DecodesAtEverySplit) {
  // The second size is hex with an upper-case digit: 1A is 26, the length of the alphabet, and 5 +
  // 26 gives the 31 data bytes expected below. Extensions and the trailer must be passed over
  // without reaching the data.
  const std::string body =
      "5\r\nhello\r\n1A;name=value; other\r\nabcdefghijklmnopqrstuvwxyz\r\n"
      "0; ieof\r\nTrailer: x\r\n\r\nNEXT";
  for (size_t step = 1; step <= body.size(); ++step) {
    ChunkedDecoder d;
    std::string data;
    size_t consumed = 0;
    ASSERT_EQ(DecodeAll(body, step, &data, &consumed, &d), WireError::kNone) << step;
    ASSERT_TRUE(d.done());
    EXPECT_TRUE(d.ieof());
    EXPECT_EQ(data, "helloabcdefghijklmnopqrstuvwxyz");
    EXPECT_EQ(d.data_bytes(), 31u);
    EXPECT_EQ(consumed, body.size() - 4) << "must stop after the body";
  }
  ChunkedDecoder d;
  std::string data;
  size_t consumed = 0;
  // A plain last chunk fed byte by byte ends the body without setting ieof, so the flag has to
  // come from the extension and not from the zero size.
  ASSERT_EQ(DecodeAll(kLastChunk, 1, &data, &consumed, &d), WireError::kNone);
  EXPECT_TRUE(d.done());
  EXPECT_FALSE(d.ieof());
  EXPECT_EQ(data, "");
}

TEST(ChunkedDecoder, MalformedBodiesGiveTheirError) {
  // 8000000000000001 is 2^63 + 1, one above the largest size taken, and 10000000000000000 is 2^64,
  // which would wrap to 0 in 64 bits. Digits and extension share one line bound, but the error
  // depends on where it is passed: kLineTooLong in the digits, kBadChunkExtension in the
  // extension. The ieof extension is refused on a chunk that has data.
  const std::vector<std::pair<std::string, WireError>> cases = {
      {"\r\n", WireError::kBadChunkSize},
      {"g\r\n", WireError::kBadChunkSize},
      {"5x\r\nhello\r\n0\r\n\r\n", WireError::kBadChunkSize},
      {"5\nhello\r\n0\r\n\r\n", WireError::kBadLineEnd},
      {"5\r\rhello\r\n0\r\n\r\n", WireError::kBadLineEnd},
      {"8000000000000001\r\n", WireError::kChunkSizeTooLarge},
      {"10000000000000000\r\n", WireError::kChunkSizeTooLarge},
      {"00000000000000000fffffffffffffffff\r\n", WireError::kChunkSizeTooLarge},
      {std::string(kMaxChunkLine, '0') + "5\r\nhello\r\n0\r\n\r\n", WireError::kLineTooLong},
      {"5\r\nhelloX\r\n0\r\n\r\n", WireError::kBadChunkEnd},
      {"5\r\nhello\rX0\r\n\r\n", WireError::kBadChunkEnd},
      {"5; ieof\r\nhello\r\n0\r\n\r\n", WireError::kBadChunkExtension},
      {"5 x\r\nhello\r\n0\r\n\r\n", WireError::kBadChunkExtension},
      {"5;=v\r\nhello\r\n0\r\n\r\n", WireError::kBadChunkExtension},
      {"5;" + std::string(kMaxChunkLine, 'e') + "\r\n", WireError::kBadChunkExtension},
      {std::string(kMaxChunkLine - 10, '0') + "5;" + std::string(10, 'e') + "\r\n",
       WireError::kBadChunkExtension},
      {"0\r\nT: x\n\r\n", WireError::kBadLineEnd},
      {"0\r\n" + std::string(kMaxTrailer, 't') + "\r\n\r\n", WireError::kTrailerTooLarge},
  };
  for (const auto& [input, error] : cases) {
    for (size_t step : {size_t{1}, size_t{3}, input.size()}) {
      ChunkedDecoder d;
      std::string data;
      size_t consumed = 0;
      EXPECT_EQ(DecodeAll(input, step, &data, &consumed, &d), error)
          << input.substr(0, 40) << " step " << step;
      // The decoder must keep the error it returned, so a caller can still ask for it after Feed
      // has come back.
      EXPECT_EQ(d.error(), error);
    }
  }
}

// Sizes are bounded by value: leading zeros are passed over, up to the
// bound on the line, and every size up to 2^63 is taken.
TEST(ChunkedDecoder, SizesBoundedByValueNotDigits) {
  // In the second body both size lines hold kMaxChunkLine - 3 digits, which with CR LF is one byte
  // under the bound. A limit on the number of digits would refuse them although the values are 5
  // and 0.
  const std::vector<std::string> bodies = {
      "0000000000000000000005\r\nhello\r\n0\r\n\r\n",
      std::string(kMaxChunkLine - 4, '0') + "5\r\nhello\r\n" + std::string(kMaxChunkLine - 3, '0') +
          "\r\n\r\n",
      "00005;ext=1\r\nhello\r\n000; ieof\r\n\r\n",
  };
  for (const std::string& body : bodies) {
    for (size_t step : {size_t{1}, size_t{7}, body.size()}) {
      ChunkedDecoder d;
      std::string data;
      size_t consumed = 0;
      ASSERT_EQ(DecodeAll(body, step, &data, &consumed, &d), WireError::kNone)
          << body.substr(0, 40) << " step " << step;
      EXPECT_TRUE(d.done());
      EXPECT_EQ(data, "hello");
      EXPECT_EQ(consumed, body.size());
    }
  }
  // The largest sizes are read without error; their data is still to come.
  for (const std::string& line :
       {std::string("8000000000000000\r\n"), std::string("1000000000000000\r\n"),
        std::string("0000000000000000007fffffffffffffff\r\nab")}) {
    // The sizes are 2^63, 2^60 and 2^63 - 1, the last behind leading zeros and followed by two of
    // its data bytes. No error together with done() false means the decoder took the size and
    // waits for more data.
    ChunkedDecoder d;
    std::string data;
    size_t consumed = 0;
    EXPECT_EQ(DecodeAll(line, line.size(), &data, &consumed, &d), WireError::kNone) << line;
    EXPECT_FALSE(d.done());
  }
}

TEST(ChunkEncoding, RoundTrip) {
  char head[kMaxChunkHeader];
  // The function returns the length it wrote, and the string is built from that length and not
  // from a terminator. Sizes come out in lower-case hex without leading zeros.
  EXPECT_EQ(std::string(head, FormatChunkHeader(head, 0)), "0\r\n");
  EXPECT_EQ(std::string(head, FormatChunkHeader(head, 255)), "ff\r\n");
  EXPECT_EQ(std::string(head, FormatChunkHeader(head, 0x123456789abcdefULL)),
            "123456789abcdef\r\n");
  std::string wire;
  AppendChunk(&wire, "abc");
  // An empty piece must not be written as a chunk of size 0, since that would end the body: the
  // decoder would stop there and the 300 bytes after it would be missing from `data`.
  AppendChunk(&wire, "");
  AppendChunk(&wire, std::string(300, 'z'));
  wire += kLastChunk;
  ChunkedDecoder d;
  std::string data;
  size_t consumed = 0;
  ASSERT_EQ(DecodeAll(wire, wire.size(), &data, &consumed, &d), WireError::kNone);
  EXPECT_TRUE(d.done());
  EXPECT_EQ(data, "abc" + std::string(300, 'z'));
}

TEST(Helpers, TokensAndNumbers) {
  EXPECT_TRUE(ListHasToken("204, 206", "206"));
  EXPECT_TRUE(ListHasToken("keep-alive,  Close ", "close"));
  // A token must match as a whole, so the start of a longer one is not enough.
  EXPECT_FALSE(ListHasToken("2040", "204"));
  uint64_t v = 0;
  EXPECT_TRUE(ParseDecimal("4096", 1u << 20, &v));
  EXPECT_EQ(v, 4096u);
  // No digits, a value above the given maximum and a trailing space are each refused; the parser
  // does not stop quietly at the first byte that is no digit.
  EXPECT_FALSE(ParseDecimal("", 10, &v));
  EXPECT_FALSE(ParseDecimal("11", 10, &v));
  EXPECT_FALSE(ParseDecimal("1 ", 100, &v));
  EXPECT_FALSE(IsSafeHeaderLine("X: a\r\nY: b"));
  EXPECT_TRUE(IsSafeHeaderLine("X: a"));
  std::string block;
  AppendLine(&block, "HTTP/1.1 200 OK");
  AppendHeader(&block, "Content-Length", "0");
  AppendEndOfBlock(&block);
  EXPECT_EQ(block, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
}

// Every pair of bytes, at every position of a word: equal ignoring case
// only when equal, or the two cases of one ASCII letter.
TEST(Helpers, EqualsIgnoreCaseOnEveryPairOfBytes) {
  const auto lower = [](int c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; };
  for (int x = 0; x < 256; ++x) {
    for (int y = 0; y < 256; ++y) {
      // Only the 26 ASCII letters fold. '@' (64) and '`' (96) also differ by 32, as 'K' and 'k'
      // do, but `lower` leaves both alone, so they must compare unequal; a comparison that just
      // ignored that bit would fail here.
      const bool want = lower(x) == lower(y);
      for (size_t at : {size_t{0}, size_t{5}}) {
        std::string a = "Field-", b = "fIELD-";
        a[at] = static_cast<char>(x);
        b[at] = static_cast<char>(y);
        ASSERT_EQ(EqualsIgnoreCase(a, b), want) << x << " " << y << " at " << at;
      }
    }
  }
  EXPECT_FALSE(EqualsIgnoreCase("Encapsulated", "Encapsulate"));
}

}  // namespace
}  // namespace icap

namespace icap {
namespace {

// The URI names the port in both cases, while Host leaves out 1344. A service path given with two
// leading slashes or with none comes out with exactly one. The text starts with a space because
// the method is put in front of it.
TEST(RequestTarget, PortInHostOnlyWhenNotTheDefault) {
  std::string t;
  AppendRequestTarget(&t, "[::1]", 1344, "//echo", "pellidor/1.0.0");
  EXPECT_EQ(t, " icap://[::1]:1344/echo ICAP/1.0\r\nHost: [::1]\r\nUser-Agent: pellidor/1.0.0\r\n");
  t.clear();
  AppendRequestTarget(&t, "icap.example", 11344, "av/scan", "x");
  EXPECT_EQ(t,
            " icap://icap.example:11344/av/scan ICAP/1.0\r\nHost: icap.example:11344\r\n"
            "User-Agent: x\r\n");
}

TEST(ComposeRequestHead, ByteForByte) {
  const std::string target = " icap://h:1344/s ICAP/1.0\r\nHost: h\r\nUser-Agent: u\r\n";
  const std::vector<std::string> req = {"GET http://o/a.txt HTTP/1.1", "Host: o"};
  // The empty string in the middle must be dropped: written as a line, it would end the HTTP
  // header block before Content-Length.
  const std::vector<std::string> res = {"HTTP/1.1 200 OK", "", "Content-Length: 3"};
  const std::vector<std::string> empty_lines = {"", ""};
  const std::vector<std::string> extra = {"X-Client-IP: 10.0.0.1", "", "X-Two: 2"};
  const std::vector<std::string> none;
  // req block: 29 + 9 + 2 = 40 bytes; res block: 17 + 19 + 2 = 38 bytes.
  const std::string req_block = "GET http://o/a.txt HTTP/1.1\r\nHost: o\r\n\r\n";
  const std::string res_block = "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\n";
  struct Row {
    const char* name;
    RequestHead head;
    std::string want;
  };
  // After the target come the flags for Allow 204 and 206, the preview size (-1 for none), the
  // extra lines, the request and response lines, and whether a body follows. With both blocks the
  // body starts at 40 + 38 = 78. OPTIONS sends null-body=0 even though its row has blocks and a
  // body flag.
  const std::vector<Row> rows = {
      {"OPTIONS",
       {Method::kOptions, target, false, false, -1, none, req, res, true},
       "OPTIONS" + target + "Encapsulated: null-body=0\r\n\r\n"},
      {"RESPMOD with both blocks and a body",
       {Method::kRespmod, target, true, false, -1, none, req, res, true},
       "RESPMOD" + target +
           "Allow: 204\r\nEncapsulated: req-hdr=0, res-hdr=40, res-body=78\r\n\r\n" + req_block +
           res_block},
      {"RESPMOD without body",
       {Method::kRespmod, target, false, false, -1, none, none, res, false},
       "RESPMOD" + target + "Encapsulated: res-hdr=0, null-body=38\r\n\r\n" + res_block},
      {"RESPMOD: Allow 206 only, preview 0, extra lines",
       {Method::kRespmod, target, false, true, 0, extra, none, res, true},
       "RESPMOD" + target +
           "Allow: 206\r\nPreview: 0\r\nX-Client-IP: 10.0.0.1\r\nX-Two: 2\r\n"
           "Encapsulated: res-hdr=0, res-body=38\r\n\r\n" +
           res_block},
      {"RESPMOD: both Allows and a preview",
       {Method::kRespmod, target, true, true, 4096, none, req, none, true},
       "RESPMOD" + target +
           "Allow: 204, 206\r\nPreview: 4096\r\n"
           "Encapsulated: req-hdr=0, res-body=40\r\n\r\n" +
           req_block},
      {"REQMOD leaves the response block out",
       {Method::kReqmod, target, true, false, -1, none, req, res, false},
       "REQMOD" + target + "Allow: 204\r\nEncapsulated: req-hdr=0, null-body=40\r\n\r\n" +
           req_block},
      {"REQMOD with a body",
       {Method::kReqmod, target, false, false, 10, none, req, none, true},
       "REQMOD" + target + "Preview: 10\r\nEncapsulated: req-hdr=0, req-body=40\r\n\r\n" +
           req_block},
      {"blocks of empty lines are not sent",
       {Method::kRespmod, target, false, false, -1, empty_lines, empty_lines, empty_lines, true},
       "RESPMOD" + target + "Encapsulated: res-body=0\r\n\r\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::string out = "kept|";
    ComposeRequestHead(&out, row.head);
    EXPECT_EQ(out, "kept|" + row.want);
    // The offsets it writes are those the parser checks.
    HeaderBlockParser p(HeaderBlockParser::Kind::kIcapRequest);
    // Drops the five bytes of "kept|", which are there to show that composing appends to the
    // string instead of replacing it.
    const std::string head = out.substr(5);
    p.Feed(head.data(), head.size());
    ASSERT_TRUE(p.done());
    Encapsulated enc;
    ASSERT_EQ(ParseEncapsulated(p.block().Find("Encapsulated").value_or(""), &enc),
              WireError::kNone);
    EXPECT_EQ(CheckEncapsulatedFor(enc, row.head.method, false), WireError::kNone);
    // Nothing follows the HTTP blocks, so the ICAP block plus the body offset must come to the
    // whole head. With both blocks that is the size of the ICAP block plus 78; an offset wrong by
    // one byte fails here.
    EXPECT_EQ(p.size() + enc.body().offset, head.size());
  }
}

}  // namespace
}  // namespace icap

namespace icap {
namespace {

// Every byte value at every position of lines of 1 to 40 bytes (the word
// scan's whole words, the overlapping last word and the short lines):
// only CR, LF and NUL make a line unsafe, wherever they are.
TEST(IsSafeHeaderLine, EveryByteAtEveryPosition) {
  // An empty line is refused as well, since a blank line would end the header block.
  EXPECT_FALSE(IsSafeHeaderLine(""));
  // Around the bytes that matter: the other controls, DEL and bytes above
  // 0x7f, whose borrows must not hide or fake a line break.
  const std::string fills[] = {"a", "\x80", "\xff", "\t", "\x0e", "\x01"};
  for (const std::string& fill : fills) {
    for (size_t len = 1; len <= 40; ++len) {
      const std::string base(len, fill[0]);
      // The fill alone must pass first; otherwise a refusal in the loop below could come from the
      // surrounding bytes and not from the one placed at `pos`.
      ASSERT_TRUE(IsSafeHeaderLine(base)) << len;
      for (size_t pos = 0; pos < len; ++pos) {
        for (int c = 0; c < 256; ++c) {
          std::string line = base;
          line[pos] = static_cast<char>(c);
          const bool want = c != '\r' && c != '\n' && c != '\0';
          ASSERT_EQ(IsSafeHeaderLine(line), want)
              << "fill " << int(static_cast<unsigned char>(fill[0])) << " len " << len << " pos "
              << pos << " byte " << c;
        }
      }
    }
  }
}

// Views into a longer buffer: bytes just past the view are not looked at.
TEST(IsSafeHeaderLine, LooksOnlyInsideTheView) {
  // The view always ends at offset 24, directly before the CR, and grows towards the front.
  // Reading a whole word beyond its end would meet CR, LF or NUL and wrongly refuse it. The last
  // check covers offsets 17 to 24 and so takes in the CR as its final byte.
  const std::string buffer = std::string(24, 'x') + "\r\n" + std::string(8, '\0');
  for (size_t len = 1; len <= 24; ++len)
    EXPECT_TRUE(IsSafeHeaderLine(std::string_view(buffer).substr(24 - len, len))) << len;
  EXPECT_FALSE(IsSafeHeaderLine(std::string_view(buffer).substr(17, 8)));
}

TEST(AppendEncapsulated, LargestOffsetsAndEveryName) {
  Encapsulated e;
  e.entries[0] = {Section::kReqHdr, 0};
  // The largest 64-bit value needs 20 digits, the most room a number can take. The next offset is
  // smaller, which ParseEncapsulated is not asked about here: the writer puts out the entries as
  // they stand.
  e.entries[1] = {Section::kResHdr, 18446744073709551615ull};
  e.entries[2] = {Section::kNullBody, 1000000000};
  e.count = 3;
  std::string out = "x";
  AppendEncapsulated(&out, e);
  EXPECT_EQ(out, "xreq-hdr=0, res-hdr=18446744073709551615, null-body=1000000000");
  for (Section s : {Section::kReqBody, Section::kResBody, Section::kOptBody}) {
    Encapsulated one;
    one.entries[0] = {s, 9};
    one.count = 1;
    out.clear();
    AppendEncapsulated(&out, one);
    EXPECT_EQ(out, std::string(SectionName(s)) + "=9");
  }
}

TEST(ComposeRequestHead, LargestPreviewAndLongLines) {
  const std::string target = " icap://h:1344/s ICAP/1.0\r\nHost: h\r\nUser-Agent: u\r\n";
  const std::vector<std::string> res = {std::string(5000, 'r')};
  const std::vector<std::string> extra = {std::string(300, 'x')};
  // The preview is the largest 32-bit signed value. The response block is one line of 5000 bytes,
  // and its line end and the blank line bring the body offset to 5004.
  RequestHead head{Method::kRespmod, target, false, false, 2147483647, extra, {}, res, true};
  std::string out(1000, 'k');
  ComposeRequestHead(&out, head);
  EXPECT_EQ(out, std::string(1000, 'k') + "RESPMOD" + target + "Preview: 2147483647\r\n" +
                     extra[0] + "\r\nEncapsulated: res-hdr=0, res-body=5004\r\n\r\n" + res[0] +
                     "\r\n\r\n");
  std::string line;
  AppendHeader(&line, "", "");
  // Neither helper treats empty text specially: a header still gets its colon and space, and an
  // empty line becomes a bare CR LF, which ends a block. Leaving out empty lines is therefore up
  // to the caller, as ComposeRequestHead does.
  EXPECT_EQ(line, ": \r\n");
  AppendLine(&line, "");
  EXPECT_EQ(line, ": \r\n\r\n");
}

}  // namespace
}  // namespace icap
