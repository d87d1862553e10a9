// The exchanges of a body mix by class.
#include "stats/classes.h"

namespace stats {

ClassBoard::ClassBoard(const std::vector<std::string>& names) {
  rows_ = names.empty() ? 1 : std::min(names.size(), kMaxClassRows);
  names_.assign(names.begin(), names.begin() + static_cast<std::ptrdiff_t>(rows_ - 1));
  names_.push_back(names.size() > kMaxClassRows ? "others" : names.empty() ? "all" : names.back());
}

void ClassBoard::drain_into(std::vector<ClassFigures>& into) {
  if (into.size() != rows_) {
    into.resize(rows_);
    for (size_t i = 0; i < rows_; ++i) into[i].name = names_[i];
  }
  for (size_t i = 0; i < rows_; ++i) {
    row_[i].exchange.drain_into(into[i].exchange);
    for (size_t v = 0; v < kVerdictCount; ++v)
      into[i].verdicts[v] += row_[i].verdicts[v].exchange(0, std::memory_order_relaxed);
  }
}

}  // namespace stats
