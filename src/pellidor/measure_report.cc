// The --latency block and the --json lines.
#include "pellidor/measure_report.h"

#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <ctime>

#include "pellidor/json_writer.h"
#include "pellidor/pool_report.h"

namespace {

using stats::Interval;
using stats::Summary;
using stats::Timing;

void append_format(std::string* out, const char* format, ...) __attribute__((format(printf, 2, 3)));
void append_format(std::string* out, const char* format, ...) {
  char buf[256];
  va_list ap;
  va_start(ap, format);
  const int n = vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  if (n > 0) out->append(buf, static_cast<size_t>(std::min<int>(n, sizeof buf - 1)));
}

// A counter as total and as this interval's change.
void counter(JsonWriter& json, std::string_view name, uint64_t now, uint64_t before) {
  json.key(name).begin_object().key("total").value(now);
  json.key("delta").value(now >= before ? now - before : uint64_t{0}).end_object();
}

void totals_object(JsonWriter& json, const CounterTotals& c) {
  json.key("served").value(c.served).key("failed").value(c.failed);
  json.key("soft_failed").value(c.soft_failed).key("in_bytes").value(c.in_bytes);
  json.key("out_bytes").value(c.out_bytes).key("missed").value(c.missed);
}

// "tls_handshakes" of a second line: full and resumed, as total and change.
void handshakes_counters(JsonWriter& json, const HandshakeTotals& now,
                         const HandshakeTotals& before) {
  json.key("tls_handshakes").begin_object();
  counter(json, "full", now.full, before.full);
  counter(json, "resumed", now.resumed, before.resumed);
  json.end_object();
}

// "latency_us": one object per timing with samples.
void latency_object(JsonWriter& json, const Interval& interval, bool whole_run) {
  json.key("latency_us").begin_object();
  for (const Timing t : stats::kTimingsInOrder) {
    const Summary s = interval.of(t).summary(whole_run);
    if (s.count == 0) continue;
    json.key(stats::timing_name(t)).begin_object();
    json.key("count").value(s.count).key("min").value(s.min);
    if (whole_run) json.key("mean").value(s.mean).key("stdev").value(s.stdev);
    json.key("p50").value(s.p50);
    if (whole_run) json.key("p75").value(s.p75);
    json.key("p90").value(s.p90).key("p99").value(s.p99).key("p999").value(s.p999);
    if (whole_run) json.key("p9999").value(s.p9999);
    json.key("max").value(s.max).end_object();
  }
  json.end_object();
}

void failures_object(JsonWriter& json, const Interval& interval) {
  json.key("failures").begin_object();
  for (const auto& [name, n] : interval.causes.by_name()) {
    if (n != 0) json.key(name).value(n);
  }
  json.end_object();
}

void histograms_object(JsonWriter& json, const Interval& interval) {
  json.key("histograms").begin_object();
  for (const Timing t : stats::kTimingsInOrder) {
    const auto buckets = interval.of(t).buckets();
    if (buckets.empty()) continue;
    json.key(stats::timing_name(t)).begin_object().key("unit").value("us");
    json.key("buckets").begin_array();
    for (const stats::Bucket& b : buckets) {
      json.triple(b.lower, b.upper, b.count);
    }
    json.end_array().end_object();
  }
  json.end_object();
}

// "verdicts": the served exchanges of `interval` by verdict.
void verdicts_object(JsonWriter& json, const Interval& interval) {
  json.key("verdicts").begin_object();
  for (size_t i = 0; i < stats::kVerdictCount; ++i) {
    json.key(stats::kVerdictNames[i]).value(interval.verdicts[i]);
  }
  json.end_object();
}

void optional_number(JsonWriter& json, std::string_view name, double v) {
  json.key(name);
  if (v < 0) {
    json.null();
  } else {
    json.value(v);
  }
}

// `name` with `text`, or null when it is empty.
void text_or_null(JsonWriter& json, std::string_view name, const std::string& text) {
  json.key(name);
  if (text.empty()) {
    json.null();
  } else {
    json.value(text);
  }
}

void settings_object(JsonWriter& json, const RunSettings& s) {
  json.key("settings").begin_object();
  json.key("server").value(s.server).key("port").value(s.port);
  json.key("service").value(s.service).key("mode").value(s.mode);
  json.key("threads").value(s.threads).key("max_requests").value(s.max_requests);
  json.key("timeout_s").value(s.timeout_s).key("files").value(s.files);
  json.key("urls_file").value(s.urls_file);
  optional_number(json, "rate", s.rate);
  optional_number(json, "duration_s", s.duration_s);
  optional_number(json, "warmup_s", s.warmup_s);
  optional_number(json, "ramp_s", s.ramp_s);
  json.end_object();
}

// A second's "target" and "workers" (with a rate).
void pool_second(JsonWriter& json, const SecondFigures& f) {
  auto delta = [](uint64_t now, uint64_t before) { return now >= before ? now - before : 0; };
  json.key("target").value(f.target);
  json.key("workers").begin_object().key("running").value(f.now.workers);
  json.key("busy_s").value(static_cast<double>(delta(f.now.busy_us, f.before.busy_us)) / 1e6);
  json.key("exhausted_ms")
      .value(static_cast<double>(delta(f.now.exhausted_us, f.before.exhausted_us)) / 1e3);
  json.key("limit").value(f.now.missed > f.before.missed).end_object();
}

// The final "workers" object.
void pool_final(JsonWriter& json, const PoolSummary& p) {
  json.key("workers").begin_object().key("start").value(p.start).key("ran").value(p.ran);
  json.key("max").value(p.max).key("limit_seconds").value(p.limit_seconds);
  json.key("run_seconds").value(p.run_seconds).key("exhausted_share").value(p.exhausted_share);
  json.key("needed").value(p.needed).key("limit").value(p.limited).end_object();
}

void shard_object(JsonWriter& json, const ShardFigures& f) {
  json.key("shard").begin_object();
  json.key("index").value(f.shard.index).key("count").value(f.shard.count);
  json.key("run_id").value(f.run_id).key("start_unix_ms").value(f.start_unix_ms);
  json.key("totals").begin_object();
  optional_number(json, "rate", f.totals.rate > 0 ? f.totals.rate : -1);
  json.key("threads").value(f.totals.threads).key("max_requests").value(f.totals.max_requests);
  json.end_object().end_object();
}

double per_second(uint64_t now, uint64_t before, double seconds) {
  if (seconds <= 0 || now < before) return 0;
  return static_cast<double>(now - before) / seconds;
}

}  // namespace

