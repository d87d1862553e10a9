// Failure-cause tables: the shared one and the reader's totals.
#include "stats/causes.h"

#include <algorithm>
#include <cstring>

namespace stats {

void CauseCounts::add(std::string_view name, uint64_t n) {
  if (n == 0) return;
  auto it = counts_.find(name);
  if (it == counts_.end()) it = counts_.emplace(std::string(name), 0).first;
  it->second += n;
}

void CauseCounts::add(const CauseCounts& other) {
  for (const auto& [name, n] : other.counts_) add(name, n);
}

uint64_t CauseCounts::get(std::string_view name) const {
  auto it = counts_.find(name);
  return it == counts_.end() ? 0 : it->second;
}

uint64_t CauseCounts::total() const {
  uint64_t sum = 0;
  for (const auto& entry : counts_) sum += entry.second;
  return sum;
}

std::vector<std::pair<std::string, uint64_t>> CauseCounts::largest_first() const {
  std::vector<std::pair<std::string, uint64_t>> out(counts_.begin(), counts_.end());
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  return out;
}

std::string_view cut_cause_name(std::string_view name) {
  if (name.size() <= kCauseNameMax) return name;
  size_t end = kCauseNameMax;
  // Back off continuation bytes so that a character is never cut in two.
  while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80) --end;
  return name.substr(0, end);
}

static_assert(sizeof(std::atomic<uint32_t>) == 4 && kCauseNameMax + 9 == 96, "a slot is 96 bytes");

void SharedCauseTable::add(std::string_view name) {
  name = cut_cause_name(name);
  for (Slot& slot : slots_) {
    uint32_t state = slot.state.load(std::memory_order_acquire);
    if (state == kEmpty) {
      if (slot.state.compare_exchange_strong(state, kWriting, std::memory_order_acquire)) {
        std::memcpy(slot.name, name.data(), name.size());
        slot.length = static_cast<uint8_t>(name.size());
        slot.count.store(1, std::memory_order_relaxed);
        slot.state.store(kReady, std::memory_order_release);
        return;
      }
      // Another thread took the slot; `state` now holds what it set.
    }
    if (state == kReady && std::string_view(slot.name, slot.length) == name) {
      slot.count.fetch_add(1, std::memory_order_relaxed);
      return;
    }
  }
  other_.fetch_add(1, std::memory_order_relaxed);
}

void SharedCauseTable::drain_into(CauseCounts& into) {
  for (Slot& slot : slots_) {
    if (slot.state.load(std::memory_order_acquire) != kReady) continue;
    const uint32_t n = slot.count.exchange(0, std::memory_order_relaxed);
    into.add(std::string_view(slot.name, slot.length), n);
  }
  into.add(kOtherCause, other_.exchange(0, std::memory_order_relaxed));
}

}  // namespace stats
