// Loading a --json file: the values the report uses, and an error naming the
// file and line for every fault.
#include "run_file.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "paths.h"
#include "temp_dir.h"

namespace pellidor::report {
namespace {

// Builds one per-second line as a JSON object without a newline, so callers add "\n" themselves,
// and leaving it off makes an unfinished last line. The text of extra goes in just before the
// closing brace, so it must be empty or start with a comma. Totals and deltas are the same for
// every t; only t, elapsed_ms, phase and extra vary.
std::string second(int t, const std::string& phase = "run", const std::string& extra = "") {
  return "{\"type\":\"second\",\"t\":" + std::to_string(t) +
         ",\"elapsed_ms\":" + std::to_string(t * 1000) + ",\"phase\":\"" + phase +
         "\",\"served\":{\"total\":9,\"delta\":3},\"failed\":{\"total\":2,\"delta\":1},"
         "\"soft_failed\":{\"total\":0,\"delta\":0},\"in_bytes\":{\"total\":90,\"delta\":30},"
         "\"out_bytes\":{\"total\":60,\"delta\":20},\"missed\":{\"total\":0,\"delta\":0}" +
         extra + "}";
}

TEST(LoadRun, ReadsTheFixtureTheSameInAnyChunkSize) {
  std::string path = test::source_dir() + "/tests/report/fixtures/run-a.json";
  auto whole = load_run(path);
  // ASSERT leaves the test here when loading failed, with the loader's message; the reference
  // taken next needs a run to exist.
  ASSERT_TRUE(whole.run) << whole.error;
  const report::Run& r = *whole.run;
  EXPECT_EQ(r.label, "run-a");
  ASSERT_EQ(r.seconds.size(), 40u);
  EXPECT_EQ(r.seconds[0].phase, Phase::warmup);
  EXPECT_EQ(r.seconds[7].phase, Phase::ramp);
  EXPECT_EQ(r.seconds[39].phase, Phase::stop);
  // The index is one less than the second: seconds[19] holds t 20.
  EXPECT_EQ(r.seconds[19].t, 20);
  ASSERT_TRUE(r.seconds[19].exchange);
  EXPECT_EQ(r.seconds[19].exchange->p99, 32000);  // the spike second
  ASSERT_TRUE(r.final);
  EXPECT_EQ(r.final->host, "testhost");
  EXPECT_EQ(r.final->end, "duration");
  EXPECT_EQ(r.final->quantile("exchange", "p999"), 32000);
  ASSERT_NE(r.final->histogram("exchange"), nullptr);
  EXPECT_TRUE(r.warnings.empty());
  // Reads the same file again one byte at a time, so every line, name and number is split across
  // reads. A loader that lost text between two chunks would differ here from the first result.
  auto split = load_run(path, 1);
  ASSERT_TRUE(split.run) << split.error;
  EXPECT_EQ(split.run->seconds.size(), 40u);
  EXPECT_EQ(split.run->causes, r.causes);
  EXPECT_EQ(split.run->final->totals, r.final->totals);
}

TEST(LoadRun, KeepsFailureCausesPerSecond) {
  test::TempDir dir;
  // The second line repeats one cause and adds another with a count of 0, to show how a name
  // already seen and an empty count are handled.
  std::string path = dir.Write(
      "f.json",
      second(1, "run",
             ",\"failures\":{\"timeout.first_byte\":2,\"icap.404 Service Not Found\":1}") +
          "\n" + second(2, "run", ",\"failures\":{\"icap.404 Service Not Found\":4,\"x\":0}") +
          "\n");
  auto l = load_run(path);
  ASSERT_TRUE(l.run) << l.error;
  // Causes are one list for the whole run, in order of first appearance and without repeats. "x"
  // is not in it because its count is 0.
  EXPECT_EQ(l.run->causes,
            (std::vector<std::string>{"timeout.first_byte", "icap.404 Service Not Found"}));
  // Each second stores pairs of index into causes and count. {1, 4} means 4 failures of causes[1],
  // the icap.404 cause; "x" with its 0 leaves no pair.
  EXPECT_EQ(l.run->seconds[1].failures,
            (std::vector<std::pair<std::size_t, std::int64_t>>{{1, 4}}));
  ASSERT_EQ(l.run->warnings.size(), 1u);  // no final line
  EXPECT_EQ(l.run->warnings[0],
            path +
                ": no final line (the run did not finish); totals and the latency "
                "distribution are left out");
}

TEST(LoadRun, LeavesOutALastLineCutShortWithAWarning) {
  test::TempDir dir;
  // The first 40 characters end right after "elapsed_ms":3000, so the object is never closed, and
  // no newline follows it in the file.
  std::string cut = second(3).substr(0, 40);
  std::string path = dir.Write("cut.json", second(1) + "\n" + second(2) + "\n" + cut);
  auto l = load_run(path);
  ASSERT_TRUE(l.run) << l.error;
  // The two whole lines are still loaded; the unfinished third is a warning and not a fault,
  // unlike a broken line that does end in a newline.
  EXPECT_EQ(l.run->seconds.size(), 2u);
  ASSERT_FALSE(l.run->warnings.empty());
  EXPECT_EQ(l.run->warnings[0],
            path + ":3: the last line is cut short (no newline at its end) and was left out");
}

// One faulty file: name becomes the file's name and labels a failed check, and content is written
// out as it stands.
struct BadFile {
  std::string name;
  std::string content;
  std::string error;  // after "PATH:"
};

TEST(LoadRun, NamesTheFileAndLineOfEveryFault) {
  // Each case pins the exact message. Lines and columns count from 1: in "syntax" the comma is
  // column 23, so the brace found in place of a name is column 24. "no_t" and "negative" have no
  // phase either, yet the error is about "t", so that is checked first. "order" shows that an
  // equal second is refused as well as an earlier one. "huge" is valid JSON, but 1e300 is beyond
  // any 64-bit integer.
  const std::vector<BadFile> cases = {
      {"syntax", second(1) + "\n{\"type\":\"second\",\"t\":2,}\n",
       "2: column 24: a member name in double quotes was expected"},
      {"not_object", "[1]\n", "1: not a JSON object"},
      {"no_type", "{\"t\":1}\n", "1: no \"type\""},
      {"no_t", "{\"type\":\"second\"}\n", "1: no \"t\""},
      {"bad_phase", second(1, "cooldown") + "\n", "1: unknown phase \"cooldown\""},
      {"negative", "{\"type\":\"second\",\"t\":-1}\n",
       "1: \"t\" is not a count (a non-negative integer)"},
      {"fraction_delta",
       "{\"type\":\"second\",\"t\":1,\"phase\":\"run\",\"served\":{\"delta\":3.5}}\n",
       "1: \"served\".\"delta\" is not a count (a non-negative integer)"},
      {"order", second(2) + "\n" + second(2) + "\n", "2: second 2 after second 2"},
      {"wrong_type",
       second(1, "run", ",\"latency_us\":{\"exchange\":{\"count\":1,\"p50\":\"5\"}}") + "\n",
       "1: \"p50\" has the wrong type"},
      {"huge",
       second(1, "run", ",\"latency_us\":{\"exchange\":{\"count\":1,\"p50\":1e300}}") + "\n",
       "1: exchange \"p50\" is out of range"},
      {"after_final", "{\"type\":\"final\"}\n" + second(1) + "\n",
       "2: a line after the final line"},
      {"bucket", "{\"type\":\"final\",\"histograms\":{\"exchange\":{\"buckets\":[[10,5,1]]}}}\n",
       "1: buckets of histogram \"exchange\" are not ascending"},
      {"bucket_shape", "{\"type\":\"final\",\"histograms\":{\"exchange\":{\"buckets\":[[1,2]]}}}\n",
       "1: a bucket of histogram \"exchange\" is not [lower, upper, count]"},
      {"tls_not_object", second(1, "run", ",\"tls_handshakes\":[1,2]") + "\n",
       "1: \"tls_handshakes\" has the wrong type"},
      {"tls_second_count",
       second(1, "run", ",\"tls_handshakes\":{\"full\":{\"delta\":1},\"resumed\":{\"delta\":-2}}") +
           "\n",
       "1: \"tls_handshakes\".\"resumed\".\"delta\" is not a count (a non-negative integer)"},
      {"negative_total", "{\"type\":\"final\",\"totals\":{\"served\":4051,\"failed\":-3}}\n",
       "1: total \"failed\" is not a count (a non-negative number)"},
      {"tls_final_missing", "{\"type\":\"final\",\"tls_handshakes\":{\"full\":3}}\n",
       "1: no \"resumed\""},
      {"workers_not_object", second(1, "run", ",\"workers\":[4]") + "\n",
       "1: \"workers\" has the wrong type"},
      {"workers_no_limit",
       second(1, "run", ",\"workers\":{\"running\":4,\"busy_s\":1.5,\"exhausted_ms\":0}") + "\n",
       "1: no \"limit\""},
      {"workers_limit_not_bool",
       second(1, "run",
              ",\"workers\":{\"running\":4,\"busy_s\":1.5,\"exhausted_ms\":0,\"limit\":1}") +
           "\n",
       "1: \"limit\" has the wrong type"},
      {"workers_negative_busy",
       second(1, "run",
              ",\"workers\":{\"running\":4,\"busy_s\":-1,\"exhausted_ms\":0,\"limit\":false}") +
           "\n",
       "1: \"workers\".\"busy_s\" is not a count (a non-negative number)"},
      {"workers_final_fraction",
       "{\"type\":\"final\",\"workers\":{\"start\":4,\"ran\":4.5,\"max\":0,\"limit_seconds\":0,"
       "\"run_seconds\":3,\"exhausted_share\":0,\"needed\":2,\"limit\":false}}\n",
       "1: \"workers\".\"ran\" is not a count (a non-negative integer)"},
      {"workers_final_missing",
       "{\"type\":\"final\",\"workers\":{\"start\":4,\"ran\":4,\"max\":0,\"limit_seconds\":0,"
       "\"run_seconds\":3,\"needed\":2,\"limit\":false}}\n",
       "1: no \"exhausted_share\""},
  };
  test::TempDir dir;
  for (const BadFile& c : cases) {
    std::string path = dir.Write(c.name + ".json", c.content);
    auto l = load_run(path);
    // A fault leaves no run at all, not the lines read before it. The message is compared whole,
    // so a wrong line number fails too.
    EXPECT_FALSE(l.run) << c.name;
    EXPECT_EQ(l.error, path + ":" + c.error) << c.name;
  }
  // Blank lines alone are not a syntax fault, but they leave nothing to load; this error and the
  // one for an absent file carry no line number.
  std::string empty = dir.Write("empty.json", "\n\n");
  EXPECT_EQ(load_run(empty).error, empty + ": no pellidor --json line in the file");
  EXPECT_EQ(load_run(dir.File("absent.json")).error,
            dir.File("absent.json") + ": No such file or directory");
}

// The TLS handshake counts of a run that spoke TLS, per second and for the
// whole run; a run without them has none.
TEST(LoadRun, ReadsTheTlsHandshakeCounts) {
  test::TempDir dir;
  const std::string tls =
      ",\"tls_handshakes\":{\"full\":{\"total\":4,\"delta\":4},\"resumed\":{\"total\":0,"
      "\"delta\":0}}";
  // Full handshakes stay at a total of 4 while their delta is 0, so the two fields can be told
  // apart in the checks below.
  const std::string tls2 =
      ",\"tls_handshakes\":{\"full\":{\"total\":4,\"delta\":0},\"resumed\":{\"total\":7,"
      "\"delta\":7}}";
  std::string path = dir.Write(
      "tls.json", second(1, "run", tls) + "\n" + second(2, "run", tls2) + "\n" +
                      "{\"type\":\"final\",\"tls_handshakes\":{\"full\":4,\"resumed\":7}}\n");
  auto l = load_run(path);
  ASSERT_TRUE(l.run) << l.error;
  ASSERT_TRUE(l.run->seconds[1].tls_handshakes);
  EXPECT_EQ(l.run->seconds[0].tls_handshakes->full, 4);
  // The per-second value is the delta: 0 here, where reading the total would give 4.
  EXPECT_EQ(l.run->seconds[1].tls_handshakes->full, 0);
  EXPECT_EQ(l.run->seconds[1].tls_handshakes->resumed, 7);
  // The final line gives plain numbers instead of total and delta objects, and they are read as
  // the counts of the whole run.
  ASSERT_TRUE(l.run->final->tls_handshakes);
  EXPECT_EQ(l.run->final->tls_handshakes->full, 4);
  EXPECT_EQ(l.run->final->tls_handshakes->resumed, 7);

  auto plain = load_run(test::source_dir() + "/tests/report/fixtures/run-a.json");
  ASSERT_TRUE(plain.run) << plain.error;
  // Without the member the optional stays empty, which keeps "no TLS" distinct from zero
  // handshakes.
  EXPECT_FALSE(plain.run->seconds[0].tls_handshakes);
  EXPECT_FALSE(plain.run->final->tls_handshakes);
}

// The pool's "workers" of a run with a rate, per second and for the whole
// run (the fixture's figures); a file of an older writer has none.
TEST(LoadRun, ReadsThePoolOfARunWithARate) {
  auto l = load_run(test::source_dir() + "/tests/report/fixtures/rate-pool.json");
  ASSERT_TRUE(l.run) << l.error;
  const report::Run& r = *l.run;
  // ASSERT because the checks below index up to seconds[6].
  ASSERT_EQ(r.seconds.size(), 11u);
  for (const Second& s : r.seconds) EXPECT_TRUE(s.workers) << s.t;
  const WorkerSecond& fourth = *r.seconds[3].workers;
  EXPECT_EQ(fourth.running, 10);
  EXPECT_EQ(fourth.busy_s, 10);
  // 400.5, like 700.25 below, is exact in binary, so plain equality holds.
  EXPECT_EQ(fourth.exhausted_ms, 400.5);
  EXPECT_TRUE(fourth.limit);
  EXPECT_EQ(r.seconds[4].workers->running, 14);
  EXPECT_EQ(r.seconds[4].workers->exhausted_ms, 700.25);
  EXPECT_EQ(r.seconds[5].workers->exhausted_ms, 50);
  EXPECT_EQ(r.seconds[6].workers->exhausted_ms, 100);
  EXPECT_FALSE(r.seconds[6].workers->limit);
  // The final line is tested before its workers, and ASSERT stops the test before either is
  // dereferenced.
  ASSERT_TRUE(r.final && r.final->workers);
  const PoolAccount& p = *r.final->workers;
  EXPECT_EQ(p.start, 10);
  EXPECT_EQ(p.ran, 14);
  EXPECT_EQ(p.max, 14);
  EXPECT_EQ(p.limit_seconds, 2);
  EXPECT_EQ(p.run_seconds, 10);
  // The fixture's figures agree with each other: 400.5 + 700.25 + 50 + 100 = 1250.75 ms exhausted,
  // over 10 run seconds, is 0.125075. That value has no exact binary form, hence the comparison
  // with a small tolerance.
  EXPECT_DOUBLE_EQ(p.exhausted_share, 0.125075);
  EXPECT_EQ(p.needed, 12);
  EXPECT_TRUE(p.limit);

  auto old = load_run(test::source_dir() + "/tests/report/fixtures/rate-warmup.json");
  ASSERT_TRUE(old.run) << old.error;
  // A missing "workers" is accepted, while one that is present but incomplete is a fault, as the
  // workers cases of the fault table show.
  for (const Second& s : old.run->seconds) EXPECT_FALSE(s.workers) << s.t;
  EXPECT_FALSE(old.run->final->workers);
}

TEST(LoadRun, SkipsLineTypesItDoesNotKnow) {
  test::TempDir dir;
  // The middle line has neither "t" nor "phase", which a second line must have, so its type has to
  // be looked at before those are required.
  std::string path = dir.Write(
      "new.json", second(1) + "\n{\"type\":\"event\",\"what\":[1,2]}\n" + second(2) + "\n");
  auto l = load_run(path);
  ASSERT_TRUE(l.run) << l.error;
  // The unknown line adds no second and does not disturb the order check between seconds 1 and 2.
  EXPECT_EQ(l.run->seconds.size(), 2u);
}

}  // namespace
}  // namespace pellidor::report
