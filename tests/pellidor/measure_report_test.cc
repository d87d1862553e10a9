// The JSON writer, the report builders and the failure gate.
#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <limits>

#include "pellidor/failure_limit.h"
#include "pellidor/json_writer.h"
#include "pellidor/measure_report.h"

namespace {

using stats::Interval;
using stats::Timing;

// append_json_string adds to the end of its target, so each call starts from an empty string and
// returns the quoted text alone.
std::string json_quoted(std::string_view text) {
  std::string out;
  append_json_string(&out, text);
  return out;
}

TEST(JsonWriter, StringsAreEscapedAndAlwaysValidUtf8) {
  // A byte that cannot belong to a valid UTF-8 sequence becomes U+FFFD (EF BF BD), one replacement
  // for each such byte: the lone C3 gives one, the overlong C0 AF two, the encoded surrogate ED A0
  // 80 three. The "nul" text needs its explicit length 5, because a std::string built from a plain
  // C string would end at the zero byte.
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"tab\there\nCR\r", "\"tab\\there\\nCR\\r\""},
      {std::string("nul\0x", 5), "\"nul\\u0000x\""},
      {"\x01\x1f\x7f", "\"\\u0001\\u001f\\u007f\""},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
       "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\""},
      {"bad \xFF byte", "\"bad \xEF\xBF\xBD byte\""},
      {"cut \xC3", "\"cut \xEF\xBF\xBD\""},
      {"overlong \xC0\xAF", "\"overlong \xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"surrogate \xED\xA0\x80", "\"surrogate \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(json_quoted(in), out);
}

TEST(JsonWriter, NumbersIgnoreTheLocaleAndNeverWrap) {
  // German writes a decimal comma, so output that followed the locale would read 1234,568 and
  // break the JSON. setlocale returns null when it changed nothing, which is why the reset to "C"
  // below hangs on it.
  const char* previous = setlocale(LC_NUMERIC, "de_DE.UTF-8");  // may be missing: then "C"
  std::string out;
  append_json_double(&out, 1234.5678);
  // Doubles are rounded to three decimals, 1234.5678 to 1234.568, and trailing zeros go together
  // with the point, so 104.0 becomes 104.
  EXPECT_EQ(out, "1234.568");
  out.clear();
  append_json_double(&out, 104.0);
  EXPECT_EQ(out, "104");
  out.clear();
  // JSON has no literal for infinity, so null stands in and the line stays parseable.
  append_json_double(&out, std::numeric_limits<double>::infinity());
  EXPECT_EQ(out, "null");
  out.clear();
  // At three decimals this rounds to zero, and the sign must go with the digits: the result is 0,
  // not -0.
  append_json_double(&out, -0.0001);
  EXPECT_EQ(out, "0");
  if (previous != nullptr) setlocale(LC_NUMERIC, "C");

  JsonWriter json;
  // The largest unsigned value would print as -1 if it passed through a signed type, so signed and
  // unsigned integers have to keep their own paths.
  json.begin_object().key("big").value(UINT64_MAX).key("neg").value(int64_t{-5});
  json.key("list").begin_array().value(1).value("x").null().value(true).end_array();
  json.key("nested").begin_object().key("a").begin_object().end_object().end_object();
  // A null C string is written as JSON null, which a reader can tell from an empty string.
  json.key("s").value(static_cast<const char*>(nullptr));
  json.key("t").begin_array().triple(0, 18446744073709551615ull, 7).triple(1, 2, 3).end_array();
  json.end_object();
  EXPECT_EQ(json.text(),
            "{\"big\":18446744073709551615,\"neg\":-5,\"list\":[1,\"x\",null,true],"
            "\"nested\":{\"a\":{}},\"s\":null,\"t\":[[0,18446744073709551615,7],[1,2,3]]}");
}

TEST(MeasureReport, HumanDurations) {
  // Below 1000 the figure is whole microseconds, below 1000000 milliseconds with two decimals, and
  // from there on seconds, with no larger unit: 3.6e9 stays 3600.00s. The unit follows the
  // unrounded value, so 999994 is still 999.99ms.
  const std::pair<double, const char*> cases[] = {
      {0, "0us"},           {999, "999us"},     {1000, "1.00ms"},   {12345, "12.35ms"},
      {999994, "999.99ms"}, {1000000, "1.00s"}, {3.6e9, "3600.00s"}};
  for (const auto& [us, text] : cases) EXPECT_EQ(human_duration(us), text) << us;
}

