// pellidor-report --merge on crafted shard files: two shards of one run
// whose lines and final objects are written from the figures below, so each
// expectation is a sum or a rule over those figures. The merged file is read
// back as JSON and shown on a page: the lines of a shard that land on one
// wall-clock second folded (every counter, the OPTIONS bytes and TLS
// handshakes too, adding up to the totals), the verdicts, classes and TLS
// texts merged, the SLOs judged anew on the merged figures (or left out
// with a warning).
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
// Counters only some runs' lines carry (OPTIONS bytes, TLS handshakes).
constexpr const char* kMoreCounters[] = {"options_bytes_in", "options_bytes_out",
                                         "tls_handshakes.full", "tls_handshakes.resumed"};

// One second line of a shard. in_bytes and out_bytes are 100 and 200 a
// served exchange, the OPTIONS bytes 17 and 13; a line counts one full TLS
// handshake and one resumed a served exchange; its target is its served
// and missed starts.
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

// `text` as the page writes it.
std::string escaped(const std::string& text) {
  std::string out;
  for (char c : text) {
    out += c == '<' ? "&lt;" : c == '>' ? "&gt;" : c == '&' ? "&amp;" : std::string(1, c);
  }
  return out;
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
  if (name == "tls_handshakes.full") return 1;
  if (name == "tls_handshakes.resumed") return l.served;
  if (name == "options_bytes_in" || name == "options_bytes_out")
    return l.served * (name == "options_bytes_in" ? 17 : 13);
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
    out += ",\"tls_handshakes\":{";
    for (const char* c : {"full", "resumed"}) {
      const std::string name = std::string("tls_handshakes.") + c;
      out += std::string(*c == 'f' ? "" : ",") +
             counter(c, totals[name] += own(l, name), own(l, name));
    }
    out += "},\"rate\":{\"served\":" + num(double(l.served) / span_s) +
           ",\"in_bytes\":" + num(double(own(l, "in_bytes")) / span_s) +
           ",\"out_bytes\":" + num(double(own(l, "out_bytes")) / span_s) + "}";
    for (const char* c : {"options_bytes_in", "options_bytes_out"})
      out += "," + counter(c, totals[c] += own(l, c), own(l, c));
    out += ",\"target\":" + std::to_string(l.served + l.missed);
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
  out += ",\"tls_handshakes\":{\"full\":" + std::to_string(totals["tls_handshakes.full"]) +
         ",\"resumed\":" + std::to_string(totals["tls_handshakes.resumed"]) + "}";
  for (const char* c : {"options_bytes_in", "options_bytes_out"})
    out += ",\"" + std::string(c) + "\":" + std::to_string(totals[c]);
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

std::vector<std::string> all_counters() {
  std::vector<std::string> out(std::begin(kCounters), std::end(kCounters));
  out.insert(out.end(), std::begin(kMoreCounters), std::end(kMoreCounters));
  return out;
}

// Field `field` ("total", "delta") of counter `name` of a second line ("group.name": nested).
double counter_at(const Value& v, const std::string& name, const char* field) {
  const std::size_t dot = name.find('.');
  if (dot == std::string::npos) return at(v, {name.c_str(), field});
  const std::string group = name.substr(0, dot), member = name.substr(dot + 1);
  return at(v, {group.c_str(), member.c_str(), field});
}

// Counter `name`'s total in a final object: in "totals", or of its own.
double final_total(const Value& final, const std::string& name) {
  if (std::find(std::begin(kCounters), std::end(kCounters), name) != std::end(kCounters))
    return at(final, {"totals", name.c_str()});
  const std::size_t dot = name.find('.');
  if (dot == std::string::npos) return at(final, {name.c_str()});
  return at(final, {"tls_handshakes", name.substr(dot + 1).c_str()});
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
    std::int64_t target = 0;
    for (const auto& g : groups)
      for (const LineSpec* l : g) target += l->served + l->missed;
    EXPECT_EQ(at(s, {"target"}), double(target));
    for (const std::string& c : all_counters()) {
      std::int64_t want = 0;
      for (const auto& g : groups)
        for (const LineSpec* l : g) want += own(*l, c);
      EXPECT_EQ(counter_at(s, c, "delta"), double(want)) << c;
      summed[c] += counter_at(s, c, "delta");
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
  for (const std::string& c : all_counters()) {
    EXPECT_EQ(summed[c], counter_at(m.seconds.back(), c, "total")) << c;
    EXPECT_EQ(summed[c], final_total(m.final, c)) << c;
  }
}

TEST(ReportMerge, SumsTheVerdictsAndMatchesTheClassesByName) {
  TempDir dir;
  const std::vector<ShardSpec> shards = {shard1(), shard2()};
  Merged m = merge(dir, shards);
  ASSERT_EQ(m.code, 0) << m.err;
  EXPECT_EQ(m.err, "");
  const std::string page = test::page_of({m.path});
  const std::string table = test::element(page, "table", "verdicts-table");
  for (std::size_t v = 0; v < 3; ++v) {
    std::int64_t want = 0;
    for (const ShardSpec& s : shards)
      for (const LineSpec& l : s.lines) want += l.verdicts[v];
    EXPECT_EQ(at(m.final, {"verdicts", kVerdicts[v]}), double(want)) << kVerdicts[v];
    EXPECT_NE(table.find("<td data-verdict=\"" + std::string(kVerdicts[v]) + "\">" +
                         std::to_string(want) + "</td>"),
              std::string::npos)
        << table;
  }
  EXPECT_NE(page.find("id=\"chart-verdicts-r0\""), std::string::npos);

  // The classes by name, in the order first met; p50 and p99 the largest.
  std::vector<ClassSpec> want;
  for (const ShardSpec& s : shards)
    for (const ClassSpec& c : s.classes) {
      auto it = std::find_if(want.begin(), want.end(), [&](auto& w) { return w.name == c.name; });
      if (it == want.end()) {
        want.push_back(c);
        continue;
      }
      it->count += c.count;
      it->p50_us = std::max(it->p50_us, c.p50_us);
      it->p99_us = std::max(it->p99_us, c.p99_us);
      for (std::size_t v = 0; v < 3; ++v) it->verdicts[v] += c.verdicts[v];
    }
  ASSERT_EQ(want.size(), 3u);  // one class in both shards
  const Value* classes = m.final.get("classes");
  ASSERT_TRUE(classes != nullptr);
  ASSERT_EQ(classes->items.size(), want.size());
  const std::string class_table = test::element(page, "table", "classes-r0");
  const std::string chart = test::element(page, "svg", "chart-classes-r0");
  for (std::size_t i = 0; i < want.size(); ++i) {
    const Value& c = classes->items[i];
    SCOPED_TRACE(want[i].name);
    EXPECT_EQ(c.get("name")->string, want[i].name);
    EXPECT_EQ(at(c, {"count"}), double(want[i].count));
    EXPECT_EQ(at(c, {"p50_us"}), want[i].p50_us);
    EXPECT_EQ(at(c, {"p99_us"}), want[i].p99_us);
    for (std::size_t v = 0; v < 3; ++v)
      EXPECT_EQ(at(c, {"verdicts", kVerdicts[v]}), double(want[i].verdicts[v]));
    std::string row =
        "<tr><th>" + escaped(want[i].name) + "</th><td>" + std::to_string(want[i].count) + "</td>";
    EXPECT_NE(class_table.find(row), std::string::npos) << class_table;
    std::string dots = test::element(chart, "g", "chart-classes-r0-c" + std::to_string(i));
    EXPECT_NE(dots.find("class=\"dot p99\" data-us=\"" + num(want[i].p99_us, "%.1f") + "\""),
              std::string::npos)
        << dots;
  }
}

TEST(ReportMerge, KeepsTheTlsTextsTheShardsAgreeOn) {
  // Each shard's member as written (empty: absent), and the merged one
  // (empty: absent; "null": null).
  struct Case {
    const char *one, *two, *merged;
  } cases[] = {{"\"TLSv1.3\"", "\"TLSv1.3\"", "\"TLSv1.3\""},
               {"\"TLSv1.3\"", "\"TLSv1.2\"", "\"mixed\""},
               {"null", "\"TLSv1.2\"", "\"TLSv1.2\""},
               {"\"TLSv1.2\"", "null", "\"TLSv1.2\""},
               {"null", "null", "null"},
               {"", "", ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.one) + " + " + c.two);
    TempDir dir;
    std::vector<ShardSpec> shards = {shard1(), shard2()};
    const char* texts[] = {c.one, c.two};
    for (std::size_t i = 0; i < 2; ++i)
      if (*texts[i] != '\0')
        shards[i].extra = std::string(",\"tls_version\":") + texts[i] +
                          ",\"tls_cipher\":\"TLS_AES_128_GCM_SHA256\"";
    Merged m = merge(dir, shards);
    ASSERT_EQ(m.code, 0) << m.err;
    const Value* version = m.final.get("tls_version");
    const Value* cipher = m.final.get("tls_cipher");
    if (*c.merged == '\0') {
      EXPECT_TRUE(version == nullptr && cipher == nullptr);
      continue;
    }
    ASSERT_TRUE(version != nullptr && cipher != nullptr);
    EXPECT_EQ(version->kind == json::Kind::null ? "null" : "\"" + version->string + "\"", c.merged);
    EXPECT_EQ(cipher->string, "TLS_AES_128_GCM_SHA256");
  }
}

// The value at percentile p of the crafted shards' histograms merged: the
// upper bound of the bucket holding rank ceil(p% * count), within [min, max].
double merged_percentile(const std::vector<ShardSpec>& shards, double p) {
  std::map<std::int64_t, std::pair<std::int64_t, std::int64_t>> buckets;  // lower -> upper, count
  std::int64_t count = 0;
  double lo = 1e18, hi = 0;
  for (const ShardSpec& s : shards) {
    for (const Bucket& b : s.buckets) {
      buckets[b.lower].first = b.upper;
      buckets[b.lower].second += b.count;
      count += b.count;
    }
    lo = std::min(lo, s.min_us), hi = std::max(hi, s.max_us);
  }
  const auto rank = std::max<std::int64_t>(1, std::llround(std::ceil(p / 100 * double(count))));
  std::int64_t seen = 0;
  for (const auto& [lower, b] : buckets)
    if ((seen += b.second) >= rank) return std::clamp(double(b.first), lo, hi);
  return hi;
}

std::string ms(double us) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2fms", us / 1000);
  return buf;
}

