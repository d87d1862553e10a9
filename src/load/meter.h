// load/meter: what a worker records of each connection and exchange when the
// program asked for measurements (latency histograms, failure causes, the
// per-exchange log). Without them (both pointers null) every call is a
// single test and returns.
//
// Thread safety: the run's LoadMeter is set by main before the first worker
// starts and only read afterwards (its worker count excepted, an atomic).
// The meter_* calls are made by each worker on its own behalf; a worker's
// numbers (worker, connection, exchange) are its own thread-local state,
// taken afresh when the thread meets another meter.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string_view>

#include "icapclient/icapclient.h"
#include "stats/board.h"
#include "stats/classes.h"
#include "stats/exchange_log.h"

struct LoadMeter {
  stats::StatsBoard* board = nullptr;  // where timings and causes go; null: none kept
  stats::ExchangeLog* log = nullptr;   // where the per-exchange lines go; null: no log
  // Workers numbered so far, the next one's number: a worker takes its
  // number (its log lines' worker, its block of the board) at its first
  // measurement through this meter. 0 at start; relaxed atomic.
  mutable std::atomic<uint64_t> workers_numbered{0};
  bool verdicts = false;  // the log's lines end with the verdict column
  // Where the served exchanges of a body mix go by class; null: not kept.
  stats::ClassBoard* classes = nullptr;
};

// True when anything is measured.
inline bool meter_on(const LoadMeter& m) {
  return m.board != nullptr || m.log != nullptr;
}

// The start of an exchange: wall clock for the log, monotonic for timings.
struct ExchangeStart {
  int64_t unix_us = 0;  // wall clock, us since the epoch; 0 without the log
  int64_t mono_us = 0;
};
ExchangeStart meter_now(const LoadMeter& m);
// The same at the start of an exchange that goes out: also counts it in
// flight on the board until its meter_exchange_done (a record with sent
// true). One relaxed addition beside meter_now.
ExchangeStart meter_exchange_begins(const LoadMeter& m);

// The intended start (monotonic us) of this worker's next exchange on the
// open-loop schedule: the next meter_exchange_done measures "exchange" from
// it, and records "exchange_uncorrected" (from the request start) and
// "start_lag" (intended start to request start) beside. Used once.
void meter_intended_start(const LoadMeter& m, int64_t mono_us);

// A new connection of this worker was opened; `times` are the layer's
// (vl_connection_times): its resolve, connect and TLS handshake timings, and
// the handshake counted as full or resumed (none without TLS).
void meter_connection_opened(const LoadMeter& m, const vl_connect_times& times);
// The connect failed: counted under the layer's cause in `failure`.
void meter_connect_failed(const LoadMeter& m, const vl_failure& failure);

// What one finished exchange was, for the meter.
struct ExchangeRecord {
  ExchangeStart start;
  std::string_view method;  // "RESPMOD" or "REQMOD"
  std::string_view target;  // file path or URL
  int result = 0;           // vl_client_icapfilter's result
  int outcome = 0;          // 1 served, 0 soft failure, -1 hard failure
  // The cause when the worker knows it better than the record: a file that
  // would not open, or that ended before its announced length. Empty: the
  // record's cause.
  std::string_view cause;
  // false: nothing was sent (the file would not open); true: the exchange
  // began with meter_exchange_begins.
  bool sent = true;
  int klass = -1;  // the body mix's class of what was sent; -1: none
};
// Records the exchange's timings (the record's), its failure cause (when it
// failed) and its log line (the outcome itself is counted once, in the run's
// counters: load/counting.h). `request` is the record the exchange ran on.
void meter_exchange_done(const LoadMeter& m, const ExchangeRecord& record,
                         const vl_request& request);
// The same with the exchange's verdict (--verdicts; none when it was not
// judged): counted on the board and shown in the log's verdict column. A
// served exchange of a mix class also goes to the class board: its
// exchange time from the request start (the layer's), and its verdict.
void meter_exchange_done(const LoadMeter& m, const ExchangeRecord& record,
                         const vl_request& request, std::optional<stats::Verdict> verdict);

// The failure cause of an exchange that ended with `result` on `request`
// (outcome != 1): the layer's name for the record's failure. Pure.
std::string meter_cause_name(int result, const vl_request& request);
// The cause of a file that would not be sent: "source.<errno name>" for
// the errno of its open, "source.not a regular file" when it opened (0).
std::string meter_source_cause(int open_errno);
