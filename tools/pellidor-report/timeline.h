// timeline: where a run's seconds fall: its phases along the time axis, the
// measured time that rates are over, and the open-loop rate it was asked to
// hold each second.
//
// The writer collects at the end of each second and names the phase then:
// second N is "warmup" while the warm-up is not over at N (a second that
// ends with the warm-up is still the warm-up's), and "ramp" while the rate
// is still rising at N, that is while N < ramp_s. So the last "ramp" second
// is followed by one more second of ramp that says "run": with --ramp 5,
// seconds 1 to 4 say "ramp" and the ramp covers (0, 5]. Pure functions.
#pragma once

#include <optional>
#include <vector>

#include "run_file.h"
#include "svg.h"

namespace pellidor::report {

// The run's phases as spans of time since the start: each second t covers
// (t - 1, t]; the warm-up ends at the run's warmup_s and the ramp at its
// ramp_s when the final line gives them, else the ramp one second after its
// last "ramp" line. Ascending, without gaps or overlaps.
std::vector<PhaseSpan> phase_spans(const Run& run);

// The time a run's rates are over, in seconds: the warm-up left out, as
// the final line's totals leave it out.
struct MeasuredTime {
  double seconds = 0;   // from the end of the warm-up to the end of the run
  double warmup_s = 0;  // the warm-up before it; 0 without one
};
// Nothing for a run with no time measured (one that ended in its warm-up).
std::optional<MeasuredTime> measured_time(const Run& run);

// The starts the open-loop schedule intended in second `s` (its interval
// (t - 1, t]): the line's own "target" when it has one (newer writers, and
// any schedule), else from the final line's rate and ramp; nothing for a
// run without either, and for a stop line without a "target".
std::optional<double> intended_starts(const Run& run, const Second& s);

}  // namespace pellidor::report
