// The measurement session: options, the once-a-second collection, the end.
#include "pellidor/measure_session.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <vector>

#include "load/load.h"
#include "load/meter.h"
#include "pellidor/class_report.h"
#include "pellidor/measure_report.h"
#include "pellidor/output_files.h"
#include "pellidor/pace_options.h"
#include "pellidor/pool_report.h"
#include "pellidor/program.h"
#include "pellidor/slo_abort.h"
#include "run/clock.h"
#include "run/run.h"
#include "stats/board.h"
#include "stats/classes.h"
#include "stats/exchange_log.h"

bool MeasureSettings::wanted() const {
  return MEASURE_LATENCY != 0 || MEASURE_JSON_FILE != nullptr || MEASURE_LOG_FILE != nullptr ||
         MEASURE_MAX_FAILURES.kind != FailureLimit::Kind::kNone || !SLOS.empty() ||
         metrics.wanted();
}

int cfg_json_file(const char* name, const char** argv, void* setdata) {
  if (argv == nullptr || argv[0] == nullptr) {
    debug_print(1, "Missing argument for option %s\n", name);
    return 0;
  }
  if (std::strcmp(argv[0], "-") == 0) {
    debug_print(1, "%s -: standard output carries the report; give a file\n", name);
    return 0;
  }
  *static_cast<const char**>(setdata) = argv[0];
  return 1;
}

int cfg_failure_limit(const char* name, const char** argv, void* setdata) {
  if (argv == nullptr || argv[0] == nullptr) {
    debug_print(1, "Missing argument for option %s\n", name);
    return 0;
  }
  if (failure_limit_too_fine(argv[0])) {
    debug_print(1, "%s takes a percentage with at most four decimals (0.0001%%), not %s\n", name,
                argv[0]);
    return 0;
  }
  if (!parse_failure_limit(argv[0], static_cast<FailureLimit*>(setdata))) {
    debug_print(1, "%s takes a count or a percentage (0 to 100%%), not %s\n", name, argv[0]);
    return 0;
  }
  return 1;
}

int cfg_slo(const char* name, const char** argv, void* setdata) {
  if (argv == nullptr || argv[0] == nullptr) {
    debug_print(1, "Missing argument for option %s\n", name);
    return 0;
  }
  Slo slo;
  if (std::string why; !parse_slo(argv[0], &slo, &why)) {
    debug_print(1, "%s '%s': %s\n", name, argv[0], why.c_str());
    return 0;
  }
  static_cast<std::vector<Slo>*>(setdata)->push_back(slo);
  return 1;
}

int cfg_slo_abort_after(const char* name, const char** argv, void* setdata) {
  MeasureSettings& m = *static_cast<MeasureSettings*>(setdata);
  if (!cfg_timeout_seconds(name, argv, &m.SLO_ABORT_AFTER_S)) return 0;
  m.SLO_ABORT = 1;
  return 1;
}

bool settle_measure_options(const MeasureSettings& m, std::string* why) {
  if (m.SLO_ABORT != 0 && m.SLOS.empty()) {
    *why = "--slo-abort ends the run when an SLO is lost: give at least one --slo";
    return false;
  }
  return true;
}

