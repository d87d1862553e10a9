// The watch of --slo-abort.
#include "pellidor/slo_abort.h"

#include <algorithm>

// Decides second by second whether a run should end early, keeping one streak of broken seconds
// per objective. Budgets are judged on the running window, timings and rates on the latest second.
// The first reason found is kept and returned from then on.
SloWatch::SloWatch(const std::vector<Slo>& slos, int after_s)
    : slos_(slos), after_s_(std::max(after_s, 1)), broken_(slos.size(), 0) {}

namespace {

// The window an SLO is judged on each second.
const SloWindow& window_of(const Slo& slo, const SloWindow& second, const SloWindow& running) {
  const bool budget = slo.kind == Slo::Kind::kFailures || slo.kind == Slo::Kind::kMissed;
  return budget ? running : second;
}

}  // namespace

std::string SloWatch::second(const SloWindow& second, const SloWindow& running) {
  if (!reason_.empty()) return reason_;
  for (size_t i = 0; i < slos_.size(); ++i) {
    const Slo& slo = slos_[i];
    const SloVerdict v = evaluate_slo(slo, window_of(slo, second, running));
    if (v.spent) {
      reason_ = slo.text + " can no longer be met: " + v.shown + " counted";
      return reason_;
    }
    // One passing second clears the streak: with after_s 3, fail, fail, pass, fail counts 1, 2, 0,
    // 1 and the run goes on.
    broken_[i] = v.pass ? 0 : broken_[i] + 1;
    if (broken_[i] >= after_s_) {
      reason_ = slo.text + " broken for " + std::to_string(broken_[i]) +
                " consecutive seconds (last measured " + v.shown + ")";
      return reason_;
    }
  }
  return "";
}
