// The page's parts for a capacity search, a run's SLO verdicts, its verdict
// counts and its body-mix classes, read back as text from the fixtures
// (capacity-search.json: a real search; slo-verdicts.json: a real run with
// a failing SLO and verdicts set by hand), and their texts escaped.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "page_util.h"
#include "temp_dir.h"

namespace pellidor::report {
namespace {

using pellidor::test::TempDir;
using test::fixture;
using test::page_of;

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = 0; (at = text.find(what, at)) != std::string::npos; ++at) ++n;
  return n;
}

TEST(SearchPage, ShowsTheCapacityAndEveryTrial) {
  const std::string page = page_of({fixture("capacity-search")});
  std::string section = test::element(page, "section", "search0");
  ASSERT_FALSE(section.empty());
  EXPECT_NE(section.find("Capacity: <strong>400/s</strong>, failed at 413/s (found, 9 trials in "
                         "27.8 s)"),
            std::string::npos);
  std::string table = test::element(section, "table", "trials-search0");
  EXPECT_EQ(count(table, "<tr data-verdict=\"pass\">"), 3u);
  EXPECT_EQ(count(table, "<tr data-verdict=\"fail\">"), 6u);
  EXPECT_NE(table.find("<tr data-verdict=\"fail\"><th>4</th><td>800/s</td><td>394.9/s</td><td>1.02 "
                       "s</td><td>1.52 s</td><td>0</td><td>790</td><td>fail</td><td "
                       "class=\"cause\">p99&lt;50ms</td></tr>"),
            std::string::npos)
      << table;
  EXPECT_NE(table.find("<tr data-verdict=\"pass\"><th>1</th><td>100/s</td><td>100.0/s</td>"),
            std::string::npos)
      << table;
  // A search alone: no run sections.
  EXPECT_EQ(page.find("id=\"summary\""), std::string::npos);
}

TEST(SearchPage, RunsAndSearchesShareAPage) {
  const std::string page =
      page_of({fixture("run-a"), fixture("capacity-search"), fixture("run-b")});
  EXPECT_NE(page.find("id=\"search0\""), std::string::npos);
  EXPECT_NE(page.find("<title>pellidor report: run-a, capacity-search, run-b</title>"),
            std::string::npos);
  // The runs' sections hold the two runs, the search's section comes after them.
  std::string runs = test::element(page, "section", "runs");
  EXPECT_NE(runs.find("run-b"), std::string::npos);
  EXPECT_EQ(runs.find("capacity-search"), std::string::npos);
  EXPECT_LT(page.find("id=\"failures\""), page.find("id=\"search0\""));
}

TEST(SearchPage, ShowsTheSloVerdictsVerdictCountsAndClasses) {
  const std::string page = page_of({fixture("slo-verdicts")});
  std::string slo = test::element(page, "table", "slo-r0");
  EXPECT_NE(slo.find("<tr data-verdict=\"fail\"><th>p99&lt;3ms</th><td>3.68ms</td><td "
                     "class=\"change worse\">fail</td></tr>"),
            std::string::npos)
      << slo;
  EXPECT_NE(slo.find("<tr data-verdict=\"pass\"><th>failures&lt;0.1%</th><td>0.00% (0 of "
                     "20)</td><td class=\"change better\">pass</td></tr>"),
            std::string::npos)
      << slo;
  std::string verdicts = test::element(page, "table", "verdicts-table");
  EXPECT_NE(verdicts.find("<tr><th>slo-verdicts</th><td data-verdict=\"clean\">17</td><td "
                          "data-verdict=\"modified\">2</td><td "
                          "data-verdict=\"blocked\">1</td></tr>"),
            std::string::npos)
      << verdicts;
  std::string classes = test::element(page, "table", "classes-r0");
  EXPECT_NE(classes.find("<tr><th>examples/files/hello.txt</th><td>12</td><td>2.14 "
                         "ms</td><td>3.68 ms</td><td>12</td><td>0</td><td>0</td></tr>"),
            std::string::npos)
      << classes;
  EXPECT_NE(classes.find("<tr><th>&lt;b&gt;page&lt;/b&gt;&amp;&quot;x&quot;</th><td>4</td>"),
            std::string::npos)
      << classes;
  EXPECT_EQ(page.find("<b>page"), std::string::npos);
  // The seconds' verdicts stacked: clean at 8, 5, 7 and 0 a second, nothing else.
  std::string chart = test::element(page, "svg", "chart-verdicts-r0");
  auto map = test::mapping(chart);
  ASSERT_TRUE(map);
  std::size_t at = chart.find("id=\"verdicts-r0-layer0\" data-name=\"clean\"");
  ASSERT_NE(at, std::string::npos) << chart;
  std::string layer = chart.substr(chart.rfind("<polygon", at));
  auto points = test::polyline_points("<polyline" + layer.substr(8));
  const double clean[] = {8, 5, 7, 0};
  ASSERT_GE(points.size(), 8u);
  for (std::size_t t = 0; t < 4; ++t) {
    auto [x, y] = map->pixel(double(t), clean[t]);
    EXPECT_NEAR(points[2 * t].first, x, 0.6) << t;
    EXPECT_NEAR(points[2 * t].second, y, 0.6) << t;
  }
  EXPECT_NE(chart.find("data-name=\"blocked\""), std::string::npos);
  // A run without them has none of these sections.
  const std::string plain = page_of({fixture("run-a")});
  for (const char* id : {"id=\"slo\"", "id=\"verdicts\"", "id=\"classes\""})
    EXPECT_EQ(plain.find(id), std::string::npos) << id;
}

// Every text of a search's file reaches the page escaped.
TEST(SearchPage, TextsOfASearchAreEscaped) {
  TempDir dir;
  const std::string slo = "p99<5ms<script>&\"'";
  const std::string end = "found</p><img src=x>";
  const std::string path = dir.Write(
      "s<b>.json",
      "{\"type\":\"trial\",\"trial\":1,\"rate\":10,\"achieved\":10,\"p50_us\":5,\"p99_us\":9,"
      "\"pass\":false,\"failed_slo\":\"p99<5ms<script>&\\\"'\",\"slo\":[{\"slo\":\"p99<5ms<script>"
      "&\\\"'\",\"measured\":9,\"shown\":\"9us\",\"pass\":false}]}\n"
      "{\"type\":\"capacity\",\"capacity\":null,\"failed_at\":10,\"end\":\"found</p><img "
      "src=x>\",\"trials\":1,\"elapsed_ms\":5}\n");
  const std::string page = page_of({path});
  EXPECT_NE(page.find("p99&lt;5ms&lt;script&gt;&amp;&quot;&#39;"), std::string::npos);
  EXPECT_NE(page.find("found&lt;/p&gt;&lt;img src=x&gt;"), std::string::npos);
  EXPECT_NE(page.find("Capacity search: s&lt;b&gt;"), std::string::npos);
  EXPECT_EQ(page.find(slo), std::string::npos);
  EXPECT_EQ(page.find(end), std::string::npos);
  EXPECT_EQ(page.find("<script"), std::string::npos);
  EXPECT_NE(page.find("Capacity: none, failed at 10/s"), std::string::npos);
}

}  // namespace
}  // namespace pellidor::report
