// The two-run fixture's page in a real headless Chromium: no console
// message, every chart there with its axis labels and legend, the p99
// polylines where the fixture's values put them, and a screenshot kept in
// the build tree (tests/report/artefacts/two-runs.png); likewise the
// open-loop, capacity-search, body-mix and worker-pool fixtures.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "page_util.h"
#include "paths.h"
#include "process.h"
#include "temp_dir.h"

namespace pellidor::report {
namespace {

using pellidor::test::Process;
using pellidor::test::ReadFile;
using pellidor::test::TempDir;
using namespace std::chrono_literals;

// The environment variable wins over the path found at configure time, even when it is set but
// empty. An empty result counts as "no Chromium" in SetUp, so PELLIDOR_CHROMIUM="" turns these
// tests off on a machine that has the browser.
std::string chromium() {
  if (const char* env = std::getenv("PELLIDOR_CHROMIUM")) return env;
  return PELLIDOR_CHROMIUM;  // found at configure time; empty when absent
}

// Both strings are empty when the process did not start. An empty log has no console lines, so a
// test that expects none must also look at the DOM or the image to know that the page was loaded.
struct Browser {
  std::string dom;
  std::string log;  // standard error, where --enable-logging puts console messages
};

// Loads `file` in headless Chromium; with `screenshot`, writes one there instead of dumping the
// DOM.
Browser open_page(const std::string& file, const std::string& screenshot = "") {
  // A profile of its own for each call keeps state from one load out of the next. It is declared
  // before the process, so it is destroyed after it.
  TempDir profile;
  // console_lines depends on --enable-logging=stderr, which sends console messages to the stream
  // kept as `log`. The virtual time budget lets the page's timers run for up to 3000 ms of page
  // time before the DOM is dumped or the picture taken.
  std::vector<std::string> args = {"--headless=new",
                                   "--no-sandbox",
                                   "--disable-gpu",
                                   "--no-first-run",
                                   "--disable-extensions",
                                   "--hide-scrollbars",
                                   "--enable-logging=stderr",
                                   "--v=0",
                                   "--user-data-dir=" + profile.path(),
                                   "--virtual-time-budget=3000"};
  if (screenshot.empty()) {
    args.push_back("--dump-dom");
  } else {
    // A headless screenshot covers the window and not the whole scrollable page, so the window is
    // made tall enough to take in charts far below the first screen.
    args.push_back("--window-size=1040,4400");
    args.push_back("--screenshot=" + screenshot);
  }
  // `file` must be an absolute path, since the first part of a relative one would be read as the
  // host of the URL. It is not percent-encoded, so characters such as # or ? in it would cut the
  // path short.
  args.push_back("file://" + file);
  auto p = Process::Start(chromium(), args);
  if (!p) return {};
  auto st = p->Wait(90s);
  EXPECT_TRUE(st.exited && st.code == 0) << st.Describe() << "\n" << p->Stderr();
  return {p->Stdout(), p->Stderr()};
}

// Console messages in Chromium's log ("...:INFO:CONSOLE(1)] "Uncaught ..."").
std::vector<std::string> console_lines(const std::string& log) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < log.size()) {
    std::size_t end = log.find('\n', at);
    // A last line without a newline still counts: its end is the end of the log, and the step past
    // it then ends the loop.
    if (end == std::string::npos) end = log.size();
    std::string line = log.substr(at, end - at);
    if (line.find(":CONSOLE") != std::string::npos) out.push_back(line);
    at = end + 1;
  }
  return out;
}

class ReportBrowser : public ::testing::Test {
 protected:
  void SetUp() override {
    // Either macro returns from SetUp, and googletest then leaves out the test's body. In CI (the
    // variable exactly "true") a missing browser is a failure, so that the tests cannot drop out
    // of the build unnoticed; elsewhere it is a skip.
    if (chromium().empty()) {
      if (const char* ci = std::getenv("CI"); ci && std::string(ci) == "true")
        FAIL() << "chromium is not installed; CI must run the browser test";
      GTEST_SKIP() << "chromium is not installed";
    }
  }
};

