// page_parts: what the parts of the page share (page.cc, summary.cc): the
// run colours, a section of the page, and the note on corrected latency.
#pragma once

#include <cstddef>
#include <string>

#include "svg.h"

namespace pellidor::report {

// The colour of run i: a palette that stays apart for colour-blind readers,
// repeating after eight runs.
const char* colour(std::size_t i);
// A <section> with its id and escaped heading around `body` (HTML as is).
std::string section(const std::string& id, const std::string& title, const std::string& body);
// A run's served exchanges per second as the stacked layers `st` (one per
// `what`: "shard", "verdict"), under a heading of the run's label: the chart
// "chart-NAME", titled "Exchanges served per second by WHAT: LABEL", over
// `span` seconds and up to `top` exchanges a second.
std::string served_stack_chart(const std::string& name, const std::string& what,
                               const std::string& label, Stack st, double span, double top);
// The note under a latency table or chart of a run with a rate.
extern const char* const kCorrectedNote;

}  // namespace pellidor::report
