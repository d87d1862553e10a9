// stats/classes: the exchanges of a body mix counted by class (a file of
// --weights, a size of --body-sizes): their exchange times and verdicts.
//
// A ClassBoard holds a fixed row per class, at most kMaxClassRows; the
// workers record into it at once with relaxed atomics, one row chosen by
// the class index of the exchange. A mix of more classes pools the ones
// from the last row on into that row, named "others".
//
// Thread safety: record from any thread without a lock; drain_into from
// one reader thread at a time. The board outlives every recorder.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "stats/histogram.h"
#include "stats/verdict.h"

namespace stats {

inline constexpr size_t kMaxClassRows = 16;

// What the reader collects of one class.
struct ClassFigures {
  std::string name;
  Histogram exchange;                              // served exchanges' times, us
  std::array<uint64_t, kVerdictCount> verdicts{};  // served exchanges by verdict
  uint64_t count() const { return exchange.count(); }
};

class ClassBoard {
 public:
  // A board with a row per name (the names past kMaxClassRows - 1 pooled
  // into the last row, "others").
  explicit ClassBoard(const std::vector<std::string>& names);
  ClassBoard(const ClassBoard&) = delete;
  ClassBoard& operator=(const ClassBoard&) = delete;

  // The row of class `klass` (0-based), pooled as above.
  size_t row_of(size_t klass) const { return klass < rows_ ? klass : rows_ - 1; }
  // A served exchange of class `klass`: its time (us) and verdict, if judged.
  void record(size_t klass, uint64_t exchange_us, std::optional<Verdict> verdict) {
    Row& row = row_[row_of(klass)];
    row.exchange.record(exchange_us);
    if (verdict)
      row.verdicts[static_cast<size_t>(*verdict)].fetch_add(1, std::memory_order_relaxed);
  }
  // Moves everything recorded since the last drain into `into` (one entry
  // per row, made on the first call).
  void drain_into(std::vector<ClassFigures>& into);

 private:
  struct Row {
    SharedHistogram exchange;
    std::array<std::atomic<uint64_t>, kVerdictCount> verdicts{};
  };
  std::vector<std::string> names_;
  size_t rows_ = 1;
  std::array<Row, kMaxClassRows> row_;
};

}  // namespace stats