// The check itself: a page with a script error shows up in the log.
TEST_F(ReportBrowser, ConsoleCheckSeesAScriptError) {
  TempDir dir;
  std::string page = dir.Write(
      "bad.html", "<!DOCTYPE html><html><body><script>no_such_function();</script></body></html>");
  auto lines = console_lines(open_page(page).log);
  // The other tests take an empty list from console_lines as a page without errors. That means
  // something only while a real error gives a line here, so a change of Chromium's log format or
  // of the logging switches shows up in this test first.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("no_such_function is not defined"), std::string::npos) << lines[0];
}

TEST_F(ReportBrowser, RendersTheTwoRunFixture) {
  // mkdir makes one level only, so the parent must exist. Its result is not looked at because the
  // directory is usually there already, from an earlier test or run; if it could not be made, the
  // generator's exit status tells.
  const std::string artefacts = REPORT_ARTEFACT_DIR;
  ::mkdir(artefacts.c_str(), 0755);
  const std::string page = artefacts + "/two-runs.html";
  auto gen = Process::Start(PELLIDOR_REPORT_BIN,
                            {test::fixture("run-a"), test::fixture("run-b"), "-o", page});
  ASSERT_TRUE(gen);
  auto st = gen->Wait(60s);
  ASSERT_TRUE(st.exited && st.code == 0) << st.Describe() << gen->Stderr();

  Browser b = open_page(page);
  EXPECT_TRUE(console_lines(b.log).empty()) << b.log;
  // Fatal, because all that follows searches this text: without a DOM each search would fail in
  // turn and hide the one cause, which the log printed here is more likely to show.
  ASSERT_NE(b.dom.find("</html>"), std::string::npos) << "no DOM dumped:\n" << b.log;

  struct ChartCase {
    std::string id, x_label, y_label;
    std::vector<std::string> legend;
  };
  // The legend lists are entries that must be there, not the whole legend, so a further series
  // does not break the test. Failures have a chart for each run (r0, r1), since each run has its
  // own kinds of failure.
  const std::vector<ChartCase> charts = {
      {"chart-throughput",
       "time since the start",
       "exchanges per second",
       {"run-a: served", "run-a: failed", "run-b: soft-failed", "warm-up phase", "ramp phase",
        "stop phase"}},
      {"chart-latency",
       "time since the start",
       "exchange latency (log scale)",
       {"run-a: p50", "run-a: p90", "run-a: p99", "run-b: max"}},
      {"chart-spectrum",
       "percentile (log scale of 1 / (1 − p))",
       "latency (log scale)",
       {"run-a: connect", "run-a: first byte", "run-b: whole exchange"}},
      {"chart-bytes",
       "time since the start",
       "bytes per second",
       {"run-a: received (from the server)", "run-b: sent (to the server)"}},
      {"chart-failures-r0",
       "time since the start",
       "failures per second",
       {"connect.refused", "icap.500 Server Error"}},
      {"chart-failures-r1",
       "time since the start",
       "failures per second",
       {"timeout.first_byte", "icap.500 Server Error"}},
  };
  for (const ChartCase& c : charts) {
    std::string svg = test::element(b.dom, "svg", c.id);
    ASSERT_FALSE(svg.empty()) << c.id;
    EXPECT_NE(svg.find("class=\"axis-label x\""), std::string::npos) << c.id;
    EXPECT_NE(svg.find(">" + c.x_label + "</text>"), std::string::npos) << c.id;
    EXPECT_NE(svg.find(">" + c.y_label + "</text>"), std::string::npos) << c.id;
    std::size_t ticks = 0;
    // Stepping on by one character is enough to leave the match behind, as the pattern cannot
    // overlap itself.
    for (std::size_t at = 0; (at = svg.find("class=\"tick\"", at)) != std::string::npos; ++at)
      ++ticks;
    EXPECT_GE(ticks, 6u) << c.id;
    // Entries are looked for from the legend's group onwards, so that the same words earlier in
    // the chart, in a title for instance, do not pass for a legend entry.
    std::size_t legend = svg.find("<g class=\"legend\">");
    ASSERT_NE(legend, std::string::npos) << c.id;
    for (const std::string& entry : c.legend)
      EXPECT_NE(svg.find(">" + entry + "</text>", legend), std::string::npos)
          << c.id << ": no legend entry " << entry;
  }
  // Tick labels a person can read: units on the latency and bytes axes.
  EXPECT_NE(test::element(b.dom, "svg", "chart-latency").find(">10 ms</text>"), std::string::npos);
  EXPECT_NE(test::element(b.dom, "svg", "chart-spectrum").find(">99.999 %</text>"),
            std::string::npos);
  EXPECT_NE(test::element(b.dom, "svg", "chart-bytes").find(" kB/s</text>"), std::string::npos);

  // The p99 lines against the fixture's values, spike seconds included.
  std::string latency = test::element(b.dom, "svg", "chart-latency");
  // The axis ranges and the plot's box come from the chart's data attributes, while the step from
  // value to pixel is worked out by the test itself. The checks below therefore hold the drawn
  // lines against the axes that the chart claims to have.
  auto map = test::mapping(latency);
  ASSERT_TRUE(map);
  EXPECT_TRUE(map->y_log);
  const std::pair<const char*, std::vector<int>> runs[] = {{"run-a", {5, 20, 33}},
                                                           {"run-b", {1, 30, 40}}};
  for (std::size_t r = 0; r < 2; ++r) {
    std::string json = ReadFile(test::fixture(runs[r].first));
    auto points = test::polyline_points(
        test::element(latency, "g", "latency-r" + std::to_string(r) + "-p99"));
    // The count catches points lost or doubled at seconds that the list above does not pick.
    EXPECT_EQ(points.size(), 40u);
    for (int t : runs[r].second) {
      // The expected value comes from a text search in the fixture and not from the report's
      // reader, so a mistake in that reader cannot agree with itself here.
      auto p99 = test::fixture_p99(json, t);
      ASSERT_TRUE(p99) << t;
      auto [x, y] = map->pixel(t, *p99);
      // Any point of the line may match, within 0.6 px on both axes. That is just over half a
      // pixel, so a coordinate rounded even to a whole pixel still passes.
      bool found = false;
      for (auto [px, py] : points)
        found = found || (std::abs(px - x) < 0.6 && std::abs(py - y) < 0.6);
      EXPECT_TRUE(found) << runs[r].first << " second " << t << ": no p99 point at " << x << ","
                         << y;
    }
  }

  const std::string png = artefacts + "/two-runs.png";
  // A picture left by an earlier run would otherwise satisfy the checks below although this run
  // wrote none.
  std::remove(png.c_str());
  // A second load is needed because open_page either dumps the DOM or takes the picture, not both.
  Browser shot = open_page(page, png);
  EXPECT_TRUE(console_lines(shot.log).empty()) << shot.log;
  std::string image = ReadFile(png);
  // The eight bytes are the PNG signature. None of them is zero, so comparing with a plain string
  // literal covers them all.
  EXPECT_EQ(image.substr(0, 8), "\x89PNG\r\n\x1a\n");
  EXPECT_GT(image.size(), 50000u) << "a screenshot of a page full of charts is not that small";
}

