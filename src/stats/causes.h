// stats/causes: failure causes counted by name ("timeout.first_byte",
// "icap.404 Service Not Found", ...).
//
// SharedCauseTable: a fixed table of kCauseSlots names written by any number
// of threads without a lock and drained by one reader. A name is kept to its
// first kCauseNameMax bytes (a reason phrase comes from the server); once
// every slot holds a name, further names count under "other". Two threads
// meeting a new name at once may put it in two slots: the reader adds equal
// names together. 32 slots of 96 bytes: 3,076 bytes per table.
//
// CauseCounts: the reader's own totals by name; not thread-safe.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace stats {

// Distinct names one table keeps apart.
inline constexpr size_t kCauseSlots = 32;
// Longest name kept (bytes); longer ones are cut there.
inline constexpr size_t kCauseNameMax = 87;
// Where names count once the table is full.
inline constexpr std::string_view kOtherCause = "other";

// Totals by cause name, owned by one thread.
class CauseCounts {
 public:
  void add(std::string_view name, uint64_t n = 1);
  void add(const CauseCounts& other);
  void clear() { counts_.clear(); }
  bool empty() const { return counts_.empty(); }
  uint64_t get(std::string_view name) const;
  uint64_t total() const;
  // Every cause with its count, sorted by name.
  const std::map<std::string, uint64_t, std::less<>>& by_name() const { return counts_; }
  // Every cause, largest count first, equal counts by name.
  std::vector<std::pair<std::string, uint64_t>> largest_first() const;

 private:
  std::map<std::string, uint64_t, std::less<>> counts_;
};

// Names cut to kCauseNameMax bytes, at a UTF-8 character boundary.
std::string_view cut_cause_name(std::string_view name);

class SharedCauseTable {
 public:
  SharedCauseTable() = default;
  SharedCauseTable(const SharedCauseTable&) = delete;
  SharedCauseTable& operator=(const SharedCauseTable&) = delete;

  // Counts one failure of cause `name`. Any thread; no lock.
  void add(std::string_view name);
  // Moves the counts since the last drain into `into`. One reader only.
  void drain_into(CauseCounts& into);

 private:
  enum SlotState : uint32_t { kEmpty = 0, kWriting = 1, kReady = 2 };
  struct Slot {
    std::atomic<uint32_t> state{kEmpty};
    std::atomic<uint32_t> count{0};
    uint8_t length = 0;          // written once, before state becomes kReady
    char name[kCauseNameMax]{};  // written once, before state becomes kReady
  };
  std::array<Slot, kCauseSlots> slots_{};
  std::atomic<uint32_t> other_{0};
};

}  // namespace stats
