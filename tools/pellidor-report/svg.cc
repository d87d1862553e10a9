/*
 * Builds one SVG string by appending markup piece by piece. render_chart fixes the geometry first:
 * strip rows push the plot's top down, and the legend is laid out early because its height goes
 * into the opening tag. A Frame then carries the plot rectangle and the chart to the drawing
 * helpers, which turn data into pixels through the two axes. Later markup paints over earlier
 * markup, so the order of the appends matters: grid, strips, stacked areas, then lines.
 */
#include "svg.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace pellidor::report {

// Each input character is looked at once, so the "&" of an entity just written is not escaped
// again. Both quotes are covered because results also go inside attribute values.
std::string escape(const std::string& s) {
  std::string out;
  out.reserve(s.size());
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
        out.push_back(c);
    }
  }
  return out;
}

namespace {

// In viewBox units. The plot gets 960 - 84 - 40 = 836 across; strip labels and y tick labels have
// to fit in the left margin.
constexpr double kWidth = 960;
constexpr double kLeft = 84, kRight = 40;
constexpr double kStripHeight = 14;
constexpr double kLegendRow = 20;
constexpr double kCharWidth = 7.2;  // a rough width of one 12px character

std::string num(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", v);
  std::string s = buf;
  if (s.size() > 2 && s.compare(s.size() - 2, 2, ".0") == 0) s.resize(s.size() - 2);
  return s == "-0" ? "0" : s;
}

const char* phase_fill(Phase p) {
  switch (p) {
    case Phase::warmup:
      return "#f2d492";
    case Phase::ramp:
      return "#9ecae1";
    case Phase::stop:
      return "#f4a6a6";
    case Phase::run:
      return "#e8e8e8";
  }
  return "#e8e8e8";
}

// The pixel rectangle of the plot. py passes the bottom edge as the low end, since y grows
// downwards in SVG. The chart is held by reference, so it must outlive the Frame.
struct Frame {
  double left, top, width, height;
  const Chart& c;
  double px(double x) const { return c.x.position(x, left, left + width); }
  double py(double y) const { return c.y.position(y, top + height, top); }
};

// `series` ties an entry to what it explains: for lines and layers it is the id of the drawn
// element. `area` picks a filled swatch instead of a line sample.
struct LegendItem {
  std::string series, name, colour, dash;
  bool area = false;
};

std::vector<LegendItem> legend_items(const Chart& c) {
  std::vector<LegendItem> items;
  for (const Stack& s : c.stacks)
    for (std::size_t i = 0; i < s.names.size(); ++i)
      items.push_back({s.id_prefix + std::to_string(i), s.names[i], s.colours[i], "", true});
  for (const Line& l : c.lines) items.push_back({l.id, l.name, l.colour, l.dash, false});
  // Indexed by the value of a Phase, so those values must stay within 0 to 3. The entries then
  // come out in the fixed order below, whatever order the spans have.
  bool phases[4] = {};
  for (const PhaseRow& r : c.phases)
    for (const PhaseSpan& s : r.spans) phases[static_cast<int>(s.phase)] = true;
  for (Phase p : {Phase::warmup, Phase::ramp, Phase::run, Phase::stop})
    if (phases[static_cast<int>(p)])
      items.push_back({std::string("phase-") + phase_name(p), std::string(phase_name(p)) + " phase",
                       phase_fill(p), "", true});
  // One entry per kind, in order of first appearance; the first mark of a kind supplies the name
  // and colour shown.
  std::vector<std::string> kinds;
  for (const MarkRow& r : c.marks)
    for (const Mark& m : r.marks)
      if (std::find(kinds.begin(), kinds.end(), m.kind) == kinds.end()) {
        kinds.push_back(m.kind);
        items.push_back({"mark-" + m.kind, m.name, m.colour, "", true});
      }
  return items;
}

// Lays the legend out in rows under the plot; returns its markup and height.
std::pair<std::string, double> legend(const Chart& c, double top) {
  std::string out = "<g class=\"legend\">";
  double x = kLeft, y = top;
  auto items = legend_items(c);
  for (const LegendItem& it : items) {
    // An estimate from the byte count: a 10-byte name takes 30 + 72 + 18 = 120, so six such
    // entries fill a row and the seventh, which would reach 924, wraps at 920.
    double w = 30 + kCharWidth * static_cast<double>(it.name.size()) + 18;
    // An entry too wide for a whole row stays where it is at the left edge; without the second
    // test it would leave an empty row above it.
    if (x + w > kWidth - kRight && x > kLeft) {
      x = kLeft;
      y += kLegendRow;
    }
    out += "<g class=\"legend-entry\" data-series=\"" + escape(it.series) + "\">";
    if (it.area)
      out += "<rect x=\"" + num(x) + "\" y=\"" + num(y - 9) +
             "\" width=\"22\" height=\"10\" fill=\"" + it.colour + "\"/>";
    else
      out += "<line x1=\"" + num(x) + "\" y1=\"" + num(y - 4) + "\" x2=\"" + num(x + 22) +
             "\" y2=\"" + num(y - 4) + "\" stroke=\"" + it.colour + "\" stroke-width=\"2.5\"" +
             (it.dash.empty() ? "" : " stroke-dasharray=\"" + it.dash + "\"") + "/>";
    out +=
        "<text x=\"" + num(x + 28) + "\" y=\"" + num(y) + "\">" + escape(it.name) + "</text></g>";
    x += w;
  }
  out += "</g>";
  // One row gives 20, two give 40; a legend without entries takes no height.
  return {out, items.empty() ? 0 : y - top + kLegendRow};
}

std::string grid_and_axes(const Frame& f) {
  const Chart& c = f.c;
  std::string out = "<g class=\"grid\">";
  for (const Tick& t : c.y.ticks)
    out += "<line x1=\"" + num(f.left) + "\" x2=\"" + num(f.left + f.width) + "\" y1=\"" +
           num(f.py(t.value)) + "\" y2=\"" + num(f.py(t.value)) + "\"/>";
  for (const Tick& t : c.x.ticks)
    out += "<line y1=\"" + num(f.top) + "\" y2=\"" + num(f.top + f.height) + "\" x1=\"" +
           num(f.px(t.value)) + "\" x2=\"" + num(f.px(t.value)) + "\"/>";
  out += "</g><g class=\"axis y\">";
  for (const Tick& t : c.y.ticks)
    out += "<text class=\"tick\" x=\"" + num(f.left - 6) + "\" y=\"" + num(f.py(t.value) + 4) +
           "\" text-anchor=\"end\">" + escape(t.label) + "</text>";
  out += "</g><g class=\"axis x\">";
  for (const Tick& t : c.x.ticks)
    out += "<text class=\"tick\" x=\"" + num(f.px(t.value)) + "\" y=\"" +
           num(f.top + f.height + 16) + "\" text-anchor=\"middle\">" + escape(t.label) + "</text>";
  out += "</g><rect class=\"frame\" x=\"" + num(f.left) + "\" y=\"" + num(f.top) + "\" width=\"" +
         num(f.width) + "\" height=\"" + num(f.height) + "\"/>";
  out += "<text class=\"axis-label x\" x=\"" + num(f.left + f.width / 2) + "\" y=\"" +
         num(f.top + f.height + 36) + "\" text-anchor=\"middle\">" + escape(c.x_label) + "</text>";
  // The middle of the plot is both the label's position and its centre of rotation, so it turns in
  // place.
  double ym = f.top + f.height / 2;
  out += "<text class=\"axis-label y\" x=\"16\" y=\"" + num(ym) +
         "\" text-anchor=\"middle\" transform=\"rotate(-90 16 " + num(ym) + ")\">" +
         escape(c.y_label) + "</text>";
  return out;
}

// A run's name cut to what fits left of the plot (the whole name in its <title>).
std::string short_label(const std::string& label) {
  constexpr std::size_t kMax = 11;
  if (label.size() <= kMax) return label;
  std::size_t cut = kMax - 1;
  // Steps back over UTF-8 continuation bytes: with a two-byte character at bytes 9 and 10,
  // label[10] is its second byte, so the cut moves to 9 and drops the character whole.
  while (cut > 0 && (static_cast<unsigned char>(label[cut]) & 0xC0) == 0x80)
    --cut;  // not inside a character
  return label.substr(0, cut) + "…";
}

// The label left of a strip whose top is at `y`, cut to fit, with `title`
// as its tooltip.
std::string strip_label(const Frame& f, double y, const std::string& title,
                        const std::string& label) {
  return "<text class=\"strip-label\" x=\"" + num(f.left - 6) + "\" y=\"" + num(y + 10) +
         "\" text-anchor=\"end\"><title>" + escape(title) + "</title>" +
         escape(short_label(label)) + "</text>";
}

// The position attributes (x, y, width, height) of a box in a strip whose
// top is at `y`, from pixel x0 to x1 (at least 1 px wide).
std::string strip_box(double x0, double x1, double y) {
  // The minimum width keeps a very short span visible on a long run. The box is 11 high in a row
  // of 14, which leaves 3 between strips.
  return " x=\"" + num(x0) + "\" y=\"" + num(y) + "\" width=\"" + num(std::max(1.0, x1 - x0)) +
         "\" height=\"" + num(kStripHeight - 3) + "\"";
}

std::string phase_rows(const Frame& f) {
  std::string out;
  // The same start and row height are used by mark_rows and by the plot top in render_chart;
  // change them together.
  double y = 6;
  for (const PhaseRow& r : f.c.phases) {
    out += "<g class=\"phases\" data-run=\"" + escape(r.label) + "\">" +
           strip_label(f, y, r.label, r.label);
    for (const PhaseSpan& s : r.spans) {
      double x0 = f.px(s.x0), x1 = f.px(s.x1);
      out += "<rect class=\"phase\" data-phase=\"" + std::string(phase_name(s.phase)) + "\"" +
             strip_box(x0, x1, y) + " fill=\"" + phase_fill(s.phase) + "\"><title>" +
             phase_name(s.phase) + ": " + format_value(s.x0, Unit::time_s) + " to " +
             format_value(s.x1, Unit::time_s) + "</title></rect>";
      // The start of a phase is also drawn as a line down through the plot, except at the left
      // edge, where no change of phase is seen.
      if (s.x0 > f.c.x.lo)
        out += "<line class=\"phase-edge\" x1=\"" + num(x0) + "\" x2=\"" + num(x0) + "\" y1=\"" +
               num(f.top) + "\" y2=\"" + num(f.top + f.height) + "\" stroke=\"" + r.colour + "\"/>";
    }
    out += "</g>";
    y += kStripHeight;
  }
  return out;
}

// The mark rows, under the phase strips.
std::string mark_rows(const Frame& f) {
  std::string out;
  // Skips the rows taken by phase_rows: with two of them the first mark strip starts at 6 + 28 =
  // 34.
  double y = 6 + kStripHeight * static_cast<double>(f.c.phases.size());
  for (const MarkRow& r : f.c.marks) {
    out += "<g class=\"marks\" id=\"" + escape(r.id) + "\">" + strip_label(f, y, r.title, r.label);
    for (const Mark& m : r.marks) {
      out += "<rect class=\"mark\" data-kind=\"" + escape(m.kind) + "\"" +
             strip_box(f.px(m.x0), f.px(m.x1), y) + " fill=\"" + escape(m.colour) + "\"><title>" +
             escape(m.title) + "</title></rect>";
    }
    out += "</g>";
    y += kStripHeight;
  }
  return out;
}

// Points collect in `pts` until a gap or the end, when flush writes them as one polyline. With a
// gap of 1.5, points at 1, 2 and 5 break before 5.
std::string polylines(const Frame& f, const Line& l) {
  std::string out;
  std::string pts;
  double last_x = 0;
  auto flush = [&] {
    if (!pts.empty()) {
      // Drops the space left after the last point.
      pts.pop_back();
      out += "<polyline class=\"line\" points=\"" + pts + "\" stroke=\"" + l.colour + "\"" +
             (l.dash.empty() ? "" : " stroke-dasharray=\"" + l.dash + "\"") + "/>";
    }
    pts.clear();
  };
  for (const Thinned& p : l.points) {
    if (!pts.empty() && l.gap > 0 && p.x - last_x > l.gap) flush();
    pts += num(f.px(p.x)) + "," + num(f.py(l.use_max ? p.max : p.mean)) + " ";
    last_x = p.x;
  }
  flush();
  if (l.markers)
    for (const Thinned& p : l.points)
      out += "<circle class=\"marker\" cx=\"" + num(f.px(p.x)) + "\" cy=\"" +
             num(f.py(l.use_max ? p.max : p.mean)) + "\" r=\"3.5\" fill=\"" + l.colour + "\"/>";
  return out;
}

// Goes forward along the maxima and back along the minima to close the shape. With one sample in
// every bucket the two edges coincide, so nothing is drawn; that test also returns early for an
// empty line.
std::string envelope(const Frame& f, const Line& l) {
  if (!l.envelope ||
      std::none_of(l.points.begin(), l.points.end(), [](const Thinned& p) { return p.n > 1; }))
    return "";
  std::string pts;
  for (const Thinned& p : l.points) pts += num(f.px(p.x)) + "," + num(f.py(p.max)) + " ";
  for (auto it = l.points.rbegin(); it != l.points.rend(); ++it)
    pts += num(f.px(it->x)) + "," + num(f.py(it->min)) + " ";
  pts.pop_back();
  return "<polygon class=\"envelope\" points=\"" + pts + "\" fill=\"" + l.colour + "\"/>";
}

std::string stack(const Frame& f, const Stack& s) {
  std::string out;
  // The running lower edge: values 3 and 2 at one x give a layer from 0 to 3 and one from 3 to 5.
  // Every values[i] needs an entry for each of xs, and names and colours one per layer.
  std::vector<double> base(s.xs.size(), 0);
  for (std::size_t i = 0; i < s.values.size(); ++i) {
    std::string pts;
    std::vector<double> top(base);
    for (std::size_t j = 0; j < s.xs.size(); ++j) top[j] += s.values[i][j];
    double h = s.step / 2;
    for (std::size_t j = 0; j < s.xs.size(); ++j)
      pts += num(f.px(s.xs[j] - h)) + "," + num(f.py(top[j])) + " " + num(f.px(s.xs[j] + h)) + "," +
             num(f.py(top[j])) + " ";
    // Back along the lower edge, right to left. The index is unsigned, so it is tested before the
    // decrement, which also makes an empty xs do nothing.
    for (std::size_t j = s.xs.size(); j-- > 0;)
      pts += num(f.px(s.xs[j] + h)) + "," + num(f.py(base[j])) + " " + num(f.px(s.xs[j] - h)) +
             "," + num(f.py(base[j])) + " ";
    if (!pts.empty()) pts.pop_back();
    out += "<polygon class=\"layer\" id=\"" + escape(s.id_prefix + std::to_string(i)) +
           "\" data-name=\"" + escape(s.names[i]) + "\" points=\"" + pts + "\" fill=\"" +
           s.colours[i] + "\"/>";
    base = std::move(top);
  }
  return out;
}

}  // namespace

