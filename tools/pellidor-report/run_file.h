// run_file: one pellidor run as read from its --json file: the per-second lines
// and the final line, reduced to what the report draws.
//
// Loading is strict about what it uses (a field of the wrong type, a second
// out of order, a malformed line: an error naming the file and line) and
// ignores fields it does not know, so newer writers stay readable. A file
// whose last line is cut short (the run was killed while writing it) loads
// without that line and with a warning. Plain values; no shared state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace pellidor::report {

enum class Phase { warmup, ramp, run, stop };
const char* phase_name(Phase p);  // "warm-up", "ramp", "run", "stop"

// Served exchanges by verdict ("clean", "modified", "blocked"), in file order.
using VerdictCounts = std::vector<std::pair<std::string, std::int64_t>>;

// Per-second quantiles of one timing, microseconds.
struct SecondLatency {
  std::int64_t count = 0;
  double p50 = 0, p90 = 0, p99 = 0, max = 0;
};

// TLS handshakes by kind: made anew, or resuming an earlier session.
struct Handshakes {
  std::int64_t full = 0, resumed = 0;
};

// A second's "workers" (a run with a rate): the open-loop pool in that second.
struct WorkerSecond {
  std::int64_t running = 0;  // workers in the pool at the end of the second
  double busy_s = 0;         // seconds the workers were busy in it, summed over the workers
  double exhausted_ms = 0;   // milliseconds in it a start was due and no worker was free
  bool limit = false;        // a start was missed in it: the workers were the limit
};

// The final line's "workers" (a run with a rate): the pool's account, the
// figures of pellidor's line "The workers were the limit for ...".
struct PoolAccount {
  std::int64_t start = 0;          // workers at the start (-t)
  std::int64_t ran = 0;            // workers that ran (the pool, grown)
  std::int64_t max = 0;            // --max-workers; 0: no growth
  std::int64_t limit_seconds = 0;  // seconds of the run in which a start was missed
  std::int64_t run_seconds = 0;    // the run's length, whole seconds rounded
  double exhausted_share = 0;      // share of the run's time the pool was exhausted, 0 to 1
  std::int64_t needed = 0;         // workers the rate needs: rate x mean busy time per exchange
  bool limit = false;              // the workers were the limit (a start was missed)
};

// One "second" line. Counts are that second's deltas. The writer
// collects at the end of each second: second t covers (t - 1, t].
struct Second {
  std::int64_t t = 0;           // seconds since the start, from 1
  std::int64_t elapsed_ms = 0;  // milliseconds since the start at the end of the second
  Phase phase = Phase::run;
  std::int64_t served = 0, failed = 0, soft_failed = 0;  // exchanges
  std::int64_t in_bytes = 0, out_bytes = 0;              // bytes received / sent
  std::int64_t missed = 0;       // open-loop starts missed (0 when the line has no "missed")
  std::optional<double> target;  // open-loop starts due in the second, as the writer counted
  // The exchange timing: with a rate from the intended start, else from the real start.
  std::optional<SecondLatency> exchange;              // no sample: nothing
  std::optional<SecondLatency> exchange_uncorrected;  // with a rate: from the real start
  std::optional<SecondLatency> start_lag;             // with a rate: intended to real start
  std::optional<Handshakes> tls_handshakes;           // a run without TLS: nothing
  std::vector<std::pair<std::size_t, std::int64_t>> failures;  // index into Run::causes, count
  std::optional<VerdictCounts> verdicts;                       // that second's, with --verdicts
  std::optional<WorkerSecond> workers;                         // a run without a rate: nothing
};

// One histogram bucket: `count` samples v with lower <= v <= upper (microseconds).
struct Bucket {
  double lower = 0, upper = 0;
  std::int64_t count = 0;
};

// One SLO judged on a run or a trial.
struct SloVerdict {
  std::string slo;      // as given: "p99<50ms", "failures<0.1%"
  double measured = 0;  // in the SLO's own unit (microseconds, a share, ...)
  std::string shown;    // the measured value as pellidor wrote it: "12.3ms"
  bool pass = false;
};

