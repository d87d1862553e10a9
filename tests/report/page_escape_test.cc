// Every text of the page that comes from a run file, its name or the
// command line (failure causes with their reason phrases, settings such as
// the service and the URL list, host, version, the file's name, the title)
// reaches the HTML and the SVG escaped: a run file full of markup, quotes
// and CDATA ends yields the exact escaped text, and never the raw one.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "page_util.h"
#include "temp_dir.h"

namespace pellidor::report {
namespace {

using pellidor::test::ReadFile;
using pellidor::test::TempDir;
using test::page_of;

// As the page must show it in text and attribute values alike.
std::string escaped(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// The same text as a JSON string's contents.
std::string json_text(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

struct Hostile {
  const char* what;
  std::string text;
};

const std::string kCause = "icap.500 <script>alert('x')</script> & \"q\" ]]>";
const std::string kFileName = "run<b>&'\"]]>";  // the label: the file name without .json
const std::vector<Hostile> kFinalTexts = {
    {"service", "echo<script>&\"'"},
    {"server", "srv]]><!--"},
    {"urls_file", "http://h/?a=1&b=<2>\"x\""},
    {"setting name", "k<ey>&"},
    {"host", "host<&>"},
    {"version", "1.0<img src=x>"},
    {"start time", "2026\" onload=\"x"},
    {"end", "</td><script>"},
};

// Three seconds failing with kCause, and a final line holding kFinalTexts,
// its own last line cut short so that a warning names the file too.
std::string write_run(const TempDir& dir) {
  std::string path = dir.path() + "/" + kFileName + ".json";
  std::ofstream out(path);
  for (int t = 1; t <= 3; ++t) {
    out << "{\"type\":\"second\",\"t\":" << t << ",\"elapsed_ms\":" << t * 1000
        << ",\"phase\":\"run\",\"served\":{\"total\":" << 10 * t
        << ",\"delta\":10},\"failed\":{\"total\":" << t
        << ",\"delta\":1},\"soft_failed\":{\"total\":0,\"delta\":0},"
        << "\"in_bytes\":{\"total\":0,\"delta\":0},\"out_bytes\":{\"total\":0,\"delta\":0},"
        << "\"failures\":{\"" << json_text(kCause) << "\":1}}\n";
  }
  auto text = [](const char* what) {
    for (const Hostile& h : kFinalTexts)
      if (std::string(what) == h.what) return "\"" + json_text(h.text) + "\"";
    return std::string();
  };
  out << "{\"type\":\"final\",\"version\":" << text("version") << ",\"host\":" << text("host")
      << ",\"start_time\":" << text("start time") << ",\"elapsed_ms\":3000,\"end\":" << text("end")
      << ",\"settings\":{\"server\":" << text("server") << ",\"service\":" << text("service")
      << ",\"urls_file\":" << text("urls_file") << "," << text("setting name")
      << ":1},\"totals\":{\"served\":30,\"failed\":3},\"failures\":{\"" << json_text(kCause)
      << "\":3}}\n";
  out << "{\"type\":\"second\",\"t\":4";  // cut short
  return path;
}

void expect_escaped(const std::string& page, const std::string& where, const std::string& text) {
  EXPECT_NE(page.find(escaped(text)), std::string::npos) << where << ": no escaped " << text;
  EXPECT_EQ(page.find(text), std::string::npos) << where << ": raw " << text;
}

TEST(ReportPageEscaping, EveryTextFromARunFileIsEscapedInTheHtml) {
  TempDir dir;
  const std::string path = write_run(dir);
  const std::string page = page_of({path});
  ASSERT_NE(page.find("</html>"), std::string::npos);
  expect_escaped(page, "failure cause", kCause);
  expect_escaped(page, "file name", kFileName);
  expect_escaped(page, "file path (runs table, warning)", path);
  for (const Hostile& h : kFinalTexts) expect_escaped(page, h.what, h.text);
  // The default title is made of the labels.
  expect_escaped(page, "title", "pellidor report: " + kFileName);
  EXPECT_EQ(page.find("<script"), std::string::npos);
  EXPECT_EQ(page.find("]]>"), std::string::npos);
}

TEST(ReportPageEscaping, TextsInsideTheSvgChartsAreEscaped) {
  TempDir dir;
  const std::string path = write_run(dir);
  const std::string page = page_of({path});
  const std::string chart = test::element(page, "svg", "chart-failures-r0");
  ASSERT_FALSE(chart.empty());
  // The cause in the legend and on its layer, the label on the phase strip
  // and in the chart's accessible name.
  EXPECT_NE(chart.find(">" + escaped(kCause) + "</text>"), std::string::npos);
  EXPECT_NE(chart.find("data-name=\"" + escaped(kCause) + "\""), std::string::npos);
  EXPECT_NE(chart.find("data-run=\"" + escaped(kFileName) + "\""), std::string::npos);
  EXPECT_NE(chart.find("aria-label=\"Failures per second by cause: " + escaped(kFileName) + "\""),
            std::string::npos);
  EXPECT_EQ(chart.find(kCause), std::string::npos);
  EXPECT_EQ(chart.find(kFileName), std::string::npos);
}

TEST(ReportPageEscaping, TheTitleFromTheCommandLineIsEscaped) {
  TempDir dir;
  const std::string title = "T<script>&\"'</title>]]>";
  const std::string page = page_of({write_run(dir), "--title", title});
  EXPECT_NE(page.find("<title>" + escaped(title) + "</title>"), std::string::npos);
  EXPECT_NE(page.find("<h1>" + escaped(title) + "</h1>"), std::string::npos);
  EXPECT_EQ(page.find(title), std::string::npos);
}

}  // namespace
}  // namespace pellidor::report
