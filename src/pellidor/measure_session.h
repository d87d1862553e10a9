// The program's measurements: the options --latency, --json, --log and
// --max-failures, and the session that runs them beside the workers: it
// makes the board and the log the workers record into (load/meter.h),
// collects them once a second into the second's and the run's figures,
// writes a JSON line per second, and at the end of the run (request limit,
// SIGINT, failed connect) the final JSON object, the --latency block and the
// log's line counts.
//
// Thread safety: the settings are written while the command line is parsed
// and only read afterwards. MeasureSession::start runs on the main thread
// before any worker; the other calls may run on any thread (the main thread,
// or the worker whose connect failed) and exclude each other.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "load/meter.h"
#include "load/start_sequence.h"
#include "pellidor/failure_limit.h"
#include "pellidor/metrics_endpoint.h"
#include "pellidor/search_settings.h"
#include "pellidor/slo.h"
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
  // The SLOs the run is judged by, in command-line order; a failed one
  // gives exit status kExitFailureLimit. Empty by default. Option --slo
  // (repeatable).
  std::vector<Slo> SLOS;
  // The --metrics endpoint (pellidor/metrics_endpoint.h). Default none.
  MetricsSettings metrics;
  // Nonzero: end the run early, with the final report, once an SLO can no
  // longer be met (pellidor/slo_abort.h). Default 0. Option --slo-abort
  // (also set by --slo-abort-after).
  int SLO_ABORT = 0;
  // Consecutive broken seconds after which --slo-abort ends the run, 1 ..
  // 2,000,000. Default 5. Option --slo-abort-after.
  int SLO_ABORT_AFTER_S = 5;
  // --find-capacity and its options (pellidor/search_settings.h).
  SearchSettings SEARCH;

  // True when any measurement option was given.
  bool wanted() const;
};

// Option actions. --json: a path other than "-" (target: const char*).
int cfg_json_file(const char* name, const char** argv, void* setdata);
// --max-failures: "N" or "P%" (target: FailureLimit).
int cfg_failure_limit(const char* name, const char** argv, void* setdata);
// --slo: one expression (pellidor/slo.h), appended (target: std::vector<Slo>).
int cfg_slo(const char* name, const char** argv, void* setdata);
// --slo-abort-after: whole seconds 1 .. 2,000,000 into SLO_ABORT_AFTER_S,
// and SLO_ABORT set (target: the MeasureSettings).
int cfg_slo_abort_after(const char* name, const char** argv, void* setdata);
// False, with the reason in *why, when the measurement options do not go
// together (--slo-abort without --slo).
bool settle_measure_options(const MeasureSettings& measure, std::string* why);

// ---------------------------------------------------------------------------
// Session

// The exit status of a run whose --json or --log output lost something to
// a write error (or to a reader that took nothing until the time-out).
inline constexpr int kExitOutputFailed = 4;

// What a started session keeps: the board, the log, the JSON file and the
// figures collected so far. Defined in measure_session.cc.
struct MeasureFigures;

// The measurements of one run, made by main once the settings are settled
// and kept until the process ends (the run that owns it is never
// destroyed): it must outlive every worker that records through the meter
// it handed out. Does nothing when measure.wanted() is false.
class MeasureSession {
 public:
  // The session of the run `settings`, `state` with the options `measure`;
  // all three outlive it. Nothing is opened before start.
  MeasureSession(const Settings& settings, const MeasureSettings& measure, const RunState& state);
  ~MeasureSession();
  MeasureSession(const MeasureSession&) = delete;
  MeasureSession& operator=(const MeasureSession&) = delete;

  // Opens the files (pellidor/output_files.h), makes the board for
  // settings.threadsnum workers and hands it (and the log) to the load
  // through *meter. The run's seconds count from state.RUN_START_US when it
  // is set, else from this call. The figures of exchanges by outcome and of
  // bytes are read from state's counters. -1 when started (or nothing is
  // measured); else the exit status, with the reason in *error: 255 when an
  // output is also an input or both outputs are one file, 1 when a file
  // cannot be opened. With --metrics the endpoint serves the session's
  // figures from then on (pellidor/metrics_endpoint.h). Main thread, once,
  // before any worker.
  int start(LoadMeter* meter, std::string* error) VL_EXCLUDES(mutex_);
  // Before start: the exchanges of a body mix are also measured by class,
  // the classes named `names` in order (pellidor/class_report.h shows them
  // after the --latency block and in the final JSON object).
  void track_classes(std::vector<std::string> names) { class_names_ = std::move(names); }
  // Before start: the run's start sequence (outlives the session), whose
  // idle workers the --metrics page leaves out of the busy ones. Without
  // it no worker is counted idle.
  void watch_pool(const StartSequence* sequence) { sequence_ = sequence; }
  // Once a second: collects the second's figures and writes its JSON line.
  void tick() VL_EXCLUDES(mutex_);
  // Once, at the end of the warm-up (--warmup): what was measured until now
  // stays out of the run's latency figures and the final JSON totals.
  void warmup_over() VL_EXCLUDES(mutex_);
  // Once, at the end, after the final statistics report: `end` is "limit",
  // "sigint", "sigterm", "duration", "slo_abort" or "connect_failed". Collects the rest, writes the
  // last second line and the final object, closes the files and prints the
  // --latency block and the log's line counts on standard output. Later
  // calls do nothing.
  void finish(std::string_view end) VL_EXCLUDES(mutex_);
  // The exit status of a run that would end with `status`: when status is 0,
  // kExitOutputFailed when an output failed, else kExitFailureLimit when the
  // failures exceed --max-failures; else status.
  // Judged on the totals finish collected: call it after that.
  int exit_status(int status) const VL_EXCLUDES(mutex_);
  // With --slo-abort: why the run is to end now (pellidor/slo_abort.h),
  // judged at each tick after the warm-up; "" while it goes on.
  std::string slo_abort_reason() const VL_EXCLUDES(mutex_);
  // The report of a run that ends on a failed connect (run by the worker
  // that met it): the run's statistics report, then finish("connect_failed").
  // Nothing before start.
  void report_after_failed_connect() VL_EXCLUDES(mutex_);
  // The same as a FatalExitReport hook (load/load.h): `session` is a
  // MeasureSession*.
  static void report_after_failed_connect(void* session);

 private:
  // The --metrics page's figures (pellidor/metrics_endpoint.h): those of the
  // last collection and the pool's gauges now. Any thread.
  void fill_metrics(MetricsView* view) const VL_EXCLUDES(mutex_);
  bool finish_locked(std::string_view end) VL_EXCLUDES(mutex_);

  const Settings& settings_;
  const MeasureSettings& measure_;
  const RunState& state_;
  std::vector<std::string> class_names_;     // track_classes; empty: no classes
  const StartSequence* sequence_ = nullptr;  // watch_pool; null: none
  // Taken by every call after start: tick runs on the main thread, finish
  // on the main thread or on the worker whose connect failed.
  mutable vl_mutex mutex_;
  // Null until start (and for good when nothing is measured).
  std::unique_ptr<MeasureFigures> figures_ VL_GUARDED_BY(mutex_);
};
