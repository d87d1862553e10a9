// page_parts: what the parts of the page share (page.cc, summary.cc,
// pool.cc): the run colours, a section of the page, the charts of
// per-second metrics, and the note on corrected latency.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "axis.h"
#include "run_file.h"
#include "svg.h"

namespace pellidor::report {

// The colour of run i: a palette that stays apart for colour-blind readers,
// repeating after eight runs.
const char* colour(std::size_t i);
// A <section> with its id and escaped heading around `body` (HTML as is).
std::string section(const std::string& id, const std::string& title, const std::string& body);
// A run's served exchanges per second as the stacked layers `st` (one per
// `what`: "shard", "verdict"), under a heading of the run's label: the chart
// "chart-NAME", titled "Exchanges served per second by WHAT: LABEL", over
// `span` seconds and up to `top` exchanges a second.
std::string served_stack_chart(const std::string& name, const std::string& what,
                               const std::string& label, Stack st, double span, double top);
// What one line of a chart of per-second metrics draws, and how.
struct Metric {
  std::string key;   // in element ids
  std::string name;  // in the legend
  std::function<std::optional<double>(const Second&)> value;
  bool use_max = false;
  // In place of `value`, for a value that needs the run's settings.
  std::function<std::optional<double>(const Run&, const Second&)> of_run = nullptr;
  bool skip_empty = false;     // a run without a value in any second gets no line
  std::string solo_dash = "";  // its dash pattern when one run is drawn; empty: solid
};
// A chart of per-second metrics against time since the start, with the
// phase rows (and `marks` under them) and the thinning note under it, in a
// section. `key` names the chart ("chart-" + key) and its section; `y_axis`
// builds the value axis from the lines drawn.
std::string time_chart(const std::vector<Run>& runs, double width, const std::string& key,
                       const std::string& title, const std::string& heading,
                       const std::vector<Metric>& metrics,
                       const std::function<Axis(const std::vector<Line>&)>& y_axis,
                       const std::string& y_label, std::vector<MarkRow> marks = {});
// A linear value axis from zero to the highest value drawn.
std::function<Axis(const std::vector<Line>&)> from_zero(Unit unit);
// The note under a latency table or chart of a run with a rate.
extern const char* const kCorrectedNote;

}  // namespace pellidor::report
