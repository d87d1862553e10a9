// The measurement reports: the --latency text block and the --json lines
// (one "second" object per second, one "final" object at the end). Pure
// builders: they turn figures into text and do no output of their own.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/slo_expr.h"  // human_duration, the duration text of the reports
#include "run/shard.h"
#include "stats/board.h"

// The run's counters at one moment.
struct CounterTotals {
  uint64_t served = 0;       // served exchanges
  uint64_t failed = 0;       // hard failures
  uint64_t soft_failed = 0;  // soft failures
  uint64_t in_bytes = 0;     // bytes received over served exchanges
  uint64_t out_bytes = 0;    // bytes sent over served exchanges
  uint64_t missed = 0;       // intended starts not begun on time (open-loop rate; 0 without)
  // The open-loop pool (0 without a rate): busy time summed over the
  // workers and the time the pool was exhausted, us; workers that joined.
  uint64_t busy_us = 0;
  uint64_t exhausted_us = 0;
  uint64_t workers = 0;
  // Of in_bytes and out_bytes: the OPTIONS exchanges' ("options_bytes_in",
  // "options_bytes_out").
  uint64_t options_in_bytes = 0;
  uint64_t options_out_bytes = 0;
};

// The TLS handshakes counted at one moment, by kind.
struct HandshakeTotals {
  uint64_t full = 0;     // handshakes that made a new session
  uint64_t resumed = 0;  // handshakes that resumed an earlier connection's session
};

// The --latency block: one row per timing with samples (count, min, mean,
// stdev, p50, p75, p90, p99, p99.9, p99.99, max), then the failure causes,
// largest first ("none" without failures). Ends with a newline.
std::string latency_block(const stats::Interval& run);

// The --latency line of the verdicts (--verdicts): "Verdicts: clean N,
// modified N, blocked N" with its newline.
std::string verdicts_line(const stats::Interval& run);
// Which shard of which run a sharded run's lines come from: the "shard"
// object {"index", "count", "run_id", "start_unix_ms", "totals": {"rate",
// "threads", "max_requests"}} (the totals before the split; rate null
// without one) of the first second line and the final object.
struct ShardFigures {
  Shard shard;
  std::string_view run_id;
  int64_t start_unix_ms = 0;  // the wall clock the run's seconds count from
  ShardTotals totals;
};

// One "second" line's figures.
struct SecondFigures {
  uint64_t t = 0;                             // seconds since the start, from 1
  uint64_t elapsed_ms = 0;                    // since the start, monotonic
  std::string_view phase;                     // "warmup", "ramp", "run" or "stop"
  CounterTotals now;                          // totals at the end of this second
  CounterTotals before;                       // totals at the end of the previous line
  double seconds = 1;                         // length of this interval, for the rates
  const stats::Interval* interval = nullptr;  // this second's timings and causes
  // With TLS: the handshakes of the run so far and at the end of the
  // previous line ("tls_handshakes"). Null without TLS: no such object.
  const HandshakeTotals* handshakes_now = nullptr;
  const HandshakeTotals* handshakes_before = nullptr;
  // With a rate: the pool's "workers" object (running, busy_s, exhausted_ms,
  // limit) and the starts due in this second ("target"). False: neither.
  bool open_loop = false;
  uint64_t target = 0;
  bool verdicts = false;  // --verdicts: the second's verdict counts go in ("verdicts")
  // The first line of a sharded run: its "shard" object; null otherwise.
  const ShardFigures* shard = nullptr;
};
// The "second" object as one line (with its newline).
std::string json_second_line(const SecondFigures& f);

// The settings a run's final object reports. Null strings and negative
// numbers are written as null.
struct RunSettings {
  const char* server = nullptr;
  int port = 0;
  const char* service = nullptr;
  const char* mode = nullptr;  // "respmod" or "reqmod"
  int threads = 0;
  int64_t max_requests = 0;
  int64_t timeout_s = 0;
  int64_t files = 0;
  const char* urls_file = nullptr;
  double rate = -1, duration_s = -1, warmup_s = -1, ramp_s = -1;  // per second, seconds
};

struct FinalFigures {
  const char* version = "";
  std::string host;
  int64_t start_unix_ms = 0;  // wall clock at the start
  uint64_t elapsed_ms = 0;    // monotonic, start to end
  std::string_view end;       // "limit", "sigint", "sigterm", "duration" or "connect_failed"
  RunSettings settings;
  CounterTotals totals;
  const stats::Interval* run = nullptr;  // the whole run
  bool tls = false;  // the run spoke TLS: its handshake counts go in ("tls_handshakes")
  // With tls: what the handshakes negotiated ("tls_version", "tls_cipher":
  // "TLSv1.3", "mixed" when they differed, null before the first).
  std::string tls_version, tls_cipher;
  uint64_t log_lines_dropped = 0;
  // With a rate: the "workers" object. Null: none.
  const struct PoolSummary* pool = nullptr;
  // With --slo: the "slo" array, already JSON. Empty: none.
  std::string slo_json;
  bool verdicts = false;                // --verdicts: the run's verdict counts go in ("verdicts")
  const ShardFigures* shard = nullptr;  // a sharded run: its "shard" object
  // With a body mix: the "classes" array, already JSON. Empty: none.
  std::string classes_json;
};
// The "final" object as one line (with its newline).
std::string json_final_line(const FinalFigures& f);

// ISO 8601 UTC text of a wall-clock time in ms: "2026-12-30T11:41:00Z".
std::string iso_utc(int64_t unix_ms);