std::string share(std::int64_t bad, std::int64_t all) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f%% (%lld of %lld)", 100.0 * double(bad) / double(all),
                static_cast<long long>(bad), static_cast<long long>(all));
  return buf;
}

// One entry of a shard's "slo" array: the expression, what the shard measured, its verdict.
struct SloEntry {
  const char* slo;
  double measured;
  bool pass;
};

std::string slo_array(const std::vector<SloEntry>& entries) {
  std::string out = ",\"slo\":[";
  for (const SloEntry& e : entries)
    out += std::string(&e == &entries.front() ? "" : ",") + "{\"slo\":\"" + e.slo +
           "\",\"measured\":" + num(e.measured) +
           ",\"shown\":\"\",\"pass\":" + (e.pass ? "true" : "false") + "}";
  return out + "]";
}

// The shards with SLOs, each with its own verdicts as it judged its part of
// the run; the merge reads only the expressions and, for rate>=, the
// measured rates (`rates`). first_byte is measured by both shards, its
// histogram written by shard 1 only.
std::vector<ShardSpec> slo_shards(const double (&rates)[2]) {
  std::vector<ShardSpec> shards = {shard1(), shard2()};
  shards[0].extra = slo_array({{"p90<2.5ms", 2015, true},
                               {"failures<3", 2, true},
                               {"rate>=20", rates[0], false},
                               {"rate>=5", rates[0], true},
                               {"apdex>0.9", 1, true}});
  shards[1].extra = slo_array({{"p90<2.5ms", 3010, false},
                               {"failures<3", 1, true},
                               {"rate>=20", rates[1], false},
                               {"p99<5ms", 3010, true},
                               {"exchange.mean<1.35ms", 1300.25, true},
                               {"max<10ms", 3010, true},
                               {"failures<7%", 1.0 / 19, true},
                               {"missed<3%", 0, true},
                               {"connect.p99<1ms", 0, false},
                               {"first_byte.p99<5ms", 9, true}});
  auto first_byte = [](int count) {
    return ",\"first_byte\":{\"count\":" + std::to_string(count) +
           ",\"min\":1,\"mean\":5,\"max\":9}";
  };
  shards[0].timings = first_byte(25);
  shards[0].histograms = ",\"first_byte\":{\"unit\":\"us\",\"buckets\":[[1,15,25]]}";
  shards[1].timings = first_byte(18);
  return shards;
}

