// stats/prom_buckets: cumulative counts on the fixed bounds.
#include "stats/prom_buckets.h"

namespace stats {

void prom_cumulative_seconds(const Histogram& h, PromCumulative* out) {
  std::array<uint64_t, kPromBoundsUs.size()> counts{};
  h.counts_at_or_below(kPromBoundsUs, counts);
  // Each pair joins a bound and its count by index; dividing by 1e6 turns microseconds into
  // seconds, so the bound 200 becomes 0.0002 and its count is unchanged.
  for (size_t k = 0; k < kPromBoundsUs.size(); ++k) {
    (*out)[k] = {static_cast<double>(kPromBoundsUs[k]) / 1e6, counts[k]};
  }
}

std::vector<std::pair<double, uint64_t>> prom_cumulative_seconds(const Histogram& h) {
  PromCumulative c;
  prom_cumulative_seconds(h, &c);
  return {c.begin(), c.end()};
}

}  // namespace stats
