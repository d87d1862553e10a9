// Unit tests of the rules the workers share: draws, reuse, URLs, outcomes,
// body callbacks.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "load/counting.h"
#include "load/rules.h"
#include "run/run_state_fixture.h"

namespace {

using pellidor::test::RunStateTest;

// The tests that count into the run's counters.
class ClassifyExchange : public RunStateTest {
 protected:
  // Counts `outcome` of the exchange on `req` as a RESPMOD worker does;
  // returns the outcome.
  int Count(int outcome, const vl_request& req) {
    count_outcome(state, outcome, req, CountMode::kServedOnly);
    return outcome;
  }
};
class CountOutcome : public RunStateTest {
 protected:
  vl_request req;
};

TEST(IndexForDraw, FollowsTheDrawScaledToTheTableSize) {
  struct Case {
    int r, n, want;
  } cases[] = {
      {0, 10, 0},
      {DRAW_MAX, 10, 9},  // r at its maximum gives n, taken as n - 1
      {DRAW_MAX, 1, 0},   // a single URL is always chosen
      {0, 1, 0},
      {DRAW_MAX - 1, 10, 9},       // just below the maximum
      {DRAW_MAX / 2, 10, 4},       // 0.4999... * 10
      {DRAW_MAX / 10, 10, 0},      // 0.0999... * 10
      {DRAW_MAX / 10 + 1, 10, 1},  // crosses into the second slot
      {DRAW_MAX, 32768, 32767},
      {0, 32768, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(index_for_draw(c.r, c.n), c.want) << "r=" << c.r << " n=" << c.n;
  }
}

// With ten URLs the draw that keeps the connection never names URL 3, 5 or 7,
// and the draw that drops it always does: the URL choice and the random drop
// share one value.
TEST(IndexForDraw, TenUrlsShareTheDrawWithTheRandomDrop) {
  std::set<int> after_keep, after_drop;
  for (long long r = 0; r <= DRAW_MAX; r += 99991) {
    int i = index_for_draw(static_cast<int>(r), 10);
    (random_drop(static_cast<int>(r)) ? after_drop : after_keep).insert(i);
  }
  for (int edge : {0, DRAW_MAX, DRAW_MAX - 1}) {
    (random_drop(edge) ? after_drop : after_keep).insert(index_for_draw(edge, 10));
  }
  EXPECT_EQ(after_drop, (std::set<int>{3, 5, 7}));
  EXPECT_EQ(after_keep, (std::set<int>{0, 1, 2, 4, 6, 8, 9}));
}

TEST(RandomIndex, StaysBelowTheBound) {
  const Settings settings;
  RunState state(settings);
  vl_mutex_lock lock(state.statsmtx);
  srand(7);
  for (int k = 0; k < 2000; ++k) {
    int i = random_index(3);
    ASSERT_GE(i, 0);
    ASSERT_LT(i, 3);
  }
}

TEST(ReuseDecision, StopFirstThenKeepAliveThenRandomDrop) {
  const int d3 = static_cast<int>(0.35 * DRAW_MAX);
  const int d5 = static_cast<int>(0.55 * DRAW_MAX);
  const int d7 = static_cast<int>(0.75 * DRAW_MAX);
  const int d4 = static_cast<int>(0.45 * DRAW_MAX);
  struct Case {
    bool the_end;
    int keep_alive, r;
    Reuse want;
  } cases[] = {
      {true, 1, d4, Reuse::kEnd},         {true, 0, d3, Reuse::kEnd},
      {false, 0, d4, Reuse::kDrop},       {false, 1, d3, Reuse::kDrop},
      {false, 1, d5, Reuse::kDrop},       {false, 1, d7, Reuse::kDrop},
      {false, 1, d4, Reuse::kKeep},       {false, 1, 0, Reuse::kKeep},
      {false, 1, DRAW_MAX, Reuse::kKeep},  // d = 10 keeps the connection
      {false, 7, d4, Reuse::kKeep},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(reuse_decision(c.the_end, c.keep_alive, c.r), c.want)
        << c.the_end << " " << c.keep_alive << " " << c.r;
  }
}

TEST(ComposeFileUrl, BaseOrFileScheme) {
  struct Case {
    const char* base;
    std::string path, want;
  } cases[] = {
      {"http://h", "a/b.html", "http://h/a/b.html"},
      {"http://h", "/data/b.html", "http://h/data/b.html"},
      {"http://h/", "a/b", "http://h//a/b"},
      {"http://h/", "/a", "http://h//a"},
      {nullptr, "/tmp/x", "file:///tmp/x"},
      {nullptr, "a/b", "file://a/b"},
      {nullptr, "/t/a b%s.txt", "file:///t/a b%s.txt"},
      {nullptr, "/t/x\r\nX-B: 1", "file:///t/x%0D%0AX-B: 1"},
      {nullptr, "/t/\t\x7f\xc3\xa9", "file:///t/%09%7F%C3%A9"},
      {"http://h/\xff", "\x80", "http://h/%FF/%80"},
      {"http://h/\n", "a", "http://h/%0A/a"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(compose_file_url(c.base, c.path), c.want) << c.path;
  }
}

TEST(ComposeFileUrl, LongUrlsAreNotCut) {
  const std::string path(5000, 'p');
  EXPECT_EQ(compose_file_url("http://h", path), "http://h/" + path);
  EXPECT_EQ(compose_file_url(nullptr, path), "file://" + path);
  // The thread's last result is kept per base text and path, not per pointer.
  char base[] = "http://a";
  EXPECT_EQ(compose_file_url(base, "x"), "http://a/x");
  base[7] = 'b';
  EXPECT_EQ(compose_file_url(base, "x"), "http://b/x");
  EXPECT_EQ(compose_file_url(base, "y"), "http://b/y");
  EXPECT_EQ(compose_file_url(nullptr, "y"), "file://y");
  EXPECT_EQ(compose_file_url("", "y"), "/y");
}

// The REQMOD request line for `url`, as set_reqmod_request_line writes it.
std::string RequestLine(std::string_view url) {
  std::string line = "left over";
  set_reqmod_request_line(line, url);
  return line;
}

TEST(ReqmodRequestLine, SchemeAnywhereKeepsTheUrl) {
  struct Case {
    std::string url, want;
  } cases[] = {
      {"http://example.com/x", "GET http://example.com/x HTTP/1.1"},
      {"ftp://f/x", "GET ftp://f/x HTTP/1.1"},
      {"example.com/?next=a://b", "GET example.com/?next=a://b HTTP/1.1"},
      {"example.com/x", "GET http://example.com/x HTTP/1.1"},
      {"example.com/a:/b", "GET http://example.com/a:/b HTTP/1.1"},
      // A list line's spaces and control bytes never split or end the line.
      {"http://a.test/x y HTTP/1.0\r\nX-B: 1",
       "GET http://a.test/x%20y%20HTTP/1.0%0D%0AX-B:%201 HTTP/1.1"},
      {"a.test/\t\x7f\x01\xc3\xa9%41", "GET http://a.test/%09%7F%01%C3%A9%41 HTTP/1.1"},
  };
  for (const Case& c : cases) EXPECT_EQ(RequestLine(c.url), c.want);
}

TEST(ReqmodRequestLine, LongUrlKeepsItsProtocolEnd) {
  const std::string url = "example.com/" + std::string(2000, 'u');
  const std::string line = RequestLine(url);
  EXPECT_EQ(line, "GET http://" + url + " HTTP/1.1");
}

TEST(DateLine, CtimeLayoutWithoutNewline) {
  const std::string line = date_line(0);
  EXPECT_EQ(line.size(), 6u + 24u);
  EXPECT_TRUE(std::regex_match(
      line, std::regex(R"(Date: [A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9][0-9] \d\d:\d\d:\d\d \d{4})")))
      << line;
  EXPECT_EQ(line.substr(6), ctime_text(0));
}

// Threads asking for different seconds at once each get the text of their
// own second, whichever thread formatted it.
TEST(DateLine, EveryThreadGetsItsOwnSecond) {
  const std::vector<time_t> seconds = {0, 1, 86399, 1000000000, 1767225600, 1767225601};
  std::vector<std::string> expected;
  for (time_t t : seconds) {
    char buf[64];
    ASSERT_NE(ctime_r(&t, buf), nullptr);
    expected.emplace_back(buf, std::strlen(buf) - 1);
  }
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int k = 0; k < 8; ++k) {
    threads.emplace_back([&, k] {
      for (int round = 0; round < 2000; ++round) {
        const size_t i = static_cast<size_t>(k + round) % seconds.size();
        if (ctime_text(seconds[i]) != expected[i]) ++wrong;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(OutcomeOf, ServedHardSoft) {
  EXPECT_EQ(outcome_of(200, 100), 1);
  EXPECT_EQ(outcome_of(204, 0), 1);
  EXPECT_EQ(outcome_of(0, 5), -1);
  EXPECT_EQ(outcome_of(-1, 1), -1);
  EXPECT_EQ(outcome_of(0, 0), 0);
  EXPECT_EQ(outcome_of(-2, 0), 0);
}

TEST_F(ClassifyExchange, ServedCopiesKeepAliveAndAddsWholeByteCounts) {
  vl_request req;
  req.keep_alive = 1;
  req.bytes_received = 5'000'000'000LL;  // past 32 bits: must not wrap
  req.bytes_sent = 3'000'000'000LL;
  int keep_alive = 0;
  EXPECT_EQ(Count(classify_exchange(200, req, &keep_alive), req), 1);
  EXPECT_EQ(keep_alive, 1);
  EXPECT_EQ(state.counters.in_bytes_stats.load(), 5'000'000'000ULL);
  EXPECT_EQ(state.counters.out_bytes_stats.load(), 3'000'000'000ULL);
  EXPECT_EQ(Count(classify_exchange(200, req, &keep_alive), req), 1);
  EXPECT_EQ(state.counters.in_bytes_stats.load(), 10'000'000'000ULL);
}

TEST_F(ClassifyExchange, FailuresClearKeepAliveAndCountNoBytes) {
  vl_request req;
  req.keep_alive = 1;
  req.bytes_received = 10;
  req.bytes_sent = 10;
  int keep_alive = 1;
  EXPECT_EQ(Count(classify_exchange(-1, req, &keep_alive), req), -1);
  EXPECT_EQ(keep_alive, 0);
  req.bytes_sent = 0;
  keep_alive = 1;
  EXPECT_EQ(Count(classify_exchange(0, req, &keep_alive), req), 0);
  EXPECT_EQ(keep_alive, 0);
  EXPECT_EQ(state.counters.in_bytes_stats.load(), 0u);
  EXPECT_EQ(state.counters.out_bytes_stats.load(), 0u);
}

TEST_F(CountOutcome, RespmodCountsOnlyServedExchangesAsRequests) {
  EXPECT_GE(count_outcome(state, 1, req, CountMode::kServedOnly), 0);
  EXPECT_EQ(count_outcome(state, 0, req, CountMode::kServedOnly), -1);
  EXPECT_EQ(count_outcome(state, -1, req, CountMode::kServedOnly), -1);
  EXPECT_EQ(state.counters.requests_stats.load(), 1u);
  EXPECT_EQ(state.counters.soft_failed_requests_stats.load(), 1u);
  EXPECT_EQ(state.counters.failed_requests_stats.load(), 1u);
}

// REQMOD draws for every exchange (the draw picks the next URL), but only a
// served one counts as a request.
TEST_F(CountOutcome, ReqmodCountsOnlyServedExchangesAndDrawsForEach) {
  EXPECT_GE(count_outcome(state, 1, req, CountMode::kEveryExchange), 0);
  EXPECT_GE(count_outcome(state, 0, req, CountMode::kEveryExchange), 0);
  EXPECT_GE(count_outcome(state, -1, req, CountMode::kEveryExchange), 0);
  EXPECT_EQ(state.counters.requests_stats.load(), 1u);
  EXPECT_EQ(state.counters.soft_failed_requests_stats.load(), 1u);
  EXPECT_EQ(state.counters.failed_requests_stats.load(), 1u);
}

// Workers count at once into the one account of outcomes: every exchange is
// counted exactly once under its outcome, with the bytes of the served ones,
// and an outcome none of them had stays at zero.
TEST_F(CountOutcome, WorkersCountingAtOnceAreEachCountedOnce) {
  constexpr int kWorkers = 8;
  constexpr uint64_t kEach = 2000;
  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; ++w) {
    workers.emplace_back([this, w] {
      vl_request served;
      served.bytes_sent = 10;
      served.bytes_received = 100 + w;
      const vl_request soft;
      for (uint64_t i = 0; i < kEach; ++i) {
        const bool fail = i % 4 == 3;
        count_outcome(state, fail ? 0 : 1, fail ? soft : served, CountMode::kEveryExchange);
      }
    });
  }
  for (std::thread& t : workers) t.join();
  const uint64_t served_each = kEach - kEach / 4;
  EXPECT_EQ(state.counters.requests_stats.load(), kWorkers * served_each);
  EXPECT_EQ(state.counters.soft_failed_requests_stats.load(), kWorkers * (kEach / 4));
  EXPECT_EQ(state.counters.failed_requests_stats.load(), 0u);
  EXPECT_EQ(state.counters.out_bytes_stats.load(), kWorkers * served_each * 10);
  uint64_t in_bytes = 0;
  for (int w = 0; w < kWorkers; ++w) in_bytes += served_each * (100 + static_cast<uint64_t>(w));
  EXPECT_EQ(state.counters.in_bytes_stats.load(), in_bytes);
}

// Creates a file from the mkstemp template `path` holding `content`, open
// for reading at its start. The descriptor, or -1 (a test failure).
int TempFileHolding(char* path, const std::string& content) {
  const int fd = mkstemp(path);
  const bool ok =
      fd >= 0 &&
      write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size()) &&
      lseek(fd, 0, SEEK_SET) == 0;
  EXPECT_TRUE(ok) << path;
  return ok ? fd : -1;
}

TEST(BodyReadCallback, ReadsThenEndThenError) {
  char path[] = "/tmp/pellidor-body-XXXXXX";
  int fd = TempFileHolding(path, "hello");
  ASSERT_GE(fd, 0);
  char buf[4];
  EXPECT_EQ(body_read_callback(&fd, buf, 4), 4);
  EXPECT_EQ(body_read_callback(&fd, buf, 4), 1);
  EXPECT_EQ(buf[0], 'o');
  EXPECT_EQ(body_read_callback(&fd, buf, 4), -2);
  close(fd);
  unlink(path);
  int bad = -1;
  EXPECT_EQ(body_read_callback(&bad, buf, 4), -1);
}

TEST(BodyReadCallback, EmptyFileEndsAtOnce) {
  int fd = open("/dev/null", O_RDONLY);
  ASSERT_GE(fd, 0);
  char buf[16];
  EXPECT_EQ(body_read_callback(&fd, buf, sizeof buf), -2);
  close(fd);
}

// The bounded reader: exactly `left` bytes of a longer file, then the end;
// a file shorter than `left` is an error, marked as ended early.
TEST(BoundedBodyReadCallback, StopsAtTheAnnouncedLengthAndFailsShortFiles) {
  char path[] = "/tmp/pellidor-bounded-XXXXXX";
  const int fd = TempFileHolding(path, "hello world");
  ASSERT_GE(fd, 0);
  char buf[16];
  BoundedBody longer{fd, 7, false};
  EXPECT_EQ(bounded_body_read_callback(&longer, buf, 4), 4);
  EXPECT_EQ(bounded_body_read_callback(&longer, buf, 16), 3);
  EXPECT_EQ(std::string(buf, 3), "o w");
  EXPECT_EQ(bounded_body_read_callback(&longer, buf, 16), -2);
  EXPECT_FALSE(longer.ended_early);
  ASSERT_EQ(lseek(fd, 0, SEEK_SET), 0);
  BoundedBody shorter{fd, 20, false};
  EXPECT_EQ(bounded_body_read_callback(&shorter, buf, 16), 11);
  EXPECT_EQ(bounded_body_read_callback(&shorter, buf, 16), -1);
  EXPECT_TRUE(shorter.ended_early);
  EXPECT_EQ(shorter.left, 9);
  BoundedBody empty{fd, 0, false};
  EXPECT_EQ(bounded_body_read_callback(&empty, buf, 16), -2);
  close(fd);
  unlink(path);
  BoundedBody bad{-1, 5, false};
  EXPECT_EQ(bounded_body_read_callback(&bad, buf, 16), -1);
  EXPECT_TRUE(bad.ended_early);
}

TEST(BodyDiscardCallback, TakesEveryByte) {
  int sink = 0;
  EXPECT_EQ(body_discard_callback(&sink, "abc", 3), 3);
  EXPECT_EQ(body_discard_callback(&sink, "", 0), 0);
  EXPECT_EQ(sink, 0);
}

}  // namespace
