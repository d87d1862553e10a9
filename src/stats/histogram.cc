// Log-linear histograms: the layout, the reader's histogram, the shared one.
#include "stats/histogram.h"

#include <algorithm>
#include <bit>
#include <cmath>

namespace stats {

namespace {

// 2^8, so the first divided range is 256 .. 511, with 128 buckets of width 2.
constexpr uint64_t kLinearTop = 256;  // values below have a bucket each
constexpr int kSubBits = 7;           // 128 buckets per power of two
constexpr uint64_t kSubCount = uint64_t{1} << kSubBits;

}  // namespace

size_t bucket_index(uint64_t v) {
  v = std::min(v, kMaxTrackedUs);
  if (v < kLinearTop) return static_cast<size_t>(v);
  // Position of the highest set bit; it picks the power of two, and the 7 bits below it pick the
  // bucket in that range.
  const int n = 63 - std::countl_zero(v);  // 8 .. 31
  const int shift = n - kSubBits;
  // For 1000: n is 9, shift 2, 1000 >> 2 = 250, so the index is 256 + 128 + 122 = 506. The largest
  // value gives 3327, the last bucket.
  return static_cast<size_t>(kLinearTop + static_cast<uint64_t>(n - 8) * kSubCount +
                             ((v >> shift) - kSubCount));
}

uint64_t bucket_lower(size_t i) {
  if (i < kLinearTop) return i;
  const uint64_t above = i - kLinearTop;
  const int n = static_cast<int>(above / kSubCount) + 8;
  // Puts back the leading bit that bucket_index subtracted: for 506, above is 250, n is 9, sub is
  // 122 + 128 = 250, and 250 << 2 = 1000.
  const uint64_t sub = above % kSubCount + kSubCount;
  return sub << (n - kSubBits);
}

uint64_t bucket_upper(size_t i) {
  if (i < kLinearTop) return i;
  const int n = static_cast<int>((i - kLinearTop) / kSubCount) + 8;
  // One below the next bucket's lower bound, so the layout has no gaps: bucket 506 is 1000 ..
  // 1003.
  return bucket_lower(i) + (uint64_t{1} << (n - kSubBits)) - 1;
}

// ---------------------------------------------------------------------------
// Histogram

Histogram::Histogram() : counts_(kBucketCount, 0) {}

namespace {

constexpr uint64_t chunk_bit(size_t i) {
  // Bucket 506 is in chunk 126: word 1, bit 62.
  return uint64_t{1} << (i / kChunkBuckets % 64);
}
constexpr size_t chunk_word(size_t i) {
  return i / kChunkBuckets / 64;
}

// g(first bucket) for every chunk whose bit is set in `words`, ascending,
// until g returns false.
template <class Words, class G>
void for_each_chunk(const Words& words, G g) {
  for (size_t w = 0; w < kChunkWords; ++w) {
    // Walks a copy of the word, dropping its lowest set bit each round, so the cost follows the
    // marked chunks.
    for (uint64_t bits = words[w]; bits != 0; bits &= bits - 1) {
      const size_t chunk = w * 64 + static_cast<size_t>(std::countr_zero(bits));
      if (!g(chunk * kChunkBuckets)) return;
    }
  }
}

}  // namespace

template <class F>
void Histogram::for_each_used(F f) const {
  for_each_chunk(chunks_, [&](size_t first) {
    for (size_t i = first; i < first + kChunkBuckets; ++i) {
      // One count marks its whole chunk of four, so empty buckets still turn up here and are
      // skipped.
      if (counts_[i] != 0 && !f(i, counts_[i])) return false;
    }
    return true;
  });
}

void Histogram::counts_at_or_below(std::span<const uint64_t> bounds_us,
                                   std::span<uint64_t> out) const {
  size_t k = 0;
  uint64_t below = 0;
  // A bound is answered at the first bucket that ends above it. With 3 values in a bucket ending
  // at 10 and 2 in one ending at 20, the bounds 10, 15, 30 give 3, 3, 5; the last is filled in
  // after the walk.
  for_each_used([&](size_t i, uint64_t n) {
    const uint64_t upper = bucket_upper(i);
    while (k < bounds_us.size() && bounds_us[k] < upper) out[k++] = below;
    below += n;
    return k < bounds_us.size();
  });
  while (k < bounds_us.size()) out[k++] = below;
}

void Histogram::record(uint64_t v, uint64_t n) {
  // Without this, a value counted zero times would still move the minimum and maximum.
  if (n == 0) return;
  v = std::min(v, kMaxTrackedUs);
  add_bucket(bucket_index(v), n);
  add_extremes(v * n, v, v);
}

// Leaves sum, minimum and maximum alone: a caller must also pass them to add_extremes, or the mean
// and percentiles go wrong.
void Histogram::add_bucket(size_t i, uint64_t n) {
  counts_[i] += n;
  chunks_[chunk_word(i)] |= chunk_bit(i);
  count_ += n;
}

void Histogram::add_extremes(uint64_t sum, uint64_t min, uint64_t max) {
  sum_ += sum;
  min_ = std::min(min_, min);
  max_ = std::max(max_, max);
}

void Histogram::add(const Histogram& other) {
  if (other.count_ == 0) return;
  other.for_each_used([this](size_t i, uint64_t n) {
    add_bucket(i, n);
    return true;
  });
  add_extremes(other.sum_, other.min_, other.max_);
}

void Histogram::clear() {
  // Zeroes the marked chunks only, so it must run before chunks_ is reset.
  for_each_chunk(chunks_, [this](size_t first) {
    std::fill_n(counts_.begin() + static_cast<ptrdiff_t>(first), kChunkBuckets, 0);
    return true;
  });
  chunks_ = {};
  count_ = 0;
  sum_ = 0;
  min_ = UINT64_MAX;
  max_ = 0;
}

double Histogram::mean() const {
  if (count_ == 0) return 0;
  return static_cast<double>(sum_) / static_cast<double>(count_);
}

double Histogram::stdev() const {
  if (count_ == 0) return 0;
  const double m = mean();
  double squares = 0;
  for_each_used([&](size_t i, uint64_t n) {
    // The clamp keeps a lone value exact: 1000 has the midpoint 1001.5, which is pulled back to
    // 1000 and gives a deviation of 0.
    const double mid = std::clamp((static_cast<double>(bucket_lower(i)) + bucket_upper(i)) / 2,
                                  static_cast<double>(min_), static_cast<double>(max_));
    squares += (mid - m) * (mid - m) * static_cast<double>(n);
    return true;
  });
  return std::sqrt(squares / static_cast<double>(count_));
}

namespace {

// The rank of percentile p (0 < p <= 100) among `count` values: the
// ceil(p% * count)-th smallest, at least the first, at most the last.
uint64_t rank_of(double p, uint64_t count) {
  p = std::clamp(p, 0.0, 100.0);
  // For p = 99 and 250 values, 247.5 rounds up to rank 248. The count must not be 0, since the
  // clamp below needs 1 <= count; both callers return early on an empty histogram.
  const auto rank = static_cast<uint64_t>(std::ceil(p / 100.0 * static_cast<double>(count)));
  return std::clamp<uint64_t>(rank, 1, count);
}

}  // namespace

void Histogram::values_at_ranks(std::span<const uint64_t> ranks, std::span<uint64_t> out) const {
  size_t next = 0;
  uint64_t seen = 0;
  for_each_used([&](size_t i, uint64_t n) {
    seen += n;
    // A loop, because one bucket can hold several of the ranks asked for. It relies on the ranks
    // being ascending.
    while (next < ranks.size() && seen >= ranks[next]) {
      // The bucket's upper bound may exceed each recorded value: for 1000 alone it is 1003, and
      // the clamp gives 1000.
      out[next++] = std::clamp(bucket_upper(i), min(), max_);
    }
    return next < ranks.size();
  });
  for (; next < ranks.size(); ++next) out[next] = max_;
}

uint64_t Histogram::percentile(double p) const {
  if (count_ == 0) return 0;
  const uint64_t rank = rank_of(p, count_);
  uint64_t value = 0;
  values_at_ranks({&rank, 1}, {&value, 1});
  return value;
}

Summary Histogram::summary(bool with_stdev) const {
  Summary s;
  s.count = count_;
  if (count_ == 0) return s;
  s.min = min();
  s.max = max_;
  s.mean = mean();
  if (with_stdev) s.stdev = stdev();
  // All six percentiles in one walk over the buckets.
  const uint64_t ranks[] = {rank_of(50, count_), rank_of(75, count_),   rank_of(90, count_),
                            rank_of(99, count_), rank_of(99.9, count_), rank_of(99.99, count_)};
  uint64_t values[6];
  values_at_ranks(ranks, values);
  s.p50 = values[0];
  s.p75 = values[1];
  s.p90 = values[2];
  s.p99 = values[3];
  s.p999 = values[4];
  s.p9999 = values[5];
  return s;
}

std::vector<Bucket> Histogram::buckets() const {
  std::vector<Bucket> out;
  for_each_used([&out](size_t i, uint64_t n) {
    out.push_back({bucket_lower(i), bucket_upper(i), n});
    return true;
  });
  return out;
}

bool Histogram::assign_buckets(std::span<const Bucket> buckets) {
  clear();
  for (const Bucket& b : buckets) {
    const size_t i = bucket_index(b.lower);
    // Accepts exact buckets of the layout alone: 1000 .. 1003 passes, 1001 .. 1003 does not. A
    // refusal also drops the buckets already taken.
    if (b.lower > kMaxTrackedUs || bucket_lower(i) != b.lower || bucket_upper(i) != b.upper) {
      clear();
      return false;
    }
    // An empty bucket is valid but must not widen the minimum and maximum.
    if (b.count == 0) continue;
    add_bucket(i, b.count);
    // The exact values are unknown here, so each counts as the midpoint, rounded down: 1001 for
    // 1000 .. 1003.
    add_extremes(static_cast<uint64_t>((b.lower + b.upper) / 2) * b.count, b.lower, b.upper);
  }
  return true;
}

std::vector<Bucket> merge_buckets(std::span<const Bucket> a, std::span<const Bucket> b) {
  std::vector<Bucket> out;
  out.reserve(a.size() + b.size());
  out.insert(out.end(), a.begin(), a.end());
  out.insert(out.end(), b.begin(), b.end());
  // Brings equal pairs together, so comparing with the last merged bucket is enough. Duplicates
  // within one input are added up as well.
  std::sort(out.begin(), out.end(), [](const Bucket& x, const Bucket& y) {
    return x.lower != y.lower ? x.lower < y.lower : x.upper < y.upper;
  });
  std::vector<Bucket> merged;
  for (const Bucket& bucket : out) {
    if (!merged.empty() && merged.back().lower == bucket.lower &&
        merged.back().upper == bucket.upper) {
      merged.back().count += bucket.count;
    } else {
      merged.push_back(bucket);
    }
  }
  return merged;
}

// ---------------------------------------------------------------------------
// SharedHistogram

void SharedHistogram::record(uint64_t v) {
  v = std::min(v, kMaxTrackedUs);
  const size_t i = bucket_index(v);
  counts_[i].fetch_add(1, std::memory_order_relaxed);
  sum_.fetch_add(v, std::memory_order_relaxed);
  uint64_t seen = min_.load(std::memory_order_relaxed);
  // A failed exchange reloads `seen`, so the loop ends once another thread has stored a value as
  // low; a spurious failure just tries again.
  while (v < seen && !min_.compare_exchange_weak(seen, v, std::memory_order_relaxed)) {
  }
  seen = max_.load(std::memory_order_relaxed);
  while (v > seen && !max_.compare_exchange_weak(seen, v, std::memory_order_relaxed)) {
  }
  // Set after the count, as a read-modify-write so that every recorder's
  // release joins the sequence the reader's acquiring exchange reads: a
  // drain that finds a chunk's bit set finds every count recorded there
  // before the bit was set.
  chunks_[chunk_word(i)].fetch_or(chunk_bit(i), std::memory_order_release);
}

void SharedHistogram::drain_into(Histogram& into) {
  std::array<uint64_t, kChunkWords> chunks;
  uint64_t any = 0;
  // The bits are taken before the counts: a recorder that adds to a chunk later marks it again for
  // the next drain.
  for (size_t w = 0; w < kChunkWords; ++w) {
    // A word already clear is not written: no cache line taken from the recorders.
    chunks[w] = chunks_[w].load(std::memory_order_relaxed) == 0
                    ? 0
                    : chunks_[w].exchange(0, std::memory_order_acquire);
    any |= chunks[w];
  }
  if (any == 0) return;
  for_each_chunk(chunks, [&](size_t first) {
    for (size_t i = first; i < first + kChunkBuckets; ++i) {
      // The plain load spares empty buckets a write, which would take their cache line from the
      // recorders.
      if (counts_[i].load(std::memory_order_relaxed) == 0) continue;
      into.add_bucket(i, counts_[i].exchange(0, std::memory_order_relaxed));
    }
    return true;
  });
  // Each is swapped for its neutral start, so the next value recorded becomes both minimum and
  // maximum.
  into.add_extremes(sum_.exchange(0, std::memory_order_relaxed),
                    min_.exchange(UINT64_MAX, std::memory_order_relaxed),
                    max_.exchange(0, std::memory_order_relaxed));
}

}  // namespace stats
