// Loading a capacity search's file (trial lines and a closing capacity
// line), a run's SLO verdicts, verdict counts and body-mix classes, and the
// faults of such files named by file and line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "paths.h"
#include "run_file.h"
#include "search_page.h"
#include "temp_dir.h"

namespace pellidor::report {
namespace {

std::string fixture(const std::string& name) {
  return test::source_dir() + "/tests/report/fixtures/" + name + ".json";
}

TEST(LoadSearch, ReadsTheTrialsAndTheCapacity) {
  auto l = load_run(fixture("capacity-search"), 7);
  ASSERT_TRUE(l.run) << l.error;
  const report::Run& r = *l.run;
  EXPECT_TRUE(r.is_search());
  EXPECT_TRUE(r.seconds.empty());
  EXPECT_FALSE(r.final);
  EXPECT_TRUE(r.warnings.empty());
  ASSERT_EQ(r.trials.size(), 9u);
  const Trial& first = r.trials[0];
  EXPECT_EQ(first.number, 1);
  EXPECT_EQ(first.rate, 100);
  EXPECT_DOUBLE_EQ(first.achieved, 99.962);
  EXPECT_EQ(first.p50_us, 10751);
  EXPECT_EQ(first.p99_us, 10815);
  EXPECT_TRUE(first.pass);
  EXPECT_EQ(first.failed_slo, "");
  ASSERT_EQ(first.slo.size(), 2u);
  EXPECT_EQ(first.slo[1].slo, "failures<0.1%");
  EXPECT_EQ(first.slo[1].shown, "0.00% (0 of 200)");
  const Trial& fourth = r.trials[3];
  EXPECT_EQ(fourth.rate, 800);
  EXPECT_FALSE(fourth.pass);
  EXPECT_EQ(fourth.failed_slo, "p99<50ms");
  EXPECT_EQ(fourth.missed, 790);
  EXPECT_FALSE(fourth.slo[0].pass);
  ASSERT_TRUE(r.search_end);
  EXPECT_EQ(r.search_end->capacity, 400);
  EXPECT_EQ(r.search_end->failed_at, 413);
  EXPECT_EQ(r.search_end->end, "found");
  EXPECT_EQ(r.search_end->trials, 9);
  EXPECT_EQ(r.search_end->elapsed_ms, 27826);
}

TEST(LoadSearch, ReadsTheSloVerdictsVerdictsAndClassesOfARun) {
  auto l = load_run(fixture("slo-verdicts"));
  ASSERT_TRUE(l.run) << l.error;
  ASSERT_TRUE(l.run->final);
  const Final& f = *l.run->final;
  ASSERT_EQ(f.slo.size(), 2u);
  EXPECT_EQ(f.slo[0].slo, "p99<3ms");
  EXPECT_EQ(f.slo[0].measured, 3680);
  EXPECT_FALSE(f.slo[0].pass);
  EXPECT_TRUE(f.slo[1].pass);
  ASSERT_TRUE(f.verdicts);
  EXPECT_EQ(*f.verdicts, (VerdictCounts{{"clean", 17}, {"modified", 2}, {"blocked", 1}}));
  ASSERT_EQ(f.classes.size(), 3u);
  EXPECT_EQ(f.classes[1].name, "<b>page</b>&\"x\"");
  EXPECT_EQ(f.classes[0].count, 12);
  EXPECT_EQ(f.classes[0].p99_us, 3680);
  EXPECT_EQ(f.classes[1].verdicts, (VerdictCounts{{"clean", 1}, {"modified", 2}, {"blocked", 1}}));
  ASSERT_TRUE(l.run->seconds[0].verdicts);
  EXPECT_EQ(l.run->seconds[0].verdicts->at(0).first, "clean");
}

const std::string kTrial =
    "{\"type\":\"trial\",\"trial\":1,\"rate\":100,\"achieved\":99,\"p50_us\":10,\"p99_us\":20,"
    "\"failures\":0,\"missed\":0,\"pass\":true,\"failed_slo\":null,\"slo\":[]}";

TEST(LoadSearch, NamesTheFileAndLineOfEveryFault) {
  const std::string second =
      "{\"type\":\"second\",\"t\":1,\"phase\":\"run\",\"served\":{\"delta\":1},"
      "\"failed\":{\"delta\":0},\"soft_failed\":{\"delta\":0},\"in_bytes\":{\"delta\":0},"
      "\"out_bytes\":{\"delta\":0}}";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {second + "\n" + kTrial + "\n", "2: a capacity search's line in a run's file"},
      {kTrial + "\n" + second + "\n", "2: a run's line in a capacity search's file"},
      {kTrial + "\n{\"type\":\"capacity\",\"capacity\":100}\n" + kTrial + "\n",
       "3: a line after the capacity line"},
      {"{\"type\":\"trial\",\"trial\":1}\n", "1: no \"rate\""},
      {"{\"type\":\"trial\",\"trial\":1,\"rate\":-5}\n",
       "1: \"rate\" is not a count (a non-negative number)"},
      {"{\"type\":\"capacity\",\"capacity\":\"400\"}\n", "1: \"capacity\" has the wrong type"},
      {"{\"type\":\"final\",\"slo\":[{\"slo\":\"p99<1ms\",\"measured\":5}]}\n", "1: no \"pass\""},
      {"{\"type\":\"final\",\"verdicts\":{\"clean\":-1}}\n",
       "1: verdict count of \"clean\" is not a count (a non-negative integer)"},
      {"{\"type\":\"final\",\"classes\":[{\"name\":\"a\",\"count\":1,\"p50_us\":1}]}\n",
       "1: no \"p99_us\""},
  };
  test::TempDir dir;
  int n = 0;
  for (const auto& c : cases) {
    std::string path = dir.Write("bad" + std::to_string(n++) + ".json", c.first);
    auto l = load_run(path);
    EXPECT_FALSE(l.run) << c.first;
    EXPECT_EQ(l.error, path + ":" + c.second);
  }
  std::string unfinished = dir.Write("unfinished.json", kTrial + "\n");
  auto l = load_run(unfinished);
  ASSERT_TRUE(l.run) << l.error;
  EXPECT_EQ(l.run->warnings, std::vector<std::string>{
                                 unfinished + ": no capacity line (the search did not finish)"});
}

TEST(LoadSearch, TimingSlosGiveTheirBound) {
  const std::pair<const char*, double> timing[] = {
      {"p99<50ms", 50000}, {"p50<800us", 800}, {"p99.9<1.5s", 1.5e6}};
  for (const auto& [slo, us] : timing) {
    auto b = timing_bound(slo);
    ASSERT_TRUE(b) << slo;
    EXPECT_DOUBLE_EQ(b->micros, us) << slo;
  }
  EXPECT_EQ(timing_bound("p99.9<1.5s")->percentile, "p99.9");
  for (const char* other : {"failures<0.1%", "p99<50", "p99<50min", "px<5ms", "p99<-3ms", ""})
    EXPECT_FALSE(timing_bound(other)) << other;
}

}  // namespace
}  // namespace pellidor::report
