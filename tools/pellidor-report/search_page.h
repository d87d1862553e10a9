// search_page: the page's part for a capacity search (pellidor
// --find-capacity --json): p50 and p99 of every trial against its offered
// rate, with the timing SLOs' bounds and the capacity found, and the trials
// as a table. Part of the page (page.h); a pure function of the search, its
// text escaped.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "run_file.h"

namespace pellidor::report {

// The bound of a timing SLO ("p99<50ms" -> percentile "p99", 50000 us);
// nothing for any other SLO ("failures<0.1%").
struct TimingBound {
  std::string percentile;  // "p50", "p99", "p99.9"
  double micros = 0;
};
std::optional<TimingBound> timing_bound(const std::string& slo);

// The section of search `index` of the page: chart, capacity and trials table.
std::string search_section(const Run& search, std::size_t index);

}  // namespace pellidor::report
