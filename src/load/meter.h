// load/meter: what a worker records of each connection and exchange when the
// program asked for measurements (latency histograms, failure causes, the
// per-exchange log). Without them (both pointers null) every call is a
// single test and returns.
//
// Thread safety: LOAD_METER is set by main before the first worker starts
// and only read afterwards. The meter_* calls are made by each worker on its
// own behalf; a worker's numbers (worker, connection, exchange) are its own
// thread-local state.
#pragma once

#include <cstdint>
#include <ctime>
#include <string_view>

#include "icapclient/icapclient.h"
#include "stats/board.h"
#include "stats/exchange_log.h"

struct LoadMeter {
  stats::StatsBoard* board = nullptr;  // where timings and causes go; null: none kept
  stats::ExchangeLog* log = nullptr;   // where the per-exchange lines go; null: no log
  // Called once by the worker whose connect failed, before the process ends
  // with status 255 (the measurements are written there). Null: nothing.
  void (*on_connect_failed)() = nullptr;
};
// Set by main before the workers start. Default: everything null.
extern LoadMeter LOAD_METER;

// True when anything is measured.
inline bool meter_on() {
  return LOAD_METER.board != nullptr || LOAD_METER.log != nullptr;
}

// The start of an exchange: wall clock for the log, monotonic for timings.
struct ExchangeStart {
  int64_t unix_us = 0;  // wall clock, us since the epoch; 0 without the log
  int64_t mono_us = 0;
};
ExchangeStart meter_now();
// Monotonic microseconds since an unspecified start.
int64_t meter_mono_us();

// The intended start (monotonic us) of this worker's next exchange on the
// open-loop schedule: the next meter_exchange_done measures "exchange" from
// it, and records "exchange_uncorrected" (from the request start) and
// "start_lag" (intended start to request start) beside. Used once.
void meter_intended_start(int64_t mono_us);

// A new connection of this worker was opened in `connect_us` (resolving the
// name and connecting, as measured around vl_connect_to).
void meter_connection_opened(int64_t connect_us);
// The connect failed: counted under its cause, then LOAD_METER's hook runs.
void meter_connect_failed();

// What one finished exchange was, for the meter.
struct ExchangeRecord {
  ExchangeStart start;
  std::string_view method;  // "RESPMOD" or "REQMOD"
  std::string_view target;  // file path or URL
  int result = 0;           // vl_client_icapfilter's result
  int outcome = 0;          // 1 served, 0 soft failure, -1 hard failure
  int source_errno = 0;     // nonzero: the file could not be opened (nothing sent)
};
// Records the exchange's timings, its failure cause (when it failed) and
// its log line. `request` is the record the exchange ran on.
void meter_exchange_done(const ExchangeRecord& record, const vl_request& request);

// The failure cause of an exchange that ended with `result` on `request`
// (outcome != 1), or of a file that would not open (source_errno != 0).
// Pure.
std::string meter_cause_name(int result, const vl_request& request, int source_errno);
