// The program's measurements: the options --latency, --json, --log and
// --max-failures, and the session that runs them beside the workers: it
// makes the board and the log the workers record into (load/meter.h),
// collects them once a second into the second's and the run's figures,
// writes a JSON line per second, and at the end of the run (request limit,
// SIGINT, failed connect) the final JSON object, the --latency block and the
// log's line counts.
//
// Thread safety: the settings are written while the command line is parsed
// and only read afterwards. measure_start runs on the main thread before any
// worker; measure_tick and measure_finish may run on any thread (the main
// thread, or the worker whose connect failed) and exclude each other.
#pragma once

#include <string>
#include <string_view>

#include "load/meter.h"
#include "pellidor/failure_limit.h"
#include "pellidor/metrics_endpoint.h"
#include "run/run.h"
#include "run/settings.h"

// ---------------------------------------------------------------------------
// Settings (set from the command line)

struct MeasureSettings {
  // Nonzero: print the latency block after the final report. Default 0.
  // Option --latency.
  int MEASURE_LATENCY = 0;
  // Path of the JSON-lines file, or null. Default null. Option --json. "-"
  // is refused: standard output carries the report.
  const char* MEASURE_JSON_FILE = nullptr;
  // Path of the per-exchange log, or null. Default null. Option --log.
  const char* MEASURE_LOG_FILE = nullptr;
  // Nonzero: --json and --log may replace an existing regular file (never a
  // symbolic link). Default 0. Option --overwrite.
  int MEASURE_OVERWRITE = 0;
  // Failure gate. Default none. Option --max-failures N or P%.
  FailureLimit MEASURE_MAX_FAILURES;
  // The --metrics endpoint (pellidor/metrics_endpoint.h). Default none.
  MetricsSettings metrics;

  // True when any measurement option was given.
  bool wanted() const;
};

// Option actions. --json: a path other than "-" (target: const char*).
int cfg_json_file(const char* name, const char** argv, void* setdata);
// --max-failures: "N" or "P%" (target: FailureLimit).
int cfg_failure_limit(const char* name, const char** argv, void* setdata);

// ---------------------------------------------------------------------------
// Session

// The exit status of a run whose --json or --log output lost something to
// a write error (or to a reader that took nothing until the time-out).
inline constexpr int kExitOutputFailed = 4;

// Opens the files (pellidor/output_files.h), makes the board for
// settings.threadsnum workers and hands it (and the log) to the load through
// *meter. The run's seconds count from state.RUN_START_US when it is set,
// else from this call. The figures of exchanges by outcome and of bytes are
// read from state's counters. -1 when started; else the exit status, with
// the reason in *error: 255 when an output is also an input or both outputs
// are one file, 1 when a file cannot be opened. Does nothing (-1) when
// measure.wanted() is false. All three arguments outlive the session (the
// process ends with them).
int measure_start(const Settings& settings, const MeasureSettings& measure, const RunState& state,
                  LoadMeter* meter, std::string* error);
// Once a second: collects the second's figures and writes its JSON line.
void measure_tick();
// Once, at the end of the warm-up (--warmup): what was measured until now
// stays out of the run's latency figures and the final JSON totals.
void measure_warmup_over();
// Once, at the end, after the final statistics report: `end` is "limit",
// "sigint", "duration" or "connect_failed". Collects the rest, writes the
// last second line and the final object, closes the files and prints the
// --latency block and the log's line counts on standard output. Later calls
// do nothing.
void measure_finish(std::string_view end);
// The report of a run that ends on a failed connect (run by the worker
// that met it): the statistics report of the run `state` (a const
// RunState*) with the session's settings, then measure_finish("connect_failed").
void report_after_failed_connect(void* state);
// The exit status of a run that would end with `status`: when status is 0,
// kExitOutputFailed when an output failed, else kExitFailureLimit when the
// failures exceed --max-failures; else status.
// Judged on the totals measure_finish collected: call it after that.
int measure_exit_status(int status);