// The exchange timing gets 100 samples from 50000 to 50990 us in steps of 10 and connect a single
// one of 150; the other timings stay empty, so tests can check that they are left out. The cause
// with the larger count is added last, so insertion order alone would not put it first.
Interval sample_interval() {
  Interval interval;
  for (int i = 0; i < 100; ++i) interval.of(Timing::kExchange).record(50000 + i * 10);
  interval.of(Timing::kConnect).record(150);
  interval.causes.add("timeout.first_byte", 1);
  interval.causes.add("icap.404 Service Not Found", 3);
  return interval;
}

TEST(MeasureReport, LatencyBlockRowsAndCausesLargestFirst) {
  const std::string block = latency_block(sample_interval());
  // rfind with position 0 can match only at the very start, so this is a "starts with" test.
  EXPECT_EQ(block.rfind("Latency:\n", 0), 0u);
  EXPECT_NE(block.find("  exchange           100"), std::string::npos) << block;
  EXPECT_NE(block.find("  connect              1     150us"), std::string::npos) << block;
  // The two spaces in front matter: the block also holds the cause timeout.first_byte, which a
  // search for the bare name would find.
  EXPECT_EQ(block.find("  first_byte "), std::string::npos) << block;  // no sample
  const size_t c404 = block.find("3  icap.404 Service Not Found\n");
  const size_t ctime = block.find("1  timeout.first_byte\n");
  ASSERT_NE(c404, std::string::npos) << block;
  ASSERT_NE(ctime, std::string::npos) << block;
  EXPECT_LT(c404, ctime);
  // An interval without failures keeps the heading and says none, rather than dropping the
  // section.
  EXPECT_NE(latency_block(Interval()).find("Failure causes:\n  none\n"), std::string::npos);
  EXPECT_EQ(block.find("  tls "), std::string::npos) << block;  // no handshake measured
}

// The handshake's row comes after connect's, before resolve's.
TEST(MeasureReport, LatencyBlockShowsTheHandshakeAfterTheConnect) {
  Interval interval = sample_interval();
  interval.of(Timing::kTls).record(900);
  interval.of(Timing::kTls).record(1100);
  interval.of(Timing::kResolve).record(40);
  const std::string block = latency_block(interval);
  const size_t connect = block.find("  connect ");
  // The spaces are part of the expectation, since they pin the column widths. Of the two samples,
  // 900 and 1100, the smaller is the first figure after the count.
  const size_t tls = block.find("  tls                  2     900us");
  const size_t resolve = block.find("  resolve ");
  ASSERT_NE(tls, std::string::npos) << block;
  EXPECT_LT(connect, tls);
  EXPECT_LT(tls, resolve);
}

TEST(MeasureReport, SecondLineHasTotalsDeltasRatesAndOnlyMeasuredTimings) {
  const Interval interval = sample_interval();
  SecondFigures f;
  f.t = 3;
  f.elapsed_ms = 3001;
  f.phase = "run";
  // The order is served, failed, soft failed, bytes in, bytes out, missed. Deltas are now minus
  // before, so served gives 310 - 206 = 104.
  f.now = {310, 2, 1, 5000, 7000, 0};
  f.before = {206, 2, 0, 3000, 4000, 0};
  // Rates divide the deltas by this span and not by elapsed_ms: 104 / 0.5 = 208 served, 2000 / 0.5
  // = 4000 bytes in and 3000 / 0.5 = 6000 bytes out a second.
  f.seconds = 0.5;
  f.interval = &interval;
  const std::string line = json_second_line(f);
  ASSERT_EQ(line.back(), '\n');
  EXPECT_EQ(line.rfind("{\"type\":\"second\",\"t\":3,\"elapsed_ms\":3001,\"phase\":\"run\","
                       "\"served\":{\"total\":310,\"delta\":104},",
                       0),
            0u)
      << line;
  EXPECT_NE(line.find("\"rate\":{\"served\":208,\"in_bytes\":4000,\"out_bytes\":6000}"),
            std::string::npos)
      << line;
  EXPECT_NE(line.find("\"connect\":{\"count\":1,\"min\":150,\"p50\":150,"), std::string::npos);
  // The opening brace tells a timing object from the failure cause timeout.first_byte, whose name
  // is followed by a plain number.
  EXPECT_EQ(line.find("first_byte\":{"), std::string::npos);
  EXPECT_NE(line.find("\"failures\":{\"icap.404 Service Not Found\":3,\"timeout.first_byte\":1}"),
            std::string::npos)
      << line;
  EXPECT_EQ(line.find("tls"), std::string::npos) << line;  // no TLS: no handshakes, no timing
}