std::string render_chart(const Chart& c) {
  // Two phase rows and one mark row give 10 + 42 = 52, just below the last strip.
  double top = 10 + kStripHeight * static_cast<double>(c.phases.size() + c.marks.size());
  Frame f{kLeft, top, kWidth - kLeft - kRight, static_cast<double>(c.plot_height), c};
  // The 62 leaves room for the tick labels at 16 and the axis label at 36 below the plot.
  auto [legend_markup, legend_height] = legend(c, f.top + f.height + 62);
  double height = f.top + f.height + 62 + legend_height;
  std::string out = "<svg xmlns=\"http://www.w3.org/2000/svg\" id=\"" + escape(c.id) +
                    "\" role=\"img\" aria-label=\"" + escape(c.title) + "\" viewBox=\"0 0 " +
                    num(kWidth) + " " + num(height) + "\" width=\"" + num(kWidth) + "\" height=\"" +
                    num(height) + "\"";
  // Ends with the ">" of the opening tag, so new attributes must still fit: snprintf cuts what
  // does not, and the tag would stay open. %.17g lets a reader recover the exact axis limits.
  char data[512];
  std::snprintf(
      data, sizeof data,
      " data-x-lo=\"%.17g\" data-x-hi=\"%.17g\" data-x-log=\"%d\" data-y-lo=\"%.17g\" "
      "data-y-hi=\"%.17g\""
      " data-y-log=\"%d\" data-plot-left=\"%g\" data-plot-top=\"%g\" data-plot-width=\"%g\""
      " data-plot-height=\"%g\">",
      c.x.lo, c.x.hi, c.x.log ? 1 : 0, c.y.lo, c.y.hi, c.y.log ? 1 : 0, f.left, f.top, f.width,
      f.height);
  out += data;
  out += grid_and_axes(f);
  out += phase_rows(f) + mark_rows(f);
  out += "<g class=\"plot\">";
  for (const Stack& s : c.stacks) out += stack(f, s);
  for (const Line& l : c.lines) {
    out += "<g class=\"series\" id=\"" + escape(l.id) + "\" data-name=\"" + escape(l.name) + "\">";
    // The envelope goes first so that the line lies on top of its shading.
    out += envelope(f, l) + polylines(f, l) + "</g>";
  }
  out += "</g>" + legend_markup + "</svg>";
  return out;
}

}  // namespace pellidor::report
