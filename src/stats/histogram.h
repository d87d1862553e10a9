// stats/histogram: log-linear latency histograms in microseconds.
//
// Layout (the same in every run, so histograms of different runs merge
// bucket by bucket): values 0 .. 255 us each have a bucket of their own;
// above, every power of two [2^n, 2^(n+1)) is cut into 128 buckets of equal
// width 2^(n-7). A bucket's width is therefore at most 1/128 of its lower
// bound (1/128, 0.78%): any value in it lies that close to the bucket's bounds,
// and the percentiles (the bucket's upper bound, clamped to the exact
// minimum and maximum) are high by less than 0.78%. The top is 2^32 - 1 us
// (71.6 minutes); larger values are counted at the top. 3,328 buckets.
//
// The buckets are grouped in 832 chunks of 4; both kinds keep a bit per
// chunk that may hold counts, so that collecting, adding, clearing and the
// percentiles visit only those: latencies crowd into a few chunks.
//
// Two kinds:
// - SharedHistogram: written by any number of threads with relaxed atomics
//   (no lock), drained by one reader thread. 32-bit counts, emptied at each
//   drain: 13,312 bytes of counts plus 128 bytes of sum, minimum, maximum
//   and chunk bits.
// - Histogram: owned by one thread (the reader), 64-bit counts that never
//   wrap in practice (2^64 samples), 26,624 bytes of counts. Summaries,
//   percentiles, export as sparse buckets and import of them.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace stats {

// Number of buckets of the layout.
inline constexpr size_t kBucketCount = 3328;
// Buckets per chunk, and chunks.
inline constexpr size_t kChunkBuckets = 4;
inline constexpr size_t kChunkCount = kBucketCount / kChunkBuckets;
inline constexpr size_t kChunkWords = (kChunkCount + 63) / 64;  // 64 chunk bits a word
static_assert(kChunkCount * kChunkBuckets == kBucketCount);
// Largest value kept apart from the others (us); larger values count here.
inline constexpr uint64_t kMaxTrackedUs = (uint64_t{1} << 32) - 1;

// Bucket of value v (us), v clamped to kMaxTrackedUs. Pure.
size_t bucket_index(uint64_t v);
// Smallest and largest value of bucket i (i < kBucketCount). Pure.
uint64_t bucket_lower(size_t i);
uint64_t bucket_upper(size_t i);

// One exported bucket: `count` values v with lower <= v <= upper (us).
struct Bucket {
  uint64_t lower = 0;
  uint64_t upper = 0;
  uint64_t count = 0;
  bool operator==(const Bucket&) const = default;
};

// What a report shows of one timing. All values in us; zero when count is 0.
struct Summary {
  uint64_t count = 0;
  uint64_t min = 0;
  uint64_t max = 0;
  double mean = 0;
  double stdev = 0;
  uint64_t p50 = 0, p75 = 0, p90 = 0, p99 = 0, p999 = 0, p9999 = 0;
};

// A histogram owned by one thread. Not thread-safe.
class Histogram {
 public:
  Histogram();
  // Counts `n` values v (us).
  void record(uint64_t v, uint64_t n = 1);
  // Adds every count of `other` (and its sum, minimum, maximum).
  void add(const Histogram& other);
  // Adds `n` values into bucket i with the given exact sum, minimum and
  // maximum (the drain of a SharedHistogram).
  void add_bucket(size_t i, uint64_t n);
  void add_extremes(uint64_t sum, uint64_t min, uint64_t max);
  void clear();

  uint64_t count() const { return count_; }
  uint64_t min() const { return count_ != 0 ? min_ : 0; }
  uint64_t max() const { return max_; }
  // Exact mean of the recorded values.
  double mean() const;
  // Standard deviation around the exact mean, from the bucket midpoints
  // (kept within the exact minimum and maximum).
  double stdev() const;
  // Value at percentile p (0 < p <= 100, clamped): the upper bound of the
  // bucket holding the ceil(p% * count)-th smallest value (at least the
  // first), kept within [min, max]. 0 when empty. summary() gives the same
  // value for its six percentiles.
  uint64_t percentile(double p) const;
  // Every figure of Summary; the standard deviation (a walk of its own)
  // only when asked for, else 0.
  Summary summary(bool with_stdev = true) const;

  // The non-empty buckets, ascending.
  std::vector<Bucket> buckets() const;
  // out[k]: the count of the buckets whose upper end is at or below
  // bounds_us[k] (ascending bounds; out as long as bounds_us). No allocation.
  void counts_at_or_below(std::span<const uint64_t> bounds_us, std::span<uint64_t> out) const;
  // Replaces the contents by `buckets` (each must be one bucket of this
  // layout). Minimum and maximum become the lowest and highest bucket
  // bounds, the sum the midpoints'. False, leaving *this empty, on a bucket
  // outside the layout.
  bool assign_buckets(std::span<const Bucket> buckets);

 private:
  // f(i, count) for the non-empty buckets, ascending, until f returns false.
  template <class F>
  void for_each_used(F f) const;
  // out[k] = the value of rank ranks[k] (ascending, 1 .. count): the upper
  // bound of the bucket holding it, kept within [min, max]. Not empty.
  // The one rule behind percentile() and summary().
  void values_at_ranks(std::span<const uint64_t> ranks, std::span<uint64_t> out) const;

  std::vector<uint64_t> counts_;
  std::array<uint64_t, kChunkWords> chunks_{};  // bit c: chunk c may hold counts
  uint64_t count_ = 0;
  uint64_t sum_ = 0;
  uint64_t min_ = UINT64_MAX;
  uint64_t max_ = 0;
};

// Merges two exported histograms: the union of their buckets, counts of
// equal [lower, upper] pairs added, ascending. Layout-independent. Pure.
std::vector<Bucket> merge_buckets(std::span<const Bucket> a, std::span<const Bucket> b);

// A histogram recorded into by many threads at once, without a lock, and
// drained by one reader thread (only one thread may call drain_into).
class SharedHistogram {
 public:
  SharedHistogram() = default;
  SharedHistogram(const SharedHistogram&) = delete;
  SharedHistogram& operator=(const SharedHistogram&) = delete;

  // Counts one value v (us). Any thread; relaxed atomics only, wait-free
  // but for the rare compare-and-swap of a new minimum or maximum.
  void record(uint64_t v);
  // Moves every count recorded since the last drain into `into` and starts
  // again from empty. Values recorded while it runs land in this drain or
  // the next, never in neither.
  void drain_into(Histogram& into);

 private:
  std::array<std::atomic<uint32_t>, kBucketCount> counts_{};
  std::atomic<uint64_t> sum_{0};
  std::atomic<uint64_t> min_{UINT64_MAX};
  std::atomic<uint64_t> max_{0};
  // Bit c: chunk c was recorded into since the last drain.
  std::array<std::atomic<uint64_t>, kChunkWords> chunks_{};
};

}  // namespace stats