// The open-loop fixture of 100/s after a 5 s ramp: the ramp's strip over
// (0, 5] (its lines say "ramp" for seconds 1 to 4 only), the target line on
// the starts due each second, and the missed starts of second 7.
TEST_F(ReportBrowser, DrawsTheRampTheTargetAndTheMissedStarts) {
  const std::string artefacts = REPORT_ARTEFACT_DIR;
  ::mkdir(artefacts.c_str(), 0755);
  const std::string page = artefacts + "/rate-ramp.html";
  auto gen = Process::Start(PELLIDOR_REPORT_BIN, {test::fixture("rate-ramp"), "-o", page});
  ASSERT_TRUE(gen);
  auto st = gen->Wait(60s);
  ASSERT_TRUE(st.exited && st.code == 0) << st.Describe() << gen->Stderr();
  Browser b = open_page(page);
  EXPECT_TRUE(console_lines(b.log).empty()) << b.log;

  auto near = [](std::pair<double, double> a, std::pair<double, double> e) {
    return std::abs(a.first - e.first) < 0.6 && std::abs(a.second - e.second) < 0.6;
  };
  std::string throughput = test::element(b.dom, "svg", "chart-throughput");
  auto map = test::mapping(throughput);
  ASSERT_TRUE(map);
  const std::pair<const char*, std::pair<double, double>> spans[] = {{"ramp", {0, 5}},
                                                                     {"run", {5, 10}}};
  for (const auto& [phase, span] : spans) {
    std::size_t at = throughput.find(std::string("data-phase=\"") + phase + "\"");
    ASSERT_NE(at, std::string::npos) << phase;
    // The attribute is found first and its tag by going back to the nearest "<rect". The rest of
    // the chart stays in `rect`, which does no harm, as number_attr reads the first tag only.
    std::string rect = throughput.substr(throughput.rfind("<rect", at));
    auto x = test::number_attr(rect, "x"), w = test::number_attr(rect, "width");
    ASSERT_TRUE(x && w) << rect;
    EXPECT_NEAR(*x, map->pixel(span.first, 0).first, 0.6) << phase;
    EXPECT_NEAR(*x + *w, map->pixel(span.second, 0).first, 0.6) << phase;
  }
  auto target = test::polyline_points(test::element(throughput, "g", "throughput-r0-target"));
  // The rate climbs evenly from 0 to 100/s in 5 s, so 10·t² starts are due by second t: 10, 40,
  // 90, 160, 250. The differences are the first five figures, 10, 30, 50, 70 and 90; after the
  // ramp 100 are due each second.
  const double due[] = {10, 30, 50, 70, 90, 100, 100, 100, 100, 100};
  ASSERT_EQ(target.size(), std::size(due));
  for (std::size_t i = 0; i < std::size(due); ++i)
    EXPECT_TRUE(near(target[i], map->pixel(double(i + 1), due[i]))) << "second " << i + 1;
  EXPECT_NE(throughput.find(">target (starts due)</text>"), std::string::npos);

  std::string missed = test::element(b.dom, "svg", "chart-missed");
  auto mmap = test::mapping(missed);
  ASSERT_TRUE(mmap);
  auto points = test::polyline_points(test::element(missed, "g", "missed-r0-missed"));
  ASSERT_EQ(points.size(), 11u);
  // Index i holds second i + 1, so points[6] is second 7 with its 5 missed starts. The zero at
  // second 6 shows that the peak is not smeared over its neighbour.
  EXPECT_TRUE(near(points[6], mmap->pixel(7, 5)));
  EXPECT_TRUE(near(points[5], mmap->pixel(6, 0)));
  EXPECT_NE(missed.find(">missed starts per second</text>"), std::string::npos);
}

