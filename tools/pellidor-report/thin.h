// thin: fewer points for long runs without losing the extremes.
//
// A 24-hour run has 86,400 seconds; a chart about 900 pixels wide. Seconds
// are grouped into buckets of a whole number of seconds each, and every
// bucket keeps the mean, the minimum and the maximum of its samples, so a
// line can show the mean with a min/max envelope around it, and a "max" line
// the maximum: a one-second spike stays as tall as it was.
#pragma once

#include <cstddef>
#include <vector>

namespace pellidor::report {

struct Sample {
  double x = 0;  // seconds since the start
  double y = 0;
};

struct Thinned {
  double x = 0;  // mean x of the bucket's samples
  double mean = 0, min = 0, max = 0;
  std::size_t n = 0;  // samples in the bucket
};

// The bucket width in seconds that keeps a run spanning `span_s` seconds to at
// most `max_points` buckets: 1 when it already fits, else the smallest
// width of the list 2, 3, 5, 10, 15, 20, 30, 60, 120, 300, ... that does.
double bucket_width(double span_s, std::size_t max_points);

// Groups samples (ascending x) into buckets [k*width, (k+1)*width); empty
// buckets give nothing, so gaps stay gaps. width <= 1 keeps every sample.
std::vector<Thinned> thin(const std::vector<Sample>& samples, double width);

}  // namespace pellidor::report