TEST(MeasureReport, SecondLineWithTlsCountsHandshakesAndTimesThem) {
  Interval interval = sample_interval();
  interval.of(Timing::kTls).record(700);
  // Full handshakes come first, resumed ones second. Full stays at 4, a delta of 0, and resumed
  // goes from 6 to 9, a delta of 3. Setting the two pointers is what brings tls_handshakes into
  // the line.
  const HandshakeTotals now{4, 9}, before{4, 6};
  SecondFigures f;
  f.t = 2;
  f.phase = "run";
  f.interval = &interval;
  f.handshakes_now = &now;
  f.handshakes_before = &before;
  const std::string line = json_second_line(f);
  EXPECT_NE(line.find("\"missed\":{\"total\":0,\"delta\":0},\"tls_handshakes\":{"
                      "\"full\":{\"total\":4,\"delta\":0},\"resumed\":{\"total\":9,\"delta\":3}},"
                      "\"rate\":"),
            std::string::npos)
      << line;
  EXPECT_NE(line.find("\"tls\":{\"count\":1,\"min\":700,\"p50\":700,"), std::string::npos) << line;
  // A handshake count that went back (it cannot) shows no negative change.
  const HandshakeTotals later{3, 9};
  f.handshakes_before = &later;
  // The current figures are now {4, 6} and the earlier ones {3, 9}, so the full count shows 4 - 3
  // = 1.
  f.handshakes_now = &before;
  EXPECT_NE(json_second_line(f).find("\"full\":{\"total\":4,\"delta\":1}"), std::string::npos);
}

TEST(MeasureReport, FinalLineCarriesSettingsTotalsAndMergeableHistograms) {
  const Interval interval = sample_interval();
  FinalFigures f;
  f.version = "1.0.0";
  // The quote in the host name checks that free text goes through the string escaping.
  f.host = "box\"1";
  f.start_unix_ms = 1798630860000;
  f.elapsed_ms = 17012;
  f.end = "sigint";
  f.settings.server = "localhost";
  f.settings.port = 1344;
  f.settings.service = "echo";
  f.settings.mode = "respmod";
  f.settings.threads = 4;
  f.settings.max_requests = 100;
  f.settings.timeout_s = 30;
  // The settings after this one stay unset and are written as null, so the line has the same keys
  // whatever the run was given.
  f.settings.files = 3;
  f.totals = {104, 1, 2, 10, 20, 0};
  f.run = &interval;
  f.log_lines_dropped = 7;
  const std::string line = json_final_line(f);
  EXPECT_EQ(line.rfind("{\"type\":\"final\",\"version\":\"1.0.0\",\"host\":\"box\\\"1\","
                       "\"start_time\":\"2026-12-30T11:41:00Z\",\"start_unix_ms\":1798630860000,"
                       "\"elapsed_ms\":17012,\"end\":\"sigint\",",
                       0),
            0u)
      << line;
  EXPECT_NE(line.find("\"settings\":{\"server\":\"localhost\",\"port\":1344,\"service\":\"echo\","
                      "\"mode\":\"respmod\",\"threads\":4,\"max_requests\":100,\"timeout_s\":30,"
                      "\"files\":3,\"urls_file\":null,\"rate\":null,\"duration_s\":null,"
                      "\"warmup_s\":null,\"ramp_s\":null}"),
            std::string::npos)
      << line;
  EXPECT_NE(line.find("\"totals\":{\"served\":104,\"failed\":1,\"soft_failed\":2,"
                      "\"in_bytes\":10,\"out_bytes\":20,\"missed\":0}"),
            std::string::npos);
  EXPECT_NE(line.find("\"log_lines_dropped\":7"), std::string::npos);
  // A bucket is lower bound, upper bound and count. Counts of equal buckets can be added across
  // runs, which percentiles do not allow.
  EXPECT_NE(line.find("\"connect\":{\"unit\":\"us\",\"buckets\":[[150,150,1]]}"), std::string::npos)
      << line;
  EXPECT_NE(line.find("\"p9999\":"), std::string::npos);
  // The one newline is the terminator. Another inside the object would break reading the file line
  // by line.
  EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1);
  EXPECT_EQ(line.find("tls"), std::string::npos) << line;
}

TEST(MeasureReport, FinalLineWithTlsHasTheHandshakeCountsAndTiming) {
  Interval interval = sample_interval();
  interval.of(Timing::kTls).record(2000);
  // Handshake counts sit in an array indexed by the enum's value. Only the full one is set, so
  // resumed must appear as 0.
  interval.handshakes[static_cast<size_t>(stats::Handshake::kFull)] = 1;
  FinalFigures f;
  f.run = &interval;
  f.tls = true;
  const std::string line = json_final_line(f);
  EXPECT_NE(line.find("\"missed\":0},\"tls_handshakes\":{\"full\":1,\"resumed\":0},"
                      "\"latency_us\":"),
            std::string::npos)
      << line;
  EXPECT_NE(line.find("\"tls\":{\"count\":1,\"min\":2000,\"mean\":2000,"), std::string::npos)
      << line;
  // The match stops before the bounds, so the test does not depend on how wide the bucket around
  // 2000 is.
  EXPECT_NE(line.find("\"tls\":{\"unit\":\"us\",\"buckets\":[["), std::string::npos) << line;
  // With TLS and no handshake made (the first one failed): zero counts, no timing.
  const Interval none;
  // The flag f.tls stays set while the interval is empty: the flag decides whether the counts are
  // written, the samples whether the timing is.
  f.run = &none;
  const std::string empty = json_final_line(f);
  EXPECT_NE(empty.find("\"tls_handshakes\":{\"full\":0,\"resumed\":0}"), std::string::npos)
      << empty;
  EXPECT_EQ(empty.find("\"tls\":"), std::string::npos) << empty;
}

