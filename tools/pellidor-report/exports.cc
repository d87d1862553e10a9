// exports: CSV of the seconds, percentile distribution of a timing.
#include "exports.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "json.h"

namespace pellidor::report {

namespace {

using json::Value;

// What read_run keeps of a run file: the second lines in file order and the final line. final
// stays empty when the file has none, which the CSV tolerates and the percentile export refuses.
struct Lines {
  std::vector<Value> seconds;
  std::optional<Value> final;
};

// Fills out and returns nothing on success, or an error message. On an error, out may already hold
// the lines read before it.
std::optional<std::string> read_run(const std::string& path, Lines* out) {
  std::string bad;
  auto error = json::read_lines(
      path, 64 * 1024, 64 << 20, [&](std::size_t line, std::string_view text, bool) {
        // Blank lines are skipped here because json::parse refuses an empty text.
        if (text.empty()) return true;
        auto parsed = json::parse(text);
        if (!parsed.value) {
          bad = path + ":" + std::to_string(line) + ": " + parsed.error.message;
          return false;
        }
        // A line that is not an object, or whose type is not a string, matches neither name and is
        // ignored: get gives nullptr, or string is empty.
        const Value* type = parsed.value->get("type");
        if (type != nullptr && type->string == "second") {
          out->seconds.push_back(std::move(*parsed.value));
        } else if (type != nullptr && type->string == "final") {
          // A later final line replaces an earlier one.
          out->final = std::move(*parsed.value);
        }
        return true;
      });
  // Stopping from the callback is no error to read_lines, so a parse failure has to travel out
  // through bad and be checked separately.
  if (error) return *error;
  if (!bad.empty()) return bad;
  return std::nullopt;
}

// Follows a path of member names. A missing member and a step into something that is not an object
// both give nullptr, so callers need one check for the whole path.
const Value* at(const Value& v, std::initializer_list<const char*> keys) {
  const Value* p = &v;
  for (const char* k : keys) {
    if ((p = p->get(k)) == nullptr) return nullptr;
  }
  return p;
}

// An absent or non-numeric value becomes an empty field. Integers are printed from the int64, so
// large byte counts keep all their digits; others get three decimals.
std::string number(const Value* v) {
  if (v == nullptr || v->kind != json::Kind::number) return "";
  if (v->is_integer) return std::to_string(v->integer);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.3f", v->number);
  return buf;
}

// The double parameters convert integer arguments such as 0 and 128, which %f could not take
// directly. Formats with fewer than four conversions ignore the surplus arguments.
std::string format(const char* f, double a, double b, double c, double d) {
  char buf[160];
  std::snprintf(buf, sizeof buf, f, a, b, c, d);
  return buf;
}

}  // namespace

ExportResult csv_of_run(const std::string& path) {
  Lines lines;
  if (auto error = read_run(path, &lines)) return {std::nullopt, *error};
  std::string out =
      "t,elapsed_ms,phase,served,failed,soft_failed,missed,in_bytes,out_bytes,rate_served,"
      "exchange_count,exchange_p50_us,exchange_p90_us,exchange_p99_us,exchange_max_us\n";
  for (const Value& s : lines.seconds) {
    const Value* phase = s.get("phase");
    out += number(s.get("t")) + "," + number(s.get("elapsed_ms")) + "," +
           (phase != nullptr ? phase->string : "");
    // The order of the names here and below must match the header row. A missing figure still adds
    // its comma, so the columns stay aligned.
    for (const char* c : {"served", "failed", "soft_failed", "missed", "in_bytes", "out_bytes"}) {
      out.append(",").append(number(at(s, {c, "delta"})));
    }
    out.append(",").append(number(at(s, {"rate", "served"})));
    for (const char* q : {"count", "p50", "p90", "p99", "max"}) {
      out.append(",").append(number(at(s, {"latency_us", "exchange", q})));
    }
    out += "\n";
  }
  return {std::move(out), ""};
}

// Walks percentile levels from 0 towards 100 and, for each, finds the bucket holding the sample of
// that rank. It needs the final line, since the histogram is read from there.
ExportResult percentiles_of_run(const std::string& path, const std::string& timing) {
  Lines lines;
  if (auto error = read_run(path, &lines)) return {std::nullopt, *error};
  if (!lines.final) return {std::nullopt, path + ": no final line (the run did not end)"};
  const Value* buckets = at(*lines.final, {"histograms", timing.c_str(), "buckets"});
  const Value* figures = at(*lines.final, {"latency_us", timing.c_str()});
  if (buckets == nullptr || figures == nullptr || buckets->items.empty()) {
    return {std::nullopt, path + ": no samples of timing \"" + timing + "\""};
  }
  // The running sum below gives ranks only if the buckets come in ascending order; they are used
  // in file order, without sorting.
  std::vector<std::pair<double, std::int64_t>> b;  // upper bound (us), count
  std::int64_t total = 0;
  for (const Value& t : buckets->items) {
    if (t.items.size() != 3) return {std::nullopt, path + ": a bucket is not [lower,upper,count]"};
    b.emplace_back(t.items[1].number, t.items[2].integer);
    total += t.items[2].integer;
  }
  const double min = at(*lines.final, {"latency_us", timing.c_str(), "min"})->number;
  const double max = at(*lines.final, {"latency_us", timing.c_str(), "max"})->number;
  std::string out = "       Value   Percentile   TotalCount 1/(1-Percentile)\n\n";
  double level = 0;  // percent
  constexpr int kTicksPerHalfDistance = 5;
  for (;;) {
    // The rank is the 1-based position of the sample at this level: 50 % of 1001 samples is 500.5,
    // rounded up to 501. Level 0 gives 0, which the clamp raises to 1, the smallest sample.
    auto rank = static_cast<std::int64_t>(std::ceil(level / 100.0 * static_cast<double>(total)));
    rank = std::clamp<std::int64_t>(rank, 1, total);
    std::int64_t seen = 0;
    double value = max;
    for (const auto& [upper, n] : b) {
      seen += n;
      if (seen >= rank) {
        // A bucket's upper bound can lie above the largest sample in it, so the value is held
        // within the exact extremes.
        value = std::clamp(upper, min, max);
        break;
      }
    }
    out += format("%12.3f %12.6f %12.0f %14.2f\n", value / 1000.0, level / 100.0,
                  static_cast<double>(seen), 100.0 / (100.0 - level));
    // Once the last sample is covered, finer levels would repeat the same value. The closing 100 %
    // row leaves out the fourth column, which would divide by zero.
    if (seen >= total) {
      out += format("%12.3f %12.6f %12.0f\n", max / 1000.0, 1.0, static_cast<double>(total), 0);
      break;
    }
    // The step halves each time the distance to 100 does. At level 0 halvings is 1 and the step
    // 100 / (5 * 2) = 10, giving 0, 10 ... 50; at 50 it is 2 and the step 5, up to 75; then 2.5.
    const double halvings = std::floor(std::log2(100.0 / (100.0 - level))) + 1;
    level += 100.0 / (kTicksPerHalfDistance * std::pow(2.0, halvings));
  }
  // A missing mean or stdev is printed as 0 and does not fail the export.
  const double mean = figures->get("mean") != nullptr ? figures->get("mean")->number : 0;
  const double stdev = figures->get("stdev") != nullptr ? figures->get("stdev")->number : 0;
  out +=
      format("#[Mean    = %12.3f, StdDeviation   = %12.3f]\n", mean / 1000.0, stdev / 1000.0, 0, 0);
  out += format("#[Max     = %12.3f, Total count    = %12.0f]\n", max / 1000.0,
                static_cast<double>(total), 0, 0);
  out += format("#[Buckets = %12.0f, SubBuckets     = %12.0f]\n", static_cast<double>(b.size()),
                128, 0, 0);
  return {std::move(out), ""};
}

}  // namespace pellidor::report
