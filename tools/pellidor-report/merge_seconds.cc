// merge_seconds: the shards' second lines on wall-clock seconds.
#include <algorithm>
#include <cmath>
#include <optional>

#include "json_out.h"
#include "merge_parts.h"

namespace pellidor::report::merging {

namespace {

constexpr const char* kCounters[] = {"served", "in_bytes",    "out_bytes",
                                     "failed", "soft_failed", "missed"};
// Counters ({total, delta}) some lines carry; merged when a line of the second has them.
constexpr const char* kOptionalCounters[] = {"options_bytes_in", "options_bytes_out"};
constexpr const char* kHandshakes[] = {"full", "resumed"};  // of "tls_handshakes", with TLS
constexpr const char* kRates[] = {"served", "in_bytes", "out_bytes"};

// The shards' lines of one wall-clock second.
struct SecondGroup {
  std::int64_t elapsed_ms = 0;
  std::string phase;
  // Per shard, its lines of the second in file order: none when it wrote
  // none, more than one when its lines landed on the same second (folded).
  std::vector<std::vector<const Value*>> lines;
  // Per shard, the elapsed_ms of its line before the first of these (0 for its first line).
  std::vector<std::int64_t> since_ms;
};

std::vector<const Value*> all_lines(const SecondGroup& g) {
  std::vector<const Value*> out;
  for (const auto& shard : g.lines) out.insert(out.end(), shard.begin(), shard.end());
  return out;
}

void merge_latency(Value& out, const std::vector<const Value*>& lines) {
  Value lat = json::make_object();
  std::vector<std::string> timings;
  for (const Value* l : lines) {
    const Value* t = l->get("latency_us");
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
      const Value* t = path_of(*l, {"latency_us", name.c_str()});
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

// The sum of member `name`'s deltas over `lines`.
std::int64_t delta_sum(const std::vector<const Value*>& lines, const char* name) {
  std::int64_t sum = 0;
  for (const Value* l : lines) sum += int_of(path_of(*l, {name, "delta"}));
  return sum;
}

// One shard's rate `name` in the second: its line's, or, for lines folded
// together, their summed deltas over the time they cover.
double shard_rate(const std::vector<const Value*>& lines, std::int64_t since_ms, const char* name) {
  if (lines.empty()) return 0;
  if (lines.size() == 1) return num_of(path_of(*lines.front(), {"rate", name}));
  const std::int64_t span_ms = int_of(lines.back()->get("elapsed_ms")) - since_ms;
  if (span_ms <= 0) return 0;
  return static_cast<double>(delta_sum(lines, name)) * 1000.0 / static_cast<double>(span_ms);
}

// Per shard, the latest total of each counter ("name" or "group.name").
using Totals = std::vector<std::map<std::string, std::int64_t>>;

// Counter `name` of object `group` of a line (of the line itself when group is null).
const Value* counter_of(const Value& line, const char* group, const char* name) {
  return group == nullptr ? line.get(name) : path_of(line, {group, name});
}

bool any_has(const SecondGroup& g, const char* group, const char* name) {
  for (const auto& shard : g.lines)
    for (const Value* l : shard)
      if (counter_of(*l, group, name) != nullptr) return true;
  return false;
}

// One counter merged: the shards' deltas summed, their latest totals summed.
Value merged_counter(const SecondGroup& g, const char* group, const char* name, Totals& totals) {
  const std::string key = group == nullptr ? name : std::string(group) + "." + name;
  std::int64_t total = 0, delta = 0;
  for (std::size_t i = 0; i < g.lines.size(); ++i) {
    for (const Value* l : g.lines[i]) {
      const Value* c = counter_of(*l, group, name);
      if (c == nullptr) continue;
      totals[i][key] = int_of(c->get("total"));
      delta += int_of(c->get("delta"));
    }
    total += totals[i][key];
  }
  Value c = json::make_object();
  json::set(c, "total", json::make_int(total));
  json::set(c, "delta", json::make_int(delta));
  return c;
}

void merge_counters(Value& out, const SecondGroup& g, Totals& totals) {
  for (const char* name : kCounters) json::set(out, name, merged_counter(g, nullptr, name, totals));
  for (const char* name : kOptionalCounters) {
    if (any_has(g, nullptr, name)) json::set(out, name, merged_counter(g, nullptr, name, totals));
  }
  if (!any_has(g, nullptr, "tls_handshakes")) return;
  Value h = json::make_object();
  for (const char* name : kHandshakes)
    json::set(h, name, merged_counter(g, "tls_handshakes", name, totals));
  json::set(out, "tls_handshakes", std::move(h));
}

// "workers" (the open-loop pool of each shard): the pools are apart, so
// running workers and busy seconds are summed, the exhausted time is the
// longest of the shards' (each shard's lines of the second summed) and the
// workers were the limit when they were in any shard; nothing when no line
// of the second has one.
void merge_pool(Value& out, const SecondGroup& g) {
  bool any = false, limit = false;
  std::int64_t running = 0;
  double busy_s = 0, exhausted_ms = 0;
  for (const auto& shard : g.lines) {
    double shard_exhausted = 0;
    const Value* last = nullptr;
    for (const Value* l : shard) {
      const Value* w = l->get("workers");
      if (w == nullptr) continue;
      any = true;
      last = w;
      busy_s += num_of(w->get("busy_s"));
      shard_exhausted += num_of(w->get("exhausted_ms"));
      limit = limit || bool_of(w->get("limit"));
    }
    if (last != nullptr) running += int_of(last->get("running"));
    exhausted_ms = std::max(exhausted_ms, shard_exhausted);
  }
  if (!any) return;
  Value w = json::make_object();
  json::set(w, "running", json::make_int(running));
  json::set(w, "busy_s", json::make_number(busy_s));
  json::set(w, "exhausted_ms", json::make_number(exhausted_ms));
  json::set(w, "limit", make_bool(limit));
  json::set(out, "workers", std::move(w));
}

Value merge_second(std::int64_t t, const SecondGroup& g, Totals& totals) {
  Value out = json::make_object();
  json::set(out, "type", json::make_string("second"));
  json::set(out, "t", json::make_int(t));
  json::set(out, "elapsed_ms", json::make_int(g.elapsed_ms));
  json::set(out, "phase", json::make_string(g.phase));
  merge_counters(out, g, totals);
  Value rate = json::make_object();
  for (const char* name : kRates) {
    double sum = 0;
    for (std::size_t i = 0; i < g.lines.size(); ++i)
      sum += shard_rate(g.lines[i], g.since_ms[i], name);
    json::set(rate, name, json::make_number(sum));
  }
  json::set(out, "rate", std::move(rate));
  const std::vector<const Value*> lines = all_lines(g);
  set_summed(out, lines, "target");  // open-loop starts due in the second
  merge_pool(out, g);
  merge_latency(out, lines);
  std::vector<const Value*> failures, verdicts;
  for (const Value* l : lines) {
    failures.push_back(l->get("failures"));
    if (const Value* v = l->get("verdicts")) verdicts.push_back(v);
  }
  json::set(out, "failures", summed_object(failures));
  if (!verdicts.empty()) json::set(out, "verdicts", summed_object(verdicts));
  Value per_shard = json::make_array();
  for (const auto& shard : g.lines)
    per_shard.items.push_back(json::make_int(delta_sum(shard, "served")));
  Value shards = json::make_object();
  json::set(shards, "served", std::move(per_shard));
  json::set(out, "shards", std::move(shards));
  return out;
}

}  // namespace

std::vector<Value> merge_seconds(const std::vector<ShardFile>& files) {
  std::map<std::int64_t, SecondGroup> by_wall;
  for (std::size_t i = 0; i < files.size(); ++i) {
    std::int64_t before = 0;
    for (const Value& line : files[i].seconds) {
      const std::int64_t elapsed = int_of(line.get("elapsed_ms"));
      const auto wall = static_cast<std::int64_t>(
          std::llround(static_cast<double>(files[i].start_ms + elapsed) / 1000.0));
      SecondGroup& g = by_wall[wall];
      if (g.lines.empty()) {
        g.lines.assign(files.size(), {});
        g.since_ms.assign(files.size(), 0);
      }
      if (g.lines[i].empty()) g.since_ms[i] = before;
      g.lines[i].push_back(&line);
      before = elapsed;
      g.elapsed_ms = std::max(g.elapsed_ms, elapsed);
      const Value* phase = line.get("phase");
      if (g.phase.empty() && phase != nullptr) g.phase = phase->string;
    }
  }
  std::vector<Value> out;
  Totals totals(files.size());
  std::int64_t t = 0;
  for (const auto& [wall, g] : by_wall) out.push_back(merge_second(++t, g, totals));
  return out;
}

}  // namespace pellidor::report::merging
