// load/body_mix: which body the next exchange sends when the bodies follow
// a mix: files with weights (--weights), or synthetic bodies of given sizes
// made in memory (--body-sizes), some of them carrying a known text at
// their start (--body-pattern).
//
// The draw is a deterministic weighted round-robin: the weights, divided
// by their greatest common divisor, give a cycle in which class i comes
// w_i times, spread out (the smooth weighted round-robin order), and the
// run's exchanges walk that cycle from one shared position. N draws give
// class i its share to within one cycle: exact for a whole number of
// cycles. Of the synthetic bodies of a class, draw c (0-based, counted per
// class) carries the pattern when floor((c+1) s) > floor(c s), s the share
// (0 .. 1): n bodies of a class carry it floor(n s) times, exactly.
//
// Thread safety: made on the main thread before any worker starts; next()
// may then run on every worker at once (two relaxed atomic additions), and
// the mix outlives every worker.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/unique_fd.h"
#include "run/settings.h"

// A synthetic body, made once: its bytes in an anonymous memory file, read
// with pread by every worker at once.
struct SyntheticBody {
  std::string target;  // what the exchange names it by: "synthetic-1k", "synthetic-1k-pattern"
  std::unique_ptr<vl_unique_fd> fd;  // the memory file, read-only after make
  int64_t size = 0;                  // bytes
};

// What the next exchange sends.
struct MixPick {
  int klass = 0;                        // index of the class (0-based), in command-line order
  const std::string* path = nullptr;    // a file of FILES; null for a synthetic body
  const SyntheticBody* body = nullptr;  // a synthetic body; null for a file
};

// The most bytes the synthetic bodies may take in memory together.
inline constexpr int64_t kMaxSyntheticBytes = int64_t{1} << 30;
// The longest cycle of the draw (sum of the reduced weights).
inline constexpr int64_t kMaxMixCycle = 1'000'000;

class BodyMix {
 public:
  // The mix the settings ask for: null without one (no --weights, no
  // --body-sizes) and when it cannot be made, with the reason in *why
  // (not empty then).
  static std::unique_ptr<BodyMix> make(const Settings& settings, std::string* why);

  // The body of the next exchange.
  MixPick next() const;
  // The classes' names, in order: the file paths, or the sizes as written.
  const std::vector<std::string>& class_names() const { return names_; }

 private:
  BodyMix() = default;
  bool make_bodies(const Settings& settings, std::string* why);

  std::vector<std::string> names_;
  std::vector<int> cycle_;  // class indices in draw order
  const std::vector<std::string>* files_ = nullptr;
  std::vector<SyntheticBody> plain_, patterned_;  // per class (patterned: empty without pattern)
  int pattern_share_ = 0;                         // hundredths of a percent
  mutable std::atomic<uint64_t> position_{0};
  mutable std::unique_ptr<std::atomic<uint64_t>[]> drawn_;  // per class, for the pattern's share
};

// The smooth weighted round-robin cycle of `weights` (each >= 1), divided
// by their greatest common divisor first: class indices, class i coming
// weights[i] / gcd times. Empty when the cycle would be longer than
// kMaxMixCycle. Pure.
std::vector<int> mix_cycle(const std::vector<int>& weights);
// True when draw `c` (0-based) of a class carries the pattern under
// `share` hundredths of a percent. Pure.
bool pattern_for_draw(uint64_t c, int share);
