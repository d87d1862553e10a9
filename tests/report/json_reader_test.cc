// The strict JSON reader: accepted values, every kind of malformed text with
// the column and message it must give, the limits, and lines read in chunks
// of any size.
#include "json.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "temp_dir.h"

namespace pellidor::report::json {
namespace {

TEST(JsonReader, ReadsTheValuesOfAPerSecondLine) {
  auto r = parse(
      R"( {"type":"second","t":3,"x":-1.5e2,"ok":true,"no":null,"s":"a\"\\\/\n\u00e9\ud83d\ude00","a":[1,[2],{}]} )");
  ASSERT_TRUE(r.value) << r.error.message;
  const Value& v = *r.value;
  EXPECT_EQ(v.get("type")->string, "second");
  EXPECT_TRUE(v.get("t")->is_integer);
  EXPECT_EQ(v.get("t")->integer, 3);
  // A number with a fraction or an exponent is not marked as an integer, even though -1.5e2 is the
  // whole number -150.
  EXPECT_FALSE(v.get("x")->is_integer);
  EXPECT_DOUBLE_EQ(v.get("x")->number, -150);
  EXPECT_TRUE(v.get("ok")->boolean);
  EXPECT_EQ(v.get("no")->kind, Kind::null);
  EXPECT_EQ(v.get("s")->string, "a\"\\/\n\xc3\xa9\xf0\x9f\x98\x80");
  ASSERT_EQ(v.get("a")->items.size(), 3u);
  EXPECT_EQ(v.get("a")->items[1].items[0].integer, 2);
  // An absent member gives a null pointer, unlike a member whose value is null, which gives a
  // Value of kind null.
  EXPECT_EQ(v.get("missing"), nullptr);
}

TEST(JsonReader, KeepsLargeCountsExact) {
  // A double has 53 bits of precision and would round the first number up to 2^63, so integers
  // need a field of their own.
  auto r = parse(R"({"n":9223372036854775807,"big":18446744073709551616})");
  ASSERT_TRUE(r.value);
  EXPECT_TRUE(r.value->get("n")->is_integer);
  EXPECT_EQ(r.value->get("n")->integer, INT64_MAX);
  // Beyond int64: kept as a double, not wrapped.
  EXPECT_FALSE(r.value->get("big")->is_integer);
  EXPECT_DOUBLE_EQ(r.value->get("big")->number, 18446744073709551616.0);
}

// The column counts bytes from 1. When the text ends too early it is one past the last byte, so
// the four bytes of "abc without its closing quote give column 5.
struct Bad {
  std::string text;
  std::size_t column;
  std::string message;
};

TEST(JsonReader, RejectsMalformedTextWithItsColumn) {
  // The column is where the faulty part starts, not where parsing gave up: a repeated name points
  // at its second opening quote, an out-of-range number at its first digit, and a broken UTF-8
  // sequence at its first byte. A lone surrogate is reported just after its four hex digits.
  const std::vector<Bad> cases = {
      {"", 1, "unexpected end of text, a value was expected"},
      {"{\"a\":1", 7, "unexpected end of text inside an object"},
      {"{\"a\":1,}", 8, "a member name in double quotes was expected"},
      {"[1,2,]", 6, "unexpected character ']'"},
      {"[1 2]", 4, "',' or ']' was expected"},
      {"{\"a\" 1}", 6, "':' was expected after a member name"},
      {"{\"a\":1,\"a\":2}", 8, "duplicate member name \"a\""},
      {"{a:1}", 2, "a member name in double quotes was expected"},
      {"01", 2, "number with a leading zero"},
      {"-", 2, "digit expected in number"},
      {"1.", 3, "digit expected after the decimal point"},
      {"1e+", 4, "digit expected in the exponent"},
      {"1e999", 1, "number out of range"},
      {"tru", 1, "unknown literal"},
      {"nul", 1, "unknown literal"},
      {"\"abc", 5, "unexpected end of text inside a string"},
      {"\"a\tb\"", 3, "control character inside a string"},
      {"\"\\x\"", 3, "unknown escape in a string"},
      {"\"\\u12g4\"", 4, "four hex digits expected after \\u"},
      {"\"\\udc00\"", 8, "lone low surrogate in a string"},
      {"\"\\ud800x\"", 8, "high surrogate without its low half"},
      {"\"\xff\"", 2, "invalid UTF-8 in a string"},
      {"\"\xc0\xaf\"", 2, "invalid UTF-8 in a string"},      // overlong '/'
      {"\"\xed\xa0\x80\"", 2, "invalid UTF-8 in a string"},  // a surrogate
      {"\"\xe2\x82\"", 2, "invalid UTF-8 in a string"},      // cut short
      {"{} {}", 4, "unexpected text after the value"},
      {"// note\n{}", 1, "unexpected character '/'"},
  };
  for (const Bad& c : cases) {
    auto r = parse(c.text);
    EXPECT_FALSE(r.value) << c.text;
    EXPECT_EQ(r.error.message, c.message) << c.text;
    EXPECT_EQ(r.error.column, c.column) << c.text;
  }
}

TEST(JsonReader, FindsADuplicateKeyInALargeObjectToo) {
  std::string obj = "{";
  // The text stays an open object ending in a comma, so each check below can append one more
  // member and close it.
  for (int i = 0; i < 100; ++i) obj += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  EXPECT_TRUE(parse(obj + "\"last\":0}").value);
  // The repeated name may be the first member, the last one or one in between; the distance to its
  // first use must not matter.
  for (const char* dup : {"k0", "k15", "k16", "k99"}) {
    auto r = parse(obj + "\"" + dup + "\":1}");
    EXPECT_FALSE(r.value) << dup;
    EXPECT_EQ(r.error.message, std::string("duplicate member name \"") + dup + "\"");
  }
}

TEST(JsonReader, BoundsDepthAndSizes) {
  Limits limits;
  // The bounds are inclusive: four nested arrays, eight bytes or three entries pass, and one more
  // fails. The depth error points at column 5, the fifth opening bracket, so it is raised before
  // anything inside is read.
  limits.max_depth = 4;
  limits.max_string = 8;
  limits.max_items = 3;
  EXPECT_TRUE(parse("[[[[1]]]]", limits).value);
  auto deep = parse("[[[[[1]]]]]", limits);
  EXPECT_FALSE(deep.value);
  EXPECT_EQ(deep.error.message, "nested deeper than 4");
  EXPECT_EQ(deep.error.column, 5u);
  // Far deeper than the stack would take without the bound.
  auto very_deep = parse(std::string(100000, '['));
  EXPECT_EQ(very_deep.error.message, "nested deeper than 32");
  EXPECT_TRUE(parse("\"12345678\"", limits).value);
  EXPECT_EQ(parse("\"123456789\"", limits).error.message, "string longer than 8 bytes");
  EXPECT_TRUE(parse("[1,2,3]", limits).value);
  EXPECT_EQ(parse("[1,2,3,4]", limits).error.message, "array has more than 3 elements");
  // max_items bounds the members of an object as well as the elements of an array, each with its
  // own message.
  EXPECT_EQ(parse(R"({"a":1,"b":2,"c":3,"d":4})", limits).error.message,
            "object has more than 3 members");
}

// lines and newline run in parallel: entry i of newline tells whether line i ended in a newline.
struct Read {
  std::vector<std::string> lines;
  std::vector<bool> newline;
  std::optional<std::string> error;
};

Read read_all(const std::string& path, std::size_t chunk, std::size_t max_line) {
  Read r;
  // Line numbers start at 1 and have no gaps. The text is copied because the view need not outlive
  // the callback, and returning true lets the reading go on.
  r.error = read_lines(path, chunk, max_line, [&](std::size_t n, std::string_view line, bool nl) {
    EXPECT_EQ(n, r.lines.size() + 1);
    r.lines.emplace_back(line);
    r.newline.push_back(nl);
    return true;
  });
  return r;
}

TEST(JsonLineReader, SplitsLinesTheSameForEveryChunkSize) {
  test::TempDir dir;
  std::string path =
      dir.Write("a.json", "{\"a\":1}\n\n{\"b\":[1,2,3]}\n{\"c\":\"last, no newline\"}");
  // The first line is 7 bytes long, so chunks of 7, 8 and 9 end just before its newline, just
  // after it, and after the empty line that follows. A chunk of 1 joins each line from single
  // bytes, and 65536 takes the whole file at once.
  for (std::size_t chunk : {1, 2, 3, 7, 8, 9, 64, 65536}) {
    Read r = read_all(path, chunk, 1024);
    EXPECT_FALSE(r.error) << chunk;
    EXPECT_EQ(r.lines, (std::vector<std::string>{"{\"a\":1}", "", "{\"b\":[1,2,3]}",
                                                 "{\"c\":\"last, no newline\"}"}))
        << chunk;
    EXPECT_EQ(r.newline, (std::vector<bool>{true, true, true, false})) << chunk;
  }
}

TEST(JsonLineReader, StopsAtALineLongerThanTheBound) {
  test::TempDir dir;
  // The newline does not count towards the bound, so 8 characters fit and 9 do not. The line
  // before the long one is still delivered, the one after it is not.
  std::string path = dir.Write("a.json", "12345678\n123456789\n1\n");
  for (std::size_t chunk : {1, 4, 100}) {
    Read r = read_all(path, chunk, 8);
    EXPECT_EQ(r.lines, std::vector<std::string>{"12345678"}) << chunk;
    ASSERT_TRUE(r.error);
    EXPECT_EQ(*r.error, path + ":2: line longer than 8 bytes");
  }
}

TEST(JsonLineReader, NamesAFileThatCannotBeOpened) {
  test::TempDir dir;
  Read r = read_all(dir.File("none.json"), 64, 64);
  ASSERT_TRUE(r.error);
  // With no line read there is no line number in the message, only the path and the system's
  // reason.
  EXPECT_EQ(*r.error, dir.File("none.json") + ": No such file or directory");
  EXPECT_TRUE(r.lines.empty());
}

}  // namespace
}  // namespace pellidor::report::json
