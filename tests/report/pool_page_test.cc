// The client's worker pool on the page, read back as text: the summary's
// account in pellidor's own words, the strips of the seconds the pool was
// exhausted and the workers chart of the fixture of known figures
// (rate-pool.json), none of it for files without "workers", its texts
// escaped, and the account of a real run against pellidor-echo the same as
// pellidor's end line.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "echo_server.h"
#include "page_util.h"
#include "paths.h"
#include "process.h"
#include "temp_dir.h"

namespace pellidor::report {
namespace {

using pellidor::test::Process;
using pellidor::test::ReadFile;
using pellidor::test::TempDir;
using test::fixture;
using test::page_of;
using namespace std::chrono_literals;

// The paragraph `<p ... id="ID">...</p>`; empty when there is none.
std::string paragraph(const std::string& page, const std::string& id) {
  return test::element(page, "p", id);
}

// The rects of a strip row (its <g class="marks" id=ID> ... </g>).
std::vector<std::string> marks_of(const std::string& page, const std::string& id) {
  std::string row = test::element(page, "g", id);
  std::vector<std::string> out;
  for (std::size_t at = 0; (at = row.find("<rect class=\"mark\"", at)) != std::string::npos;) {
    std::size_t end = row.find("</rect>", at);
    out.push_back(row.substr(at, end + 7 - at));
    at = end;
  }
  return out;
}

// Seconds 4 and 5 missed starts (400.5 and 700.25 ms exhausted), seconds 6
// and 7 were exhausted 50 and 100 ms without one: 1.25075 s of 10; -t 10
// grew to 14; 12 workers needed.
TEST(PoolPage, TheSummarySaysWhenTheWorkersWereTheLimit) {
  const std::string page = page_of({fixture("rate-pool")});
  const std::string summary = test::element(page, "section", "summary");
  EXPECT_NE(summary.find("<h3 id=\"pool\">The client&#39;s workers</h3>"), std::string::npos);
  EXPECT_EQ(paragraph(summary, "pool-r0"),
            "<p class=\"warnings\" id=\"pool-r0\">The workers were the limit for 2 of 10 s (the "
            "pool exhausted 13% of the time): this rate needs about 12 workers, -t is 10, 14 ran "
            "(--max-workers 14).</p>");
  EXPECT_NE(summary.find("the latency from the intended start counts that wait, the "
                         "client's own queue and not the server's answer time."),
            std::string::npos);
}

// The account of files written for the case, each a final line alone.
TEST(PoolPage, TheAccountInEachCase) {
  struct Case {
    const char* name;
    const char* workers;  // the final "workers" object
    const char* shown;    // the paragraph's tag and text
    bool note;            // the note on the latency follows
  };
  const Case cases[] = {
      {"kept_up",
       R"({"start":50,"ran":50,"max":0,"limit_seconds":0,"run_seconds":60,)"
       R"("exhausted_share":0,"needed":12,"limit":false})",
       "<p id=\"pool-r0\">The workers kept up: -t is 50.</p>", false},
      {"kept_up_grown",
       R"({"start":8,"ran":21,"max":32,"limit_seconds":0,"run_seconds":60,)"
       R"("exhausted_share":0.0049,"needed":17,"limit":false})",
       "<p id=\"pool-r0\">The workers kept up: -t is 8, 21 ran (--max-workers 32).</p>", false},
      {"limit_no_growth",
       R"({"start":4,"ran":4,"max":0,"limit_seconds":1,"run_seconds":30,)"
       R"("exhausted_share":0.004,"needed":5,"limit":true})",
       "<p class=\"warnings\" id=\"pool-r0\">The workers were the limit for 1 of 30 s (the pool "
       "exhausted 0% of the time): this rate needs about 5 workers, -t is 4.</p>",
       true},
      {"limit_all_the_time",
       R"({"start":2,"ran":3,"max":3,"limit_seconds":5,"run_seconds":5,)"
       R"("exhausted_share":1,"needed":40,"limit":true})",
       "<p class=\"warnings\" id=\"pool-r0\">The workers were the limit for 5 of 5 s (the pool "
       "exhausted 100% of the time): this rate needs about 40 workers, -t is 2, 3 ran "
       "(--max-workers 3).</p>",
       true},
  };
  TempDir dir;
  for (const Case& c : cases) {
    const std::string path = dir.Write(
        std::string(c.name) + ".json",
        std::string(R"({"type":"final","elapsed_ms":5000,"workers":)") + c.workers + "}\n");
    const std::string page = page_of({path});
    EXPECT_EQ(paragraph(page, "pool-r0"), c.shown) << c.name;
    EXPECT_EQ(page.find("client's own queue") != std::string::npos, c.note) << c.name;
    // No seconds: nothing for the timeline.
    EXPECT_EQ(page.find("class=\"marks\""), std::string::npos) << c.name;
  }
}

// The strips under the phases of the latency chart and of the workers
// chart: seconds 4 and 5 one span (3 s to 5 s) of the workers the limit,
// seconds 6 and 7 one (5 s to 7 s) of the pool exhausted without a start
// missed.
TEST(PoolPage, TheTimelineMarksTheSecondsThePoolWasExhausted) {
  const std::string page = page_of({fixture("rate-pool")});
  for (const std::string chart : {"latency", "workers"}) {
    const std::string svg = test::element(page, "svg", "chart-" + chart);
    auto map = test::mapping(svg);
    ASSERT_TRUE(map) << chart;
    auto marks = marks_of(svg, chart + "-exhausted-r0");
    ASSERT_EQ(marks.size(), 2u) << chart;
    const std::pair<double, double> spans[] = {{3, 5}, {5, 7}};
    const char* titles[] = {
        "<title>3 s to 5 s: the workers were the limit (starts missed), the pool exhausted 1.1 "
        "s</title>",
        "<title>5 s to 7 s: the pool exhausted 150 ms, no start missed</title>"};
    const char* kinds[] = {"data-kind=\"limit\"", "data-kind=\"exhausted\""};
    for (std::size_t i = 0; i < 2; ++i) {
      auto x = test::number_attr(marks[i], "x"), w = test::number_attr(marks[i], "width");
      ASSERT_TRUE(x && w) << marks[i];
      EXPECT_NEAR(*x, map->pixel(spans[i].first, 1).first, 0.6) << chart << i;
      EXPECT_NEAR(*x + *w, map->pixel(spans[i].second, 1).first, 0.6) << chart << i;
      EXPECT_NE(marks[i].find(titles[i]), std::string::npos) << marks[i];
      EXPECT_NE(marks[i].find(kinds[i]), std::string::npos) << marks[i];
      // Its own strip, under the phase strip and above the plot.
      std::size_t phase = svg.find("data-phase=\"run\"");
      ASSERT_NE(phase, std::string::npos) << chart;
      auto phase_y = test::number_attr(svg.substr(svg.rfind("<rect", phase)), "y");
      auto y = test::number_attr(marks[i], "y"), h = test::number_attr(marks[i], "height");
      ASSERT_TRUE(phase_y && y && h) << marks[i];
      EXPECT_NEAR(*y, *phase_y + 14, 0.01) << chart << i;
      EXPECT_LE(*y + *h, map->top) << chart << i;
    }
    for (const char* legend :
         {">workers the limit (a start missed)</text>", ">pool exhausted, no start missed</text>"})
      EXPECT_NE(svg.find(legend), std::string::npos) << chart << legend;
  }
  EXPECT_EQ(page.find("id=\"throughput-exhausted-r0\""), std::string::npos);
}

// A run of 2,000 s is drawn in buckets of 3 s: its strip marks buckets, and
// a flicker of every other second exhausted is one span, not fifty.
TEST(PoolPage, ALongRunsStripIsInTheBucketsOfTheThinning) {
  TempDir dir;
  std::string text;
  for (int t = 1; t <= 2000; ++t) {
    const bool limit = t == 500;
    const bool exhausted = limit || t == 100 || t == 101 || (t >= 1000 && t <= 1098 && t % 2 == 0);
    text += "{\"type\":\"second\",\"t\":" + std::to_string(t) +
            ",\"phase\":\"run\",\"served\":{\"delta\":5},\"failed\":{\"delta\":0},"
            "\"soft_failed\":{\"delta\":0},\"in_bytes\":{\"delta\":0},\"out_bytes\":{\"delta\":0},"
            "\"workers\":{\"running\":4,\"busy_s\":2,\"exhausted_ms\":" +
            (exhausted ? "10" : "0") + ",\"limit\":" + (limit ? "true" : "false") + "}}\n";
  }
  const std::string page = page_of({dir.Write("long.json", text)});
  EXPECT_NE(page.find("One point per 3 s"), std::string::npos);
  auto marks = marks_of(test::element(page, "svg", "chart-workers"), "workers-exhausted-r0");
  ASSERT_EQ(marks.size(), 3u);
  const char* titles[] = {
      "<title>99 s to 102 s: the pool exhausted 20 ms, no start missed</title>",
      "<title>8:18 to 8:21: the workers were the limit (starts missed), the pool exhausted 10 "
      "ms</title>",
      "<title>16:39 to 18:18: the pool exhausted 500 ms, no start missed</title>"};
  for (std::size_t i = 0; i < 3; ++i)
    EXPECT_NE(marks[i].find(titles[i]), std::string::npos) << marks[i];
}

// Per second the pool (10, then 14 from second 5, the stop line too), the
// mean busy workers (busy_s over a second: 9, 10 in second 4, 12.5 from
// second 5; the stop line, of no length, none) and the 12 needed.
TEST(PoolPage, TheWorkersChartDrawsThePoolAgainstTheBusyWorkers) {
  const std::string page = page_of({fixture("rate-pool")});
  const std::string svg = test::element(page, "svg", "chart-workers");
  ASSERT_FALSE(svg.empty());
  auto map = test::mapping(svg);
  ASSERT_TRUE(map);
  auto expect_line = [&](const std::string& id, const std::vector<double>& values) {
    auto points = test::polyline_points(test::element(svg, "g", id));
    ASSERT_EQ(points.size(), values.size()) << id;
    for (std::size_t i = 0; i < values.size(); ++i) {
      auto [x, y] = map->pixel(double(i + 1), values[i]);
      EXPECT_NEAR(points[i].first, x, 0.6) << id << " second " << i + 1;
      EXPECT_NEAR(points[i].second, y, 0.6) << id << " second " << i + 1;
    }
  };
  expect_line("workers-r0-pool", {10, 10, 10, 10, 14, 14, 14, 14, 14, 14, 14});
  expect_line("workers-r0-busy", {9, 9, 9, 10, 12.5, 12.5, 12.5, 12.5, 12.5, 12.5});
  expect_line("workers-r0-needed", std::vector<double>(11, 12));
  for (const char* text : {">workers</text>", ">workers in the pool</text>",
                           ">busy workers (mean over the second)</text>",
                           ">workers the rate needs (whole run)</text>"})
    EXPECT_NE(svg.find(text), std::string::npos) << text;
  EXPECT_NE(test::element(page, "section", "workers").find("<p class=\"note\">Busy workers: "),
            std::string::npos);
}

// Files without "workers" (older writers, closed-loop runs) get none of it,
// also beside a run that has them; that run's label leads its account.
TEST(PoolPage, NothingOfItWithoutWorkersObjects) {
  const char* parts[] = {"id=\"pool",       "chart-workers", "-exhausted-r",
                         "class=\"marks\"", "The client",    "The workers"};
  for (const std::vector<std::string>& files :
       {std::vector<std::string>{fixture("rate-warmup")},
        std::vector<std::string>{fixture("rate-ramp"), fixture("run-a")},
        std::vector<std::string>{fixture("run-a"), fixture("run-b")}}) {
    const std::string page = page_of(files);
    for (const char* part : parts)
      EXPECT_EQ(page.find(part), std::string::npos) << files[0] << ": " << part;
  }
  const std::string both = page_of({fixture("rate-warmup"), fixture("rate-pool")});
  EXPECT_EQ(paragraph(both, "pool-r0"), "");
  const std::string second = paragraph(both, "pool-r1");
  EXPECT_TRUE(second.starts_with(
      "<p class=\"warnings\" id=\"pool-r1\">rate-pool: The workers were the limit for 2 of 10 s"))
      << second;
  EXPECT_EQ(both.find("id=\"latency-exhausted-r0\""), std::string::npos);
  EXPECT_NE(both.find("id=\"latency-exhausted-r1\""), std::string::npos);
  EXPECT_EQ(both.find("id=\"workers-r0-pool\""), std::string::npos);
  EXPECT_NE(both.find("id=\"workers-r1-pool\""), std::string::npos);
}

// A label full of markup, in the account and on the strips, only escaped.
TEST(PoolPage, TheRunsLabelIsEscaped) {
  TempDir dir;
  const std::string label = "pool<b>&'\"]]>";
  const std::string escaped = "pool&lt;b&gt;&amp;&#39;&quot;]]&gt;";
  const std::string path = dir.Write(label + ".json", ReadFile(fixture("rate-pool")));
  const std::string page = page_of({path, fixture("rate-warmup")});
  const std::string account = paragraph(page, "pool-r0");
  EXPECT_TRUE(
      account.starts_with("<p class=\"warnings\" id=\"pool-r0\">" + escaped + ": The workers were"))
      << account;
  const std::string row = test::element(page, "g", "latency-exhausted-r0");
  EXPECT_NE(row.find("<title>" + escaped + ": the seconds its worker pool was exhausted</title>"),
            std::string::npos);
  EXPECT_EQ(page.find(label), std::string::npos);
}

// A real run whose pool cannot hold the rate: 20 ms answers at 200 a
// second need about 4 workers, -t 2 grows to 3 at most. The page's account
// is pellidor's end line, word for word.
TEST(PoolPage, ThePageSaysWhatPellidorSaidAtTheEnd) {
  auto echo = pellidor::test::EchoServer::Start({"--delay", "20"});
  ASSERT_TRUE(echo);
  TempDir dir;
  const std::string json = dir.File("run.json");
  auto p = Process::Start(
      pellidor::test::pellidor_path(),
      {"-i", echo->host(), "-p", echo->port_text(), "-t", "2", "-R", "200", "--max-workers", "3",
       "-D", "3", "--json", json, dir.Write("a.txt", "hello\n")});
  ASSERT_TRUE(p);
  auto st = p->Wait(60s);
  ASSERT_TRUE(st.exited && st.code == 0) << st.Describe() << p->Stderr();
  const std::string out = p->Stdout();
  const std::size_t at = out.find("The workers were the limit for ");
  ASSERT_NE(at, std::string::npos) << out;
  const std::string line = out.substr(at, out.find('\n', at) - at);
  EXPECT_NE(line.find(", 3 ran (--max-workers 3)"), std::string::npos) << line;
  const std::string page = page_of({json});
  EXPECT_EQ(paragraph(page, "pool-r0"), "<p class=\"warnings\" id=\"pool-r0\">" + line + ".</p>");
  // Every second of the run missed starts: its strip is one span of the workers the limit.
  auto marks = marks_of(test::element(page, "svg", "chart-workers"), "workers-exhausted-r0");
  ASSERT_FALSE(marks.empty());
  EXPECT_NE(marks[0].find("data-kind=\"limit\""), std::string::npos) << marks[0];
}

}  // namespace
}  // namespace pellidor::report
