// merge: shards of one run into one run file: the shards read and checked,
// the final object and its timings; the seconds in merge_seconds.cc, what
// the shards judged in merge_judged.cc and merge_slo.cc.
#include "merge.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <set>

#include "json_out.h"
#include "merge_parts.h"

namespace pellidor::report::merging {

// An integer literal is read from its own field, so large counts don't pass through a double; a
// number with a fraction is cut toward zero, 2.9 giving 2.
std::int64_t int_of(const Value* v) {
  if (v == nullptr || v->kind != json::Kind::number) return 0;
  return v->is_integer ? v->integer : static_cast<std::int64_t>(v->number);
}

double num_of(const Value* v) {
  return v != nullptr && v->kind == json::Kind::number ? v->number : 0;
}

// Walks one key per step and stops at the first missing one. The result points into v, so v has to
// outlive it; an empty key list gives v itself.
const Value* path_of(const Value& v, std::initializer_list<const char*> keys) {
  const Value* at = &v;
  for (const char* k : keys) {
    if ((at = at->get(k)) == nullptr) return nullptr;
  }
  return at;
}

// Sums are kept as doubles, so they are exact up to 2^53. The map sorts its keys, hence the
// separate list that remembers the order in which names were first met.
Value summed_object(const std::vector<const Value*>& objects) {
  std::map<std::string, double> sums;
  std::vector<std::string> order;
  for (const Value* o : objects) {
    if (o == nullptr) continue;
    for (const json::Member& m : o->members) {
      if (m.value.kind != json::Kind::number) continue;
      // This test has to come before the addition below, because indexing the map creates the key.
      if (sums.count(m.key) == 0) order.push_back(m.key);
      sums[m.key] += m.value.number;
    }
  }
  Value out = json::make_object();
  for (const std::string& k : order) json::set(out, k, json::make_number(sums[k]));
  return out;
}

bool bool_of(const Value* v) {
  return v != nullptr && v->boolean;
}

void set_summed(Value& out, const std::vector<const Value*>& objects, const char* key) {
  // Kept apart from the sum so that members adding up to 0 are still written, while a member no
  // object has stays out.
  bool any = false;
  double sum = 0;
  for (const Value* o : objects) {
    if (const Value* v = o != nullptr ? o->get(key) : nullptr;
        v != nullptr && v->kind == json::Kind::number) {
      any = true;
      sum += v->number;
    }
  }
  if (any) json::set(out, key, json::make_number(sum));
}

Value make_bool(bool b) {
  Value v;
  v.kind = json::Kind::boolean;
  v.boolean = b;
  return v;
}

void add_buckets(Buckets& into, const Value* list) {
  if (list == nullptr) return;
  for (const Value& triple : list->items) {
    if (triple.items.size() != 3) continue;
    // Buckets join when both bounds are equal as doubles: [10, 20, 3] from one shard and [10, 20,
    // 4] from another become a count of 7 under (10, 20).
    into[{triple.items[0].number, triple.items[1].number}] += int_of(&triple.items[2]);
  }
}

double value_at(const Buckets& b, std::int64_t count, double p, double min, double max) {
  // The rank is rounded up to a whole sample: p 99 of 250 samples is 247.5, so rank 248.
  auto rank = static_cast<std::int64_t>(std::ceil(p / 100.0 * static_cast<double>(count)));
  rank = std::clamp<std::int64_t>(rank, 1, count);
  std::int64_t seen = 0;
  for (const auto& [bounds, n] : b) {
    seen += n;
    // Buckets come in ascending order, so the first one whose running count reaches the rank holds
    // it. A bucket's upper bound can lie beyond the largest sample: with bounds (90, 100) and a
    // max of 95 the answer is 95.
    if (seen >= rank) return std::clamp(bounds.second, min, max);
  }
  // Reached when the buckets hold fewer samples than count, as when a shard has latency figures
  // for a timing but no histogram of it.
  return max;
}

}  // namespace pellidor::report::merging

