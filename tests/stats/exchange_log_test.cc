// The per-exchange log: line format, rings, the writer thread.
#include "stats/exchange_log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <limits>
#include <sstream>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

namespace stats {
namespace {

using pellidor::test::ReadFile;
using pellidor::test::TempDir;

// An empty part between two separators is kept, but a separator at the very end adds no empty
// part. A file of n lines that ends in a newline therefore gives n parts. A newline at the end of
// a log line would stay in its last field, so callers cut it off first when they look at that
// field.
std::vector<std::string> split(const std::string& text, char sep) {
  std::vector<std::string> parts;
  std::string part;
  std::istringstream in(text);
  while (std::getline(in, part, sep)) parts.push_back(part);
  return parts;
}

// An entry with a different value in nearly every field, so that two swapped columns show up. The
// timings that are not set here must come out as dashes.
LogEntry sample_entry() {
  LogEntry e;
  e.start_unix_us = 1798630860123456;
  e.worker = 3;
  e.connection = 2;
  e.exchange = 5;
  e.method = "RESPMOD";
  // The tab and the newline would break the line into wrong fields or lines if they were written
  // raw, and the backslash would make the escapes ambiguous.
  e.target = "/data/a\tb\nc\\d.html";
  e.status = 404;
  e.bytes_out = 1234;
  e.bytes_in = 99;
  e.timings_us[static_cast<size_t>(Timing::kConnect)] = 120;
  e.timings_us[static_cast<size_t>(Timing::kFirstByte)] = 50100;
  e.timings_us[static_cast<size_t>(Timing::kExchange)] = 50200;
  e.timings_us[static_cast<size_t>(Timing::kTls)] = 830;
  e.outcome = "failed";
  e.cause = "icap.404 Service Not Found";
  e.options_bytes_out = 126;
  e.options_bytes_in = 17;
  return e;
}

TEST(ExchangeLogFormat, OneLineWithEveryFieldInHeaderOrder) {
  std::string line;
  format_log_line(sample_entry(), &line);
  // Counted before the split: exactly one newline, at the end, shows that the one inside the
  // target was escaped.
  ASSERT_EQ(std::count(line.begin(), line.end(), '\n'), 1);
  ASSERT_EQ(line.back(), '\n');
  const auto header = split(std::string(log_header().substr(0, log_header().size() - 1)), '\t');
  const auto fields = split(line.substr(0, line.size() - 1), '\t');
  ASSERT_EQ(header.size(), 20u);
  ASSERT_EQ(fields.size(), header.size());
  const std::vector<std::string> expect = {"1798630860.123456",
                                           "3",
                                           "2",
                                           "5",
                                           "RESPMOD",
                                           "/data/a\\x09b\\x0ac\\x5cd.html",
                                           "404",
                                           "1234",
                                           "99",
                                           "-",
                                           "120",
                                           "-",
                                           "50100",
                                           "-",
                                           "50200",
                                           "830",
                                           "failed",
                                           "icap.404 Service Not Found",
                                           "126",
                                           "17"};
  EXPECT_EQ(fields, expect);
  // The positions of some columns are pinned by name as well, because the values alone do not show
  // that the header lists them in the same order.
  EXPECT_EQ(header[5], "target");
  EXPECT_EQ(header[14], "exchange_us");
  EXPECT_EQ(header[15], "tls_us");
  EXPECT_EQ(header[17], "cause");
  EXPECT_EQ(header[18], "options_bytes_out");
  EXPECT_EQ(header[19], "options_bytes_in");
}

// An empty cause is written as a dash, so the column is not blank. The same line checks that a
// target of 5000 bytes is cut to kLogTargetMax.
TEST(ExchangeLogFormat, ServedExchangeShowsADashForTheCause) {
  LogEntry e = sample_entry();
  e.cause = "";
  e.outcome = "served";
  std::string long_target(5000, 'u');
  e.target = long_target;
  std::string line;
  format_log_line(e, &line);
  const auto fields = split(line.substr(0, line.size() - 1), '\t');
  ASSERT_EQ(fields.size(), 20u);
  EXPECT_EQ(fields[17], "-");
  EXPECT_EQ(fields[5].size(), kLogTargetMax);
}

// The start field is the seconds (truncated toward zero), a dot and the
// six digits of the microseconds' magnitude, as "%lld.%06lld" writes them.
TEST(ExchangeLogFormat, StartAsSecondsDotSixDigits) {
  // The values stand on both sides of a full second, and some need leading zeros: 1000001 gives
  // "1.000001". Below zero the sign shows only if the whole seconds are not zero: -1500000 gives
  // "-1.500000", but -1 gives "0.000001".
  const int64_t starts[] = {0,
                            1,
                            999999,
                            1000000,
                            1000001,
                            1798630860000007,
                            1798630860123456,
                            -1,
                            -999999,
                            -1000000,
                            -1500000,
                            std::numeric_limits<int64_t>::max(),
                            std::numeric_limits<int64_t>::min()};
  for (const int64_t us : starts) {
    LogEntry e = sample_entry();
    e.start_unix_us = us;
    std::string line;
    format_log_line(e, &line);
    char want[64];
    // The remainder is negated, not the start itself: the smallest int64_t has no positive
    // counterpart, while its remainder, -775808, does.
    std::snprintf(want, sizeof want, "%" PRId64 ".%06" PRId64, us / 1000000,
                  us % 1000000 < 0 ? -(us % 1000000) : us % 1000000);
    EXPECT_EQ(split(line, '\t').at(0), want) << us;
  }
}

// Every number at the end of its range comes out whole, as std::to_string
// writes it.
TEST(ExchangeLogFormat, NumbersAtTheirExtremes) {
  // These are the longest texts the number fields can produce, up to 20 characters each, so a
  // buffer sized too small would show as a cut or missing field.
  for (const bool high : {true, false}) {
    const int64_t v =
        high ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
    LogEntry e = sample_entry();
    e.start_unix_us = v;
    e.worker = e.connection = e.exchange = std::numeric_limits<uint64_t>::max();
    e.status = high ? std::numeric_limits<int>::max() : std::numeric_limits<int>::min();
    e.bytes_out = e.bytes_in = v;
    e.options_bytes_out = e.options_bytes_in = v;
    // The timings take the largest value in both passes; the low pass does not try negative ones.
    e.timings_us.fill(std::numeric_limits<int64_t>::max());
    std::string line;
    format_log_line(e, &line);
    const auto fields = split(line.substr(0, line.size() - 1), '\t');
    ASSERT_EQ(fields.size(), 20u) << line;
    for (size_t i : {1, 2, 3}) EXPECT_EQ(fields[i], std::to_string(e.worker));
    EXPECT_EQ(fields[6], std::to_string(e.status));
    EXPECT_EQ(fields[7], std::to_string(v));
    EXPECT_EQ(fields[8], std::to_string(v));
    // Fields 9 to 15 are the seven timings, all equal here.
    for (size_t i = 9; i < 16; ++i) EXPECT_EQ(fields[i], std::to_string(e.timings_us[0]));
    EXPECT_EQ(fields[18], std::to_string(v));
    EXPECT_EQ(fields[19], std::to_string(v));
  }
}

// Text fields: control bytes, DEL and the backslash as \xHH wherever they
// stand; other bytes (also those past 0x7f) as they are.
TEST(ExchangeLogFormat, TextFieldsEscapedWhereverTheBytesStand) {
  struct Case {
    std::string target;
    std::string want;
  };
  // The cases put escaped bytes first, last, side by side and alone. 0x20 and 0x7e are the
  // outermost bytes of the plain ASCII range and stay as they are, while their neighbours 0x1f and
  // 0x7f are escaped. The string with a NUL is built with its length, since the literal would
  // otherwise end at that byte.
  const Case cases[] = {
      {"", ""},
      {"plain", "plain"},
      {"\ta", "\\x09a"},
      {"a\n", "a\\x0a"},
      {"\\\\", "\\x5c\\x5c"},
      {std::string("a\0b", 3), "a\\x00b"},
      {"\x1f\x20\x7e\x7f\x80\xff", "\\x1f \x7e\\x7f\x80\xff"},
      {"\r\n", "\\x0d\\x0a"},
  };
  for (const Case& c : cases) {
    LogEntry e = sample_entry();
    e.target = c.target;
    e.cause = c.target;
    std::string line;
    format_log_line(e, &line);
    const auto fields = split(line.substr(0, line.size() - 1), '\t');
    ASSERT_EQ(fields.size(), 20u) << c.want;
    EXPECT_EQ(fields[5], c.want);
    // An empty text is treated differently in the two fields: the target stays empty, the cause
    // becomes a dash.
    EXPECT_EQ(fields[17], c.target.empty() ? "-" : c.want);
  }
}

// Four threads append to a ring each, and a refused line is tried again until it is taken. Each
// refusal counts as a drop even though the line gets in later, so lines_dropped() equals the
// number of refusals while the file still holds all 12000 lines.
TEST(ExchangeLog, EveryLineOfEveryWriterReachesTheFileInOrder) {
  TempDir dir;
  std::string error;
  const std::string path = dir.File("x.log");
  auto log = ExchangeLog::open(path, 4, &error);
  ASSERT_TRUE(log) << error;
  constexpr int kLines = 3000;
  std::vector<std::thread> threads;
  std::atomic<uint64_t> refused{0};
  for (size_t w = 0; w < 4; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < kLines; ++i) {
        const std::string line = std::to_string(w) + " " + std::to_string(i) + "\n";
        // A full ring refuses at once; wait for the writer as a worker never would.
        while (!log->append(w, line)) {
          refused.fetch_add(1);
          std::this_thread::yield();
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  // Closing after the joins, and before the counters and the file are read, gives the writer
  // thread the chance to put out what is still queued.
  log->close();
  EXPECT_EQ(log->lines_written(), 4u * kLines);
  EXPECT_EQ(log->lines_dropped(), refused.load());
  const auto lines = split(ReadFile(path), '\n');
  // The header is one line more in the file, but lines_written() does not count it.
  ASSERT_EQ(lines.size(), 4u * kLines + 1);
  EXPECT_EQ(lines[0] + "\n", log_header());
  std::vector<int> next(4, 0);
  for (size_t i = 1; i < lines.size(); ++i) {
    int w = 0, n = 0;
    ASSERT_EQ(sscanf(lines[i].c_str(), "%d %d", &w, &n), 2) << lines[i];
    // Order is checked for each writer on its own. How the lines of different writers interleave
    // is left open. The counter moves on with each line, so a lost, repeated or swapped line fails
    // here.
    ASSERT_EQ(n, next[static_cast<size_t>(w)]++) << "writer " << w;
  }
}

TEST(ExchangeLog, LinesThatCannotBeQueuedAreCountedNeverLostSilently) {
  TempDir dir;
  std::string error;
  // So many writers that each ring is of the smallest size.
  constexpr size_t kWriters = 2 * kLogBudgetBytes / kLogRingMinBytes;
  auto log = ExchangeLog::open(dir.File("d.log"), kWriters, &error);
  ASSERT_TRUE(log) << error;
  ASSERT_EQ(log->ring_bytes(), kLogRingMinBytes);
  // With its newline this line is two bytes longer than the whole ring, so it can't fit even when
  // the ring is empty. It is the 1 in the expected number of drops.
  EXPECT_FALSE(log->append(0, std::string(log->ring_bytes() + 1, 'x') + "\n"));
  EXPECT_FALSE(log->append(kWriters, "no such writer\n"));  // not counted: no ring to count in
  // A burst far beyond one ring: whatever the writer thread takes meanwhile,
  // every line is either in the file or counted as dropped.
  const std::string line = std::string(200, 'y') + "\n";
  uint64_t accepted = 0;
  constexpr int kBurst = 2000;
  for (int i = 0; i < kBurst; ++i) accepted += log->append(1, line) ? 1 : 0;
  log->close();
  // 2000 lines of 201 bytes are 402000 bytes, so the burst outruns the writer thread and some
  // lines are refused.
  EXPECT_LT(accepted, static_cast<uint64_t>(kBurst));  // 16 KiB cannot hold 400 KB at once
  EXPECT_EQ(log->lines_written(), accepted);
  // The oversized line plus the refused part of the burst. The append after the close comes below
  // the counter checks, so it has no part in them.
  EXPECT_EQ(log->lines_dropped(), 1 + (kBurst - accepted));
  EXPECT_FALSE(log->append(1, line));  // closed
  const auto lines = split(ReadFile(dir.File("d.log")), '\n');
  EXPECT_EQ(lines.size(), accepted + 1);
}

// The two failures come at different steps: the first path cannot be opened at all, while
// /dev/full opens and then fails each write for lack of space. The header is written during
// open(), so the second failure is reported there as well, and not only once lines arrive.
TEST(ExchangeLog, OpenFailsWithAReason) {
  std::string error;
  EXPECT_FALSE(ExchangeLog::open("/nonexistent-dir/x.log", 1, &error));
  EXPECT_NE(error.find("/nonexistent-dir/x.log"), std::string::npos);
  // Cleared so that the next check cannot pass on the text of the first failure.
  error.clear();
  EXPECT_FALSE(ExchangeLog::open("/dev/full", 1, &error));  // the header does not fit
  EXPECT_NE(error.find("cannot write"), std::string::npos);
}

}  // namespace
}  // namespace stats
