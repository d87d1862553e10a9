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

#include "pellidor/failure_limit.h"

// ---------------------------------------------------------------------------
// Settings (set from the command line)

// Nonzero: print the latency block after the final report. Default 0.
// Option --latency.
extern int MEASURE_LATENCY;
// Path of the JSON-lines file, or null. Default null. Option --json. "-" is
// refused: standard output carries the report.
extern const char* MEASURE_JSON_FILE;
// Path of the per-exchange log, or null. Default null. Option --log.
extern const char* MEASURE_LOG_FILE;
// Nonzero: --json and --log may replace an existing regular file (never a
// symbolic link). Default 0. Option --overwrite.
extern int MEASURE_OVERWRITE;
// Failure gate. Default none. Option --max-failures N or P%.
extern FailureLimit MEASURE_MAX_FAILURES;

// Option actions. --json: a path other than "-" (target: const char*).
int cfg_json_file(const char* name, const char** argv, void* setdata);
// --max-failures: "N" or "P%" (target: FailureLimit).
int cfg_failure_limit(const char* name, const char** argv, void* setdata);

// ---------------------------------------------------------------------------
// Session

// Nonzero when any measurement option was given.
bool measure_wanted();
// The exit status of a run whose --json or --log output lost something to
// a write error (or to a reader that took nothing until the time-out).
inline constexpr int kExitOutputFailed = 4;

// Opens the files (pellidor/output_files.h), makes the board for `workers`
// workers and hands it to the load. The run's seconds count from
// RUN_START_US (run/pace.h) when it is set, else from this call. -1 when
// started; else the exit status, with the reason in *error: 255 when an
// output is also an input or both outputs are one file, 1 when a file
// cannot be opened. Does nothing (-1) when measure_wanted() is false.
int measure_start(int workers, std::string* error);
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
// that met it): the statistics report, then measure_finish("connect_failed").
void report_after_failed_connect();
// The exit status of a run that would end with `status`: when status is 0,
// kExitOutputFailed when an output failed, else kExitFailureLimit when the
// failures exceed --max-failures; else status.
// Judged on the totals measure_finish collected: call it after that.
int measure_exit_status(int status);
