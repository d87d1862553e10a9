// base/prom_text: the Prometheus text exposition format (version 0.0.4),
// built in memory: a "# HELP" and "# TYPE" line per metric family, then its
// samples, label values escaped (backslash, double quote, newline). Pure;
// not thread-safe (one builder, one thread).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace base {

// The Content-Type of the text format.
inline constexpr std::string_view kPromContentType = "text/plain; version=0.0.4; charset=utf-8";

using PromLabels = std::vector<std::pair<std::string, std::string>>;

class PromText {
 public:
  // Starts a family: `type` is "counter", "gauge" or "histogram".
  void family(std::string_view name, std::string_view type, std::string_view help);
  // One sample "NAME{LABELS} VALUE" (integers written whole).
  void sample(std::string_view name, const PromLabels& labels, uint64_t value);
  void sample(std::string_view name, const PromLabels& labels, double value);
  // A histogram's samples: NAME_bucket{...,le="B"} for each (bound, count)
  // of `cumulative` (counts of values <= bound, ascending bounds in the
  // metric's unit), then le="+Inf" with `count`, NAME_sum and NAME_count.
  void histogram(std::string_view name, const PromLabels& labels,
                 std::span<const std::pair<double, uint64_t>> cumulative, double sum,
                 uint64_t count);
  const std::string& text() const { return out_; }

 private:
  void head(std::string_view name, const PromLabels& labels, std::string_view le);
  std::string out_;
};

// A label value escaped for the text format (without quotes).
std::string prom_escape(std::string_view value);
// A number as the text format writes it: shortest round-trip form.
std::string prom_number(double v);

}  // namespace base
