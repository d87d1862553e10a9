// run/shard: a run made by several processes (shards), each told which one
// it is (--shard I/N). The run's totals -- the rate (-R), the workers (-t)
// and the request limit (-m) -- are split N ways by shard_split, a pure
// function of the totals and the shard, so that anything carrying a total
// (a stage's rate, later) can be split the same way.
//
// The split: a count T gives shard I floor(T/N), plus one when I <= T mod N,
// so the shards' shares add up to T exactly; a rate R gives every shard R/N
// as a real number (the shards' schedules start at the same instant with
// --start-at and are not interleaved: shard I's k-th start falls at the same
// moment as every other shard's k-th start).
//
// Plain values; the settings are written on the main thread before any
// worker exists and only read afterwards.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// Which shard this process is.
struct Shard {
  int index = 0;  // 1 .. count
  int count = 0;  // 0: not sharded
  bool on() const { return count > 0; }
};

// The totals a run splits.
struct ShardTotals {
  double rate = 0;       // -R; 0: none
  int threads = 0;       // -t
  int max_requests = 0;  // -m; 0: no limit (stays 0)
};
struct ShardSettings {
  // This process's place; default none (one process makes the run). Option --shard I/N.
  Shard shard;
  // Wall-clock start of the run's schedule, seconds since the epoch; 0 (the
  // default): start at once. Option --start-at (seconds, or ISO 8601 UTC).
  double START_AT_S = 0;
  // The run's id shared by its shards; empty until settled: then --run-id,
  // or derived from --start-at and the settings (shard_default_run_id).
  std::string RUN_ID;
  // The run's totals before the split, set when the settings are settled.
  ShardTotals totals;
};

// "I/N" with 1 <= I <= N <= 10000. False on anything else.
bool parse_shard(std::string_view text, Shard* out);
// Seconds since the epoch ("1767502800", "1767502800.25") or an ISO 8601
// UTC time ("2027-01-04T05:00:00Z", "2027-01-04T05:00:00.5Z"). False on
// anything else.
bool parse_start_at(std::string_view text, double* unix_s);

// Shard `s`'s share of the count `total` (>= 0); the total itself when not sharded.
int64_t shard_count(int64_t total, Shard s);
// Shard `s`'s share of the rate `total` (exchanges per second): total / N.
double shard_rate(double total, Shard s);

ShardTotals shard_split(const ShardTotals& totals, Shard s);

// A run id from what the shards of one run share: the start time (ms), the
// totals and the shard count, and `target` (server, port, service, mode):
// "run-<start ms>-<8 hex digits>".
std::string shard_default_run_id(double start_at_s, const ShardTotals& totals, int count,
                                 std::string_view target);
