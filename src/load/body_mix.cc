// The body mix: the draw and the synthetic bodies.
#include "load/body_mix.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <numeric>

namespace {

// The filler of the synthetic bodies: printable, one line repeated.
constexpr std::string_view kFiller =
    "pellidor synthetic body: 0123456789 abcdefghijklmnopqrstuvwxyz\n";

// Writes `size` bytes (the filler, `pattern` over its start) into a new
// memory file. Null with the reason in *why.
std::unique_ptr<vl_unique_fd> memory_body(const std::string& name, int64_t size,
                                          std::string_view pattern, std::string* why) {
  auto fd = std::make_unique<vl_unique_fd>(memfd_create(name.c_str(), MFD_CLOEXEC));
  if (!fd->ok()) {
    *why = "cannot make the synthetic body " + name + ": " + std::strerror(errno);
    return nullptr;
  }
  std::string chunk;
  while (chunk.size() < (size_t{1} << 16)) chunk.append(kFiller);
  for (int64_t at = 0; at < size;) {
    const size_t n =
        static_cast<size_t>(std::min<int64_t>(size - at, static_cast<int64_t>(chunk.size())));
    std::string_view piece(chunk.data(), n);
    std::string head;
    if (at == 0 && !pattern.empty()) {
      head.assign(piece).replace(0, pattern.size(), pattern);
      piece = head;
    }
    if (pwrite(fd->get(), piece.data(), piece.size(), at) != static_cast<ssize_t>(piece.size())) {
      *why = "cannot make the synthetic body " + name + ": " + std::strerror(errno);
      return nullptr;
    }
    at += static_cast<int64_t>(n);
  }
  return fd;
}

}  // namespace

std::vector<int> mix_cycle(const std::vector<int>& weights) {
  int g = 0;
  for (const int w : weights) g = std::gcd(g, w);
  if (g <= 0) return {};
  std::vector<int64_t> reduced, current(weights.size(), 0);
  int64_t total = 0;
  for (const int w : weights) {
    reduced.push_back(w / g);
    total += w / g;
  }
  if (total > kMaxMixCycle) return {};
  std::vector<int> cycle;
  cycle.reserve(static_cast<size_t>(total));
  for (int64_t step = 0; step < total; ++step) {
    size_t best = 0;
    for (size_t i = 0; i < reduced.size(); ++i) {
      current[i] += reduced[i];
      if (current[i] > current[best]) best = i;
    }
    current[best] -= total;
    cycle.push_back(static_cast<int>(best));
  }
  return cycle;
}

bool pattern_for_draw(uint64_t c, int share) {
  const auto s = static_cast<uint64_t>(share);
  return (c + 1) * s / 10000 > c * s / 10000;
}

bool BodyMix::make_bodies(const Settings& s, std::string* why) {
  const bool pattern = !s.BODY_PATTERN.empty() && s.BODY_PATTERN_SHARE > 0;
  int64_t total = 0;
  for (const BodySizeClass& c : s.BODY_SIZES) {
    total += c.bytes * (pattern ? 2 : 1);
    if (pattern && c.bytes < static_cast<int64_t>(s.BODY_PATTERN.size())) {
      *why = "--body-pattern is longer than the bodies of " + c.name;
      return false;
    }
  }
  if (total > kMaxSyntheticBytes) {
    *why = "the synthetic bodies would take " + std::to_string(total) +
           " bytes, more than the 1 GiB they may take together";
    return false;
  }
  for (const BodySizeClass& c : s.BODY_SIZES) {
    SyntheticBody& plain = plain_.emplace_back();
    plain.target = "synthetic-" + c.name;
    plain.size = c.bytes;
    if (!(plain.fd = memory_body(plain.target, c.bytes, {}, why))) return false;
    if (!pattern) continue;
    SyntheticBody& marked = patterned_.emplace_back();
    marked.target = plain.target + "-pattern";
    marked.size = c.bytes;
    if (!(marked.fd = memory_body(marked.target, c.bytes, s.BODY_PATTERN, why))) return false;
  }
  pattern_share_ = pattern ? s.BODY_PATTERN_SHARE : 0;
  return true;
}

std::unique_ptr<BodyMix> BodyMix::make(const Settings& s, std::string* why) {
  if (!s.body_mix()) return nullptr;
  std::unique_ptr<BodyMix> mix(new BodyMix);
  std::vector<int> weights;
  if (!s.BODY_SIZES.empty()) {
    if (!mix->make_bodies(s, why)) return nullptr;
    for (const BodySizeClass& c : s.BODY_SIZES) {
      mix->names_.push_back(c.name);
      weights.push_back(c.weight);
    }
  } else {
    mix->files_ = &s.FILES;
    mix->names_.assign(s.FILES.begin(), s.FILES.begin() + s.FILES_NUMBER);
    weights = s.FILE_WEIGHTS;
  }
  mix->cycle_ = mix_cycle(weights);
  if (mix->cycle_.empty()) {
    *why = "the weights make a cycle of more than " + std::to_string(kMaxMixCycle) + " draws";
    return nullptr;
  }
  mix->drawn_ = std::make_unique<std::atomic<uint64_t>[]>(mix->names_.size());
  return mix;
}

MixPick BodyMix::next() const {
  const uint64_t n = position_.fetch_add(1, std::memory_order_relaxed);
  MixPick pick;
  pick.klass = cycle_[static_cast<size_t>(n % cycle_.size())];
  const auto k = static_cast<size_t>(pick.klass);
  if (files_ != nullptr) {
    pick.path = &(*files_)[k];
    return pick;
  }
  const bool marked =
      pattern_share_ > 0 &&
      pattern_for_draw(drawn_[k].fetch_add(1, std::memory_order_relaxed), pattern_share_);
  pick.body = marked ? &patterned_[k] : &plain_[k];
  return pick;
}
