// svg: one chart as an inline SVG element: plot area, grid, axes with ticks
// and labels, lines (with an optional min/max envelope), stacked areas,
// strips marking a run's phases and spans of its time, and a legend below.
//
// The elements carry ids and data attributes for tests and for readers of
// the page source: the <svg> has data-x-lo/hi, data-y-lo/hi, data-y-log and
// the plot rectangle (data-plot-left/top/width/height); each line is a
// <g id=...> holding <polyline class="line"> elements (a gap in the data
// starts a new one) and, when shaded, a <polygon class="envelope">.
#pragma once

#include <string>
#include <vector>

#include "axis.h"
#include "run_file.h"
#include "thin.h"

namespace pellidor::report {

struct Line {
  std::string id;      // element id, unique in the page
  std::string name;    // legend text
  std::string colour;  // CSS colour
  std::string dash;    // stroke-dasharray; empty: solid
  std::vector<Thinned> points;
  bool use_max = false;   // draw each bucket's max rather than its mean
  bool envelope = false;  // shade each bucket's min..max
  double gap = 0;         // a step in x longer than this breaks the line; 0: never
  bool markers = false;   // a <circle class="marker"> at each point too
};

// A run's phases along the time axis, drawn as a strip above the plot.
struct PhaseSpan {
  double x0 = 0, x1 = 0;
  Phase phase = Phase::run;
};
struct PhaseRow {
  std::string label;
  std::string colour;  // of the run: the boundary lines
  std::vector<PhaseSpan> spans;
};

// Spans of a run's time marked in a strip of their own, under the phase
// strips: the seconds its worker pool was exhausted. Each mark is a <rect
// class="mark" data-kind=KIND> with its `title` as tooltip; the legend has
// one entry per `name` met (data-series "mark-KIND").
struct Mark {
  double x0 = 0, x1 = 0;
  std::string kind;    // a word: "limit", "exhausted"
  std::string name;    // its legend text
  std::string colour;  // CSS colour of its fill
  std::string title;
};
struct MarkRow {
  std::string id;     // of the row's <g class="marks">, unique in the page
  std::string label;  // left of the strip, cut to fit
  std::string title;  // the label's tooltip: what the strip shows
  std::vector<Mark> marks;
};

// Stacked areas drawn as steps: layer i holds values[i][j] over the
// interval [xs[j] - step / 2, xs[j] + step / 2].
struct Stack {
  std::string id_prefix;
  std::vector<std::string> names, colours;
  std::vector<double> xs;
  double step = 1;
  std::vector<std::vector<double>> values;
};

struct Chart {
  std::string id;     // the <svg> element's id
  std::string title;  // its accessible name
  std::string x_label, y_label;
  Axis x, y;
  std::vector<Line> lines;
  std::vector<PhaseRow> phases;
  std::vector<MarkRow> marks;  // under the phase strips
  std::vector<Stack> stacks;   // drawn below the lines
  int plot_height = 260;
};

// XML/HTML text escaping (&, <, >, ", ').
std::string escape(const std::string& s);

std::string render_chart(const Chart& chart);

}  // namespace pellidor::report
