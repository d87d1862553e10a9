// shards_chart: the page's chart of a merged run (pellidor-report --merge):
// each shard's exchanges served per second, stacked. Read from the run's
// file ("shards": {"served": [...]} of its second lines); nothing for a run
// that is not a merge of shards.
#pragma once

#include <string>
#include <vector>

#include "run_file.h"

namespace pellidor::report {

// The "shards" section for the runs that are merges; empty when none is.
std::string shards_section(const std::vector<Run>& runs);

}  // namespace pellidor::report
