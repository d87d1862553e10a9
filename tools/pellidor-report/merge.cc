// merge: shards of one run into one run file.
#include "merge.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <set>

#include "json_out.h"

namespace pellidor::report {

namespace {

using json::Value;

struct ShardFile {
  std::string path;
  std::int64_t index = 0, count = 0, start_ms = 0;
  std::string run_id;
  std::vector<Value> seconds;
  Value final;
};

std::int64_t int_of(const Value* v) {
  if (v == nullptr || v->kind != json::Kind::number) return 0;
  return v->is_integer ? v->integer : static_cast<std::int64_t>(v->number);
}

double num_of(const Value* v) {
  return v != nullptr && v->kind == json::Kind::number ? v->number : 0;
}

const Value* path_of(const Value& v, std::initializer_list<const char*> keys) {
  const Value* at = &v;
  for (const char* k : keys) {
    if ((at = at->get(k)) == nullptr) return nullptr;
  }
  return at;
}

// Reads one shard's file; an error message, or nothing.
std::optional<std::string> read_shard(const std::string& path, ShardFile* out) {
  out->path = path;
  const Value* shard = nullptr;
  auto error = json::read_lines(
      path, 64 * 1024, 64 << 20, [&](std::size_t line, std::string_view text, bool) {
        if (text.empty()) return true;
        auto parsed = json::parse(text);
        if (!parsed.value) {
          out->run_id = path + ":" + std::to_string(line) + ": " + parsed.error.message;
          return false;
        }
        const Value* type = parsed.value->get("type");
        if (type != nullptr && type->string == "final") {
          out->final = std::move(*parsed.value);
        } else if (type != nullptr && type->string == "second") {
          out->seconds.push_back(std::move(*parsed.value));
        }
        return true;
      });
  if (error) return *error;
  if (!out->run_id.empty()) return out->run_id;
  if (out->final.kind != json::Kind::object) return path + ": no final line (the run did not end)";
  shard = out->final.get("shard");
  if (shard == nullptr || shard->get("index") == nullptr) {
    return path + ": not a shard of a run (no shard object: was it run with --shard?)";
  }
  out->index = int_of(shard->get("index"));
  out->count = int_of(shard->get("count"));
  const Value* id = shard->get("run_id");
  out->run_id = id != nullptr ? id->string : "";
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
    if (auto [it, fresh] = by_index.emplace(f.index, &f); !fresh) {
      return "shard " + std::to_string(f.index) + "/" + std::to_string(f.count) +
             " given twice: " + it->second->path + " and " + f.path;
    }
  }
  for (std::int64_t i = 1; i <= a.count; ++i) {
    if (by_index.count(i) == 0) {
      return "shard " + std::to_string(i) + "/" + std::to_string(a.count) + " of run " + a.run_id +
             " is missing";
    }
  }
  std::sort(files.begin(), files.end(),
            [](const ShardFile& x, const ShardFile& y) { return x.index < y.index; });
  return std::nullopt;
}

constexpr const char* kCounters[] = {"served", "in_bytes",    "out_bytes",
                                     "failed", "soft_failed", "missed"};
constexpr const char* kRates[] = {"served", "in_bytes", "out_bytes"};

// Sums of the shards' lines of one wall-clock second.
struct SecondGroup {
  std::int64_t elapsed_ms = 0;
  std::string phase;
  std::vector<const Value*> lines;  // per shard; null when it wrote none for the second
};

void merge_latency(Value& out, const std::vector<const Value*>& lines) {
  Value lat = json::make_object();
  std::vector<std::string> timings;
  for (const Value* l : lines) {
    const Value* t = l != nullptr ? l->get("latency_us") : nullptr;
    if (t == nullptr) continue;
    for (const json::Member& m : t->members) {
      if (std::find(timings.begin(), timings.end(), m.key) == timings.end()) {
        timings.push_back(m.key);
      }
    }
  }
  for (const std::string& name : timings) {
    Value o = json::make_object();
    std::int64_t count = 0;
    std::optional<double> min;
    std::map<std::string, double> top;
    std::vector<std::string> order;
    for (const Value* l : lines) {
      const Value* t = l != nullptr ? path_of(*l, {"latency_us", name.c_str()}) : nullptr;
      if (t == nullptr) continue;
      for (const json::Member& m : t->members) {
        if (m.key == "count") {
          count += int_of(&m.value);
        } else if (m.key == "min") {
          min = std::min(min.value_or(m.value.number), m.value.number);
        } else {
          if (top.count(m.key) == 0) order.push_back(m.key);
          top[m.key] = std::max(top[m.key], m.value.number);
        }
      }
    }
    json::set(o, "count", json::make_int(count));
    json::set(o, "min", json::make_number(min.value_or(0)));
    for (const std::string& k : order) json::set(o, k, json::make_number(top[k]));
    json::set(lat, name, std::move(o));
  }
  json::set(out, "latency_us", std::move(lat));
}

// Adds every numeric member of object `from` into `into` (by name).
void add_members(std::map<std::string, double>& into, std::vector<std::string>& order,
                 const Value* from) {
  if (from == nullptr) return;
  for (const json::Member& m : from->members) {
    if (m.value.kind != json::Kind::number) continue;
    if (into.count(m.key) == 0) order.push_back(m.key);
    into[m.key] += m.value.number;
  }
}

Value summed_object(const std::vector<const Value*>& objects) {
  std::map<std::string, double> sums;
  std::vector<std::string> order;
  for (const Value* o : objects) add_members(sums, order, o);
  Value out = json::make_object();
  for (const std::string& k : order) json::set(out, k, json::make_number(sums[k]));
  return out;
}

Value merge_second(std::int64_t t, const SecondGroup& g,
                   std::vector<std::map<std::string, std::int64_t>>& totals) {
  Value out = json::make_object();
  json::set(out, "type", json::make_string("second"));
  json::set(out, "t", json::make_int(t));
  json::set(out, "elapsed_ms", json::make_int(g.elapsed_ms));
  json::set(out, "phase", json::make_string(g.phase));
  for (const char* name : kCounters) {
    std::int64_t total = 0, delta = 0;
    for (std::size_t i = 0; i < g.lines.size(); ++i) {
      if (g.lines[i] != nullptr) {
        totals[i][name] = int_of(path_of(*g.lines[i], {name, "total"}));
        delta += int_of(path_of(*g.lines[i], {name, "delta"}));
      }
      total += totals[i][name];
    }
    Value c = json::make_object();
    json::set(c, "total", json::make_int(total));
    json::set(c, "delta", json::make_int(delta));
    json::set(out, name, std::move(c));
  }
  Value rate = json::make_object();
  Value per_shard = json::make_array();
  for (const char* name : kRates) {
    double sum = 0;
    for (const Value* l : g.lines) sum += l != nullptr ? num_of(path_of(*l, {"rate", name})) : 0;
    json::set(rate, name, json::make_number(sum));
  }
  for (const Value* l : g.lines) {
    per_shard.items.push_back(
        json::make_int(l != nullptr ? int_of(path_of(*l, {"served", "delta"})) : 0));
  }
  json::set(out, "rate", std::move(rate));
  merge_latency(out, g.lines);
  std::vector<const Value*> failures;
  for (const Value* l : g.lines) failures.push_back(l != nullptr ? l->get("failures") : nullptr);
  json::set(out, "failures", summed_object(failures));
  Value shards = json::make_object();
  json::set(shards, "served", std::move(per_shard));
  json::set(out, "shards", std::move(shards));
  return out;
}

std::vector<Value> merge_seconds(const std::vector<ShardFile>& files) {
  std::map<std::int64_t, SecondGroup> by_wall;
  for (std::size_t i = 0; i < files.size(); ++i) {
    for (const Value& line : files[i].seconds) {
      const std::int64_t elapsed = int_of(line.get("elapsed_ms"));
      const auto wall = static_cast<std::int64_t>(
          std::llround(static_cast<double>(files[i].start_ms + elapsed) / 1000.0));
      SecondGroup& g = by_wall[wall];
      if (g.lines.empty()) g.lines.assign(files.size(), nullptr);
      if (g.lines[i] != nullptr) continue;  // two lines of one shard in one second: keep the first
      g.lines[i] = &line;
      g.elapsed_ms = std::max(g.elapsed_ms, elapsed);
      const Value* phase = line.get("phase");
      if (g.phase.empty() && phase != nullptr) g.phase = phase->string;
    }
  }
  std::vector<Value> out;
  std::vector<std::map<std::string, std::int64_t>> totals(files.size());
  std::int64_t t = 0;
  for (const auto& [wall, g] : by_wall) out.push_back(merge_second(++t, g, totals));
  return out;
}

// One timing's merged histogram: (lower, upper) -> count, ascending.
using Buckets = std::map<std::pair<double, double>, std::int64_t>;

Buckets merged_buckets(const std::vector<ShardFile>& files, const std::string& timing) {
  Buckets b;
  for (const ShardFile& f : files) {
    const Value* h = path_of(f.final, {"histograms", timing.c_str(), "buckets"});
    if (h == nullptr) continue;
    for (const Value& triple : h->items) {
      if (triple.items.size() != 3) continue;
      b[{triple.items[0].number, triple.items[1].number}] += int_of(&triple.items[2]);
    }
  }
  return b;
}

// The value at percentile p as pellidor computes it.
double value_at(const Buckets& b, std::int64_t count, double p, double min, double max) {
  auto rank = static_cast<std::int64_t>(std::ceil(p / 100.0 * static_cast<double>(count)));
  rank = std::clamp<std::int64_t>(rank, 1, count);
  std::int64_t seen = 0;
  for (const auto& [bounds, n] : b) {
    seen += n;
    if (seen >= rank) return std::clamp(bounds.second, min, max);
  }
  return max;
}

Value timing_figures(const std::vector<ShardFile>& files, const std::string& timing,
                     const Buckets& b) {
  std::int64_t count = 0;
  double min = 0, max = 0, weighted = 0;
  bool first = true;
  for (const ShardFile& f : files) {
    const Value* t = path_of(f.final, {"latency_us", timing.c_str()});
    if (t == nullptr) continue;
    const std::int64_t n = int_of(t->get("count"));
    min = first ? num_of(t->get("min")) : std::min(min, num_of(t->get("min")));
    max = first ? num_of(t->get("max")) : std::max(max, num_of(t->get("max")));
    first = false;
    count += n;
    weighted += num_of(t->get("mean")) * static_cast<double>(n);
  }
  const double mean = count > 0 ? weighted / static_cast<double>(count) : 0;
  double spread = 0;
  for (const ShardFile& f : files) {
    const Value* t = path_of(f.final, {"latency_us", timing.c_str()});
    if (t == nullptr) continue;
    const double sd = num_of(t->get("stdev")), d = num_of(t->get("mean")) - mean;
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
    json::set(o, name, json::make_number(value_at(b, count, p, min, max)));
  }
  json::set(o, "max", json::make_number(max));
  return o;
}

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
    if (std::find(seen.begin(), seen.end(), s) == seen.end()) seen.push_back(s);
  }
  std::string out;
  for (const std::string& s : seen) out += (out.empty() ? "" : ",") + s;
  return out;
}

