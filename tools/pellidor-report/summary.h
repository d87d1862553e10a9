// summary: the page's tables of the runs: what each run was (file, version,
// host, settings), the summary of its figures against the baseline, and, for
// runs with a rate, the corrected and uncorrected latency side by side. Parts
// of the page (page.h); pure functions of the runs, their text escaped.
#pragma once

#include <string>
#include <vector>

#include "run_file.h"

namespace pellidor::report {

// The rows of "The run(s)": file, version, host, start time, duration, ...
std::string runs_table(const std::vector<Run>& runs);
// The summary table: each figure per run, and its change from the first.
std::string summary_table(const std::vector<Run>& runs);
// For runs with a rate: the latency table from the intended start and from
// the real start, and the start lag; empty when no run had a rate.
std::string open_loop_latency(const std::vector<Run>& runs);

}  // namespace pellidor::report
