// The board of blocks the workers record into.
#include "stats/board.h"

#include <algorithm>

namespace stats {

std::string_view timing_name(Timing t) {
  switch (t) {
    case Timing::kResolve:
      return "resolve";
    case Timing::kConnect:
      return "connect";
    case Timing::kOptions:
      return "options";
    case Timing::kFirstByte:
      return "first_byte";
    case Timing::kContinue:
      return "continue";
    case Timing::kExchange:
      return "exchange";
    case Timing::kTls:
      return "tls";
    case Timing::kExchangeUncorrected:
      return "exchange_uncorrected";
    case Timing::kStartLag:
      return "start_lag";
  }
  return "unknown";
}

void Interval::add(const Interval& other) {
  for (size_t i = 0; i < kTimingCount; ++i) timings[i].add(other.timings[i]);
  causes.add(other.causes);
  for (size_t i = 0; i < kHandshakeCount; ++i) handshakes[i] += other.handshakes[i];
  for (size_t i = 0; i < kVerdictCount; ++i) verdicts[i] += other.verdicts[i];
}

void Interval::clear() {
  for (Histogram& h : timings) h.clear();
  causes.clear();
  handshakes = {};
  verdicts = {};
}

void StatsBlock::drain_into(Interval& into) {
  for (size_t i = 0; i < kTimingCount; ++i) timings_[i].drain_into(into.timings[i]);
  causes_.drain_into(into.causes);
  for (size_t i = 0; i < kHandshakeCount; ++i) {
    into.handshakes[i] += handshakes_[i].exchange(0, std::memory_order_relaxed);
  }
  for (size_t i = 0; i < kVerdictCount; ++i) {
    into.verdicts[i] += verdicts_[i].exchange(0, std::memory_order_relaxed);
  }
}

StatsBoard::StatsBoard(size_t workers) {
  const size_t n =
      std::clamp<size_t>((workers + kWorkersPerBlock - 1) / kWorkersPerBlock, 1, kMaxBlocks);
  blocks_.reserve(n);
  for (size_t i = 0; i < n; ++i) blocks_.push_back(std::make_unique<StatsBlock>());
}

uint64_t StatsBoard::in_flight() const {
  int64_t n = 0;
  for (const auto& block : blocks_) n += block->in_flight();
  return n > 0 ? static_cast<uint64_t>(n) : 0;
}

void StatsBoard::drain_into(Interval& into) {
  for (auto& block : blocks_) block->drain_into(into);
}

}  // namespace stats
