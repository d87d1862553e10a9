// json_out: json::Value trees built and written back as JSON text, for the
// files pellidor-report writes (--merge). Integers whole, other numbers
// rounded to 3 decimals; strings escaped. Pure.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "json.h"

namespace pellidor::report::json {

Value make_int(std::int64_t v);
Value make_number(double v);  // an integer value when it has no fraction
Value make_string(std::string_view s);
Value make_object();
Value make_array();
// Sets (or replaces) member `key` of object `o`.
void set(Value& o, std::string_view key, Value v);
// The text of `v` on one line.
std::string to_text(const Value& v);

}  // namespace pellidor::report::json