TEST(FailureLimit, ParsesCountsAndPercentages) {
  struct Case {
    const char* text;
    bool ok;
    FailureLimit::Kind kind;
    uint64_t count, ppm;
  };
  using K = FailureLimit::Kind;
  // Percentages are held in parts per million, so 5% is 50000 and 0.0001% is 1, the smallest step;
  // a fifth decimal is refused rather than rounded. 2^64 is refused as a count, and a decimal
  // point needs digits on both sides.
  const Case cases[] = {
      {"0", true, K::kCount, 0, 0},
      {"25", true, K::kCount, 25, 0},
      {"18446744073709551615", true, K::kCount, UINT64_MAX, 0},
      {"18446744073709551616", false, K::kNone, 0, 0},
      {"5%", true, K::kPercent, 0, 50000},
      {"0.5%", true, K::kPercent, 0, 5000},
      {"0.0001%", true, K::kPercent, 0, 1},
      {"100%", true, K::kPercent, 0, 1000000},
      {"100.0%", true, K::kPercent, 0, 1000000},
      {"100.01%", false, K::kNone, 0, 0},
      {"101%", false, K::kNone, 0, 0},
      {"0.00001%", false, K::kNone, 0, 0},
      {"%", false, K::kNone, 0, 0},
      {"5.%", false, K::kNone, 0, 0},
      {".5%", false, K::kNone, 0, 0},
      {"-1", false, K::kNone, 0, 0},
      {"1e3", false, K::kNone, 0, 0},
      {"", false, K::kNone, 0, 0},
      {" 5", false, K::kNone, 0, 0},
      {"5%%", false, K::kNone, 0, 0},
  };
  for (const Case& c : cases) {
    // A fresh limit for each case shows that refused text leaves it at kNone with zeros.
    FailureLimit limit;
    EXPECT_EQ(parse_failure_limit(c.text, &limit), c.ok) << c.text;
    EXPECT_EQ(limit.kind, c.kind) << c.text;
    EXPECT_EQ(limit.count, c.count) << c.text;
    EXPECT_EQ(limit.ppm, c.ppm) << c.text;
  }
}

TEST(FailureLimit, ExceededOnlyAboveTheLimit) {
  FailureLimit count{FailureLimit::Kind::kCount, 3, 0};
  EXPECT_FALSE(failure_limit_exceeded(count, 3, 10));
  EXPECT_TRUE(failure_limit_exceeded(count, 4, 10));
  // 5 of 100 is 50000 parts per million, equal to the limit and so allowed; 6 of 100 is 60000 and
  // over it. Nothing out of nothing is no excess either.
  FailureLimit five{FailureLimit::Kind::kPercent, 0, 50000};
  EXPECT_FALSE(failure_limit_exceeded(five, 5, 100));  // exactly 5%
  EXPECT_TRUE(failure_limit_exceeded(five, 6, 100));
  EXPECT_FALSE(failure_limit_exceeded(five, 0, 0));
  // About half of the exchanges failed, far above 5%, but scaling that count by a million would
  // not fit in 64 bits.
  EXPECT_TRUE(failure_limit_exceeded(five, UINT64_MAX / 2, UINT64_MAX));  // no overflow
  // At zero percent a single failure in a million is already too much, while a run without
  // failures passes.
  FailureLimit zero{FailureLimit::Kind::kPercent, 0, 0};
  EXPECT_TRUE(failure_limit_exceeded(zero, 1, 1000000));
  EXPECT_FALSE(failure_limit_exceeded(zero, 0, 1000000));
  // A default limit has kind kNone and lets even a run with nothing but failures pass.
  EXPECT_FALSE(failure_limit_exceeded(FailureLimit{}, 100, 100));
  EXPECT_NE(kExitFailureLimit, 0);
  EXPECT_NE(kExitFailureLimit, 1);
  EXPECT_NE(kExitFailureLimit, 255);
}

}  // namespace
