// The page pellidor-report writes, read back as text: a 24-hour run stays
// small and keeps its extremes, the page loads nothing from outside, the
// summary compares runs, and the command line fails cleanly.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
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
using test::Result;
using test::run_report;
using namespace std::chrono_literals;

constexpr int kDay = 86400;
constexpr int kSlowSecond = 43210;     // its max: 9 s
constexpr int kFailingSecond = 60000;  // 500 failures in that second alone

// A day of per-second lines and a final line, as pellidor --json writes them.
void write_day(const std::string& path) {
  std::ofstream out(path);
  char line[2048];
  long long served = 0;
  for (int t = 1; t <= kDay; ++t) {
    int ds = 900 + t % 200;
    served += ds;
    int failed = t == kFailingSecond ? 500 : 0;
    double max = t == kSlowSecond ? 9e6 : 4000 + t % 1000;
    std::snprintf(
        line, sizeof line,
        "{\"type\":\"second\",\"t\":%d,\"elapsed_ms\":%d,\"phase\":\"%s\","
        "\"served\":{\"total\":%lld,\"delta\":%d},\"failed\":{\"total\":0,\"delta\":%d},"
        "\"soft_failed\":{\"total\":0,\"delta\":0},\"in_bytes\":{\"total\":0,\"delta\":%d},"
        "\"out_bytes\":{\"total\":0,\"delta\":%d},\"missed\":{\"total\":0,\"delta\":0},"
        "\"rate\":{\"served\":%d.0,\"in_bytes\":0.0,\"out_bytes\":0.0},"
        "\"latency_us\":{\"exchange\":{\"count\":%d,\"min\":300,\"p50\":%d,\"p90\":%d,\"p99\":%d,"
        "\"p999\":%.0f,\"max\":%.0f},\"connect\":{\"count\":1,\"min\":50,\"p50\":60,\"p90\":70,"
        "\"p99\":80,\"p999\":90,\"max\":90},\"first_byte\":{\"count\":%d,\"min\":200,\"p50\":400,"
        "\"p90\":800,\"p99\":1200,\"p999\":2000,\"max\":2000}},\"failures\":{%s}}\n",
        t, t * 1000,
        t <= 600        ? "warmup"
        : t > kDay - 10 ? "stop"
                        : "run",
        served, ds, failed, ds * 1500, ds * 3000, ds, ds, 900 + t % 100, 1800 + t % 100,
        3000 + t % 500, max, max, ds, failed ? "\"timeout.first_byte\":500" : "");
    out << line;
  }
  out << "{\"type\":\"final\",\"version\":\"1.0.0\",\"host\":\"h\",\"start_time\":\"2026-12-30T00:"
         "00:00Z\","
         "\"elapsed_ms\":86400000,\"end\":\"duration\",\"totals\":{\"served\":"
      << served
      << "},\"failures\":{\"timeout.first_byte\":500},\"histograms\":{\"exchange\":{\"unit\":"
         "\"us\",\"buckets\":"
         "[[512,1023,1000],[1024,2047,50000],[2048,4095,9000],[8388608,9437183,1]]}}}\n";
}

TEST(ReportPage, ADayLongRunFitsInFiveMegabytesAndKeepsItsExtremes) {
  TempDir dir;
  std::string json = dir.File("day.json");
  write_day(json);
  std::string page_path = dir.File("day.html");
  Result r = run_report({json, "-o", page_path});
  ASSERT_EQ(r.code, 0) << r.err;
  std::string page = ReadFile(page_path);
  EXPECT_LT(page.size(), 5u * 1000 * 1000);
  EXPECT_NE(page.find("One point per 2 m 00 s"), std::string::npos);

  // The slow second's 9 s is the top of the max line.
  std::string latency = test::element(page, "svg", "chart-latency");
  auto map = test::mapping(latency);
  ASSERT_TRUE(map);
  auto max_points = test::polyline_points(test::element(latency, "g", "latency-r0-max"));
  EXPECT_LE(max_points.size(), 900u);
  double top_y = 1e9;
  for (auto [x, y] : max_points) top_y = std::min(top_y, y);
  EXPECT_NEAR(top_y, map->pixel(kSlowSecond, 9e6).second, 0.6);
  // The 500 failures of one second: the max line of the failure chart reaches them.
  std::string failures = test::element(page, "svg", "chart-failures-r0");
  auto fmap = test::mapping(failures);
  ASSERT_TRUE(fmap);
  auto fail_points = test::polyline_points(test::element(failures, "g", "failures-r0-max"));
  double fail_top = 1e9;
  for (auto [x, y] : fail_points) fail_top = std::min(fail_top, y);
  EXPECT_NEAR(fail_top, fmap->pixel(kFailingSecond, 500).second, 0.6);
}

