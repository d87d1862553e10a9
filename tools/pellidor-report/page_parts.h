// page_parts: what the parts of the page share (page.cc, summary.cc): the
// run colours, a section of the page, and the note on corrected latency.
#pragma once

#include <cstddef>
#include <string>

namespace pellidor::report {

// The colour of run i: a palette that stays apart for colour-blind readers,
// repeating after eight runs.
const char* colour(std::size_t i);
// A <section> with its id and escaped heading around `body` (HTML as is).
std::string section(const std::string& id, const std::string& title, const std::string& body);
// The note under a latency table or chart of a run with a rate.
extern const char* const kCorrectedNote;

}  // namespace pellidor::report
