// A run's time line: the phase strip against the writer's labels (second t
// covers (t - 1, t]; "ramp" while the ramp still rises at the end of the
// second), the measured time rates are over, and the starts a rate intends
// each second.
#include "timeline.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "paths.h"
#include "temp_dir.h"

namespace pellidor::report {
namespace {

// A run of `phases` (one letter a second: w warm-up, r ramp, u run, s stop)
// with a final line giving the warm-up, ramp and rate when set.
report::Run run_of(const std::string& phases, std::optional<double> warmup_s,
                   std::optional<double> ramp_s, std::optional<double> rate,
                   bool with_final = true) {
  report::Run r;
  for (std::size_t i = 0; i < phases.size(); ++i) {
    Second s;
    s.t = std::int64_t(i + 1);
    s.phase = phases[i] == 'w'   ? Phase::warmup
              : phases[i] == 'r' ? Phase::ramp
              : phases[i] == 's' ? Phase::stop
                                 : Phase::run;
    r.seconds.push_back(s);
  }
  if (with_final) {
    Final f;
    f.elapsed_ms = std::int64_t(phases.size()) * 1000;
    f.warmup_s = warmup_s;
    f.ramp_s = ramp_s;
    f.rate = rate;
    r.final = f;
  }
  return r;
}

// The spans as "phase x0-x1" words.
std::string spans_text(const std::vector<PhaseSpan>& spans) {
  std::string out;
  char buf[64];
  for (const PhaseSpan& s : spans) {
    std::snprintf(buf, sizeof buf, "%s%s %g-%g", out.empty() ? "" : ", ", phase_name(s.phase), s.x0,
                  s.x1);
    out += buf;
  }
  return out;
}

TEST(PhaseSpans, MatchTheWritersSeconds) {
  struct Case {
    const char* name;
    report::Run run;
    std::string expected;
  };
  const Case cases[] = {
      // --ramp 5 -D 10: seconds 1 to 4 say "ramp"; second 5, all ramp, says "run".
      {"ramp", run_of("rrrruuuuuus", std::nullopt, 5, 100), "ramp 0-5, run 5-10, stop 10-11"},
      {"ramp, no final line", run_of("rrrruuuuuu", std::nullopt, std::nullopt, std::nullopt, false),
       "ramp 0-5, run 5-10"},
      {"fractional ramp", run_of("rrrruuuus", std::nullopt, 4.5, 100),
       "ramp 0-4.5, run 4.5-8, stop 8-9"},
      // --warmup 3 --ramp 5: the warm-up hides the ramp's first 3 s.
      {"warm-up, then ramp", run_of("wwwruuuus", 3, 5, 100),
       "warm-up 0-3, ramp 3-5, run 5-8, stop 8-9"},
      // --warmup 3 --ramp 3.5: no line says "ramp".
      {"ramp within the second after the warm-up", run_of("wwwuuus", 3, 3.5, 100),
       "warm-up 0-3, ramp 3-3.5, run 3.5-6, stop 6-7"},
      {"ramp within the warm-up", run_of("wwwwwuus", 5, 3, 100), "warm-up 0-5, run 5-7, stop 7-8"},
      {"fractional warm-up", run_of("wwuuus", 2.5, std::nullopt, std::nullopt),
       "warm-up 0-2.5, run 2.5-5, stop 5-6"},
      // A run that ends in its ramp: the stop line keeps its own second.
      {"ends in the ramp", run_of("rrrs", std::nullopt, 10, 100), "ramp 0-3, stop 3-4"},
      {"closed loop", run_of("wwwwwuuuuus", 5, std::nullopt, std::nullopt),
       "warm-up 0-5, run 5-10, stop 10-11"},
  };
  for (const Case& c : cases) EXPECT_EQ(spans_text(phase_spans(c.run)), c.expected) << c.name;
}

TEST(PhaseSpans, TheRampFixtureRampsForFiveSeconds) {
  auto l = load_run(test::source_dir() + "/tests/report/fixtures/rate-ramp.json");
  ASSERT_TRUE(l.run) << l.error;
  EXPECT_EQ(spans_text(phase_spans(*l.run)), "ramp 0-5, run 5-10, stop 10-11");
}

TEST(MeasuredTime, LeavesTheWarmUpOut) {
  struct Case {
    const char* name;
    report::Run run;
    std::optional<double> seconds, warmup_s;
  };
  const Case cases[] = {
      {"warm-up", run_of("wwwuuuuuuuuuuuus", 3, std::nullopt, 2000), 13, 3},
      {"none", run_of("uuuus", std::nullopt, std::nullopt, std::nullopt), 5, 0},
      {"no final line", run_of("wwuuu", std::nullopt, std::nullopt, std::nullopt, false), 3, 2},
      {"ended in the warm-up", run_of("wws", 5, std::nullopt, std::nullopt), std::nullopt,
       std::nullopt},
  };
  for (const Case& c : cases) {
    auto m = measured_time(c.run);
    ASSERT_EQ(m.has_value(), c.seconds.has_value()) << c.name;
    if (!m) continue;
    EXPECT_EQ(m->seconds, *c.seconds) << c.name;
    EXPECT_EQ(m->warmup_s, *c.warmup_s) << c.name;
  }
}

TEST(IntendedStarts, FollowTheRampThenTheRate) {
  auto l = load_run(test::source_dir() + "/tests/report/fixtures/rate-ramp.json");
  ASSERT_TRUE(l.run) << l.error;
  std::vector<double> got;
  for (const Second& s : l.run->seconds)
    if (auto v = intended_starts(*l.run, s)) got.push_back(*v);
  // 100/s after a 5 s ramp: rate * (t^2 - (t - 1)^2) / (2 * 5) up to 5 s; the stop line none.
  EXPECT_EQ(got, (std::vector<double>{10, 30, 50, 70, 90, 100, 100, 100, 100, 100}));
  report::Run closed = run_of("uuus", std::nullopt, std::nullopt, std::nullopt);
  EXPECT_FALSE(intended_starts(closed, closed.seconds[0]));
}

// A writer that counts each second's due starts itself (any schedule, such
// as stages) is taken at its word, the stop line's share included.
TEST(IntendedStarts, TakeTheLinesOwnTarget) {
  test::TempDir dir;
  std::string lines;
  const char* phases[] = {"run", "run", "stop"};
  const int targets[] = {40, 60, 3};
  for (int t = 1; t <= 3; ++t)
    lines += "{\"type\":\"second\",\"t\":" + std::to_string(t) + ",\"phase\":\"" + phases[t - 1] +
             "\",\"served\":{\"delta\":1},\"failed\":{\"delta\":0},\"soft_failed\":{"
             "\"delta\":0},\"in_bytes\":{\"delta\":0},\"out_bytes\":{\"delta\":0},"
             "\"missed\":{\"total\":0,\"delta\":0},\"target\":" +
             std::to_string(targets[t - 1]) + "}\n";
  auto l = load_run(dir.Write("stages.json", lines));
  ASSERT_TRUE(l.run) << l.error;
  std::vector<double> got;
  for (const Second& s : l.run->seconds)
    if (auto v = intended_starts(*l.run, s)) got.push_back(*v);
  EXPECT_EQ(got, (std::vector<double>{40, 60, 3}));
}

}  // namespace
}  // namespace pellidor::report
