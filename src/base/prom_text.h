// base/prom_text: the Prometheus text exposition format (version 0.0.4),
// built in memory: a "# HELP" and "# TYPE" line per metric family, then its
// samples, label values escaped (backslash, double quote, newline). Numbers
// are written with std::to_chars straight into the text, and the text's
// buffer is kept by clear(): a builder reused page after page allocates
// only while a page outgrows the largest before it. Pure; not thread-safe
// (one builder, one thread).
//
// kPromBoundsUs is the one set of histogram bounds the pages of pellidor and
// pellidor-echo share: a 1-2-5 series from 100 us to 50 s, then 60 s (19
// bounds; +Inf is written beside them), in microseconds.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace base {

// The Content-Type of the text format.
inline constexpr std::string_view kPromContentType = "text/plain; version=0.0.4; charset=utf-8";

// The histogram bounds of every page, in microseconds (the pages write them
// in seconds).
inline constexpr std::array<uint64_t, 19> kPromBoundsUs = {
    100,       200,        500,        1'000,      2'000,     5'000,     10'000,
    20'000,    50'000,     100'000,    200'000,    500'000,   1'000'000, 2'000'000,
    5'000'000, 10'000'000, 20'000'000, 50'000'000, 60'000'000};

// One label of a sample; the views need only last for the call that takes them.
struct PromLabel {
  std::string_view key;
  std::string_view value;
};
using PromLabels = std::initializer_list<PromLabel>;

class PromText {
 public:
  // Starts a family: `type` is "counter", "gauge" or "histogram".
  void family(std::string_view name, std::string_view type, std::string_view help);
  // Labels written first on every later sample (the ones a page's samples
  // share); the span and its views must last until the page is built.
  // Default none.
  void shared(std::span<const PromLabel> labels) { shared_ = labels; }
  // One sample "NAME{LABELS} VALUE" (integers written whole).
  void sample(std::string_view name, PromLabels labels, uint64_t value);
  void sample(std::string_view name, PromLabels labels, double value);
  // A histogram's samples: NAME_bucket{...,le="B"} for each (bound, count)
  // of `cumulative` (counts of values <= bound, ascending bounds in the
  // metric's unit), then le="+Inf" with `count`, NAME_sum and NAME_count.
  void histogram(std::string_view name, PromLabels labels,
                 std::span<const std::pair<double, uint64_t>> cumulative, double sum,
                 uint64_t count);
  const std::string& text() const { return out_; }
  // Empties the text, keeping its buffer.
  void clear() { out_.clear(); }

 private:
  void head(std::string_view name, std::string_view suffix, PromLabels labels, std::string_view le);
  void number(uint64_t v);
  void number(double v);
  std::span<const PromLabel> shared_;
  std::string out_;
};

// A label value escaped for the text format (without quotes).
std::string prom_escape(std::string_view value);
// A number as the text format writes it: shortest round-trip form.
std::string prom_number(double v);

}  // namespace base
