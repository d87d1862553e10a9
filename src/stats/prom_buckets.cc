// stats/prom_buckets: cumulative counts on the fixed bounds.
#include "stats/prom_buckets.h"

namespace stats {

std::vector<std::pair<double, uint64_t>> prom_cumulative_seconds(const Histogram& h) {
  std::vector<std::pair<double, uint64_t>> out;
  out.reserve(kPromBoundsUs.size());
  const std::vector<Bucket> buckets = h.buckets();
  size_t next = 0;
  uint64_t below = 0;
  for (const uint64_t bound : kPromBoundsUs) {
    while (next < buckets.size() && buckets[next].upper <= bound) below += buckets[next++].count;
    out.emplace_back(static_cast<double>(bound) / 1e6, below);
  }
  return out;
}

}  // namespace stats
