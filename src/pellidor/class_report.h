// The reports of a body mix by class: the --latency table and the "classes"
// array of the final JSON object. Pure builders.
#pragma once

#include <string>
#include <vector>

#include "stats/classes.h"

// The --latency table: "Classes:", then a row per class (name, served
// count, share of the served exchanges, p50, p99 of the exchange time and,
// with `verdicts`, the counts by verdict). Ends with a newline.
std::string classes_block(const std::vector<stats::ClassFigures>& classes, bool verdicts);

// The "classes" array as JSON text: [{"name":..,"count":..,"p50_us":..,
// "p99_us":..,"verdicts":{..}}, ...] ("verdicts" only with `verdicts`).
std::string classes_json(const std::vector<stats::ClassFigures>& classes, bool verdicts);