// A merged SLO verdict as the test expects it.
struct Want {
  std::string slo;
  double measured;
  std::string shown;
  bool pass;
};

// The merged verdicts, from the crafted figures: the shards' counts summed,
// their histograms merged, their means weighted, their rates summed.
std::vector<Want> slo_wants(const std::vector<ShardSpec>& shards, const double (&rates)[2]) {
  std::int64_t served = 0, failures = 0, missed = 0, count = 0;
  double weighted = 0;  // the means weighted by their counts
  for (const ShardSpec& s : shards) {
    std::int64_t n = 0;
    for (const LineSpec& l : s.lines)
      served += l.served, failures += l.failed + l.soft_failed, missed += l.missed;
    for (const Bucket& b : s.buckets) n += b.count;
    weighted += double(n) * s.mean_us;
    count += n;
  }
  const double mean = weighted / double(count), rate = rates[0] + rates[1];
  const double p90 = merged_percentile(shards, 90), p99 = merged_percentile(shards, 99);
  const double max = std::max(shards[0].max_us, shards[1].max_us);
  const std::int64_t all = failures + served;
  const double failed_share = double(failures) / double(all);
  const double missed_share = double(missed) / double(all + missed);
  return {{"p90<2.5ms", p90, ms(p90), p90 < 2500},
          {"failures<3", double(failures), std::to_string(failures), failures < 3},
          {"rate>=20", rate, num(rate, "%.1f") + "/s", rate >= 20},
          {"p99<5ms", p99, ms(p99), p99 < 5000},
          {"exchange.mean<1.35ms", mean, ms(mean), mean < 1350},
          {"max<10ms", max, ms(max), max < 10000},
          {"failures<7%", failed_share, share(failures, all), failed_share < 0.07},
          {"missed<3%", missed_share, share(missed, all + missed), missed_share < 0.03},
          {"connect.p99<1ms", 0, "none measured", false}};
}