TEST(ReportPage, LoadsNothingFromOutside) {
  TempDir dir;
  Result r = run_report({fixture("run-a"), fixture("run-b"), "-o", "-"});
  ASSERT_EQ(r.code, 0) << r.err;
  const std::string& page = r.out;
  EXPECT_EQ(page.rfind("<!DOCTYPE html>", 0), 0u);
  EXPECT_NE(page.find("content=\"default-src 'none'; style-src 'unsafe-inline'\""),
            std::string::npos);
  for (const char* word : {"<script", "src=", "href=", "@import", "url(", "@font-face"})
    EXPECT_EQ(page.find(word), std::string::npos) << word;
  // The only address in it is the SVG namespace.
  std::string rest = page;
  for (std::size_t at; (at = rest.find("http://www.w3.org/2000/svg")) != std::string::npos;)
    rest.erase(at, 26);
  EXPECT_EQ(rest.find("http:"), std::string::npos);
  EXPECT_EQ(rest.find("https:"), std::string::npos);
}

TEST(ReportPage, SummaryGivesTheChangeAgainstTheFirstRun) {
  Result r = run_report({fixture("run-a"), fixture("run-b"), "-o", "-"});
  ASSERT_EQ(r.code, 0) << r.err;
  std::string table = test::element(r.out, "table", "summary-table");
  ASSERT_FALSE(table.empty());
  // Served: run-a 4051, run-b 3223 in the fixture's final lines: -20.4 %, worse.
  // p50: 420 us and 620 us: +47.6 %, worse (higher latency).
  // failed: 10 and 10: no change.
  EXPECT_NE(
      table.find(
          "<tr><th>served</th><td>4,051</td><td>3,223</td><td class=\"change worse\">-20.4 %</td>"),
      std::string::npos)
      << table;
  EXPECT_NE(table.find("<tr><th>exchange p50</th><td>420 µs</td><td>620 µs</td><td class=\"change "
                       "worse\">+47.6 %</td>"),
            std::string::npos)
      << table;
  EXPECT_NE(
      table.find("<tr><th>failed</th><td>10</td><td>10</td><td class=\"change same\">+0.0 %</td>"),
      std::string::npos)
      << table;
}

TEST(ReportPage, ManyFailureCausesShareTheirLastRow) {
  // A server can make up reason phrases; the table stays readable.
  TempDir dir;
  std::string lines;
  for (int t = 1; t <= 100; ++t)
    lines +=
        "{\"type\":\"second\",\"t\":" + std::to_string(t) +
        ",\"phase\":\"run\",\"served\":{\"delta\":1},\"failed\":{\"delta\":" + std::to_string(t) +
        "},\"soft_failed\":{\"delta\":0},\"in_bytes\":{\"delta\":0},\"out_bytes\":{\"delta\":0},"
        "\"failures\":{\"icap.500 reason " +
        std::to_string(t) + "\":" + std::to_string(t) + "}}\n";
  Result r = run_report({dir.Write("causes.json", lines), "-o", "-"});
  ASSERT_EQ(r.code, 0) << r.err;
  std::string table = test::element(r.out, "table", "failure-table");
  std::size_t rows = 0;
  for (std::size_t at = 0; (at = table.find("<tr><td class=\"cause\">", at)) != std::string::npos;
       ++at)
    ++rows;
  EXPECT_EQ(rows, 41u);
  // The most frequent first; the 60 rarest (1..60 failures, 1830 in all) share a row.
  EXPECT_NE(table.find("<tbody><tr><td class=\"cause\">icap.500 reason 100</td><td>100</td>"),
            std::string::npos);
  EXPECT_NE(table.find("<tr><td class=\"cause\">other causes (60)</td><td>1,830</td>"),
            std::string::npos)
      << table;
}

