/*
 * Reads a JSON-lines file into a Run, one line at a time. load_run feeds lines to take_line, which
 * parses each, picks a reader by its type and adds the result to the run. The readers throw
 * FieldError on a bad field, take_line turns that into a message, and load_run decides whether it
 * ends the load or only leaves a cut last line out. The map of failure causes lives as long as the
 * load, so that its indexes agree across seconds.
 */
#include "run_file.h"

#include <cmath>
#include <map>

#include "json.h"
#include "run_fields.h"

namespace pellidor::report {

// These are display names: the file spells the first one warmup, which phase_of reads. The return
// after the switch covers a value that matches no case.
const char* phase_name(Phase p) {
  switch (p) {
    case Phase::warmup:
      return "warm-up";
    case Phase::ramp:
      return "ramp";
    case Phase::run:
      return "run";
    case Phase::stop:
      return "stop";
  }
  return "run";
}

// The pointer reaches into this Final, so it must not outlive the histograms; nullptr means the
// timing was not in the file.
const std::vector<Bucket>* Final::histogram(const std::string& timing) const {
  for (const auto& [name, buckets] : histograms)
    if (name == timing) return &buckets;
  return nullptr;
}

std::optional<double> Final::total(const std::string& name) const {
  for (const auto& [n, v] : totals)
    if (n == name) return v;
  return std::nullopt;
}

std::optional<double> Final::quantile(const std::string& timing, const std::string& name) const {
  for (const auto& [t, qs] : latency) {
    if (t != timing) continue;
    for (const auto& [n, v] : qs)
      if (n == name) return v;
  }
  return std::nullopt;
}

namespace {

using fields::count_of;
using fields::FieldError;
using fields::kMaxNumber;
using fields::member;
using fields::number_of;
using fields::optional_member;
using fields::total_of;
using json::Kind;
using json::Value;

// obj[key].delta, a count.
std::int64_t delta(const Value& obj, const char* key) {
  // Both levels must be there: {"served":{"delta":5}} gives 5, while a bare "served":5 throws.
  return count_of(member(member(obj, key, Kind::object), "delta", Kind::number),
                  std::string("\"") + key + "\".\"delta\"");
}

// The "tls_handshakes" object: {"full":N,"resumed":M} in the final line
// (`field` null), {"full":{"delta":N,...},...} in a second line (`field`
// "delta").
Handshakes handshakes_of(const Value& obj, const char* field) {
  Handshakes h;
  for (auto [key, into] : {std::pair{"full", &h.full}, std::pair{"resumed", &h.resumed}}) {
    const std::string what = std::string("\"tls_handshakes\".\"") + key + "\"";
    *into = field == nullptr ? count_of(member(obj, key, Kind::number), what)
                             : count_of(member(member(obj, key, Kind::object), field, Kind::number),
                                        what + ".\"" + field + "\"");
  }
  return h;
}

Phase phase_of(const std::string& s) {
  if (s == "warmup") return Phase::warmup;
  if (s == "ramp") return Phase::ramp;
  if (s == "run") return Phase::run;
  if (s == "stop") return Phase::stop;
  throw FieldError{"unknown phase \"" + s + "\""};
}

// emplace leaves a known name alone, so a name keeps the index it got first: "reset" gets 0,
// "refused" 1, and "reset" again returns 0. index and run.causes must grow together, as the next
// index is the size of run.causes.
std::size_t cause_index(Run& run, std::map<std::string, std::size_t>& index,
                        const std::string& name) {
  auto [it, added] = index.emplace(name, run.causes.size());
  if (added) run.causes.push_back(name);
  return it->second;
}

// The quantiles of `timing` in a second's "latency_us"; nothing without it.
std::optional<SecondLatency> second_latency(const Value& latency, const std::string& timing) {
  // A missing or null timing is fine, but one that is there must have all five figures.
  const Value* t = optional_member(latency, timing.c_str(), Kind::object);
  if (t == nullptr) return std::nullopt;
  SecondLatency l;
  l.count = count_of(member(*t, "count", Kind::number), timing + " \"count\"");
  l.p50 = number_of(member(*t, "p50", Kind::number), timing + " \"p50\"");
  l.p90 = number_of(member(*t, "p90", Kind::number), timing + " \"p90\"");
  l.p99 = number_of(member(*t, "p99", Kind::number), timing + " \"p99\"");
  l.max = number_of(member(*t, "max", Kind::number), timing + " \"max\"");
  return l;
}

Second read_second(const Value& v, Run& run, std::map<std::string, std::size_t>& causes) {
  Second s;
  s.t = count_of(member(v, "t", Kind::number), "\"t\"");
  // elapsed_ms and the later optional fields may be absent from a line; t, phase and the five
  // deltas may not.
  if (const Value* e = optional_member(v, "elapsed_ms", Kind::number))
    s.elapsed_ms = count_of(*e, "\"elapsed_ms\"");
  s.phase = phase_of(member(v, "phase", Kind::string).string);
  s.served = delta(v, "served");
  s.failed = delta(v, "failed");
  s.soft_failed = delta(v, "soft_failed");
  s.in_bytes = delta(v, "in_bytes");
  s.out_bytes = delta(v, "out_bytes");
  if (const Value* h = optional_member(v, "tls_handshakes", Kind::object))
    s.tls_handshakes = handshakes_of(*h, "delta");
  if (const Value* m = optional_member(v, "missed", Kind::object))
    s.missed = count_of(member(*m, "delta", Kind::number), "\"missed\".\"delta\"");
  if (const Value* t = optional_member(v, "target", Kind::number))
    s.target = number_of(*t, "\"target\"");
  if (const Value* lat = optional_member(v, "latency_us", Kind::object)) {
    s.exchange = second_latency(*lat, "exchange");
    s.exchange_uncorrected = second_latency(*lat, "exchange_uncorrected");
    s.start_lag = second_latency(*lat, "start_lag");
  }
  if (const Value* f = optional_member(v, "failures", Kind::object)) {
    for (const auto& [name, n] : f->members) {
      std::int64_t c = count_of(n, "failure count of \"" + name + "\"");
      // Zero counts are dropped before cause_index sees them, so a cause enters run.causes only
      // once it has a failure.
      if (c > 0) s.failures.emplace_back(cause_index(run, causes, name), c);
    }
  }
  if (const Value* vd = optional_member(v, "verdicts", Kind::object))
    s.verdicts = fields::verdict_counts_of(*vd);
  if (const Value* w = optional_member(v, "workers", Kind::object))
    s.workers = fields::worker_second_of(*w);
  return s;
}

std::string json_text(const Value& v) {
  switch (v.kind) {
    case Kind::null:
      return "none";
    case Kind::boolean:
      return v.boolean ? "true" : "false";
    case Kind::string:
      return v.string;
    case Kind::number:
      // Integers print in full; other numbers get the six significant digits of %g, so 0.25 stays
      // 0.25 and 1234567.5 becomes 1.23457e+06.
      if (v.is_integer) return std::to_string(v.integer);
      {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%g", v.number);
        return buf;
      }
    default:
      return v.kind == Kind::array ? "[...]" : "{...}";
  }
}

std::vector<Bucket> read_buckets(const Value& h, const std::string& timing) {
  std::vector<Bucket> out;
  const Value& b = member(h, "buckets", Kind::array);
  for (const Value& row : b.items) {
    if (row.kind != Kind::array || row.items.size() != 3)
      throw FieldError{"a bucket of histogram \"" + timing + "\" is not [lower, upper, count]"};
    Bucket k{number_of(row.items[0], "bucket lower bound"),
             number_of(row.items[1], "bucket upper bound"), count_of(row.items[2], "bucket count")};
    // A bucket may start where the last one ended, and gaps are allowed, but no overlap: after
    // [0,10,5] the row [10,20,3] passes and [8,20,3] throws.
    if (k.upper < k.lower || (!out.empty() && k.lower < out.back().upper))
      throw FieldError{"buckets of histogram \"" + timing + "\" are not ascending"};
    out.push_back(k);
  }
  return out;
}

// The final line's SLO verdicts, verdict counts, body-mix classes and pool account.
void read_judgements(const Value& v, Final& f) {
  if (const Value* s = optional_member(v, "slo", Kind::array)) f.slo = fields::slo_verdicts_of(*s);
  if (const Value* vd = optional_member(v, "verdicts", Kind::object))
    f.verdicts = fields::verdict_counts_of(*vd);
  if (const Value* c = optional_member(v, "classes", Kind::array))
    f.classes = fields::classes_of(*c);
  if (const Value* w = optional_member(v, "workers", Kind::object))
    f.workers = fields::pool_account_of(*w);
}

constexpr std::size_t kMaxSettings = 100;  // settings shown; pellidor writes about a dozen

Final read_final(const Value& v) {
  Final f;
  auto text = [&](const char* key) {
    const Value* s = optional_member(v, key, Kind::string);
    return s ? s->string : std::string();
  };
  f.version = text("version");
  f.host = text("host");
  f.start_time = text("start_time");
  f.end = text("end");
  if (const Value* e = optional_member(v, "elapsed_ms", Kind::number))
    f.elapsed_ms = count_of(*e, "\"elapsed_ms\"");
  if (const Value* d = optional_member(v, "log_lines_dropped", Kind::number))
    f.log_lines_dropped = count_of(*d, "\"log_lines_dropped\"");
  if (const Value* s = optional_member(v, "settings", Kind::object)) {
    for (const auto& [k, x] : s->members) {
      // Tested before adding, so 130 settings give 100 rows and a last one reading "30 more left
      // out". The break also ends the search for rate, warmup_s and ramp_s.
      if (f.settings.size() == kMaxSettings) {
        f.settings.emplace_back(
            "...", std::to_string(s->members.size() - kMaxSettings) + " more left out");
        break;
      }
      f.settings.emplace_back(k, json_text(x));
      // A setting that is no number, or one beyond the range, keeps its text row but sets none of
      // the figures below; a null rate shows as "none" and leaves f.rate as it was.
      if (x.kind != Kind::number || !(std::fabs(x.number) <= kMaxNumber)) continue;
      if (k == "rate") f.rate = x.number;
      if (k == "warmup_s") f.warmup_s = x.number;
      if (k == "ramp_s") f.ramp_s = x.number;
    }
  }
  if (const Value* t = optional_member(v, "totals", Kind::object))
    for (const auto& [k, x] : t->members)
      f.totals.emplace_back(k, total_of(x, "total \"" + k + "\""));
  if (const Value* h = optional_member(v, "tls_handshakes", Kind::object))
    f.tls_handshakes = handshakes_of(*h, nullptr);
  if (const Value* l = optional_member(v, "latency_us", Kind::object)) {
    for (const auto& [timing, qs] : l->members) {
      if (qs.kind != Kind::object) throw FieldError{"latency \"" + timing + "\" is not an object"};
      // The reference stays good through the inner loop because nothing is added to f.latency
      // until the next timing.
      auto& row =
          f.latency.emplace_back(timing, std::vector<std::pair<std::string, double>>{}).second;
      for (const auto& [k, x] : qs.members)
        row.emplace_back(k, number_of(x, timing + " \"" + k + "\""));
    }
  }
  if (const Value* fl = optional_member(v, "failures", Kind::object))
    for (const auto& [k, x] : fl->members)
      f.failures.emplace_back(k, count_of(x, "failure count of \"" + k + "\""));
  if (const Value* h = optional_member(v, "histograms", Kind::object)) {
    for (const auto& [timing, x] : h->members) {
      if (x.kind != Kind::object) throw FieldError{"histogram \"" + timing + "\" is not an object"};
      f.histograms.emplace_back(timing, read_buckets(x, timing));
    }
  }
  read_judgements(v, f);
  return f;
}

std::string label_of(const std::string& path) {
  std::string name =
      path.substr(path.find_last_of('/') == std::string::npos ? 0 : path.find_last_of('/') + 1);
  for (const char* ext : {".jsonl", ".json"}) {
    std::string e(ext);
    // The strict > keeps a file named just .json from losing its whole name, and the break takes
    // off one ending at most: a.json.jsonl becomes a.json.
    if (name.size() > e.size() && name.compare(name.size() - e.size(), e.size(), e) == 0) {
      name.resize(name.size() - e.size());
      break;
    }
  }
  // A path ending in a slash leaves no name, so the path itself is the label.
  return name.empty() ? path : name;
}

// Handles one line; returns an error message (without file and line) or "".
std::string take_line(std::string_view line, Run& run, std::map<std::string, std::size_t>& causes) {
  auto parsed = json::parse(line);
  if (!parsed.value)
    return "column " + std::to_string(parsed.error.column) + ": " + parsed.error.message;
  const Value& v = *parsed.value;
  if (v.kind != Kind::object) return "not a JSON object";
  try {
    const std::string& type = member(v, "type", Kind::string).string;
    // These tests come before the type is compared, so a line of an unknown type is refused here
    // too.
    if (run.final) return "a line after the final line";
    if (run.search_end) return "a line after the capacity line";
    if (type == "trial" || type == "capacity") {
      // A file holds either a run or a search. run.final needs no test here, since the check above
      // has already returned for it.
      if (!run.seconds.empty()) return "a capacity search's line in a run's file";
      if (type == "trial") run.trials.push_back(fields::trial_of(v));
      if (type == "capacity") run.search_end = fields::search_end_of(v);
    } else if (run.is_search() && (type == "second" || type == "final")) {
      return "a run's line in a capacity search's file";
    } else if (type == "second") {
      Second s = read_second(v, run, causes);
      // t must rise strictly, though it may skip values: 7 after 5 passes, 5 after 5 does not.
      // busy_workers depends on this for its binary search.
      if (!run.seconds.empty() && s.t <= run.seconds.back().t)
        return "second " + std::to_string(s.t) + " after second " +
               std::to_string(run.seconds.back().t);
      run.seconds.push_back(std::move(s));
    } else if (type == "final") {
      run.final = read_final(v);
    }
    // Other line types are a newer writer's; they are skipped.
  } catch (const FieldError& e) {
    return e.message;
  }
  return "";
}

}  // namespace

LoadResult load_run(const std::string& path, std::size_t chunk) {
  Run run;
  run.path = path;
  run.label = label_of(path);
  std::map<std::string, std::size_t> causes;
  std::string error;
  // 64 << 20 is 67108864 bytes, or 64 MiB, the limit handed to read_lines for a line.
  constexpr std::size_t kMaxLine = 64 << 20;
  auto io_error = json::read_lines(
      path, chunk, kMaxLine, [&](std::size_t n, std::string_view line, bool newline) {
        if (line.find_first_not_of(" \t\r") == std::string_view::npos) return true;
        std::string e = take_line(line, run, causes);
        if (e.empty()) return true;
        // A bad line without a newline is taken as cut off: what came before is kept and only a
        // warning is added. A last line that parses is used even without its newline.
        if (!newline) {
          run.warnings.push_back(
              path + ":" + std::to_string(n) +
              ": the last line is cut short (no newline at its end) and was left out");
          return false;
        }
        // With its newline the line is complete, so its error ends the load and nothing of the run
        // is returned.
        error = path + ":" + std::to_string(n) + ": " + e;
        return false;
      });
  if (io_error) return {std::nullopt, *io_error};
  if (!error.empty()) return {std::nullopt, error};
  // Reached also by a file holding only a cut line or only lines of unknown types, not just by an
  // empty one.
  if (run.seconds.empty() && !run.final && !run.is_search())
    return {std::nullopt, path + ": no pellidor --json line in the file"};
  if (run.is_search() && !run.search_end)
    run.warnings.push_back(path + ": no capacity line (the search did not finish)");
  // A run cut off in its final line gets this warning as well as the one for the cut line.
  if (!run.final && !run.is_search())
    run.warnings.push_back(path +
                           ": no final line (the run did not finish); totals and "
                           "the latency distribution are left out");
  return {std::move(run), ""};
}

}  // namespace pellidor::report
