/*
 * Chooses a bucket width for a run's span, then folds ascending samples into buckets in a single
 * pass.
 */
#include "thin.h"

#include <algorithm>
#include <cmath>

namespace pellidor::report {

double bucket_width(double span_s, std::size_t max_points) {
  if (max_points == 0) max_points = 1;
  if (span_s <= static_cast<double>(max_points)) return 1;
  static const double kWidths[] = {2, 3, 5, 10, 15, 20, 30, 60, 120, 300, 600, 900, 1800, 3600};
  for (double w : kWidths)
    if (span_s / w <= static_cast<double>(max_points)) return w;
  // Beyond the list, whole hours rounded up: 7,200,000 s at 900 points needs 8000 s, so 10800.
  return std::ceil(span_s / static_cast<double>(max_points) / 3600) * 3600;
}

std::vector<Thinned> thin(const std::vector<Sample>& samples, double width) {
  std::vector<Thinned> out;
  if (width < 1) width = 1;
  double sum_x = 0, sum_y = 0;
  double key = 0;
  auto close = [&] {
    if (out.empty() || out.back().n == 0) return;
    Thinned& b = out.back();
    b.x = sum_x / static_cast<double>(b.n);
    b.mean = sum_y / static_cast<double>(b.n);
  };
  for (const Sample& s : samples) {
    double k = std::floor(s.x / width);
    // At width 1 each sample gets its own bucket, even two within one second.
    if (out.empty() || k != key || width == 1) {
      close();
      // n starts at 0 because the code below counts this sample too.
      out.push_back({s.x, s.y, s.y, s.y, 0});
      key = k;
      sum_x = sum_y = 0;
    }
    Thinned& b = out.back();
    b.min = std::min(b.min, s.y);
    b.max = std::max(b.max, s.y);
    ++b.n;
    sum_x += s.x;
    sum_y += s.y;
  }
  close();
  return out;
}

}  // namespace pellidor::report