TEST(ReportMerge, JudgesTheSlosAnewOnTheMergedFigures) {
  const double rates[] = {12.5, 9};
  const std::vector<ShardSpec> shards = slo_shards(rates);
  const std::vector<Want> wants = slo_wants(shards, rates);
  // The merged verdicts differ from the shards': p90 passes where shard 2
  // failed, failures<3 fails where both passed, rate>=20 passes where both failed.
  ASSERT_TRUE(wants[0].pass && !wants[1].pass && wants[2].pass);
  TempDir dir;
  Merged m = merge(dir, shards);
  ASSERT_EQ(m.code, 0) << m.err;
  const Value* slo = m.final.get("slo");
  ASSERT_TRUE(slo != nullptr);
  ASSERT_EQ(slo->items.size(), wants.size());
  const std::string table = test::element(test::page_of({m.path}), "table", "slo-r0");
  for (std::size_t i = 0; i < wants.size(); ++i) {
    const Value& v = slo->items[i];
    SCOPED_TRACE(wants[i].slo);
    EXPECT_EQ(v.get("slo")->string, wants[i].slo);
    EXPECT_NEAR(v.get("measured")->number, wants[i].measured, 0.001);
    EXPECT_EQ(v.get("shown")->string, wants[i].shown);
    EXPECT_EQ(v.get("pass")->boolean, wants[i].pass);
    EXPECT_NE(
        table.find(std::string("<tr data-verdict=\"") + (wants[i].pass ? "pass" : "fail") +
                   "\"><th>" + escaped(wants[i].slo) + "</th><td>" + wants[i].shown + "</td>"),
        std::string::npos)
        << table;
  }
  // The ones the merged figures cannot judge, each named with its reason.
  for (const char* left : {"\"rate>=5\" left out of the merged run: ",
                           "\"apdex>0.9\" left out of the merged run: pellidor-report does not "
                           "read the expression",
                           "\"first_byte.p99<5ms\" left out of the merged run: the shards' "
                           "histograms of first_byte hold 25 of its 43 samples"})
    EXPECT_NE(m.err.find(std::string("pellidor-report: warning: SLO ") + left), std::string::npos)
        << m.err;
  EXPECT_NE(m.err.find("shard2.json has no measured rate for it"), std::string::npos) << m.err;
}

}  // namespace
}  // namespace pellidor::report