Value merge_final(const std::vector<ShardFile>& files) {
  const ShardFile& a = files.front();
  Value out = json::make_object();
  json::set(out, "type", json::make_string("final"));
  json::set(out, "version", json::make_string(joined(files, "version")));
  json::set(out, "host", json::make_string(joined(files, "host")));
  const ShardFile* earliest = &a;
  std::int64_t elapsed = 0;
  for (const ShardFile& f : files) {
    if (int_of(f.final.get("start_unix_ms")) < int_of(earliest->final.get("start_unix_ms"))) {
      earliest = &f;
    }
    elapsed = std::max(elapsed, int_of(f.final.get("elapsed_ms")));
  }
  json::set(out, "start_time", json::make_string(joined({*earliest}, "start_time")));
  json::set(out, "start_unix_ms", json::make_int(int_of(earliest->final.get("start_unix_ms"))));
  json::set(out, "elapsed_ms", json::make_int(elapsed));
  json::set(out, "end", json::make_string(joined(files, "end")));
  Value shard = json::make_object();
  json::set(shard, "count", json::make_int(a.count));
  json::set(shard, "run_id", json::make_string(a.run_id));
  Value merged;
  merged.kind = json::Kind::boolean;
  merged.boolean = true;
  json::set(shard, "merged", std::move(merged));
  json::set(out, "shard", std::move(shard));
  json::set(out, "settings", merged_settings(files));
  std::vector<const Value*> totals, failures, handshakes;
  std::int64_t dropped = 0;
  for (const ShardFile& f : files) {
    totals.push_back(f.final.get("totals"));
    failures.push_back(f.final.get("failures"));
    if (const Value* h = f.final.get("tls_handshakes")) handshakes.push_back(h);
    dropped += int_of(f.final.get("log_lines_dropped"));
  }
  json::set(out, "totals", summed_object(totals));
  if (!handshakes.empty()) json::set(out, "tls_handshakes", summed_object(handshakes));
  merge_timings(out, files);
  json::set(out, "failures", summed_object(failures));
  json::set(out, "log_lines_dropped", json::make_int(dropped));
  return out;
}

}  // namespace

MergeResult merge_shards(const std::vector<std::string>& paths) {
  if (paths.empty()) return {std::nullopt, "no shard file given"};
  std::vector<ShardFile> files(paths.size());
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (auto error = read_shard(paths[i], &files[i])) return {std::nullopt, *error};
  }
  if (auto error = check_set(files)) return {std::nullopt, *error};
  std::string text;
  for (const Value& line : merge_seconds(files)) text += json::to_text(line) + "\n";
  text += json::to_text(merge_final(files)) + "\n";
  return {std::move(text), ""};
}

}  // namespace pellidor::report
