// merge_parts: the pieces --merge (merge.h) is made of, shared by its files:
// a shard's file as read, readers of its figures, the histogram rule, the
// per-second merge and the merge of what the shards judged (verdicts,
// classes, TLS, SLOs). Internal to pellidor-report; pure.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "json.h"

namespace pellidor::report::merging {

using json::Value;

// One shard's --json file.
struct ShardFile {
  std::string path;
  std::int64_t index = 0, count = 0;  // shard index/count
  std::int64_t start_ms = 0;          // the wall clock its seconds count from (unix ms)
  std::string run_id;
  std::vector<Value> seconds;  // its "second" lines, in file order
  Value final;                 // its "final" line
};

// A number member as an integer / a double; 0 when absent or not a number.
std::int64_t int_of(const Value* v);
double num_of(const Value* v);
// A boolean member: false when absent or not a boolean.
bool bool_of(const Value* v);
// v[k1][k2]...; null when any step is missing.
const Value* path_of(const Value& v, std::initializer_list<const char*> keys);
// An object with every numeric member of `objects` summed by name, in the
// order first met; null entries are skipped.
Value summed_object(const std::vector<const Value*>& objects);
// Member `key` of `objects` summed and set in `out`; nothing set when no
// object has it as a number. Null entries are skipped.
void set_summed(Value& out, const std::vector<const Value*>& objects, const char* key);
Value make_bool(bool b);

// A histogram: (lower, upper) -> count, ascending.
using Buckets = std::map<std::pair<double, double>, std::int64_t>;
// Adds the [lower, upper, count] triples of the array `list` (may be null) to `into`.
void add_buckets(Buckets& into, const Value* list);
// The value at percentile p (0 < p <= 100) among `count` samples as pellidor
// computes it: the upper bound of the bucket holding rank ceil(p% * count)
// (at least 1, at most count), within [min, max].
double value_at(const Buckets& b, std::int64_t count, double p, double min, double max);

// The merged second lines (merge_seconds.cc): see merge.h.
std::vector<Value> merge_seconds(const std::vector<ShardFile>& files);

// Adds to the merged final object `out` (its totals, latency_us and
// histograms already merged) what the shards judged (merge_judged.cc):
// "verdicts", "tls_version"/"tls_cipher", "slo", "classes". An SLO that
// cannot be judged anew is left out with a warning in *warnings.
void merge_judgements(Value& out, const std::vector<ShardFile>& files,
                      std::vector<std::string>* warnings);

// Adds the merged "workers" (the shards' open-loop pools) to the final
// object `out`, with the seconds the workers were the limit counted on the
// merged `seconds` (merge_judged.cc).
void merge_pool(Value& out, const std::vector<ShardFile>& files, const std::vector<Value>& seconds);

// The "slo" array judged anew on the merged final object `merged`
// (merge_slo.cc); an empty array when no shard had SLOs.
Value judge_slos(const Value& merged, const std::vector<ShardFile>& files,
                 std::vector<std::string>* warnings);

}  // namespace pellidor::report::merging
