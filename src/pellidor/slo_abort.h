// pellidor/slo_abort: the watch of --slo-abort, which ends a run early once
// one of its SLOs can no longer be met or has been broken for long enough.
//
// Once a second (after the warm-up) the watch is shown that second's
// figures and the running figures of the measured window. An SLO is lost:
//   - at once when it is a count budget already spent (failures<N or
//     missed<N with N counted);
//   - after `after_s` consecutive broken seconds otherwise, each second
//     judged on its own figures: a timing on the second's histogram, rate>=N
//     on the second's rate, a share budget (failures<P%, missed<P%) on the
//     running share.
// A second in which a timing SLO has nothing measured counts as broken.
//
// Thread safety: none; one owner (the measurement session, under its lock).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pellidor/slo.h"

class SloWatch {
 public:
  // Watches `slos` (outlives the watch), breaking after `after_s` (>= 1)
  // consecutive broken seconds.
  SloWatch(const std::vector<Slo>& slos, int after_s);

  // One second's judgement: `second` holds the second's figures, `running`
  // those of the measured window so far. Returns the reason the run is to
  // end ("failures<5 can no longer be met: 5 failed"), or "" while every SLO
  // can still be met. Once a reason was given, the same reason is returned.
  std::string second(const SloWindow& second, const SloWindow& running);
  // The reason given, "" before.
  const std::string& reason() const { return reason_; }

 private:
  const std::vector<Slo>& slos_;
  int after_s_;
  std::vector<int> broken_;  // consecutive broken seconds, per SLO
  std::string reason_;
};
