// stats/prom_buckets: cumulative counts on the fixed bounds.
#include "stats/prom_buckets.h"

namespace stats {

std::vector<std::pair<double, uint64_t>> prom_cumulative_seconds(const Histogram& h) {
  std::array<uint64_t, kPromBoundsUs.size()> counts{};
  h.counts_at_or_below(kPromBoundsUs, counts);
  std::vector<std::pair<double, uint64_t>> out;
  out.reserve(kPromBoundsUs.size());
  for (size_t k = 0; k < kPromBoundsUs.size(); ++k) {
    out.emplace_back(static_cast<double>(kPromBoundsUs[k]) / 1e6, counts[k]);
  }
  return out;
}

}  // namespace stats
