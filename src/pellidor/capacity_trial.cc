// One trial of a capacity search.
#include "pellidor/capacity_trial.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "load/start_sequence.h"
#include "pellidor/pool_report.h"
#include "run/clock.h"
#include "run/run.h"

namespace {

// The run state, the workers' context and the board of one trial.
struct Trial {
  explicit Trial(const Settings& s) : state(s), load{s, state, {}, {}} {}
  RunState state;
  LoadContext load;
  std::unique_ptr<stats::StatsBoard> board;
  std::vector<std::unique_ptr<vl_thread>> threads;
  std::vector<WorkerStart> starts;
  int running = 0;              // workers started
  uint64_t exhausted_seen = 0;  // the pool's exhausted time at the last look
};

// The counters a trial's window is the difference of.
struct Snapshot {
  uint64_t served = 0, failures = 0, missed = 0, busy_us = 0, exhausted_us = 0;
  int64_t at_us = 0;
};

Snapshot snapshot(const RunCounters& c) {
  constexpr auto relaxed = std::memory_order_relaxed;
  Snapshot s;
  s.served = c.requests_stats.load(relaxed);
  s.failures = c.failed_requests_stats.load(relaxed) + c.soft_failed_requests_stats.load(relaxed);
  s.missed = c.missed_stats.load(relaxed);
  s.busy_us = c.workers_busy_us.load(relaxed);
  s.exhausted_us = c.pool_exhausted_us.load(relaxed);
  s.at_us = mono_now_us();
  return s;
}

void start_next(Trial& t, const TrialHost& host) {
  const size_t k = static_cast<size_t>(t.running++);
  host.start_thread(&t.threads[k], t.load.settings.DoReqmod ? reqmod_worker : respmod_worker,
                    &t.starts[k]);
}

// Waits until `until_us`, looking at the pool's growth every 10 ms. False
// on a stop signal.
bool wait_growing(Trial& t, double rate, uint64_t most, const TrialHost& host, int64_t until_us) {
  for (;;) {
    const int64_t now = mono_now_us();
    if (now >= until_us) return true;
    if (most > static_cast<uint64_t>(t.running)) {
      const RunCounters& c = t.state.counters;
      const uint64_t target =
          pool_target(rate, c, static_cast<uint64_t>(t.running), most, t.exhausted_seen);
      t.exhausted_seen = c.pool_exhausted_us.load(std::memory_order_relaxed);
      while (static_cast<uint64_t>(t.running) < target) start_next(t, host);
    }
    if (!host.sleep_until(std::min(until_us, now + 10'000))) return false;
  }
}

void stop_and_join(Trial& t) {
  t.state.stop.request();
  for (auto& slot : t.threads) {
    if (slot) vl_thread_join(*slot);
  }
}

TrialFigures figures_of(const Trial& t, double rate, const Snapshot& a, const Snapshot& b,
                        uint64_t most) {
  TrialFigures f;
  f.rate = rate;
  f.seconds = static_cast<double>(b.at_us - a.at_us) / 1e6;
  f.served = b.served - a.served;
  f.failures = b.failures - a.failures;
  f.missed = b.missed - a.missed;
  f.exhausted_us = b.exhausted_us - a.exhausted_us;
  f.pool = static_cast<uint64_t>(t.running);
  f.pool_most = most;
  f.needed = pool_needed(rate, b.busy_us - a.busy_us, f.served + f.failures);
  return f;
}

}  // namespace

std::optional<TrialFigures> run_trial(const Settings& s, double rate, double warmup_s,
                                      double window_s, const TrialHost& host) {
  const int most = std::max(s.threadsnum, s.MAX_WORKERS);
  Trial t(s);
  t.load.sequence.set_profile(RateProfile::steady(rate, 0));
  t.board = std::make_unique<stats::StatsBoard>(static_cast<size_t>(std::max(most, 1)));
  t.load.meter.board = t.board.get();
  t.threads.resize(static_cast<size_t>(most));
  t.starts.resize(static_cast<size_t>(most));
  for (int i = 0; i < most; ++i) t.starts[static_cast<size_t>(i)] = {&t.load, i};
  t.state.RUN_START_US = mono_now_us();
  t.state.START_TIME = time(nullptr);
  for (int i = 0; i < s.threadsnum; ++i) start_next(t, host);
  const uint64_t cap = static_cast<uint64_t>(most);
  const int64_t warm_end = t.state.RUN_START_US + std::llround(warmup_s * 1e6);
  bool ok = wait_growing(t, rate, cap, host, warm_end);
  stats::Interval discard;
  t.board->drain_into(discard);
  const Snapshot a = snapshot(t.state.counters);
  ok = ok && wait_growing(t, rate, cap, host, a.at_us + std::llround(window_s * 1e6));
  auto window = std::make_shared<stats::Interval>();
  t.board->drain_into(*window);
  const Snapshot b = snapshot(t.state.counters);
  stop_and_join(t);
  if (!ok) return std::nullopt;
  TrialFigures f = figures_of(t, rate, a, b, cap);
  f.timings = std::move(window);
  return f;
}
