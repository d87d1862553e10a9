// pellidor/capacity_search: --find-capacity, the search for the highest
// open-loop rate at which the server meets every --slo.
//
// The search runs trials (pellidor/capacity_trial.h) from --start-rate,
// doubling the rate until a trial fails, then bisecting the bracket
// [highest rate passed, lowest rate failed] until it is within
// --precision of the highest pass. Inside the bracket each rate is tried
// up to --trials times and passes only when every one of its trials passes
// (a failed trial ends the rate's repeats). A trial is judged on its
// measured window: every SLO evaluated as a run's verdicts are
// (pellidor/slo.h).
//
// A trial in which the client was the limit says nothing of the server:
// starts waited for a free worker more than 2% of the window, the pool was
// at its largest, and the exchanges themselves (timed from their real
// start, the wait for a worker left out) took about as long as in the
// search's first trial (their median at most 1.5 times the first trial's).
// When the server is the limit its answers slow down as its queue fills;
// when the client is, they do not. The search stops there, names the pool
// the rate needs and reports no capacity.
//
// Thread safety: main thread only.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "pellidor/capacity_trial.h"
#include "pellidor/search_settings.h"
#include "pellidor/slo.h"
#include "run/settings.h"

// Exit statuses of a search: a capacity found (0), even the start rate
// failed (3, kExitFailureLimit), the client was the limit (5).
inline constexpr int kExitClientLimited = 5;

// The rates to try, as a value: which rate next, given what passed and failed.
class CapacitySearch {
 public:
  // From `start` per second (> 0), until the bracket is within `precision`
  // (a share) of the highest pass; `repeats` trials per rate in the bracket.
  CapacitySearch(double start, double precision, int repeats);
  // The rate of the next trial; 0 once the search is over.
  double next_rate() const { return next_; }
  // The outcome of a trial at next_rate().
  void record(bool pass);
  double highest_pass() const { return pass_; }  // 0: none yet
  double lowest_fail() const { return fail_; }   // 0: none yet

 private:
  void move_on();

  double start_, precision_;
  int repeats_;
  double pass_ = 0, fail_ = 0;
  double next_ = 0;
  int passes_here_ = 0;  // trials passed at next_ so far
};

// A trial's judgement.
struct TrialVerdict {
  std::vector<SloVerdict> verdicts;  // one per SLO, in order
  bool pass = false;                 // every SLO met
  std::string failed_slo;            // the first SLO that failed, "" when none
  bool client_limited = false;       // the client, not the server, was the limit
};
// `baseline_us`: the first trial's median real exchange time
// (trial_baseline_us; 0: none yet, the trial is its own).
TrialVerdict judge_trial(const TrialFigures& figures, const std::vector<Slo>& slos,
                         uint64_t baseline_us);
uint64_t trial_baseline_us(const TrialFigures& figures);

// The trial's line on standard output, e.g. "trial 3: 400/s offered,
// 399.8/s achieved, p50 10.1ms, p99 10.9ms, 0 failures, 0 missed: pass".
std::string trial_line(int number, const TrialFigures& f, const TrialVerdict& v);
// The trial's JSON object (one line, no newline).
std::string trial_json(int number, const TrialFigures& f, const TrialVerdict& v);

// Checks the search's options against the run's and settles the run for
// trials (the rate of the first, no request limit). False, with the reason
// in *why, when they do not go together: no --slo, or -R, --stages, --ramp,
// -D, --warmup, -m or --slo-abort given.
bool settle_search_options(Settings& settings, const SearchSettings& search,
                           const std::vector<Slo>& slos, bool slo_abort, std::string* why);

// What a search is run with: its lines go to `out`; with `json_path`
// (--json) its JSON lines there (`overwrite`: --overwrite).
struct SearchRun {
  const Settings* settings = nullptr;
  const SearchSettings* search = nullptr;
  const std::vector<Slo>* slos = nullptr;
  const char* json_path = nullptr;
  bool overwrite = false;
  TrialHost host;
  FILE* out = nullptr;
};
// A search ended by a stop signal (the caller knows which).
inline constexpr int kSearchInterrupted = -2;
// Runs the search. The exit status: 0, 3, 5 as above; kSearchInterrupted
// after a stop signal; 1 when the JSON file cannot be opened; 4 when it
// lost output.
int run_capacity_search(const SearchRun& run);
