// pellidor-report --merge on crafted shard files: two shards of one run
// whose lines and final objects are written from the figures below, so each
// expectation is a sum or a rule over those figures. The merged file is read
// back as JSON: the lines of a shard that land on one wall-clock second
// folded.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "json.h"
#include "page_util.h"
#include "process.h"
#include "temp_dir.h"

namespace pellidor::report {
namespace {

using json::Value;
using pellidor::test::Process;
using pellidor::test::TempDir;
using namespace std::chrono_literals;

constexpr std::int64_t kStart = 1800000000000;  // shard 1's start, unix ms
constexpr const char* kVerdicts[] = {"clean", "modified", "blocked"};
constexpr const char* kCounters[] = {"served", "failed",   "soft_failed",
                                     "missed", "in_bytes", "out_bytes"};

// One second line of a shard; in_bytes and out_bytes are 100 and 200 a served exchange.
struct LineSpec {
  std::int64_t elapsed_ms;
  const char* phase;
  std::int64_t served, failed, soft_failed, missed;
  std::int64_t p99_us;                   // the second's exchange p99 (and p90, max)
  std::array<std::int64_t, 3> verdicts;  // clean, modified, blocked
  const char* cause;                     // the cause of `failed`; null when none
};

struct Bucket {
  std::int64_t lower, upper, count;
};

struct ClassSpec {
  std::string name;
  std::int64_t count;
  double p50_us, p99_us;
  std::array<std::int64_t, 3> verdicts;
};

struct ShardSpec {
  std::int64_t start_ms;
  std::vector<LineSpec> lines;
  std::vector<Bucket> buckets;  // the exchange histogram of the final object
  double min_us, max_us, mean_us;
  std::vector<ClassSpec> classes;
  std::string extra;       // members added to the final object as they are ("slo", TLS, ...)
  std::string timings;     // members added to its "latency_us" after "exchange"
  std::string histograms;  // members added to its "histograms" after "exchange"
};

std::string num(double v, const char* format = "%.3f") {
  char buf[40];
  std::snprintf(buf, sizeof buf, format, v);
  return buf;
}

std::string counter(const char* name, std::int64_t total, std::int64_t delta) {
  return "\"" + std::string(name) + "\":{\"total\":" + std::to_string(total) +
         ",\"delta\":" + std::to_string(delta) + "}";
}

std::string verdicts_json(const std::array<std::int64_t, 3>& v) {
  std::string out = "{";
  for (std::size_t i = 0; i < 3; ++i)
    out += std::string(i ? "," : "") + "\"" + kVerdicts[i] + "\":" + std::to_string(v[i]);
  return out + "}";
}

// A line's own value of counter `name`.
std::int64_t own(const LineSpec& l, const std::string& name) {
  if (name == "served") return l.served;
  if (name == "failed") return l.failed;
  if (name == "soft_failed") return l.soft_failed;
  if (name == "missed") return l.missed;
  return l.served * (name == "in_bytes" ? 100 : 200);
}

// Second lines as pellidor writes them (rates over the line's own interval).
std::string second_lines(const ShardSpec& s, std::map<std::string, std::int64_t>& totals) {
  std::string out;
  std::int64_t before = 0, t = 0;
  for (const LineSpec& l : s.lines) {
    const double span_s = static_cast<double>(l.elapsed_ms - before) / 1000;
    out += "{\"type\":\"second\",\"t\":" + std::to_string(++t) +
           ",\"elapsed_ms\":" + std::to_string(l.elapsed_ms) + ",\"phase\":\"" + l.phase + "\"";
    for (const char* c : kCounters) out += "," + counter(c, totals[c] += own(l, c), own(l, c));
    out += ",\"rate\":{\"served\":" + num(double(l.served) / span_s) +
           ",\"in_bytes\":" + num(double(own(l, "in_bytes")) / span_s) +
           ",\"out_bytes\":" + num(double(own(l, "out_bytes")) / span_s) + "}";
    const std::string p99 = std::to_string(l.p99_us);
    out += ",\"latency_us\":{\"exchange\":{\"count\":" + std::to_string(l.served) +
           ",\"min\":1001,\"p50\":1010,\"p90\":" + p99 + ",\"p99\":" + p99 + ",\"p999\":" + p99 +
           ",\"max\":" + p99 + "}},\"failures\":{";
    if (l.cause != nullptr) out += "\"" + std::string(l.cause) + "\":" + std::to_string(l.failed);
    out += "},\"verdicts\":" + verdicts_json(l.verdicts) + "}\n";
    before = l.elapsed_ms;
  }
  return out;
}

std::string final_line(const ShardSpec& s, int index, std::map<std::string, std::int64_t> totals) {
  std::array<std::int64_t, 3> verdicts{};
  std::map<std::string, std::int64_t> causes;
  for (const LineSpec& l : s.lines) {
    for (std::size_t i = 0; i < 3; ++i) verdicts[i] += l.verdicts[i];
    if (l.cause != nullptr) causes[l.cause] += l.failed;
  }
  std::string out =
      "{\"type\":\"final\",\"version\":\"1.0.0\",\"host\":\"h\",\"start_time\":\"x\","
      "\"start_unix_ms\":" +
      std::to_string(s.start_ms) + ",\"elapsed_ms\":" + std::to_string(s.lines.back().elapsed_ms) +
      ",\"end\":\"duration\"," + "\"shard\":{\"index\":" + std::to_string(index) +
      ",\"count\":2,\"run_id\":\"r-1\",\"start_unix_ms\":" + std::to_string(s.start_ms) +
      "},\"settings\":{\"threads\":2},\"totals\":{";
  for (const char* c : kCounters)
    out += std::string(c == kCounters[0] ? "" : ",") + "\"" + c + "\":" + std::to_string(totals[c]);
  out += "},\"latency_us\":{\"exchange\":{\"count\":" + std::to_string(totals["served"]) +
         ",\"min\":" + num(s.min_us) + ",\"mean\":" + num(s.mean_us) +
         ",\"stdev\":10,\"p50\":1015" +
         ",\"p75\":1015,\"p90\":1015,\"p99\":1015,\"p999\":1015,\"p9999\":1015,\"max\":" +
         num(s.max_us) + "}" + s.timings + "},\"failures\":{";
  for (const auto& [cause, n] : causes)
    out += std::string(cause == causes.begin()->first ? "" : ",") + "\"" + cause +
           "\":" + std::to_string(n);
  out += "},\"verdicts\":" + verdicts_json(verdicts) + ",\"log_lines_dropped\":0";
  out += s.extra;
  if (!s.classes.empty()) {
    out += ",\"classes\":[";
    for (const ClassSpec& c : s.classes)
      out += std::string(&c == &s.classes.front() ? "" : ",") + "{\"name\":\"" + c.name +
             "\",\"count\":" + std::to_string(c.count) + ",\"p50_us\":" + num(c.p50_us) +
             ",\"p99_us\":" + num(c.p99_us) + ",\"verdicts\":" + verdicts_json(c.verdicts) + "}";
    out += "]";
  }
  out += ",\"histograms\":{\"exchange\":{\"unit\":\"us\",\"buckets\":[";
  for (const Bucket& b : s.buckets)
    out += std::string(&b == &s.buckets.front() ? "" : ",") + "[" + std::to_string(b.lower) + "," +
           std::to_string(b.upper) + "," + std::to_string(b.count) + "]";
  return out + "]}" + s.histograms + "}}\n";
}

std::string shard_file(const ShardSpec& s, int index) {
  std::map<std::string, std::int64_t> totals;
  std::string text = second_lines(s, totals);
  return text + final_line(s, index, totals);
}

// The two shards. Shard 2 starts 300 ms after shard 1, and each shard's
// stop line lands on the wall-clock second of its last full second.
ShardSpec shard1() {
  return {kStart,
          {{1000, "run", 10, 1, 0, 0, 3000, {8, 1, 1}, "icap.500 Server Error"},
           {2000, "run", 12, 0, 0, 1, 2500, {12, 0, 0}, nullptr},
           {2004, "stop", 3, 1, 0, 0, 9050, {2, 1, 0}, "timeout"}},
          {{1000, 1015, 20}, {2000, 2015, 4}, {9040, 9055, 1}},
          1002,
          9050,
          1400.5,
          {{"small", 20, 1010, 2015, {18, 1, 1}}, {"<b>big</b>", 5, 2010, 9050, {4, 1, 0}}},
          "",
          "",
          ""};
}

ShardSpec shard2() {
  return {kStart + 300,
          {{1000, "run", 7, 0, 0, 0, 2000, {7, 0, 0}, nullptr},
           {2000, "run", 9, 0, 1, 0, 3010, {8, 1, 0}, nullptr},
           {2010, "stop", 2, 0, 0, 0, 1200, {1, 0, 1}, nullptr}},
          {{1000, 1015, 15}, {3000, 3015, 3}},
          1001,
          3010,
          1300.25,
          {{"<b>big</b>", 3, 3005, 3010, {2, 1, 0}}, {"medium", 15, 1010, 1015, {14, 0, 1}}},
          "",
          "",
          ""};
}

struct Merged {
  int code = -1;
  std::string err, path;
  std::vector<Value> seconds;
  Value final;
};

Merged merge(const TempDir& dir, const std::vector<ShardSpec>& shards) {
  std::vector<std::string> args = {"--merge"};
  for (std::size_t i = 0; i < shards.size(); ++i)
    args.push_back(dir.Write("shard" + std::to_string(i + 1) + ".json",
                             shard_file(shards[i], static_cast<int>(i + 1))));
  Merged m;
  m.path = dir.File("merged.json");
  args.insert(args.end(), {"-o", m.path});
  auto p = Process::Start(PELLIDOR_REPORT_BIN, args);
  if (!p) return m;
  auto st = p->Wait(60s);
  m.code = st.exited ? st.code : -1;
  m.err = p->Stderr();
  std::string text = pellidor::test::ReadFile(m.path);
  for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
    auto parsed = json::parse(std::string_view(text).substr(at, end - at));
    if (!parsed.value) continue;
    const Value* type = parsed.value->get("type");
    if (type != nullptr && type->string == "second") m.seconds.push_back(*parsed.value);
    if (type != nullptr && type->string == "final") m.final = *parsed.value;
  }
  return m;
}

double at(const Value& v, std::initializer_list<const char*> keys) {
  const Value* x = &v;
  for (const char* k : keys) {
    x = x->get(k);
    if (x == nullptr) {
      ADD_FAILURE() << "no member " << k;
      return -1;
    }
  }
  return x->number;
}

// Per wall-clock second (start plus elapsed, to the nearest second), each
// shard's lines that land on it.
using ByWall = std::map<std::int64_t, std::vector<std::vector<const LineSpec*>>>;
ByWall by_wall_second(const std::vector<ShardSpec>& shards) {
  ByWall by_wall;
  for (std::size_t i = 0; i < shards.size(); ++i)
    for (const LineSpec& l : shards[i].lines) {
      auto& g = by_wall[std::llround(double(shards[i].start_ms + l.elapsed_ms) / 1000.0)];
      g.resize(shards.size());
      g[i].push_back(&l);
    }
  return by_wall;
}

TEST(ReportMerge, FoldsTheLinesOfAShardThatLandOnOneSecond) {
  TempDir dir;
  const std::vector<ShardSpec> shards = {shard1(), shard2()};
  // The crafted shards put two of their lines on their last second.
  const ByWall by_wall = by_wall_second(shards);
  ASSERT_EQ(by_wall.rbegin()->second[0].size(), 2u);
  ASSERT_EQ(by_wall.rbegin()->second[1].size(), 2u);

  Merged m = merge(dir, shards);
  ASSERT_EQ(m.code, 0) << m.err;
  ASSERT_EQ(m.seconds.size(), by_wall.size());
  std::map<std::string, double> summed;
  std::size_t k = 0;
  for (const auto& [wall, groups] : by_wall) {
    const Value& s = m.seconds[k++];
    SCOPED_TRACE("second " + std::to_string(k));
    for (const char* c : kCounters) {
      std::int64_t want = 0;
      for (const auto& g : groups)
        for (const LineSpec* l : g) want += own(*l, c);
      EXPECT_EQ(at(s, {c, "delta"}), double(want)) << c;
      summed[c] += at(s, {c, "delta"});
    }
    double rate = 0, p99 = 0;
    std::int64_t count = 0, timeouts = 0;
    std::array<std::int64_t, 3> verdicts{};
    const Value* per_shard = s.get("shards") ? s.get("shards")->get("served") : nullptr;
    ASSERT_TRUE(per_shard != nullptr && per_shard->items.size() == groups.size());
    for (std::size_t i = 0; i < groups.size(); ++i) {
      double span_ms = 0, served = 0;  // the shard's lines: the time they cover, their exchanges
      for (const LineSpec* l : groups[i]) {
        const std::int64_t before = l == &shards[i].lines.front() ? 0 : (l - 1)->elapsed_ms;
        span_ms += double(l->elapsed_ms - before);
        served += double(l->served);
        count += l->served;
        p99 = std::max(p99, double(l->p99_us));
        if (l->cause != nullptr && std::string(l->cause) == "timeout") timeouts += l->failed;
        for (std::size_t v = 0; v < 3; ++v) verdicts[v] += l->verdicts[v];
      }
      if (span_ms > 0) rate += served * 1000 / span_ms;
      EXPECT_EQ(per_shard->items[i].number, served) << "shard " << i + 1;
    }
    EXPECT_NEAR(at(s, {"rate", "served"}), rate, 0.002);
    EXPECT_EQ(at(s, {"latency_us", "exchange", "count"}), double(count));
    EXPECT_EQ(at(s, {"latency_us", "exchange", "p99"}), p99);
    for (std::size_t v = 0; v < 3; ++v)
      EXPECT_EQ(at(s, {"verdicts", kVerdicts[v]}), double(verdicts[v])) << kVerdicts[v];
    if (timeouts > 0) {
      EXPECT_EQ(at(s, {"failures", "timeout"}), double(timeouts));
    }
  }
  // The merged deltas add up to the merged totals, and to the shards' totals.
  for (const char* c : kCounters) {
    EXPECT_EQ(summed[c], at(m.seconds.back(), {c, "total"})) << c;
    EXPECT_EQ(summed[c], at(m.final, {"totals", c})) << c;
  }
}

}  // namespace
}  // namespace pellidor::report
