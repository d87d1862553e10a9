/*
 * Checks and reads single JSON fields, and builds the two worker structs from them. member and
 * optional_member test presence and type, count_of, number_of and total_of test the value, and
 * pool_count and pool_amount chain both steps for the worker objects. A failed test throws
 * FieldError, so a returned value has passed them all.
 */
#include "run_fields.h"

#include <cmath>

namespace pellidor::report::fields {

const Value& member(const Value& obj, const char* key, Kind kind) {
  const Value* v = obj.get(key);
  if (v == nullptr) throw FieldError{std::string("no \"") + key + "\""};
  if (v->kind != kind) throw FieldError{std::string("\"") + key + "\" has the wrong type"};
  return *v;
}

const Value* optional_member(const Value& obj, const char* key, Kind kind) {
  const Value* v = obj.get(key);
  // An explicit null counts as absent here, while member rejects it as the wrong type.
  if (v == nullptr || v->kind == Kind::null) return nullptr;
  if (v->kind != kind) throw FieldError{std::string("\"") + key + "\" has the wrong type"};
  return v;
}

std::int64_t count_of(const Value& v, const std::string& what) {
  if (v.kind != Kind::number || !v.is_integer || v.integer < 0)
    throw FieldError{what + " is not a count (a non-negative integer)"};
  return v.integer;
}

double number_of(const Value& v, const std::string& what) {
  if (v.kind != Kind::number) throw FieldError{what + " is not a number"};
  // Written as a negated <= so that NaN, for which that comparison is false, is refused along with
  // the infinities.
  if (!(std::fabs(v.number) <= kMaxNumber)) throw FieldError{what + " is out of range"};
  return v.number;
}

double total_of(const Value& v, const std::string& what) {
  const double n = number_of(v, what);
  if (n < 0) throw FieldError{what + " is not a count (a non-negative number)"};
  return n;
}

namespace {

// obj[key] as a count, a non-negative number or a boolean, named "workers"."KEY" in errors.
std::int64_t pool_count(const Value& obj, const char* key) {
  return count_of(member(obj, key, Kind::number), std::string("\"workers\".\"") + key + "\"");
}
double pool_amount(const Value& obj, const char* key) {
  return total_of(member(obj, key, Kind::number), std::string("\"workers\".\"") + key + "\"");
}

}  // namespace

// All four fields are required: once the object is there, one missing field fails the whole line.
WorkerSecond worker_second_of(const Value& obj) {
  WorkerSecond w;
  w.running = pool_count(obj, "running");
  w.busy_s = pool_amount(obj, "busy_s");
  w.exhausted_ms = pool_amount(obj, "exhausted_ms");
  w.limit = member(obj, "limit", Kind::boolean).boolean;
  return w;
}

PoolAccount pool_account_of(const Value& obj) {
  PoolAccount p;
  p.start = pool_count(obj, "start");
  p.ran = pool_count(obj, "ran");
  p.max = pool_count(obj, "max");
  p.limit_seconds = pool_count(obj, "limit_seconds");
  p.run_seconds = pool_count(obj, "run_seconds");
  // Not capped at 1 here; pool_sentence does that when it prints the percentage.
  p.exhausted_share = pool_amount(obj, "exhausted_share");
  p.needed = pool_count(obj, "needed");
  p.limit = member(obj, "limit", Kind::boolean).boolean;
  return p;
}

}  // namespace pellidor::report::fields