// The figures of one class of a body mix (--weights, --body-sizes).
struct ClassFigures {
  std::string name;
  std::int64_t count = 0;         // exchanges served
  double p50_us = 0, p99_us = 0;  // exchange time, microseconds
  VerdictCounts verdicts;         // empty without --verdicts
};

// One trial of a capacity search (pellidor --find-capacity): a short run at
// one offered rate, judged on the SLOs.
struct Trial {
  std::int64_t number = 0;                // from 1
  double rate = 0;                        // offered, exchanges per second
  double achieved = 0;                    // served, exchanges per second
  double p50_us = 0, p99_us = 0;          // exchange time, microseconds
  std::int64_t failures = 0, missed = 0;  // exchanges failed, open-loop starts missed
  bool pass = false;                      // met every SLO and the client kept up
  std::string failed_slo;                 // the first SLO missed; empty when none
  bool client_limited = false;            // the workers, not the server, were the limit
  std::vector<SloVerdict> slo;
};

// The closing line of a capacity search.
struct SearchEnd {
  std::optional<double> capacity;   // the highest rate that passed; nothing: none did
  std::optional<double> failed_at;  // the lowest rate that failed; nothing: none did
  std::string end;                  // "found", "start_failed", ...
  std::int64_t trials = 0;
  std::int64_t elapsed_ms = 0;
};

// A value of the final line kept for display, its name and its text.
using Field = std::pair<std::string, std::string>;

// The "final" line.
struct Final {
  std::string version, host, start_time, end;
  std::int64_t elapsed_ms = 0;
  std::int64_t log_lines_dropped = 0;
  std::vector<Field> settings;  // in file order, values as JSON text (strings unquoted)
  // Settings the report computes with; nothing when absent, null or not a number.
  std::optional<double> rate;      // open-loop exchanges per second at the full rate
  std::optional<double> warmup_s;  // seconds of warm-up left out of the totals
  std::optional<double> ramp_s;    // seconds of the linear rise of the rate from 0
  // Whole-run totals by name ("served", "failed", "soft_failed", "in_bytes", ...).
  std::vector<std::pair<std::string, double>> totals;
  // Whole-run TLS handshakes; nothing for a run without TLS.
  std::optional<Handshakes> tls_handshakes;
  // Whole-run quantiles by timing, then by name ("p50", "max", ...), microseconds.
  std::vector<std::pair<std::string, std::vector<std::pair<std::string, double>>>> latency;
  std::vector<std::pair<std::string, std::int64_t>> failures;           // whole run, by cause
  std::vector<std::pair<std::string, std::vector<Bucket>>> histograms;  // by timing
  std::vector<SloVerdict> slo;            // the run's SLO verdicts; empty without --slo
  std::optional<VerdictCounts> verdicts;  // with --verdicts
  std::vector<ClassFigures> classes;      // with a body mix
  std::optional<PoolAccount> workers;     // a run with a rate, by newer writers

  const std::vector<Bucket>* histogram(const std::string& timing) const;
  std::optional<double> total(const std::string& name) const;
  std::optional<double> quantile(const std::string& timing, const std::string& name) const;
};

struct Run {
  std::string path;                 // the file it came from
  std::string label;                // how the report names it (the file name without .json)
  std::vector<Second> seconds;      // ascending t
  std::vector<std::string> causes;  // failure cause names met in the seconds
  std::optional<Final> final;       // nothing when the run wrote no final line
  // A capacity search's file holds trials and a closing line instead of
  // seconds and a final line.
  std::vector<Trial> trials;            // in file order
  std::optional<SearchEnd> search_end;  // nothing when the search did not finish
  bool is_search() const { return !trials.empty() || search_end.has_value(); }
  std::vector<std::string> warnings;
};

struct LoadResult {
  std::optional<Run> run;
  std::string error;  // "PATH:LINE: message" when !run
};

// Reads the --json file at `path`; `chunk` is the read size (tests make it tiny).
LoadResult load_run(const std::string& path, std::size_t chunk = 64 * 1024);

}  // namespace pellidor::report
