// stats/board: where the workers record what each exchange measured, and
// where one reader (the main thread, once a second) collects it.
//
// A StatsBoard holds one block per kWorkersPerBlock workers, at least one
// and at most kMaxBlocks; worker w records into block w % blocks. The
// workers of a block record into it at once with relaxed atomics (an
// exchange takes tens of microseconds, a record a few nanoseconds, so they
// seldom meet), and 10,000 workers cost no memory of their own. Few blocks
// also keep the once-a-second collection short. A block is one
// SharedHistogram per timing (13,344 bytes each) and a SharedCauseTable
// (3,076 bytes): 123,172 bytes, of which only the pages written become
// resident. The whole board is at most 16 blocks (2.0 MB) whatever the
// number of workers.
//
// Thread safety: record_* and exchange_* from any thread without a lock;
// drain_into from one reader thread at a time; in_flight from any thread. The board outlives every
// recorder.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "stats/causes.h"
#include "stats/histogram.h"
#include "stats/verdict.h"

namespace stats {

// The timings of an exchange (all in us, on the monotonic clock).
enum class Timing : size_t {
  kResolve,    // name lookup of the server, when it is not an address
  kConnect,    // connect to writable
  kOptions,    // an OPTIONS exchange the client layer made first
  kFirstByte,  // request start to the first byte of the answer
  kContinue,   // preview sent to the 100 Continue or the early final answer
  kExchange,   // request start to the last byte of the answer; with an open-loop
               // rate, from the exchange's intended start
  kTls,        // the TLS handshake of a connection, full or resumed
  // Open-loop rate only:
  kExchangeUncorrected,  // request start to the last byte of the answer
  kStartLag,             // intended start to the request start
};
inline constexpr size_t kTimingCount = 9;
// The timings of the per-exchange log's columns: the first seven, in
// declaration order.
inline constexpr size_t kLogTimingCount = 7;
// The timings in report order.
inline constexpr std::array<Timing, kTimingCount> kTimingsInOrder = {
    Timing::kExchange, Timing::kExchangeUncorrected,
    Timing::kStartLag, Timing::kFirstByte,
    Timing::kContinue, Timing::kConnect,
    Timing::kTls,      Timing::kResolve,
    Timing::kOptions};
// "resolve", "connect", "options", "first_byte", "continue", "exchange",
// "tls", "exchange_uncorrected", "start_lag".
std::string_view timing_name(Timing t);

// How a connection's TLS handshake went, for the handshake counts.
enum class Handshake : size_t {
  kFull,     // a new session
  kResumed,  // a session of an earlier connection resumed
};
inline constexpr size_t kHandshakeCount = 2;

// Blocks a board holds at most, and workers per block.
inline constexpr size_t kMaxBlocks = 16;
inline constexpr size_t kWorkersPerBlock = 64;

// What the reader collects: a histogram per timing, the causes and the TLS
// handshakes by kind (64-bit counts). The exchanges by outcome are counted
// by the run, not here.
struct Interval {
  std::array<Histogram, kTimingCount> timings;
  CauseCounts causes;
  std::array<uint64_t, kHandshakeCount> handshakes{};
  std::array<uint64_t, kVerdictCount> verdicts{};  // served exchanges by verdict (--verdicts)

  uint64_t count(Verdict v) const { return verdicts[static_cast<size_t>(v)]; }
  uint64_t count(Handshake h) const { return handshakes[static_cast<size_t>(h)]; }

  Histogram& of(Timing t) { return timings[static_cast<size_t>(t)]; }
  const Histogram& of(Timing t) const { return timings[static_cast<size_t>(t)]; }
  void add(const Interval& other);
  void clear();
};

class StatsBlock {
 public:
  void record(Timing t, uint64_t us) { timings_[static_cast<size_t>(t)].record(us); }
  void record_cause(std::string_view name) { causes_.add(name); }
  void record_handshake(Handshake h) {
    handshakes_[static_cast<size_t>(h)].fetch_add(1, std::memory_order_relaxed);
  }
  void record_verdict(Verdict v) {
    verdicts_[static_cast<size_t>(v)].fetch_add(1, std::memory_order_relaxed);
  }
  // An exchange of this block's workers began / ended (one relaxed
  // addition each); the difference is a level, never drained.
  void exchange_began() { in_flight_.fetch_add(1, std::memory_order_relaxed); }
  void exchange_ended() { in_flight_.fetch_sub(1, std::memory_order_relaxed); }
  int64_t in_flight() const { return in_flight_.load(std::memory_order_relaxed); }
  void drain_into(Interval& into);

 private:
  std::array<SharedHistogram, kTimingCount> timings_;
  SharedCauseTable causes_;
  std::array<std::atomic<uint64_t>, kHandshakeCount> handshakes_{};
  std::array<std::atomic<uint64_t>, kVerdictCount> verdicts_{};
  // Exchanges begun less those ended; on a cache line of its own, since every
  // exchange of the block's workers writes it twice.
  alignas(64) std::atomic<int64_t> in_flight_{0};
};

class StatsBoard {
 public:
  // A board for `workers` recorders (at least one block).
  explicit StatsBoard(size_t workers);
  StatsBoard(const StatsBoard&) = delete;
  StatsBoard& operator=(const StatsBoard&) = delete;

  // The block worker `worker` records into (any worker number).
  StatsBlock& block_for(size_t worker) { return *blocks_[worker % blocks_.size()]; }
  size_t block_count() const { return blocks_.size(); }
  // Exchanges under way now over every block (exchange_began less
  // exchange_ended; 0 when a block's relaxed counts are briefly behind).
  // Any thread.
  uint64_t in_flight() const;
  // Moves everything recorded since the last drain into `into`.
  void drain_into(Interval& into);

 private:
  std::vector<std::unique_ptr<StatsBlock>> blocks_;
};

}  // namespace stats