// The trial figures of a capacity search's file, found by plain string
// search: (rate, p50_us, p99_us) of each "trial" line in file order.
std::vector<std::array<double, 3>> fixture_trials(const std::string& json) {
  std::vector<std::array<double, 3>> out;
  for (std::size_t at = 0; (at = json.find("{\"type\":\"trial\"", at)) != std::string::npos; ++at) {
    std::array<double, 3> t{};
    const char* keys[] = {"\"rate\":", "\"p50_us\":", "\"p99_us\":"};
    for (std::size_t k = 0; k < 3; ++k) {
      // The search for a key starts at the trial and does not stop at the end of its line, so each
      // trial line must carry all three keys; with one left out, the figure of a later line would
      // be taken.
      std::size_t p = json.find(keys[k], at);
      if (p != std::string::npos) t[k] = std::stod(json.substr(p + std::strlen(keys[k])));
    }
    out.push_back(t);
  }
  return out;
}

std::string render(const std::vector<std::string>& fixtures, const std::string& name) {
  const std::string artefacts = REPORT_ARTEFACT_DIR;
  ::mkdir(artefacts.c_str(), 0755);
  std::vector<std::string> args;
  for (const std::string& f : fixtures) args.push_back(test::fixture(f));
  const std::string page = artefacts + "/" + name + ".html";
  args.insert(args.end(), {"-o", page});
  auto gen = Process::Start(PELLIDOR_REPORT_BIN, args);
  // googletest's ASSERT macros work only in functions returning void, so a failure is recorded
  // here and the path returned all the same. Callers notice a missing page when they look for its
  // chart.
  EXPECT_TRUE(gen);
  if (!gen) return page;
  auto st = gen->Wait(60s);
  EXPECT_TRUE(st.exited && st.code == 0) << st.Describe() << gen->Stderr();
  return page;
}

