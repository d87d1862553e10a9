// page: the HTML page for one or more runs.
//
// One self-contained file: inline CSS and SVG, no script, no font or image
// from anywhere, and a Content-Security-Policy that forbids loading any. The
// first run is the baseline the others are compared with. Pure function of
// its inputs.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "run_file.h"

namespace pellidor::report {

struct ReportOptions {
  std::string title;             // empty: "pellidor report" and the run labels
  std::size_t max_points = 900;  // per line, before thinning
};

std::string render_report(const std::vector<Run>& runs, const ReportOptions& options);

// The latency at percentile x (x = log10(1 / (1 - p))) of a histogram: the
// upper bound of the bucket holding the sample of rank ceil(p * count);
// nothing for an empty histogram.
std::optional<double> histogram_value_at(const std::vector<Bucket>& buckets, double x);

}  // namespace pellidor::report
