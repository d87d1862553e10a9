// shards_chart: the stacked chart of the shards' rates.
#include "shards_chart.h"

#include "page_parts.h"

#include <algorithm>

#include "axis.h"
#include "json.h"
#include "svg.h"

namespace pellidor::report {

namespace {

// Used in turn by shard_chart: an eleventh shard gets the first colour again.
const char* kShardColours[] = {"#1f77b4", "#ff7f0e", "#2ca02c", "#d62728", "#9467bd",
                               "#8c564b", "#e377c2", "#7f7f7f", "#bcbd22", "#17becf"};

// Per second line: t and each shard's served delta; empty when not a merge.
std::vector<std::pair<double, std::vector<double>>> shard_rates(const std::string& path) {
  // Goes back to the file because Run does not keep the shards' counts. A line that does not parse
  // or lacks "shards", "served" or "t" adds no row and raises no error here.
  std::vector<std::pair<double, std::vector<double>>> out;
  json::read_lines(path, 64 * 1024, 64 << 20, [&](std::size_t, std::string_view text, bool) {
    auto parsed = json::parse(text);
    if (!parsed.value) return true;
    const json::Value* served = parsed.value->get("shards");
    served = served != nullptr ? served->get("served") : nullptr;
    const json::Value* t = parsed.value->get("t");
    if (served == nullptr || t == nullptr || served->kind != json::Kind::array) return true;
    std::vector<double> row;
    for (const json::Value& v : served->items) row.push_back(v.number);
    out.emplace_back(t->number, std::move(row));
    return true;
  });
  return out;
}

// Gives an empty string for a run without shard rows, which is how shards_section knows that there
// is nothing to show.
std::string shard_chart(const Run& run, std::size_t index) {
  const auto rates = shard_rates(run.path);
  if (rates.empty()) return "";
  // Rows may differ in length; the longest one sets the number of layers.
  std::size_t shards = 0;
  for (const auto& [t, row] : rates) shards = std::max(shards, row.size());
  Stack st;
  st.id_prefix = "shards-r" + std::to_string(index) + "-layer";
  for (std::size_t i = 0; i < shards; ++i) {
    st.names.push_back("shard " + std::to_string(i + 1));
    st.colours.push_back(kShardColours[i % (sizeof kShardColours / sizeof *kShardColours)]);
  }
  st.values.assign(shards, {});
  double top = 0, span = 0;
  for (const auto& [t, row] : rates) {
    // Places the row at the middle of its second: t = 5 is drawn at 4.5.
    st.xs.push_back(t - 0.5);  // second t covers (t - 1, t]
    double sum = 0;
    for (std::size_t i = 0; i < shards; ++i) {
      // A shard missing from a row counts as 0, which keeps each layer as long as xs.
      const double v = i < row.size() ? row[i] : 0;
      st.values[i].push_back(v);
      sum += v;
    }
    // The highest stacked total, not the highest single shard: rows of 100 + 120 and 90 + 150 give
    // 240.
    top = std::max(top, sum);
    span = std::max(span, t);
  }
  return served_stack_chart("shards-r" + std::to_string(index), "shard", run.label, std::move(st),
                            span, top);
}

}  // namespace

// The id uses the position among all the runs, so a merge keeps its number when runs before it
// have no shards.
std::string shards_section(const std::vector<Run>& runs) {
  std::string body;
  for (std::size_t i = 0; i < runs.size(); ++i) body += shard_chart(runs[i], i);
  if (body.empty()) return "";
  return "<section id=\"shards\"><h2>Shards</h2>" + body + "</section>\n";
}

}  // namespace pellidor::report
