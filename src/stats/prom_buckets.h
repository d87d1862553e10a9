// stats/prom_buckets: a Histogram as the cumulative buckets of a Prometheus
// histogram, in seconds, on a fixed set of bounds.
//
// The bounds (kPromBoundsUs, base/prom_text.h, shared with pellidor-echo's
// page) are a 1-2-5 series from 100 us to 50 s, then 60 s: 19 bounds and
// +Inf. The count at bound b is the sum of the histogram's buckets whose
// upper end is at or below b. A bucket that
// straddles b (lower <= b < upper) is counted at the next bound, so a
// bound's count can leave out values up to one bucket's width below it, at
// most b/128 (0.78%) and nothing at 100 and 200 us (their buckets are one
// microsecond wide); it never counts a value above b. A quantile Prometheus
// derives from these buckets (histogram_quantile) is interpolated within one
// bound interval: it lies in the same interval as the exact quantile, give or
// take that 0.78%. Pure.
#pragma once

#include <array>
#include <cstdint>
#include <utility>
#include <vector>

#include "base/prom_text.h"
#include "stats/histogram.h"

namespace stats {

using base::kPromBoundsUs;

// (bound in seconds, count of values at or below it) for each bound.
using PromCumulative = std::array<std::pair<double, uint64_t>, kPromBoundsUs.size()>;
std::vector<std::pair<double, uint64_t>> prom_cumulative_seconds(const Histogram& h);
// The same into *out, without allocating.
void prom_cumulative_seconds(const Histogram& h, PromCumulative* out);

}  // namespace stats
