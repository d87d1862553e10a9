#include "timeline.h"

#include <algorithm>
#include <cstddef>

namespace pellidor::report {

namespace {

constexpr std::size_t kNone = static_cast<std::size_t>(-1);

// The spans of the lines as they are labelled: second t over (t - 1, t].
std::vector<PhaseSpan> line_spans(const Run& run) {
  std::vector<PhaseSpan> spans;
  for (const Second& s : run.seconds) {
    double x0 = static_cast<double>(s.t - 1), x1 = static_cast<double>(s.t);
    if (!spans.empty() && spans.back().phase == s.phase)
      spans.back().x1 = x1;
    else
      spans.push_back({x0, x1, s.phase});
  }
  return spans;
}

std::size_t find_phase(const std::vector<PhaseSpan>& spans, Phase p) {
  for (std::size_t i = 0; i < spans.size(); ++i)
    if (spans[i].phase == p) return i;
  return kNone;
}

// Moves the end of span `i` later, to `end`, taking the time from the spans
// after it; never into the stop line's span, never past the last line.
void extend(std::vector<PhaseSpan>& spans, std::size_t i, double end) {
  const PhaseSpan& last = spans.back();
  const double limit = last.phase == Phase::stop && i + 1 < spans.size() ? last.x0 : last.x1;
  end = std::min(end, limit);
  if (end <= spans[i].x1) return;
  spans[i].x1 = end;
  std::size_t j = i + 1;
  while (j < spans.size() && spans[j].x1 <= end) spans.erase(spans.begin() + std::ptrdiff_t(j));
  if (j < spans.size()) spans[j].x0 = std::max(spans[j].x0, end);
}

// The ramp, which outlasts its lines by up to a second (see the header);
// one that ends within the second after the warm-up has no line at all.
void place_ramp(std::vector<PhaseSpan>& spans, const Final* f, std::size_t warmup) {
  const std::optional<double> ramp_s = f != nullptr ? f->ramp_s : std::nullopt;
  std::size_t r = find_phase(spans, Phase::ramp);
  if (r == kNone) {
    const std::size_t after = warmup == kNone ? 0 : warmup + 1;
    if (!ramp_s || !f->rate || after >= spans.size() || spans[after].phase != Phase::run ||
        *ramp_s <= spans[after].x0)
      return;
    spans.insert(spans.begin() + std::ptrdiff_t(after),
                 {spans[after].x0, spans[after].x0, Phase::ramp});
    r = after;
  }
  const double line_end = spans[r].x1 + 1;
  extend(spans, r, ramp_s ? std::min(*ramp_s, line_end) : line_end);
  if (spans[r].x1 <= spans[r].x0) spans.erase(spans.begin() + std::ptrdiff_t(r));
}

// Intended starts from the run start to `t` seconds (see load/schedule).
double due(double rate, double ramp_s, double t) {
  if (t <= 0) return 0;
  if (ramp_s > 0 && t <= ramp_s) return rate * t * t / (2 * ramp_s);
  return rate * (t - ramp_s / 2);
}

}  // namespace

std::vector<PhaseSpan> phase_spans(const Run& run) {
  std::vector<PhaseSpan> spans = line_spans(run);
  if (spans.empty()) return spans;
  const Final* f = run.final ? &*run.final : nullptr;
  const std::size_t w = find_phase(spans, Phase::warmup);
  // A warm-up of a fraction of a second more than its lines.
  if (w != kNone && f != nullptr && f->warmup_s)
    extend(spans, w, std::min(*f->warmup_s, spans[w].x1 + 1));
  place_ramp(spans, f, w);
  return spans;
}

std::optional<MeasuredTime> measured_time(const Run& run) {
  MeasuredTime m;
  double end = 0;
  if (run.final && run.final->elapsed_ms > 0)
    end = static_cast<double>(run.final->elapsed_ms) / 1000;
  else if (!run.seconds.empty())
    end = static_cast<double>(run.seconds.back().t);
  if (run.final) {
    m.warmup_s = std::max(0.0, run.final->warmup_s.value_or(0));
  } else {
    for (const Second& s : run.seconds)
      if (s.phase == Phase::warmup) m.warmup_s = static_cast<double>(s.t);
  }
  m.seconds = end - m.warmup_s;
  if (m.seconds <= 0) return std::nullopt;
  return m;
}

std::optional<double> intended_starts(const Run& run, const Second& s) {
  if (s.target) return s.target;
  if (!run.final || !run.final->rate || *run.final->rate <= 0 || s.phase == Phase::stop)
    return std::nullopt;
  const double rate = *run.final->rate, ramp = std::max(0.0, run.final->ramp_s.value_or(0));
  const double t = static_cast<double>(s.t);
  return due(rate, ramp, t) - due(rate, ramp, t - 1);
}

}  // namespace pellidor::report
