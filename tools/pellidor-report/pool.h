// pool: the client's own worker pool of runs with a rate, on the page: the
// summary's account of it (pellidor's end line "The workers were the limit
// for ..."), the strips marking the seconds it was exhausted, and the chart
// of the workers per second. Everything comes from the "workers" objects of
// newer writers; a file without them (an older writer, a run without a
// rate) gets none of it. Pure functions of the runs, their text escaped.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "run_file.h"
#include "svg.h"

namespace pellidor::report {

// pellidor's words for the account, without its newline: "The workers were
// the limit for 2 of 10 s (the pool exhausted 12% of the time): this rate
// needs about 14 workers, -t is 10", or "The workers kept up: -t is 10";
// with --max-workers then ", 16 ran (--max-workers 16)".
std::string pool_sentence(const PoolAccount& account);

// The summary's part: a heading and, for each run whose final line has a
// "workers" object, its sentence (the run's label first when there are
// several runs; in the page's warning box when the workers were the limit),
// then a note on what that means for the latency. Empty when no run has one.
std::string pool_account(const std::vector<Run>& runs);

// For each run with "workers" in its seconds, a strip (id CHART-exhausted-rI)
// marking, in buckets of `width` seconds, the spans in which the pool was
// exhausted: kind "limit" where a start was missed (the workers were the
// limit), "exhausted" where it was exhausted without a start missed.
// Consecutive buckets of one kind make one span. Empty when no run has any.
std::vector<MarkRow> exhausted_rows(const std::vector<Run>& runs, double width,
                                    const std::string& chart);

// The mean number of busy workers over second `s` of `run`: its busy_s over
// its length (from the previous line's elapsed_ms to its own; 1 s without
// elapsed_ms). Nothing without "workers", and for a line shorter than
// 0.1 s (the stop line), too short for a mean.
std::optional<double> busy_workers(const Run& run, const Second& s);

// The section "workers": per second the workers in the pool, the busy ones
// and the workers the rate needs (the final line's, across the run), with
// the exhausted strips; empty when no run has "workers" in its seconds.
std::string workers_chart(const std::vector<Run>& runs, double width);

}  // namespace pellidor::report