// Everything a started session keeps; guarded by the session's lock.
struct MeasureFigures {
  const Settings* settings = nullptr;
  const MeasureSettings* measure = nullptr;
  const RunState* state = nullptr;
  std::unique_ptr<stats::StatsBoard> board;
  std::unique_ptr<stats::ExchangeLog> log;
  std::unique_ptr<vl_output_file> json;
  bool output_failed = false;  // --json or --log lost something to a write error
  stats::Interval second;
  stats::Interval run;          // the latency figures and causes, the warm-up left out
  stats::Interval all;          // everything, for the handshake counts
  stats::Interval warmup_part;  // the current second's figures up to the end of the warm-up
  stats::Interval tail;         // what a collection drained
  CounterTotals before;
  CounterTotals at_warmup_end;        // the counters when the warm-up ended (zero without one)
  bool in_warmup = false;             // the warm-up is not over yet
  bool tls = false;                   // the run speaks TLS: its handshakes are counted
  HandshakeTotals handshakes_before;  // at the end of the previous second line
  int64_t start_mono_us = 0;
  int64_t start_unix_ms = 0;
  int64_t last_tick_us = 0;
  uint64_t ticks = 0;
  bool finished = false;
  std::vector<SloVerdict> verdicts;  // the SLOs judged at the end
  ShardFigures shard;                // the "shard" object of a sharded run
  std::unique_ptr<SloWatch> watch;   // with --slo-abort: the SLOs judged each second
  // A body mix's exchanges by class (null without a mix), and what was
  // collected of them after the warm-up.
  std::unique_ptr<stats::ClassBoard> classes;
  std::vector<stats::ClassFigures> class_figures;
};

