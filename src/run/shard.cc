// run/shard: parsing, the split and the default run id.
#include "run/shard.h"
#include "base/numbers.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>

namespace {

bool whole(std::string_view t, int* out) {
  int64_t v = 0;
  if (!parse_whole(t, INT32_MIN, INT32_MAX, &v)) return false;
  *out = static_cast<int>(v);
  return true;
}

// "YYYY-MM-DDTHH:MM:SS[.fraction]Z" as seconds since the epoch.
bool parse_iso(std::string_view t, double* out) {
  if (t.size() < 20 || t.back() != 'Z' || t[4] != '-' || t[7] != '-' || t[10] != 'T' ||
      t[13] != ':' || t[16] != ':') {
    return false;
  }
  int f[6];
  const size_t at[6] = {0, 5, 8, 11, 14, 17};
  const size_t len[6] = {4, 2, 2, 2, 2, 2};
  for (int i = 0; i < 6; ++i) {
    if (!whole(t.substr(at[i], len[i]), &f[i])) return false;
  }
  double fraction = 0;
  const std::string_view rest = t.substr(19, t.size() - 20);
  if (!rest.empty()) {
    if (rest[0] != '.' || rest.size() < 2) return false;
    const std::string frac = "0" + std::string(rest);
    const auto [end, ec] = std::from_chars(frac.data(), frac.data() + frac.size(), fraction);
    if (ec != std::errc() || end != frac.data() + frac.size()) return false;
  }
  if (f[1] < 1 || f[1] > 12 || f[2] < 1 || f[2] > 31 || f[3] > 23 || f[4] > 59 || f[5] > 60) {
    return false;
  }
  std::tm tm = {};
  tm.tm_year = f[0] - 1900;
  tm.tm_mon = f[1] - 1;
  tm.tm_mday = f[2];
  tm.tm_hour = f[3];
  tm.tm_min = f[4];
  tm.tm_sec = f[5];
  const time_t secs = timegm(&tm);
  if (secs < 0) return false;
  *out = static_cast<double>(secs) + fraction;
  return true;
}

uint32_t fnv1a32(std::string_view s) {
  uint32_t h = 2166136261u;
  for (const unsigned char c : s) {
    h ^= c;
    h *= 16777619u;
  }
  return h;
}

}  // namespace

bool parse_shard(std::string_view text, Shard* out) {
  const size_t slash = text.find('/');
  if (slash == std::string_view::npos) return false;
  Shard s;
  if (!whole(text.substr(0, slash), &s.index) || !whole(text.substr(slash + 1), &s.count)) {
    return false;
  }
  if (s.count < 1 || s.count > 10000 || s.index < 1 || s.index > s.count) return false;
  *out = s;
  return true;
}

bool parse_start_at(std::string_view text, double* unix_s) {
  if (!text.empty() && text.find('T') != std::string_view::npos) return parse_iso(text, unix_s);
  if (text.empty() || text[0] < '0' || text[0] > '9') return false;
  double v = 0;
  const auto [end, ec] =
      std::from_chars(text.data(), text.data() + text.size(), v, std::chars_format::fixed);
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(v)) return false;
  *unix_s = v;
  return true;
}

int64_t shard_count(int64_t total, Shard s) {
  if (!s.on() || total <= 0) return total;
  const int64_t n = s.count;
  return total / n + (s.index <= total % n ? 1 : 0);
}

double shard_rate(double total, Shard s) {
  if (!s.on()) return total;
  return total / s.count;
}

ShardTotals shard_split(const ShardTotals& totals, Shard s) {
  ShardTotals t;
  t.rate = shard_rate(totals.rate, s);
  t.threads = static_cast<int>(shard_count(totals.threads, s));
  t.max_requests = static_cast<int>(shard_count(totals.max_requests, s));
  return t;
}

std::string shard_default_run_id(double start_at_s, const ShardTotals& totals, int count,
                                 std::string_view target) {
  const auto start_ms = static_cast<long long>(std::llround(start_at_s * 1000));
  char buf[160];
  snprintf(buf, sizeof buf, "%lld|%.17g|%d|%d|%d|", start_ms, totals.rate, totals.threads,
           totals.max_requests, count);
  const uint32_t h = fnv1a32(std::string(buf) + std::string(target));
  snprintf(buf, sizeof buf, "run-%lld-%08x", start_ms, h);
  return buf;
}