namespace pellidor::report {

namespace {

using json::Value;
using merging::Buckets;
using merging::int_of;
using merging::num_of;
using merging::path_of;
using merging::ShardFile;
using merging::summed_object;

// Reads one shard's file; an error message, or nothing.
std::optional<std::string> read_shard(const std::string& path, ShardFile* out) {
  out->path = path;
  const Value* shard = nullptr;
  auto error = json::read_lines(
      path, 64 * 1024, 64 << 20, [&](std::size_t line, std::string_view text, bool) {
        if (text.empty()) return true;
        auto parsed = json::parse(text);
        if (!parsed.value) {
          // The callback can only say stop, so the parse error leaves it in run_id, which is still
          // empty at this point. The check after the read returns it, and the real run id is
          // stored later.
          out->run_id = path + ":" + std::to_string(line) + ": " + parsed.error.message;
          return false;
        }
        const Value* type = parsed.value->get("type");
        // Lines of other types are passed over. Should a file hold several final lines, the last
        // one read is kept.
        if (type != nullptr && type->string == "final") {
          out->final = std::move(*parsed.value);
        } else if (type != nullptr && type->string == "second") {
          out->seconds.push_back(std::move(*parsed.value));
        }
        return true;
      });
  if (error) return *error;
  if (!out->run_id.empty()) return out->run_id;
  // A Value starts out null, so a final that is not an object here means no usable final line was
  // read.
  if (out->final.kind != json::Kind::object) return path + ": no final line (the run did not end)";
  shard = out->final.get("shard");
  if (shard == nullptr || shard->get("index") == nullptr) {
    return path + ": not a shard of a run (no shard object: was it run with --shard?)";
  }
  out->index = int_of(shard->get("index"));
  out->count = int_of(shard->get("count"));
  const Value* id = shard->get("run_id");
  out->run_id = id != nullptr ? id->string : "";
  // Taken from the shard object, not from the final line's own start_unix_ms. merge_seconds adds
  // each line's elapsed_ms to it to find the wall-clock second; merge_final uses the other one for
  // the merged start.
  out->start_ms = int_of(shard->get("start_unix_ms"));
  return std::nullopt;
}

// The shards in index order, or the reason they are not one run's.
std::optional<std::string> check_set(std::vector<ShardFile>& files) {
  const ShardFile& a = files.front();
  std::map<std::int64_t, const ShardFile*> by_index;
  for (const ShardFile& f : files) {
    if (f.run_id != a.run_id) {
      return f.path + " is a shard of run " + f.run_id + ", " + a.path + " of run " + a.run_id;
    }
    if (f.count != a.count) {
      return f.path + " is shard " + std::to_string(f.index) + "/" + std::to_string(f.count) +
             ", " + a.path + " one of " + std::to_string(a.count);
    }
    // emplace leaves an existing entry alone, so on a duplicate the iterator still leads to the
    // file met first and the message can name both.
    if (auto [it, fresh] = by_index.emplace(f.index, &f); !fresh) {
      return "shard " + std::to_string(f.index) + "/" + std::to_string(f.count) +
             " given twice: " + it->second->path + " and " + f.path;
    }
  }
  // Shard indexes count from 1. Given 1/3 and 3/3, the walk stops at 2 and reports 2/3 as missing.
  for (std::int64_t i = 1; i <= a.count; ++i) {
    if (by_index.count(i) == 0) {
      return "shard " + std::to_string(i) + "/" + std::to_string(a.count) + " of run " + a.run_id +
             " is missing";
    }
  }
  // Sorting comes last because the reference to the front file and the pointers in by_index refer
  // to places in this vector. Later steps rely on the order: the settings come from the front
  // file, and the per-shard served list follows file positions.
  std::sort(files.begin(), files.end(),
            [](const ShardFile& x, const ShardFile& y) { return x.index < y.index; });
  return std::nullopt;
}

Buckets merged_buckets(const std::vector<ShardFile>& files, const std::string& timing) {
  Buckets b;
  for (const ShardFile& f : files) {
    merging::add_buckets(b, path_of(f.final, {"histograms", timing.c_str(), "buckets"}));
  }
  return b;
}

// Works in two passes, since the spread needs the mean over all shards. Count, min, max, mean and
// stdev come from the shards' latency_us figures; just the percentiles use the buckets, so b must
// be the merged buckets of this same timing.
Value timing_figures(const std::vector<ShardFile>& files, const std::string& timing,
                     const Buckets& b) {
  std::int64_t count = 0;
  double min = 0, max = 0, weighted = 0;
  bool first = true;
  for (const ShardFile& f : files) {
    const Value* t = path_of(f.final, {"latency_us", timing.c_str()});
    if (t == nullptr) continue;
    const std::int64_t n = int_of(t->get("count"));
    // The first shard found sets min and max outright; otherwise the initial 0 would win every
    // comparison for min.
    min = first ? num_of(t->get("min")) : std::min(min, num_of(t->get("min")));
    max = first ? num_of(t->get("max")) : std::max(max, num_of(t->get("max")));
    first = false;
    count += n;
    // Means are weighted by sample count: 100 samples at 10 and 300 at 20 give 7000 / 400 = 17.5,
    // not 15.
    weighted += num_of(t->get("mean")) * static_cast<double>(n);
  }
  const double mean = count > 0 ? weighted / static_cast<double>(count) : 0;
  double spread = 0;
  for (const ShardFile& f : files) {
    const Value* t = path_of(f.final, {"latency_us", timing.c_str()});
    if (t == nullptr) continue;
    const double sd = num_of(t->get("stdev")), d = num_of(t->get("mean")) - mean;
    // A shard adds its own variance plus the squared distance of its mean from the merged one. Two
    // shards of 10 samples, means 10 and 20, both with stdev 0, have a merged mean of 15; the
    // spread is 10 * 25 + 10 * 25 = 500, and the stdev sqrt(500 / 20) = 5.
    spread += static_cast<double>(int_of(t->get("count"))) * (sd * sd + d * d);
  }
  Value o = json::make_object();
  json::set(o, "count", json::make_int(count));
  json::set(o, "min", json::make_number(min));
  json::set(o, "mean", json::make_number(mean));
  json::set(o, "stdev",
            json::make_number(count > 0 ? std::sqrt(spread / static_cast<double>(count)) : 0));
  const std::pair<const char*, double> levels[] = {{"p50", 50}, {"p75", 75},    {"p90", 90},
                                                   {"p99", 99}, {"p999", 99.9}, {"p9999", 99.99}};
  for (const auto& [name, p] : levels) {
    json::set(o, name, json::make_number(merging::value_at(b, count, p, min, max)));
  }
  json::set(o, "max", json::make_number(max));
  return o;
}

// Timing names are collected from the histograms, so a timing found in latency_us alone is not
// carried over.
void merge_timings(Value& out, const std::vector<ShardFile>& files) {
  std::vector<std::string> timings;
  for (const ShardFile& f : files) {
    const Value* h = f.final.get("histograms");
    if (h == nullptr) continue;
    for (const json::Member& m : h->members) {
      if (std::find(timings.begin(), timings.end(), m.key) == timings.end()) {
        timings.push_back(m.key);
      }
    }
  }
  Value latency = json::make_object();
  Value histograms = json::make_object();
  for (const std::string& t : timings) {
    // One merged set of buckets serves both the percentiles and the histogram written out, which
    // keeps the two in agreement.
    const Buckets b = merged_buckets(files, t);
    json::set(latency, t, timing_figures(files, t, b));
    Value h = json::make_object();
    json::set(h, "unit", json::make_string("us"));
    Value list = json::make_array();
    for (const auto& [bounds, n] : b) {
      Value triple = json::make_array();
      triple.items = {json::make_number(bounds.first), json::make_number(bounds.second),
                      json::make_int(n)};
      list.items.push_back(std::move(triple));
    }
    json::set(h, "buckets", std::move(list));
    json::set(histograms, t, std::move(h));
  }
  json::set(out, "latency_us", std::move(latency));
  json::set(out, "histograms", std::move(histograms));
}

// Shard 1's settings with the split totals summed back.
Value merged_settings(const std::vector<ShardFile>& files) {
  const Value* first = files.front().final.get("settings");
  Value s = first != nullptr ? *first : json::make_object();
  for (const char* key : {"threads", "max_requests", "rate"}) {
    const Value* v = s.get(key);
    // Shard 1 decides whether a key is summed: when it has no number there, its value stays as it
    // is, whatever the other shards hold.
    if (v == nullptr || v->kind != json::Kind::number) continue;
    double sum = 0;
    for (const ShardFile& f : files) sum += num_of(path_of(f.final, {"settings", key}));
    json::set(s, key, json::make_number(sum));
  }
  return s;
}

// The distinct strings of member `key` of the final lines, joined by ','.
std::string joined(const std::vector<ShardFile>& files, const char* key) {
  std::vector<std::string> seen;
  for (const ShardFile& f : files) {
    const Value* v = f.final.get(key);
    const std::string s = v != nullptr ? v->string : "";
    // A repeated string is listed once, in the order first met: hosts a, b, a become "a,b".
    if (std::find(seen.begin(), seen.end(), s) == seen.end()) seen.push_back(s);
  }
  std::string out;
  for (const std::string& s : seen) out += (out.empty() ? "" : ",") + s;
  return out;
}

Value merge_final(const std::vector<ShardFile>& files, const std::vector<Value>& seconds,
                  std::vector<std::string>* warnings) {
  const ShardFile& a = files.front();
  Value out = json::make_object();
  json::set(out, "type", json::make_string("final"));
  json::set(out, "version", json::make_string(joined(files, "version")));
  json::set(out, "host", json::make_string(joined(files, "host")));
  const ShardFile* earliest = &a;
  std::int64_t elapsed = 0;
  for (const ShardFile& f : files) {
    // The strict comparison keeps the lower shard index when two shards started at the same
    // millisecond.
    if (int_of(f.final.get("start_unix_ms")) < int_of(earliest->final.get("start_unix_ms"))) {
      earliest = &f;
    }
    // The longest single shard's run, not the span from the earliest start to the latest end.
    elapsed = std::max(elapsed, int_of(f.final.get("elapsed_ms")));
  }
  json::set(out, "start_time", json::make_string(joined({*earliest}, "start_time")));
  json::set(out, "start_unix_ms", json::make_int(int_of(earliest->final.get("start_unix_ms"))));
  json::set(out, "elapsed_ms", json::make_int(elapsed));
  json::set(out, "end", json::make_string(joined(files, "end")));
  Value shard = json::make_object();
  json::set(shard, "count", json::make_int(a.count));
  json::set(shard, "run_id", json::make_string(a.run_id));
  json::set(shard, "merged", merging::make_bool(true));
  json::set(out, "shard", std::move(shard));
  json::set(out, "settings", merged_settings(files));
  std::vector<const Value*> finals, totals, failures, handshakes;
  std::int64_t dropped = 0;
  for (const ShardFile& f : files) {
    finals.push_back(&f.final);
    totals.push_back(f.final.get("totals"));
    failures.push_back(f.final.get("failures"));
    // Shards without handshakes are filtered out here so that an empty list means the member is
    // omitted. Totals and failures may hold nulls, which summed_object skips, and are written in
    // any case.
    if (const Value* h = f.final.get("tls_handshakes")) handshakes.push_back(h);
    dropped += int_of(f.final.get("log_lines_dropped"));
  }
  json::set(out, "totals", summed_object(totals));
  if (!handshakes.empty()) json::set(out, "tls_handshakes", summed_object(handshakes));
  merge_timings(out, files);
  json::set(out, "failures", summed_object(failures));
  json::set(out, "log_lines_dropped", json::make_int(dropped));
  merging::set_summed(out, finals, "options_bytes_in");
  merging::set_summed(out, finals, "options_bytes_out");
  // Has to follow the totals and timings above, because the SLOs are judged on the figures already
  // set in out.
  merging::merge_judgements(out, files, warnings);
  merging::merge_pool(out, files, seconds);
  return out;
}

}  // namespace

// Stops at the first file that fails to read or at a set that doesn't fit together, returning the
// message without text. check_set also sorts the files, so it must run before anything is merged.
MergeResult merge_shards(const std::vector<std::string>& paths) {
  if (paths.empty()) return {std::nullopt, "no shard file given", {}};
  std::vector<ShardFile> files(paths.size());
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (auto error = read_shard(paths[i], &files[i])) return {std::nullopt, *error, {}};
  }
  if (auto error = check_set(files)) return {std::nullopt, *error, {}};
  MergeResult result;
  std::string text;
  // Kept as values and not just as text, because the final object's pool counts its limit seconds
  // over these merged lines.
  const std::vector<Value> seconds = merging::merge_seconds(files);
  for (const Value& line : seconds) text += json::to_text(line) + "\n";
  text += json::to_text(merge_final(files, seconds, &result.warnings)) + "\n";
  result.text = std::move(text);
  return result;
}

}  // namespace pellidor::report
