// The fields of a capacity search's lines and of the SLO, verdict and class
// figures of a run (run_fields.h).
#include "run_fields.h"

namespace pellidor::report::fields {

namespace {

// An empty result stands both for a member that is not there and for one whose text is empty;
// callers that must tell the two apart cannot use this.
std::string text_of(const Value& obj, const char* key) {
  const Value* s = optional_member(obj, key, Kind::string);
  return s ? s->string : std::string();
}

// Absent reads as false, so the flag is set only by a boolean member that is true.
bool flag_of(const Value& obj, const char* key) {
  const Value* b = optional_member(obj, key, Kind::boolean);
  return b != nullptr && b->boolean;
}

// Keeps "no rate" apart from a rate of 0. The quoted key goes along as the name of the value for
// total_of.
std::optional<double> rate_or_null(const Value& obj, const char* key) {
  const Value* r = optional_member(obj, key, Kind::number);
  if (r == nullptr) return std::nullopt;
  return total_of(*r, std::string("\"") + key + "\"");
}

}  // namespace

// Checks the kind of the value itself, so a caller may pass one it has not looked at. "slo",
// "measured" and "pass" are read as required members, while a missing "shown" leaves the text
// empty. A FieldError on one row drops the rows already read.
std::vector<SloVerdict> slo_verdicts_of(const Value& array) {
  if (array.kind != Kind::array) throw FieldError{"\"slo\" is not an array"};
  std::vector<SloVerdict> out;
  for (const Value& row : array.items) {
    if (row.kind != Kind::object) throw FieldError{"an \"slo\" entry is not an object"};
    SloVerdict v;
    v.slo = member(row, "slo", Kind::string).string;
    v.measured = number_of(member(row, "measured", Kind::number), "\"slo\" \"measured\"");
    v.shown = text_of(row, "shown");
    v.pass = member(row, "pass", Kind::boolean).boolean;
    out.push_back(std::move(v));
  }
  return out;
}

// Keeps the order of the object's members and does not sort or merge by name. The caller makes
// sure the value is an object, as classes_of does by asking for Kind::object.
VerdictCounts verdict_counts_of(const Value& obj) {
  VerdictCounts out;
  for (const auto& [name, n] : obj.members)
    out.emplace_back(name, count_of(n, "verdict count of \"" + name + "\""));
  return out;
}

// Takes the value to be an array already and checks only the kind of its rows. A class without
// "verdicts" keeps an empty list.
std::vector<ClassFigures> classes_of(const Value& array) {
  std::vector<ClassFigures> out;
  for (const Value& row : array.items) {
    if (row.kind != Kind::object) throw FieldError{"a \"classes\" entry is not an object"};
    ClassFigures c;
    c.name = member(row, "name", Kind::string).string;
    c.count = count_of(member(row, "count", Kind::number), "class \"count\"");
    c.p50_us = total_of(member(row, "p50_us", Kind::number), "class \"p50_us\"");
    c.p99_us = total_of(member(row, "p99_us", Kind::number), "class \"p99_us\"");
    if (const Value* v = optional_member(row, "verdicts", Kind::object))
      c.verdicts = verdict_counts_of(*v);
    out.push_back(std::move(c));
  }
  return out;
}

// Number, rates, quantiles and "pass" are required. The others fall back to the defaults of Trial:
// no failures, nothing missed, not client-limited, no failed SLO and no verdicts.
Trial trial_of(const Value& v) {
  Trial t;
  t.number = count_of(member(v, "trial", Kind::number), "\"trial\"");
  t.rate = total_of(member(v, "rate", Kind::number), "\"rate\"");
  t.achieved = total_of(member(v, "achieved", Kind::number), "\"achieved\"");
  t.p50_us = total_of(member(v, "p50_us", Kind::number), "\"p50_us\"");
  t.p99_us = total_of(member(v, "p99_us", Kind::number), "\"p99_us\"");
  if (const Value* f = optional_member(v, "failures", Kind::number))
    t.failures = count_of(*f, "\"failures\"");
  if (const Value* m = optional_member(v, "missed", Kind::number))
    t.missed = count_of(*m, "\"missed\"");
  t.pass = member(v, "pass", Kind::boolean).boolean;
  t.failed_slo = text_of(v, "failed_slo");
  t.client_limited = flag_of(v, "client_limited");
  if (const Value* s = optional_member(v, "slo", Kind::array)) t.slo = slo_verdicts_of(*s);
  return t;
}

// Requires no member, so a closing line with none of these still gives a SearchEnd, and
// Run::is_search counts it. An absent capacity stays nothing and is shown as "none", not as 0.
SearchEnd search_end_of(const Value& v) {
  SearchEnd e;
  e.capacity = rate_or_null(v, "capacity");
  e.failed_at = rate_or_null(v, "failed_at");
  e.end = text_of(v, "end");
  if (const Value* n = optional_member(v, "trials", Kind::number))
    e.trials = count_of(*n, "\"trials\"");
  if (const Value* n = optional_member(v, "elapsed_ms", Kind::number))
    e.elapsed_ms = count_of(*n, "\"elapsed_ms\"");
  return e;
}

}  // namespace pellidor::report::fields
