// verdicts: the page's parts for what a run judged: its SLO verdicts (--slo),
// its exchanges by verdict (--verdicts) and, with a body mix, its classes
// (count, p50 and p99 per class as a dot chart and a table). Parts of the
// page (page.h); pure functions of the runs, their text escaped; each is
// empty when no run holds what it shows.
#pragma once

#include <string>
#include <vector>

#include "run_file.h"

namespace pellidor::report {

// The SLO verdicts of each run: SLO, measured, pass or fail.
std::string slo_section(const std::vector<Run>& runs);
// The served exchanges of each run by verdict.
std::string verdicts_section(const std::vector<Run>& runs);
// Each run's classes: a dot chart of p50 and p99 per class, and a table.
std::string classes_section(const std::vector<Run>& runs);

}  // namespace pellidor::report