// A real capacity search (9 trials, capacity 400/s, p99<50ms): every trial's
// p50 and p99 where its offered rate and figures put it, the SLO's bound
// across the plot at 50 ms, and the capacity as an upright line at 400/s.
TEST_F(ReportBrowser, DrawsTheCapacitySearch) {
  Browser b = open_page(render({"capacity-search"}, "capacity-search"));
  EXPECT_TRUE(console_lines(b.log).empty()) << b.log;
  std::string svg = test::element(b.dom, "svg", "chart-search0");
  ASSERT_FALSE(svg.empty()) << b.dom.substr(0, 2000);
  auto map = test::mapping(svg);
  ASSERT_TRUE(map);
  EXPECT_TRUE(map->y_log);
  // The dumped DOM is serialized again by Chromium, which writes < in text as &lt;, hence the
  // escaped form of the SLO.
  for (const char* text :
       {">offered rate (exchanges per second)</text>", ">exchange time</text>", ">p50</text>",
        ">p99</text>", ">SLO p99&lt;50ms</text>", ">capacity 400/s</text>"})
    EXPECT_NE(svg.find(text), std::string::npos) << text;
  auto trials = fixture_trials(ReadFile(test::fixture("capacity-search")));
  ASSERT_EQ(trials.size(), 9u);
  // q picks the column of a trial: t[1] is p50 and t[2] is p99, with the rate in t[0].
  for (std::size_t q = 0; q < 2; ++q) {
    std::string line = test::element(svg, "g", q == 0 ? "search0-p50" : "search0-p99");
    auto points = test::polyline_points(line);
    ASSERT_EQ(points.size(), trials.size());
    // Points must run strictly from low to high rate, whereas the trials are in file order. That
    // is why each trial is matched below against any point and not by its index.
    for (std::size_t i = 1; i < points.size(); ++i) EXPECT_LT(points[i - 1].first, points[i].first);
    for (const auto& t : trials) {
      auto [x, y] = map->pixel(t[0], t[1 + q]);
      bool found = false;
      for (auto [px, py] : points)
        found = found || (std::abs(px - x) < 0.6 && std::abs(py - y) < 0.6);
      EXPECT_TRUE(found) << "rate " << t[0] << ": no point at " << x << "," << y;
    }
    std::size_t markers = 0;
    for (std::size_t at = 0; (at = line.find("class=\"marker\"", at)) != std::string::npos; ++at)
      ++markers;
    EXPECT_EQ(markers, trials.size());
  }
  auto slo = test::polyline_points(test::element(svg, "g", "search0-slo0"));
  ASSERT_EQ(slo.size(), 2u);
  // The chart's values are in microseconds, so 50 ms is 50000. The x given to pixel() does not
  // matter, as only the height is used.
  EXPECT_NEAR(slo[0].second, map->pixel(0, 50000).second, 0.6);
  EXPECT_NEAR(slo[1].second, map->pixel(0, 50000).second, 0.6);
  EXPECT_NEAR(slo[1].first - slo[0].first, map->width, 0.6);
  auto cap = test::polyline_points(test::element(svg, "g", "search0-capacity"));
  ASSERT_EQ(cap.size(), 2u);
  // Only the x of pixel() is used; the y of 1 is a filler that the log axis can take, where 0
  // would have no logarithm. The height is compared without its sign, so the line may be drawn
  // upwards or downwards.
  EXPECT_NEAR(cap[0].first, map->pixel(400, 1).first, 0.6);
  EXPECT_NEAR(cap[1].first, map->pixel(400, 1).first, 0.6);
  EXPECT_NEAR(std::abs(cap[1].second - cap[0].second), map->height, 0.6);
}

