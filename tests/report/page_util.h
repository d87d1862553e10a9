// page_util: running pellidor-report on the fixtures and reading back the
// SVG of its page in tests. page_of and run_report need PELLIDOR_REPORT_BIN
// (the program's path), which the tests that include this header define.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "paths.h"
#include "process.h"

namespace pellidor::report::test {

// The path of the fixture `name` (tests/report/fixtures/NAME.json).
inline std::string fixture(const std::string& name) {
  return pellidor::test::source_dir() + "/tests/report/fixtures/" + name + ".json";
}

// The page pellidor-report writes to standard output ("-o -" added after
// `args`: run files and options); it must exit 0.
inline std::string page_of(std::vector<std::string> args) {
  args.insert(args.end(), {"-o", "-"});
  auto p = pellidor::test::Process::Start(PELLIDOR_REPORT_BIN, args);
  if (!p) return "";
  auto st = p->Wait(std::chrono::seconds(60));
  EXPECT_TRUE(st.exited && st.code == 0) << st.Describe() << p->Stderr();
  return p->Stdout();
}

// What a program run to its end gave: its exit status (-1 when it did not
// start or did not exit), standard output and standard error.
struct Result {
  int code = -1;
  std::string out, err;
};

inline Result run_program(const std::string& binary, const std::vector<std::string>& args) {
  auto p = pellidor::test::Process::Start(binary, args);
  if (!p) return {};
  auto st = p->Wait(std::chrono::seconds(120));
  return {st.exited ? st.code : -1, p->Stdout(), p->Stderr()};
}
inline Result run_report(const std::vector<std::string>& args) {
  return run_program(PELLIDOR_REPORT_BIN, args);
}

// The markup of the first element `<tag ... id="ID"` ... `</tag>` (no nesting of the same tag).
inline std::string element(const std::string& page, const std::string& tag, const std::string& id) {
  std::size_t at = page.find("id=\"" + id + "\"");
  if (at == std::string::npos) return "";
  std::size_t start = page.rfind("<" + tag, at);
  std::size_t end = page.find("</" + tag + ">", at);
  if (start == std::string::npos || end == std::string::npos) return "";
  return page.substr(start, end + tag.size() + 3 - start);
}

// The value of attribute `name` in the first tag of `markup`.
inline std::optional<double> number_attr(const std::string& markup, const std::string& name) {
  std::size_t tag_end = markup.find('>');
  std::size_t at = markup.find(" " + name + "=\"");
  if (at == std::string::npos || at > tag_end) return std::nullopt;
  return std::stod(markup.substr(at + name.size() + 3));
}

// Every point of every polyline in `markup`.
inline std::vector<std::pair<double, double>> polyline_points(const std::string& markup) {
  std::vector<std::pair<double, double>> out;
  std::size_t at = 0;
  while ((at = markup.find("<polyline", at)) != std::string::npos) {
    std::size_t p = markup.find("points=\"", at) + 8;
    std::size_t e = markup.find('"', p);
    std::string pts = markup.substr(p, e - p);
    std::size_t i = 0;
    while (i < pts.size()) {
      std::size_t comma = pts.find(',', i);
      std::size_t space = pts.find(' ', comma);
      if (space == std::string::npos) space = pts.size();
      out.emplace_back(std::stod(pts.substr(i, comma - i)),
                       std::stod(pts.substr(comma + 1, space - comma - 1)));
      i = space + 1;
    }
    at = e;
  }
  return out;
}

// Where the chart `svg` (its data attributes) puts the data point (x, y).
struct Mapping {
  double x_lo, x_hi, y_lo, y_hi, left, top, width, height;
  bool y_log;
  std::pair<double, double> pixel(double x, double y) const {
    double fy = y_log ? (std::log10(y) - std::log10(y_lo)) / (std::log10(y_hi) - std::log10(y_lo))
                      : (y - y_lo) / (y_hi - y_lo);
    return {left + (x - x_lo) / (x_hi - x_lo) * width, top + height - fy * height};
  }
};
inline std::optional<Mapping> mapping(const std::string& svg) {
  Mapping m{};
  const std::pair<const char*, double*> fields[] = {
      {"data-x-lo", &m.x_lo},        {"data-x-hi", &m.x_hi},         {"data-y-lo", &m.y_lo},
      {"data-y-hi", &m.y_hi},        {"data-plot-left", &m.left},    {"data-plot-top", &m.top},
      {"data-plot-width", &m.width}, {"data-plot-height", &m.height}};
  for (const auto& [name, out] : fields) {
    auto v = number_attr(svg, name);
    if (!v) return std::nullopt;
    *out = *v;
  }
  auto log = number_attr(svg, "data-y-log");
  if (!log) return std::nullopt;
  m.y_log = *log == 1;
  return m;
}

// The exchange p99 of second `t` in a --json file's text, found by plain
// string search (independent of the report's own reader).
inline std::optional<double> fixture_p99(const std::string& json, int t) {
  std::size_t line = json.find("{\"type\":\"second\",\"t\":" + std::to_string(t) + ",");
  if (line == std::string::npos) return std::nullopt;
  std::size_t ex = json.find("\"exchange\":{", line);
  std::size_t p = json.find("\"p99\":", ex);
  if (ex == std::string::npos || p == std::string::npos) return std::nullopt;
  return std::stod(json.substr(p + 6));
}

}  // namespace pellidor::report::test