// End to end: pellidor --json against pellidor-echo holding every 10th
// answer back by 20 ms; the page's percentile spectrum of the whole
// exchange stays below 20 ms up to about 90 % and reaches it above.
TEST(ReportPage, ARealRunShowsTheDelayedAnswersInTheSpectrum) {
  auto echo = pellidor::test::EchoServer::Start({"--delay", "20", "--delay-every", "10"});
  ASSERT_TRUE(echo);
  TempDir dir;
  std::vector<std::string> args = {
      "-i", echo->host(), "-p",     std::to_string(echo->port()), "-t", "20",
      "-m", "200",        "--json", dir.File("run.json")};
  for (const auto& f :
       std::filesystem::directory_iterator(pellidor::test::source_dir() + "/examples/files"))
    args.push_back(f.path().string());
  auto p = Process::Start(pellidor::test::pellidor_path(), args);
  ASSERT_TRUE(p);
  auto st = p->Wait(120s);
  ASSERT_TRUE(st.exited && st.code == 0) << st.Describe() << p->Stderr();
  ASSERT_TRUE(echo->Stop());
  std::size_t held = 0, answered = 0;
  for (const auto& ex : echo->Records()) {
    if (ex.method != "RESPMOD") continue;
    ++answered;
    if (ex.delay_ms >= 20) ++held;
  }
  ASSERT_GE(answered, 200u);
  ASSERT_GE(held, answered / 12) << "pellidor-echo held fewer answers than asked";

  Result r = run_report({dir.File("run.json"), "-o", "-"});
  ASSERT_EQ(r.code, 0) << r.err;
  std::string spectrum = test::element(r.out, "svg", "chart-spectrum");
  auto map = test::mapping(spectrum);
  ASSERT_TRUE(map);
  auto points = test::polyline_points(test::element(spectrum, "g", "spectrum-r0-exchange"));
  ASSERT_FALSE(points.empty());
  double share = double(held) / double(answered);                     // of the samples, about 0.1
  double below_x = map->pixel(std::log10(1 / (2 * share)), 1).first;  // p = 1 - 2 * share
  double above_x = map->pixel(std::log10(2 / share), 1).first;        // p = 1 - share / 2
  double y20ms = map->pixel(0, 20000).second;                         // smaller y is higher latency
  for (auto [x, y] : points) {
    if (x <= below_x) {
      EXPECT_GT(y, y20ms) << "at x " << x << ": 20 ms or more below the held share";
    }
    if (x >= above_x) {
      EXPECT_LE(y, y20ms + 0.1) << "at x " << x << ": under 20 ms within the held share";
    }
  }
}

TEST(ReportPage, CommandLineFaults) {
  TempDir dir;
  Result none = run_report({});
  EXPECT_EQ(none.code, 2);
  EXPECT_NE(none.err.find("pellidor-report: no run file given"), std::string::npos) << none.err;
  EXPECT_NE(none.err.find("usage: pellidor-report"), std::string::npos);
  std::string good = fixture("run-a");
  Result no_out = run_report({good});
  EXPECT_EQ(no_out.code, 2);
  EXPECT_NE(no_out.err.find("no -o FILE given"), std::string::npos) << no_out.err;
  Result unknown = run_report({good, "-o", dir.File("x.html"), "--colour"});
  EXPECT_EQ(unknown.code, 2);
  EXPECT_NE(unknown.err.find("unknown option --colour"), std::string::npos);

  // A broken file: status 1, its name and line on standard error, no page.
  std::string bad =
      dir.Write("bad.json", "{\"type\":\"second\",\"t\":1,\"phase\":\"run\"}\n{oops\n");
  Result broken = run_report({good, bad, "-o", dir.File("out.html")});
  EXPECT_EQ(broken.code, 1);
  EXPECT_EQ(broken.err, "pellidor-report: " + bad + ":1: no \"served\"\n");
  bool exists = true;
  ReadFile(dir.File("out.html"), &exists);
  EXPECT_FALSE(exists);
  // A directory it cannot write to.
  Result unwritable = run_report({good, "-o", dir.File("no/such/dir.html")});
  EXPECT_EQ(unwritable.code, 1);
  EXPECT_NE(unwritable.err.find("No such file or directory"), std::string::npos) << unwritable.err;
}

}  // namespace
}  // namespace pellidor::report