// The classes of a body mix: one row per class with its p50 dot left of
// (or on) its p99 dot, each at its value on the chart's log axis.
TEST_F(ReportBrowser, DrawsTheClassesOfABodyMix) {
  Browser b = open_page(render({"slo-verdicts"}, "slo-verdicts"));
  EXPECT_TRUE(console_lines(b.log).empty()) << b.log;
  std::string svg = test::element(b.dom, "svg", "chart-classes-r0");
  ASSERT_FALSE(svg.empty());
  auto lo = test::number_attr(svg, "data-x-lo"), hi = test::number_attr(svg, "data-x-hi");
  ASSERT_TRUE(lo && hi);
  const std::pair<double, double> figures[] = {{2143, 3680}, {2127, 2148}, {2159, 2400}};
  // A dot without a cx gives -1, which lies left of the plot and so cannot match an expected
  // place.
  auto cx_of = [&](const std::string& row, const char* dot) {
    std::size_t at = row.find(std::string("class=\"dot ") + dot + "\"");
    EXPECT_NE(at, std::string::npos) << dot;
    return test::number_attr(row.substr(row.rfind("<circle", at)), "cx").value_or(-1);
  };
  for (std::size_t i = 0; i < std::size(figures); ++i) {
    std::string row = test::element(svg, "g", "chart-classes-r0-c" + std::to_string(i));
    ASSERT_FALSE(row.empty()) << i;
    const double p50 = cx_of(row, "p50"), p99 = cx_of(row, "p99");
    auto px = [&](double us) {
      // Mapping::pixel is linear in x, so the log x axis of this chart needs its own formula. The
      // plot's left edge (170) and width (600) are written out here and must follow the chart's
      // layout: a value halfway between the bounds on the log scale lands at 170 + 300 = 470.
      return 170 + (std::log10(us) - std::log10(*lo)) / (std::log10(*hi) - std::log10(*lo)) * 600;
    };
    EXPECT_NEAR(p50, px(figures[i].first), 0.6) << i;
    EXPECT_NEAR(p99, px(figures[i].second), 0.6) << i;
  }
  // The class name is full of markup and must come out as text. The quotes are plain because
  // Chromium does not escape them in text when it serializes the DOM, unlike the page's own
  // source, where they may be written as entities.
  EXPECT_NE(svg.find("&lt;b&gt;page&lt;/b&gt;&amp;\"x\""), std::string::npos);
}