namespace {

using Session = MeasureFigures;

const ShardFigures* shard_of(const Session& s) {
  return s.settings->shards.shard.on() ? &s.shard : nullptr;
}

// The totals: exchanges by outcome, bytes and missed starts, from the run's
// counters (the statistics block reads the same).
CounterTotals current_totals(const RunState& state) {
  constexpr auto relaxed = std::memory_order_relaxed;
  const RunCounters& r = state.counters;
  CounterTotals c;
  c.served = r.requests_stats.load(relaxed);
  c.failed = r.failed_requests_stats.load(relaxed);
  c.soft_failed = r.soft_failed_requests_stats.load(relaxed);
  c.in_bytes = r.in_bytes_stats.load(relaxed);
  c.out_bytes = r.out_bytes_stats.load(relaxed);
  c.missed = r.missed_stats.load(relaxed);
  c.options_in_bytes = r.options_in_bytes_stats.load(relaxed);
  c.options_out_bytes = r.options_out_bytes_stats.load(relaxed);
  c.busy_us = r.workers_busy_us.load(relaxed);
  c.exhausted_us = r.pool_exhausted_us.load(relaxed);
  c.workers = r.workers_running.load(relaxed);
  return c;
}

CounterTotals minus(const CounterTotals& a, const CounterTotals& b) {
  auto sub = [](uint64_t x, uint64_t y) { return x >= y ? x - y : 0; };
  CounterTotals c;
  c.served = sub(a.served, b.served);
  c.failed = sub(a.failed, b.failed);
  c.soft_failed = sub(a.soft_failed, b.soft_failed);
  c.in_bytes = sub(a.in_bytes, b.in_bytes);
  c.out_bytes = sub(a.out_bytes, b.out_bytes);
  c.missed = sub(a.missed, b.missed);
  c.options_in_bytes = sub(a.options_in_bytes, b.options_in_bytes);
  c.options_out_bytes = sub(a.options_out_bytes, b.options_out_bytes);
  return c;
}

// The window an SLO is judged on: the counters `c` gained over `seconds`,
// with the timings measured meanwhile.
SloWindow slo_window(const CounterTotals& c, const stats::Interval& timings, double seconds) {
  SloWindow w;
  w.timings = &timings;
  w.served = c.served;
  w.failures = c.failed + c.soft_failed;
  w.missed = c.missed;
  w.seconds = seconds;
  return w;
}

// The SLOs judged on the run after its warm-up.
std::vector<SloVerdict> judge_slos(const Session& s, uint64_t elapsed_ms) {
  const CounterTotals c = minus(s.before, s.in_warmup ? s.before : s.at_warmup_end);
  const SloWindow w = slo_window(
      c, s.run, std::max(static_cast<double>(elapsed_ms) / 1e3 - s.settings->WARMUP_S, 0.0));
  std::vector<SloVerdict> out;
  for (const Slo& slo : s.measure->SLOS) out.push_back(evaluate_slo(slo, w));
  return out;
}

// The run's phase now: "warmup", "ramp" or "run".
std::string_view phase_now(const Session& s) {
  const double elapsed = static_cast<double>(mono_now_us() - s.start_mono_us) / 1e6;
  const Settings& st = *s.settings;
  if (s.in_warmup) return "warmup";
  if (st.open_loop() && st.RAMP_S > 0 && elapsed < st.RAMP_S) return "ramp";
  return "run";
}

HandshakeTotals current_handshakes(const stats::Interval& run) {
  return {run.count(stats::Handshake::kFull), run.count(stats::Handshake::kResumed)};
}

// Writes one JSON line, waiting for a slow reader at most the time-out; the
// first failure is named at level 1 and ends the JSON output.
void write_json(Session& s, const std::string& line) {
  if (s.json->failed()) return;
  s.json->write(line, int64_t{s.settings->CONN_TIMEOUT} * 1000);
  if (s.json->failed()) {
    debug_print(1, "%s\n", s.json->error().c_str());
    s.output_failed = true;
  }
}

// Shows the SLO watch the second that ends at `now` (its counters
// `totals`) and the measured window so far. Caller holds the lock.
void watch_second(Session& s, const CounterTotals& totals, int64_t now) {
  const SloWindow second = slo_window(minus(totals, s.before), s.second,
                                      static_cast<double>(now - s.last_tick_us) / 1e6);
  const SloWindow running = slo_window(
      minus(totals, s.at_warmup_end), s.run,
      std::max(static_cast<double>(now - s.start_mono_us) / 1e6 - s.settings->WARMUP_S, 0.0));
  s.watch->second(second, running);
}

// Collects what the workers recorded since the last call and, with --json,
// writes the second line. Caller holds the session's lock.
void collect_second(Session& s, std::string_view phase) {
  s.tail.clear();
  s.board->drain_into(s.tail);
  if (!s.in_warmup) s.run.add(s.tail);
  s.all.add(s.tail);
  // Cleared and added to rather than assigned: both walk only the buckets
  // in use, where a copy would move every bucket of every timing.
  s.second.clear();
  s.second.add(s.warmup_part);
  s.second.add(s.tail);
  s.warmup_part.clear();
  const int64_t now = mono_now_us();
  const CounterTotals totals = current_totals(*s.state);
  const HandshakeTotals handshakes = current_handshakes(s.all);
  if (s.json != nullptr) {
    SecondFigures f;
    f.t = ++s.ticks;
    f.elapsed_ms = static_cast<uint64_t>((now - s.start_mono_us) / 1000);
    f.phase = phase;
    f.now = totals;
    f.before = s.before;
    f.seconds = static_cast<double>(now - s.last_tick_us) / 1e6;
    f.interval = &s.second;
    if (s.settings->open_loop()) {
      f.open_loop = true;
      const RateProfile profile = rate_profile_of(*s.settings);
      f.target = profile.due_before(static_cast<double>(now - s.start_mono_us) / 1e6) -
                 profile.due_before(static_cast<double>(s.last_tick_us - s.start_mono_us) / 1e6);
    }
    if (f.t == 1) f.shard = shard_of(s);
    if (s.tls) {
      f.handshakes_now = &handshakes;
      f.handshakes_before = &s.handshakes_before;
    }
    f.verdicts = s.settings->VERDICTS != 0;
    write_json(s, json_second_line(f));
  }
  if (s.watch && !s.in_warmup) watch_second(s, totals, now);
  s.before = totals;
  s.handshakes_before = handshakes;
  s.last_tick_us = now;
}

// The pool now: its size, the workers not waiting for a start of
// `sequence` (if any), the exchanges in flight. Neither count is bounded
// here: each is at most the size by the way it is counted (a worker counts
// itself active after it joined, and is read before the size).
PoolGauges pool_gauges(const Session& s, const StartSequence* sequence) {
  constexpr auto acquire = std::memory_order_acquire;
  const RunCounters& c = s.state->counters;
  const int64_t active = c.workers_active.load(acquire);
  const int threads = s.settings->threadsnum;
  PoolGauges g;
  g.workers = static_cast<uint64_t>(threads > 0 ? threads : 0);
  if (s.settings->open_loop()) g.workers = std::max(g.workers, c.workers_running.load(acquire));
  const int64_t idle = sequence != nullptr ? static_cast<int64_t>(sequence->waiting()) : 0;
  g.busy = static_cast<uint64_t>(std::max<int64_t>(active - idle, 0));
  g.in_flight = s.board->in_flight();
  return g;
}

RunSettings run_settings(const Settings& s) {
  RunSettings r;
  r.server = s.servername;
  r.port = s.PORT;
  r.service = s.service;
  r.mode = s.DoReqmod ? "reqmod" : "respmod";
  r.threads = s.threadsnum;
  r.max_requests = s.MAX_REQUESTS;
  r.timeout_s = s.CONN_TIMEOUT;
  r.files = s.FILES_NUMBER;
  r.urls_file = s.URLS_FILE;
  if (s.open_loop()) r.rate = s.RATE;
  if (s.DURATION_S > 0) r.duration_s = s.DURATION_S;
  if (s.WARMUP_S > 0) r.warmup_s = s.WARMUP_S;
  if (s.open_loop() && s.RAMP_S > 0) r.ramp_s = s.RAMP_S;
  return r;
}

std::string host_name() {
  char buf[256] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

void write_final(Session& s, std::string_view end) {
  FinalFigures f;
  f.version = PELLIDOR_VERSION;
  f.host = host_name();
  f.start_unix_ms = s.start_unix_ms;
  f.elapsed_ms = static_cast<uint64_t>((mono_now_us() - s.start_mono_us) / 1000);
  f.end = end;
  f.settings = run_settings(*s.settings);
  // A run that ended within its warm-up has nothing left in its totals.
  f.totals = minus(s.before, s.in_warmup ? s.before : s.at_warmup_end);
  f.run = &s.run;
  f.tls = s.tls;
  f.verdicts = s.settings->VERDICTS != 0;
  f.shard = shard_of(s);
  if (s.tls) {
    vl_tls_negotiated agreed = vl_tls_client_negotiated(*s.settings->tls_client);
    f.tls_version = std::move(agreed.version);
    f.tls_cipher = std::move(agreed.cipher);
  }
  f.log_lines_dropped = s.log ? s.log->lines_dropped() + s.log->lines_lost() : 0;
  PoolSummary pool;
  if (s.settings->open_loop()) {
    pool = pool_summary(*s.settings, *s.state, static_cast<double>(f.elapsed_ms) / 1e3);
    f.pool = &pool;
  }
  if (!s.verdicts.empty()) f.slo_json = slo_json(s.verdicts);
  if (s.classes) f.classes_json = classes_json(s.class_figures, f.verdicts);
  write_json(s, json_final_line(f));
  const bool failed_before = s.json->failed();
  if (!s.json->close() && !failed_before) {
    debug_print(1, "%s\n", s.json->error().c_str());
    s.output_failed = true;
  }
}

// The input files of the run, which no output may be.
std::vector<OutputRequest::Input> run_inputs(const Settings& st) {
  std::vector<OutputRequest::Input> inputs;
  if (st.URLS_FILE != nullptr) inputs.push_back({st.URLS_FILE, "the -urls list"});
  for (int i = 0; i < st.FILES_NUMBER && static_cast<size_t>(i) < st.FILES.size(); ++i) {
    inputs.push_back({st.FILES[static_cast<size_t>(i)], "the file to send"});
  }
  return inputs;
}

// The log's closing line: the lines lost to a failed write counted apart
// from those dropped at a full buffer.
void print_log_counts(const stats::ExchangeLog& log) {
  const auto written = static_cast<unsigned long long>(log.lines_written());
  const auto dropped = static_cast<unsigned long long>(log.lines_dropped());
  const auto lost = static_cast<unsigned long long>(log.lines_lost());
  if (lost == 0) {
    printf("Exchange log: %llu lines written, %llu dropped\n", written, dropped);
  } else {
    printf(
        "Exchange log: %llu lines written, %llu dropped (buffer full), %llu lost (write failed)\n",
        written, dropped, lost);
  }
}

// The session of a run: the files opened, the board made, the clock set.
// Null when an output is refused or cannot be opened, with the reason in
// *error and the exit status in *status (see MeasureSession::start).
std::unique_ptr<Session> open_session(const Settings& settings, const MeasureSettings& measure,
                                      const RunState& state, std::string* error, int* status) {
  auto s = std::make_unique<Session>();
  s->settings = &settings;
  s->measure = &measure;
  s->state = &state;
  const int workers = settings.threadsnum;
  const size_t n = workers > 0 ? static_cast<size_t>(workers) : 1;
  s->board = std::make_unique<stats::StatsBoard>(n);
  OutputRequest request;
  request.json_path = measure.MEASURE_JSON_FILE;
  request.log_path = measure.MEASURE_LOG_FILE;
  request.overwrite = measure.MEASURE_OVERWRITE != 0;
  request.inputs = run_inputs(settings);
  OpenedOutputs outputs = open_outputs(request);
  if (outputs.status >= 0) {
    *error = outputs.error;
    *status = outputs.status;
    return nullptr;
  }
  if (outputs.log) {
    const std::string_view header =
        settings.VERDICTS ? stats::log_header_with_verdict() : stats::log_header();
    s->log = stats::ExchangeLog::open(std::move(outputs.log), n,
                                      int64_t{settings.CONN_TIMEOUT} * 1000, header, error);
    if (!s->log) {
      if (outputs.json) outputs.json->discard();
      *status = 1;
      return nullptr;
    }
  }
  s->json = std::move(outputs.json);
  s->tls = settings.tls_client != nullptr;
  s->start_mono_us = state.RUN_START_US != 0 ? state.RUN_START_US : mono_now_us();
  s->in_warmup = settings.WARMUP_S > 0;
  if (measure.SLO_ABORT != 0)
    s->watch = std::make_unique<SloWatch>(measure.SLOS, measure.SLO_ABORT_AFTER_S);
  s->last_tick_us = s->start_mono_us;
  timespec wall = {};
  clock_gettime(CLOCK_REALTIME, &wall);
  s->start_unix_ms = static_cast<int64_t>(wall.tv_sec) * 1000 + wall.tv_nsec / 1'000'000;
  s->shard = {settings.shards.shard, settings.shards.RUN_ID, s->start_unix_ms,
              settings.shards.totals};
  return s;
}

// The --latency block, the missed starts and the log's line counts on
// standard output, as one block.
void print_end_figures(const Session& s) {
  flockfile(stdout);
  const bool latency = s.measure->MEASURE_LATENCY != 0;
  if (latency) fputs(latency_block(s.run).c_str(), stdout);
  if (latency && s.settings->VERDICTS) fputs(verdicts_line(s.run).c_str(), stdout);
  if (latency && s.classes)
    fputs(classes_block(s.class_figures, s.settings->VERDICTS != 0).c_str(), stdout);
  if (latency && s.settings->open_loop()) {
    const CounterTotals counted = minus(s.before, s.in_warmup ? s.before : s.at_warmup_end);
    printf("Missed starts: %llu (begun after the next one was due, or never begun)\n",
           static_cast<unsigned long long>(counted.missed));
  }
  if (!s.verdicts.empty()) fputs(slo_block(s.verdicts).c_str(), stdout);
  if (s.log) print_log_counts(*s.log);
  funlockfile(stdout);
  fflush(stdout);
}

}  // namespace

MeasureSession::MeasureSession(const Settings& settings, const MeasureSettings& measure,
                               const RunState& state)
    : settings_(settings), measure_(measure), state_(state) {}

MeasureSession::~MeasureSession() = default;

int MeasureSession::start(LoadMeter* meter, std::string* error) {
  if (!measure_.wanted()) return -1;
  int status = -1;
  std::unique_ptr<Session> s = open_session(settings_, measure_, state_, error, &status);
  if (!s) return status;
  meter->board = s->board.get();
  meter->log = s->log.get();
  meter->verdicts = settings_.VERDICTS != 0;
  if (!class_names_.empty()) {
    s->classes = std::make_unique<stats::ClassBoard>(class_names_);
    meter->classes = s->classes.get();
  }
  {
    vl_mutex_lock lock(mutex_);
    figures_ = std::move(s);
  }
  if (measure_.metrics.wanted()) metrics_serve([this](MetricsView* view) { fill_metrics(view); });
  return -1;
}

void MeasureSession::fill_metrics(MetricsView* view) const {
  vl_mutex_lock lock(mutex_);
  if (!figures_) return;
  const Session& s = *figures_;
  metrics_fill(s.before, s.all, view);
  view->pool = pool_gauges(s, sequence_);
}

void MeasureSession::tick() {
  vl_mutex_lock lock(mutex_);
  if (!figures_ || figures_->finished) return;
  collect_second(*figures_, phase_now(*figures_));
}

void MeasureSession::warmup_over() {
  vl_mutex_lock lock(mutex_);
  if (!figures_ || figures_->finished || !figures_->in_warmup) return;
  Session& s = *figures_;
  s.board->drain_into(s.warmup_part);
  s.all.add(s.warmup_part);
  s.at_warmup_end = current_totals(*s.state);
  s.in_warmup = false;
  if (s.classes) {
    std::vector<stats::ClassFigures> warmup;
    s.classes->drain_into(warmup);
  }
}

void MeasureSession::finish(std::string_view end) {
  if (finish_locked(end)) metrics_finish();
}

// finish under the lock, which a scrape during --metrics-linger takes:
// false when there was nothing to finish.
bool MeasureSession::finish_locked(std::string_view end) {
  vl_mutex_lock lock(mutex_);
  if (!figures_ || figures_->finished) return false;
  Session& s = *figures_;
  s.finished = true;
  if (s.log) {
    s.log->close();
    if (s.log->lines_lost() > 0 || !s.log->write_error().empty()) s.output_failed = true;
  }
  collect_second(s, "stop");
  if (s.classes) s.classes->drain_into(s.class_figures);
  s.verdicts = judge_slos(s, static_cast<uint64_t>((mono_now_us() - s.start_mono_us) / 1000));
  if (s.json != nullptr) write_final(s, end);
  print_end_figures(s);
  return true;
}

int MeasureSession::exit_status(int status) const {
  if (status != 0) return status;
  CounterTotals c;
  {
    vl_mutex_lock lock(mutex_);
    if (!figures_) return status;
    if (figures_->output_failed) return kExitOutputFailed;
    c = figures_->before;  // the totals finish collected last
    for (const SloVerdict& v : figures_->verdicts) {
      if (!v.pass) return kExitFailureLimit;
    }
  }
  const uint64_t failures = c.failed + c.soft_failed;
  const uint64_t exchanges = c.served + failures;
  return failure_limit_exceeded(measure_.MEASURE_MAX_FAILURES, failures, exchanges)
             ? kExitFailureLimit
             : status;
}

std::string MeasureSession::slo_abort_reason() const {
  vl_mutex_lock lock(mutex_);
  if (!figures_ || !figures_->watch) return "";
  return figures_->watch->reason();
}

void MeasureSession::report_after_failed_connect() {
  bool started = false;
  {
    vl_mutex_lock lock(mutex_);
    started = figures_ != nullptr;
  }
  if (started) print_statistics(settings_, state_);
  finish("connect_failed");
}

void MeasureSession::report_after_failed_connect(void* session) {
  static_cast<MeasureSession*>(session)->report_after_failed_connect();
}