std::string latency_block(const Interval& run) {
  // The name column is 11 wide, or as wide as the longest name shown.
  int width = 11;
  for (const Timing t : stats::kTimingsInOrder) {
    if (run.of(t).count() != 0) {
      width = std::max(width, static_cast<int>(stats::timing_name(t).size()));
    }
  }
  std::string out = "Latency:\n";
  append_format(&out, "  %-*s %10s %9s %9s %9s %9s %9s %9s %9s %9s %9s %9s\n", width, "timing",
                "count", "min", "mean", "stdev", "p50", "p75", "p90", "p99", "p99.9", "p99.99",
                "max");
  for (const Timing t : stats::kTimingsInOrder) {
    const Summary s = run.of(t).summary();
    if (s.count == 0) continue;
    append_format(&out, "  %-*s %10" PRIu64, width, std::string(stats::timing_name(t)).c_str(),
                  s.count);
    for (const double v :
         {static_cast<double>(s.min), s.mean, s.stdev, static_cast<double>(s.p50),
          static_cast<double>(s.p75), static_cast<double>(s.p90), static_cast<double>(s.p99),
          static_cast<double>(s.p999), static_cast<double>(s.p9999), static_cast<double>(s.max)}) {
      append_format(&out, " %9s", human_duration(v).c_str());
    }
    out += '\n';
  }
  if (run.of(Timing::kExchange).count() == 0) out += "  (no exchange measured)\n";
  out += "Failure causes:\n";
  const auto causes = run.causes.largest_first();
  if (causes.empty()) out += "  none\n";
  for (const auto& [name, n] : causes) {
    append_format(&out, "  %10" PRIu64 "  ", n);
    out += name;
    out += '\n';
  }
  return out;
}