// The fixture whose worker pool was exhausted (rate-pool.json): in the
// latency and the workers chart a strip under the phases with the span of
// the workers the limit over (3, 5] and the span of the pool exhausted over
// (5, 7], both in the legend; the pool and the busy workers where the
// figures put them; a screenshot kept (artefacts/rate-pool.png).
TEST_F(ReportBrowser, DrawsTheWorkersAndTheSecondsThePoolWasExhausted) {
  const std::string page = render({"rate-pool"}, "rate-pool");
  Browser b = open_page(page);
  EXPECT_TRUE(console_lines(b.log).empty()) << b.log;
  // Second t covers the time from t - 1 to t, so seconds 4 and 5 make the span from 3 to 5, and
  // seconds 6 and 7 the one from 5 to 7.
  const std::pair<const char*, std::pair<double, double>> spans[] = {{"limit", {3, 5}},
                                                                     {"exhausted", {5, 7}}};
  for (const std::string chart : {"latency", "workers"}) {
    std::string svg = test::element(b.dom, "svg", "chart-" + chart);
    auto map = test::mapping(svg);
    ASSERT_TRUE(map) << chart;
    std::string row = test::element(svg, "g", chart + "-exhausted-r0");
    ASSERT_FALSE(row.empty()) << chart;
    for (const auto& [kind, span] : spans) {
      std::size_t at = row.find(std::string("data-kind=\"") + kind + "\"");
      ASSERT_NE(at, std::string::npos) << chart << " " << kind;
      std::string rect = row.substr(row.rfind("<rect", at));
      auto x = test::number_attr(rect, "x"), w = test::number_attr(rect, "width");
      ASSERT_TRUE(x && w) << rect;
      EXPECT_NEAR(*x, map->pixel(span.first, 1).first, 0.6) << chart << " " << kind;
      EXPECT_NEAR(*x + *w, map->pixel(span.second, 1).first, 0.6) << chart << " " << kind;
    }
    std::size_t legend = svg.find("<g class=\"legend\">");
    ASSERT_NE(legend, std::string::npos) << chart;
    for (const char* entry :
         {">workers the limit (a start missed)</text>", ">pool exhausted, no start missed</text>"})
      EXPECT_NE(svg.find(entry, legend), std::string::npos) << chart << ": " << entry;
  }
  std::string workers = test::element(b.dom, "svg", "chart-workers");
  auto map = test::mapping(workers);
  ASSERT_TRUE(map);
  // The seconds picked lie on both sides of each step: the pool goes from 10 to 14 at second 5,
  // the busy workers from 9 to 10 at second 4. The pool has a point at 11, the stop line; the busy
  // workers end at 10, as that line has no length to take a mean over.
  const std::pair<const char*, std::vector<std::pair<int, double>>> lines[] = {
      {"workers-r0-pool", {{4, 10}, {5, 14}, {11, 14}}},
      {"workers-r0-busy", {{3, 9}, {4, 10}, {10, 12.5}}}};
  for (const auto& [id, figures] : lines) {
    // A line that is missing gives no points, and each of its figures then fails below.
    auto points = test::polyline_points(test::element(workers, "g", id));
    for (auto [t, v] : figures) {
      auto [x, y] = map->pixel(t, v);
      bool found = false;
      for (auto [px, py] : points)
        found = found || (std::abs(px - x) < 0.6 && std::abs(py - y) < 0.6);
      EXPECT_TRUE(found) << id << " second " << t << ": no point at " << x << "," << y;
    }
  }
  // Only the start of the account is checked here, to show that it survives in the browser's DOM;
  // pool_page_test.cc compares its full wording.
  EXPECT_NE(b.dom.find("id=\"pool-r0\">The workers were the limit for 2 of 10 s"),
            std::string::npos);

  const std::string png = std::string(REPORT_ARTEFACT_DIR) + "/rate-pool.png";
  // As with the two-run picture, the old file goes first, so that the signature read below belongs
  // to this run.
  std::remove(png.c_str());
  Browser shot = open_page(page, png);
  EXPECT_TRUE(console_lines(shot.log).empty()) << shot.log;
  EXPECT_EQ(ReadFile(png).substr(0, 8), "\x89PNG\r\n\x1a\n");
}

}  // namespace
}  // namespace pellidor::report
