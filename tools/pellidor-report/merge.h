// merge: the --json files of the shards of one run (pellidor --shard I/N)
// merged into one run file of the same format, which the page, --csv and
// --percentiles read like any other run.
//
// Refused, naming the file(s) at fault: a file without a "shard" object or a
// final line, files of different run ids or shard counts, a shard given
// twice, a shard missing.
//
// The merged file:
// - second lines aligned on wall-clock seconds (each shard's start_unix_ms
//   plus the line's elapsed_ms, to the nearest second); a line's counters
//   (with those some runs' lines carry: options_bytes_in/out, tls_handshakes)
//   are the sums of the shards' deltas and of their totals so far, its rates
//   and target the sums of theirs. A second's latency quantiles (p50 .. max)
//   are the largest among the shards (the second lines carry no histograms:
//   an upper bound of the merged quantile), its count, failures and verdicts
//   the sums. Two lines of one shard that land on the same second (its last
//   second and its stop line) are folded into one: deltas summed, totals the
//   later line's, rates the summed deltas over the time the two cover, so the
//   merged deltas add up to the merged totals. Each line carries "shards":
//   {"served": [delta of shard 1, 2, ...]}.
// - the final object: totals, failures, verdicts, tls_handshakes and
//   options_bytes_in/out summed, histograms merged bucket by bucket and the
//   latency figures computed anew from them (min and max exact, mean exact,
//   stdev pooled, percentiles as pellidor computes them: the upper bound of
//   the bucket holding the rank, within [min, max]); the settings of shard 1
//   with threads, max_requests and rate summed; a "shard" object {"count",
//   "run_id", "merged": true}. "classes" matched by name: counts and verdicts
//   summed, p50_us and p99_us the largest among the shards (a class carries
//   no histogram: the per-second rule, an upper bound). "tls_version" and
//   "tls_cipher": the shards' value when they agree, "mixed" when they differ
//   (as pellidor writes when its own handshakes differ), shards without a
//   handshake (null) aside. "slo" judged anew on the merged figures
//   (merge_slo.cc): timing SLOs on the merged histograms, failures and missed
//   on the summed totals, rate>= on the sum of the shards' measured rates;
//   one that cannot be judged so is left out, with a warning saying why.
// Pure but for reading the files.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace pellidor::report {

struct MergeResult {
  std::optional<std::string> text;    // the merged file (JSON lines)
  std::string error;                  // when !text
  std::vector<std::string> warnings;  // what the merged file leaves out, and why
};

MergeResult merge_shards(const std::vector<std::string>& paths);

}  // namespace pellidor::report
