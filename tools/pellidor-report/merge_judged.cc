// merge_judged: the merged final object's verdicts, classes, TLS, SLOs and pool.
#include <algorithm>

#include "json_out.h"
#include "merge_parts.h"

namespace pellidor::report::merging {

namespace {

// The merged "verdicts" object; nothing when no shard has one.
void merge_verdicts(Value& out, const std::vector<ShardFile>& files) {
  std::vector<const Value*> verdicts;
  for (const ShardFile& f : files) {
    if (const Value* v = f.final.get("verdicts")) verdicts.push_back(v);
  }
  if (!verdicts.empty()) json::set(out, "verdicts", summed_object(verdicts));
}

// One class of the body mix as the shards saw it.
struct ClassSum {
  std::string name;
  std::int64_t count = 0;
  double p50_us = 0, p99_us = 0;
  std::vector<const Value*> verdicts;
};

Value class_object(const ClassSum& c) {
  Value o = json::make_object();
  json::set(o, "name", json::make_string(c.name));
  json::set(o, "count", json::make_int(c.count));
  json::set(o, "p50_us", json::make_number(c.p50_us));
  json::set(o, "p99_us", json::make_number(c.p99_us));
  if (!c.verdicts.empty()) json::set(o, "verdicts", summed_object(c.verdicts));
  return o;
}

// The merged "classes" array, by name in the order first met; nothing when
// no shard has one.
void merge_classes(Value& out, const std::vector<ShardFile>& files) {
  std::vector<ClassSum> sums;
  bool any = false;
  for (const ShardFile& f : files) {
    const Value* classes = f.final.get("classes");
    if (classes == nullptr || classes->kind != json::Kind::array) continue;
    any = true;
    for (const Value& c : classes->items) {
      const Value* name = c.get("name");
      if (name == nullptr || name->kind != json::Kind::string) continue;
      auto at = std::find_if(sums.begin(), sums.end(),
                             [&](const ClassSum& s) { return s.name == name->string; });
      if (at == sums.end()) at = sums.insert(sums.end(), ClassSum{name->string, 0, 0, 0, {}});
      at->count += int_of(c.get("count"));
      at->p50_us = std::max(at->p50_us, num_of(c.get("p50_us")));
      at->p99_us = std::max(at->p99_us, num_of(c.get("p99_us")));
      if (const Value* v = c.get("verdicts")) at->verdicts.push_back(v);
    }
  }
  if (!any) return;
  Value list = json::make_array();
  for (const ClassSum& c : sums) list.items.push_back(class_object(c));
  json::set(out, "classes", std::move(list));
}

// "tls_version" or "tls_cipher": the shards' string when they agree,
// "mixed" when two differ, null when none has one (a shard that made no
// handshake writes null and is left aside); nothing when no shard has the
// member (a run without TLS).
void merge_tls_text(Value& out, const std::vector<ShardFile>& files, const char* key) {
  bool present = false;
  Value merged;  // null
  for (const ShardFile& f : files) {
    const Value* v = f.final.get(key);
    if (v == nullptr) continue;
    present = true;
    if (v->kind != json::Kind::string) continue;
    if (merged.kind == json::Kind::null) {
      merged = *v;
    } else if (merged.string != v->string) {
      merged = json::make_string("mixed");
    }
  }
  if (present) json::set(out, key, std::move(merged));
}

}  // namespace

// The merged final "workers" (the shards' pools): the workers at the start,
// that ran and that the rate needs summed, as is --max-workers (each
// shard's own ceiling); the run's length and the exhausted share the
// largest of the shards'; the seconds in which the workers were the limit
// counted on the merged seconds; nothing when no shard has one.
void merge_pool(Value& out, const std::vector<ShardFile>& files,
                const std::vector<Value>& seconds) {
  std::vector<const Value*> pools;
  for (const ShardFile& f : files) {
    if (const Value* w = f.final.get("workers")) pools.push_back(w);
  }
  if (pools.empty()) return;
  std::int64_t start = 0, ran = 0, most = 0, needed = 0, run_seconds = 0, limit_seconds = 0;
  double share = 0;
  bool limited = false;
  for (const Value* w : pools) {
    start += int_of(w->get("start"));
    ran += int_of(w->get("ran"));
    most += int_of(w->get("max"));
    needed += int_of(w->get("needed"));
    run_seconds = std::max(run_seconds, int_of(w->get("run_seconds")));
    share = std::max(share, num_of(w->get("exhausted_share")));
    limited = limited || bool_of(w->get("limit"));
  }
  for (const Value& s : seconds) {
    if (bool_of(path_of(s, {"workers", "limit"}))) ++limit_seconds;
  }
  Value w = json::make_object();
  json::set(w, "start", json::make_int(start));
  json::set(w, "ran", json::make_int(ran));
  json::set(w, "max", json::make_int(most));
  json::set(w, "limit_seconds", json::make_int(limit_seconds));
  json::set(w, "run_seconds", json::make_int(run_seconds));
  json::set(w, "exhausted_share", json::make_number(share));
  json::set(w, "needed", json::make_int(needed));
  json::set(w, "limit", make_bool(limited));
  json::set(out, "workers", std::move(w));
}

void merge_judgements(Value& out, const std::vector<ShardFile>& files,
                      std::vector<std::string>* warnings) {
  merge_verdicts(out, files);
  merge_tls_text(out, files, "tls_version");
  merge_tls_text(out, files, "tls_cipher");
  Value slo = judge_slos(out, files, warnings);
  if (!slo.items.empty()) json::set(out, "slo", std::move(slo));
  merge_classes(out, files);
}

}  // namespace pellidor::report::merging
