// run_fields: reading the fields of a --json line (run_file.cc and
// search_file.cc). A field that is missing, of the wrong type or out of
// range throws FieldError, which load_run turns into "PATH:LINE: message".
// Pure functions.
#pragma once

#include <cstdint>
#include <string>

#include "json.h"
#include "run_file.h"

namespace pellidor::report::fields {

struct FieldError {
  std::string message;
};

using json::Kind;
using json::Value;

// Numbers beyond this are no measurement (1e18 us is 30,000 years) and would
// only break the charts' arithmetic.
constexpr double kMaxNumber = 1e18;

// obj[key], which must be there and of `kind`.
const Value& member(const Value& obj, const char* key, Kind kind);
// obj[key] of `kind`, or nullptr when it is missing or null.
const Value* optional_member(const Value& obj, const char* key, Kind kind);
// A non-negative integer.
std::int64_t count_of(const Value& v, const std::string& what);
// A number within +-kMaxNumber.
double number_of(const Value& v, const std::string& what);
// A non-negative number (a whole-run total, a rate).
double total_of(const Value& v, const std::string& what);

// An "slo" array: [{"slo":..,"measured":N,"shown":..,"pass":bool}, ...].
std::vector<SloVerdict> slo_verdicts_of(const Value& array);
// A "verdicts" object: {"clean":N,"modified":N,"blocked":N,...}, counts in file order.
VerdictCounts verdict_counts_of(const Value& obj);
// A "classes" array: [{"name":..,"count":N,"p50_us":N,"p99_us":N,"verdicts":{..}}, ...].
std::vector<ClassFigures> classes_of(const Value& array);
// A second line's "workers" object: {"running":N,"busy_s":X,"exhausted_ms":X,"limit":bool}.
WorkerSecond worker_second_of(const Value& obj);
// The final line's "workers" object: {"start":N,"ran":N,"max":N,"limit_seconds":N,
// "run_seconds":N,"exhausted_share":X,"needed":N,"limit":bool}.
PoolAccount pool_account_of(const Value& obj);
// A search's "trial" line.
Trial trial_of(const Value& v);
// A search's closing "capacity" line.
SearchEnd search_end_of(const Value& v);

}  // namespace pellidor::report::fields