std::string verdicts_line(const Interval& run) {
  std::string out = "Verdicts:";
  for (size_t i = 0; i < stats::kVerdictCount; ++i) {
    append_format(&out, "%s %s %" PRIu64, i == 0 ? "" : ",",
                  std::string(stats::kVerdictNames[i]).c_str(), run.verdicts[i]);
  }
  out += '\n';
  return out;
}

std::string json_second_line(const SecondFigures& f) {
  JsonWriter json;
  json.begin_object().key("type").value("second").key("t").value(f.t);
  json.key("elapsed_ms").value(f.elapsed_ms).key("phase").value(f.phase);
  if (f.shard != nullptr) shard_object(json, *f.shard);
  counter(json, "served", f.now.served, f.before.served);
  counter(json, "failed", f.now.failed, f.before.failed);
  counter(json, "soft_failed", f.now.soft_failed, f.before.soft_failed);
  counter(json, "in_bytes", f.now.in_bytes, f.before.in_bytes);
  counter(json, "out_bytes", f.now.out_bytes, f.before.out_bytes);
  counter(json, "missed", f.now.missed, f.before.missed);
  if (f.handshakes_now != nullptr && f.handshakes_before != nullptr) {
    handshakes_counters(json, *f.handshakes_now, *f.handshakes_before);
  }
  json.key("rate").begin_object();
  json.key("served").value(per_second(f.now.served, f.before.served, f.seconds));
  json.key("in_bytes").value(per_second(f.now.in_bytes, f.before.in_bytes, f.seconds));
  json.key("out_bytes").value(per_second(f.now.out_bytes, f.before.out_bytes, f.seconds));
  json.end_object();
  counter(json, "options_bytes_in", f.now.options_in_bytes, f.before.options_in_bytes);
  counter(json, "options_bytes_out", f.now.options_out_bytes, f.before.options_out_bytes);
  if (f.open_loop) pool_second(json, f);
  latency_object(json, *f.interval, false);
  failures_object(json, *f.interval);
  if (f.verdicts) verdicts_object(json, *f.interval);
  json.end_object();
  return json.text() + "\n";
}

std::string json_final_line(const FinalFigures& f) {
  JsonWriter json;
  json.begin_object().key("type").value("final").key("version").value(f.version);
  json.key("host").value(f.host).key("start_time").value(iso_utc(f.start_unix_ms));
  json.key("start_unix_ms").value(f.start_unix_ms).key("elapsed_ms").value(f.elapsed_ms);
  json.key("end").value(f.end);
  if (f.shard != nullptr) shard_object(json, *f.shard);
  settings_object(json, f.settings);
  json.key("totals").begin_object();
  totals_object(json, f.totals);
  json.end_object();
  if (f.tls) {
    json.key("tls_handshakes").begin_object();
    json.key("full").value(f.run->count(stats::Handshake::kFull));
    json.key("resumed").value(f.run->count(stats::Handshake::kResumed)).end_object();
  }
  latency_object(json, *f.run, true);
  failures_object(json, *f.run);
  if (f.verdicts) verdicts_object(json, *f.run);
  json.key("log_lines_dropped").value(f.log_lines_dropped);
  json.key("options_bytes_in").value(f.totals.options_in_bytes);
  json.key("options_bytes_out").value(f.totals.options_out_bytes);
  if (f.tls) {
    text_or_null(json, "tls_version", f.tls_version);
    text_or_null(json, "tls_cipher", f.tls_cipher);
  }
  if (f.pool != nullptr) pool_final(json, *f.pool);
  if (!f.slo_json.empty()) json.key("slo").raw(f.slo_json);
  if (!f.classes_json.empty()) json.key("classes").raw(f.classes_json);
  histograms_object(json, *f.run);
  json.end_object();
  return json.text() + "\n";
}

std::string iso_utc(int64_t unix_ms) {
  const time_t secs = static_cast<time_t>(unix_ms / 1000);
  struct tm tm = {};
  if (gmtime_r(&secs, &tm) == nullptr) return "";
  char buf[32];
  strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}
