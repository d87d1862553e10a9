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
  if (!(std::fabs(v.number) <= kMaxNumber)) throw FieldError{what + " is out of range"};
  return v.number;
}

double total_of(const Value& v, const std::string& what) {
  const double n = number_of(v, what);
  if (n < 0) throw FieldError{what + " is not a count (a non-negative number)"};
  return n;
}

}  // namespace pellidor::report::fields
