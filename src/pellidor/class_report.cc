// The reports of a body mix by class.
#include "pellidor/class_report.h"

#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>

#include "pellidor/json_writer.h"
#include "pellidor/measure_report.h"

namespace {

void append_format(std::string* out, const char* format, ...) __attribute__((format(printf, 2, 3)));
void append_format(std::string* out, const char* format, ...) {
  char buf[512];
  va_list args;
  va_start(args, format);
  vsnprintf(buf, sizeof buf, format, args);
  va_end(args);
  *out += buf;
}

}  // namespace

std::string classes_block(const std::vector<stats::ClassFigures>& classes, bool verdicts) {
  int width = 11;
  uint64_t total = 0;
  for (const stats::ClassFigures& c : classes) {
    width = std::max(width, static_cast<int>(c.name.size()));
    total += c.count();
  }
  std::string out = "Classes:\n";
  append_format(&out, "  %-*s %10s %7s %9s %9s", width, "class", "count", "share", "p50", "p99");
  if (verdicts) append_format(&out, " %9s %9s %9s", "clean", "modified", "blocked");
  out += '\n';
  for (const stats::ClassFigures& c : classes) {
    const double share =
        total != 0 ? 100.0 * static_cast<double>(c.count()) / static_cast<double>(total) : 0;
    append_format(&out, "  %-*s %10" PRIu64 " %6.2f%% %9s %9s", width, c.name.c_str(), c.count(),
                  share, human_duration(static_cast<double>(c.exchange.percentile(50))).c_str(),
                  human_duration(static_cast<double>(c.exchange.percentile(99))).c_str());
    if (verdicts) {
      for (const uint64_t n : c.verdicts) append_format(&out, " %9" PRIu64, n);
    }
    out += '\n';
  }
  return out;
}

std::string classes_json(const std::vector<stats::ClassFigures>& classes, bool verdicts) {
  JsonWriter json;
  json.begin_array();
  for (const stats::ClassFigures& c : classes) {
    json.begin_object().key("name").value(c.name).key("count").value(c.count());
    json.key("p50_us").value(c.exchange.percentile(50));
    json.key("p99_us").value(c.exchange.percentile(99));
    if (verdicts) {
      json.key("verdicts").begin_object();
      for (size_t i = 0; i < stats::kVerdictCount; ++i)
        json.key(stats::kVerdictNames[i]).value(c.verdicts[i]);
      json.end_object();
    }
    json.end_object();
  }
  json.end_array();
  return json.text();
}
