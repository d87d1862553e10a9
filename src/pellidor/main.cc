// pellidor: start-up, the monitor loop and the two stops.
//
// SIGINT and SIGTERM only set a flag and write a byte to a self-pipe; every
// wait of the main thread (the monitor's one-second sleeps, the pauses
// between worker starts) polls that pipe and runs the signal's stop on the
// main thread. A second signal ends the process at once with 128 + its
// number (a first one during the stop at the limit or the duration is
// left to that stop). The
// same waits end at the run's duration (-D), which runs the stop of the
// request limit with a message of its own, and mark the end of the warm-up.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "input/url_list.h"
#include "load/load.h"
#include "pellidor/capacity_search.h"
#include "pellidor/measure_session.h"
#include "pellidor/pace_options.h"
#include "pellidor/pool_report.h"
#include "pellidor/program.h"
#include "pellidor/shard_options.h"
#include "pellidor/traffic_options.h"
#include "run/clock.h"
#include "run/run.h"
#include "run/settings.h"

namespace {

// The stop signal seen (SIGINT or SIGTERM), 0 before: set by the handler,
// read by the main thread's waits.
volatile sig_atomic_t sigint_pending = 0;
int sigint_pipe[2] = {-1, -1};

// A second signal: the stop under way is not waited for.
[[noreturn]] void end_at_once(int signo) {
  static const char line[] = "Second stop signal: ending at once\n";
  ssize_t ignored = write(STDERR_FILENO, line, sizeof line - 1);
  (void)ignored;
  _exit(128 + signo);
}

void sigint_handler(int signo) {
  if (sigint_pending != 0) end_at_once(signo);
  int saved = errno;
  sigint_pending = signo;
  if (sigint_pipe[1] >= 0) {
    char byte = 1;
    ssize_t ignored = write(sigint_pipe[1], &byte, 1);
    (void)ignored;
  }
  errno = saved;
}

// SIGINT and SIGTERM run the same stop.
bool install_sigint_handler() {
  if (pipe2(sigint_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  struct sigaction sa = {};
  sa.sa_handler = sigint_handler;
  sigemptyset(&sa.sa_mask);
  sigaddset(&sa.sa_mask, SIGINT);
  sigaddset(&sa.sa_mask, SIGTERM);
  sa.sa_flags = SA_RESTART;
  return sigaction(SIGINT, &sa, nullptr) == 0 && sigaction(SIGTERM, &sa, nullptr) == 0;
}

// The moments the main thread's waits look out for (monotonic us; 0: none).
struct MainClock {
  int64_t next_tick_us = 0;   // the next once-a-second collection of the measurements
  int64_t warmup_end_us = 0;  // the end of the warm-up, until it is marked
  int64_t run_end_us = 0;     // the end of the run's duration (-D)
  // The next look at the pool's growth (--max-workers), every 10 ms once
  // the first workers have started; 0: none.
  int64_t next_grow_us = 0;
  void (*grow)(void* run) = nullptr;
  void* grow_run = nullptr;
};

// What ended a wait of the main thread.
enum class Woke { kTime, kSigint, kDuration, kSloAbort };

// Sleeps on the SIGINT pipe until `until_us` at the latest.
void sleep_on_sigint_pipe(int64_t until_us) {
  const int64_t left_us = until_us - mono_now_us();
  if (left_us <= 0) return;
  pollfd p = {sigint_pipe[0], POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(left_us / 1000) + 1) > 0) {
    char drain[16];
    while (read(sigint_pipe[0], drain, sizeof drain) > 0) {
    }
  }
}

// Waits until `until_us`. Ends at once when SIGINT has come (before or during
// the wait) or the run's duration is over; collects the measurements once a
// second and marks the end of the warm-up as they fall due.
Woke wait_until(MainClock& c, MeasureSession& measure, int64_t until_us) {
  for (;;) {
    if (sigint_pending) return Woke::kSigint;
    const int64_t now = mono_now_us();
    // A second that ends with the warm-up is still the warm-up's.
    if (now >= c.next_tick_us) {
      measure.tick();
      c.next_tick_us += 1'000'000;
      if (!measure.slo_abort_reason().empty()) return Woke::kSloAbort;
    }
    if (c.warmup_end_us != 0 && now >= c.warmup_end_us) {
      measure.warmup_over();
      c.warmup_end_us = 0;
    }
    if (c.run_end_us != 0 && now >= c.run_end_us) return Woke::kDuration;
    if (c.next_grow_us != 0 && now >= c.next_grow_us) {
      c.grow(c.grow_run);
      c.next_grow_us = now + 10'000;
    }
    if (now >= until_us) return Woke::kTime;
    int64_t wake = std::min(until_us, c.next_tick_us);
    if (c.next_grow_us != 0) wake = std::min(wake, c.next_grow_us);
    if (c.warmup_end_us != 0) wake = std::min(wake, c.warmup_end_us);
    if (c.run_end_us != 0) wake = std::min(wake, c.run_end_us);
    sleep_on_sigint_pipe(wake);
  }
}

// The start of the run: the clock of the duration, the warm-up, the
// schedule and the measurements' seconds.
MainClock start_main_clock(const Settings& s, RunState& state) {
  const int64_t start = mono_now_us();
  state.RUN_START_US = start;
  MainClock c;
  c.next_tick_us = start + 1'000'000;
  if (s.WARMUP_S > 0) c.warmup_end_us = start + std::llround(s.WARMUP_S * 1e6);
  if (s.DURATION_S > 0) c.run_end_us = start + std::llround(s.DURATION_S * 1e6);
  return c;
}

// The run main owns: its settings (settled, then only read), its state, what
// the workers share, the measurements and the workers' handles. Lives until
// the process ends.
struct Run {
  Run(const Settings& s, const MeasureSettings& m)
      : settings(s), state(s), load{settings, state, {}, {}}, measure(s, m, state) {}
  const Settings& settings;
  RunState state;
  LoadContext load;
  MeasureSession measure;
  MainClock clock;
  std::vector<std::unique_ptr<vl_thread>> threads;
  std::vector<WorkerStart> starts;  // one per worker, the threads' arguments
  std::unique_ptr<BodyMix> mix;     // the body mix, null without one
  int running = 0;                  // workers started
  uint64_t exhausted_seen = 0;      // the pool's exhausted time at the last look (--max-workers)
};

// After the final report of a run with a rate: whether the workers were
// the limit (pellidor/pool_report.h).
void print_pool_line(const Run& run) {
  if (!run.settings.open_loop()) return;
  const double elapsed_s = static_cast<double>(mono_now_us() - run.state.RUN_START_US) / 1e6;
  const std::string line = pool_line(pool_summary(run.settings, run.state, elapsed_s));
  if (!line.empty()) fputs(line.c_str(), stdout);
}

// Starts worker `index` with SIGINT and SIGTERM blocked, so that the signals
// always reach the main thread and never cut a worker's pauses short.
void start_worker(std::unique_ptr<vl_thread>* slot, vl_thread_body body, WorkerStart* start) {
  sigset_t block, saved;
  sigemptyset(&block);
  sigaddset(&block, SIGINT);
  sigaddset(&block, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &block, &saved);
  vl_thread_create(slot, body, start);
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
}

// The stop on SIGINT or SIGTERM, run by the main thread once it has noticed
// the signal; another one during it ends the process at once.
int sigint_stop(Run& run) {
  signal(SIGCHLD, SIG_IGN);
  const bool term = sigint_pending == SIGTERM;
  puts(term ? "SIGTERM signal received for pellidor." : "SIGINT signal received for pellidor.");
  run.state.stop.request();
  for (auto& slot : run.threads) {
    if (slot) vl_thread_join(*slot);
  }
  print_statistics(run.settings, run.state);
  run.measure.finish(term ? "sigterm" : "sigint");
  print_pool_line(run);
  fflush(nullptr);
  return run.measure.exit_status(0);
}

// The stop at the request limit, at the end of the run's duration and at
// a lost SLO (--slo-abort): `first_line`, the workers joined, the final
// report with `end` in the JSON.
int orderly_stop(Run& run, const std::string& first_line, std::string_view end) {
  puts(first_line.c_str());
  run.state.stop.request();
  for (size_t i = 0; i < run.threads.size(); ++i) {
    if (!run.threads[i]) continue;
    vl_thread_join(*run.threads[i]);
    printf("Thread %zu exited\n", i);
  }
  print_statistics(run.settings, run.state);
  run.measure.finish(end);
  print_pool_line(run);
  vl_client_library_release();
  fflush(nullptr);
  return run.measure.exit_status(0);
}

// The stop at the request limit, and at the end of the run's duration
// (with its own first line).
int limit_stop(Run& run, bool duration) {
  return orderly_stop(
      run,
      duration ? "Run duration reached. Exiting ....." : "Oops max requests reached. Exiting .....",
      duration ? "duration" : "limit");
}

// The stop of --slo-abort, its line naming the SLO lost.
int slo_abort_stop(Run& run) {
  return orderly_stop(run, "SLO lost: " + run.measure.slo_abort_reason() + ". Exiting .....",
                      "slo_abort");
}

// With TLS: the default port, the warning of --tls-insecure and the client
// every worker connects with. False (a message at level 1) when it cannot
// be made.
bool setup_tls(Settings& s) {
  if (!s.USE_TLS) return true;
  if (!s.PORT_GIVEN) s.PORT = 11344;
  if ((s.TLS_CERT_FILE == nullptr) != (s.TLS_KEY_FILE == nullptr)) {
    debug_print(1, "--tls-cert and --tls-key go together\n");
    return false;
  }
  if (s.TLS_INSECURE) {
    debug_print(1, "Warning: --tls-insecure: the server's certificate is not checked\n");
  }
  vl_tls_settings settings;
  settings.ca_file = s.TLS_CA_FILE != nullptr ? s.TLS_CA_FILE : "";
  settings.insecure = s.TLS_INSECURE != 0;
  settings.cert_file = s.TLS_CERT_FILE != nullptr ? s.TLS_CERT_FILE : "";
  settings.key_file = s.TLS_KEY_FILE != nullptr ? s.TLS_KEY_FILE : "";
  std::string error;
  s.tls_client = vl_tls_client_create(settings, &error);
  if (s.tls_client == nullptr) {
    debug_print(1, "Cannot set up TLS: %s\n", error.c_str());
    return false;
  }
  return true;
}

// Loads the URL list when one is given. The exit status when the run cannot
// go on, or -1.
int load_urls(const Settings& s) {
  const char* URLS_FILE = s.URLS_FILE;
  if (URLS_FILE == nullptr) return -1;
  if (!load_url_list(
          URLS_FILE, [] { return sigint_pending != 0; }, s.CONN_TIMEOUT)) {
    debug_print(1, "The file contains URL list %s does not exist\n", URLS_FILE);
    return 1;
  }
  if (s.DoReqmod && URLS_COUNT == 0) {
    debug_print(1, "The URL list %s holds no URL to request\n", URLS_FILE);
    return 1;
  }
  return -1;
}

// The body mix (--weights, --body-sizes): made, handed to the load and its
// classes to the measurements. The exit status 1 when it cannot be made
// (the synthetic bodies' memory), else -1.
int prepare_mix(Run& run) {
  std::string why;
  run.mix = BodyMix::make(run.settings, &why);
  if (!run.mix && !why.empty()) {
    debug_print(1, "%s\n", why.c_str());
    return 1;
  }
  if (!run.mix) return -1;
  run.load.mix = run.mix.get();
  run.measure.track_classes(run.mix->class_names());
  return -1;
}

// Makes room for the worker handles and their arguments. The exit status
// when the run cannot go on, or -1.
int prepare_workers(Run& run) {
  const int threadsnum = run.settings.threadsnum >= 0
                             ? std::max(run.settings.threadsnum, run.settings.MAX_WORKERS)
                             : run.settings.threadsnum;
  if (const int status = fit_workers_in_limits(run.settings); status >= 0) return status;
  try {
    if (threadsnum < 0) throw std::bad_alloc();
    run.threads.resize(static_cast<size_t>(threadsnum));
    run.starts.resize(static_cast<size_t>(threadsnum));
  } catch (const std::exception&) {
    debug_print(1, "Error allocation memory for threads array\n");
    return 255;
  }
  for (int i = 0; i < threadsnum; ++i) run.starts[static_cast<size_t>(i)] = {&run.load, i};
  return prepare_mix(run);
}

// Starts the next worker of the mode, with its "Create thread N" line.
void start_next_worker(Run& run) {
  const int i = run.running++;
  printf("Create thread %d\n", i);
  const size_t k = static_cast<size_t>(i);
  start_worker(&run.threads[k], run.settings.DoReqmod ? reqmod_worker : respmod_worker,
               &run.starts[k]);
}

// --max-workers: adds the workers the pool needs now (pellidor/pool_report.h).
void grow_pool(void* r) {
  Run& run = *static_cast<Run*>(r);
  const Settings& s = run.settings;
  const RunCounters& c = run.state.counters;
  const double at_s = static_cast<double>(mono_now_us() - run.state.RUN_START_US) / 1e6;
  const double rate = run.load.sequence.profile().rate_at(at_s);
  const uint64_t target = pool_target(rate, c, static_cast<uint64_t>(run.running),
                                      static_cast<uint64_t>(s.MAX_WORKERS), run.exhausted_seen);
  run.exhausted_seen = c.pool_exhausted_us.load(std::memory_order_relaxed);
  while (static_cast<uint64_t>(run.running) < target && !run.state.stop.requested()) {
    start_next_worker(run);
  }
}

// Starts the workers of the mode, the stagger apart (by default REQMOD ones a
// second apart, RESPMOD ones back to back); with a stagger the main thread
// also waits after the last start. kTime once all have started, else what
// ended the starts.
Woke start_workers(Run& run) {
  const Settings& s = run.settings;
  if (!s.DoReqmod || s.UPLOAD) {
    warn_unreadable_files(s.FILES);
    printf("Files to send:%d\n", s.FILES_NUMBER);
  }
  const int stagger = s.stagger_ms();
  for (int i = 0; i < s.threadsnum; ++i) {
    if (sigint_pending) return Woke::kSigint;
    start_next_worker(run);
    if (stagger <= 0) continue;
    const int64_t until = mono_now_us() + int64_t{stagger} * 1000;
    if (const Woke w = wait_until(run.clock, run.measure, until); w != Woke::kTime) {
      return w;
    }
  }
  return Woke::kTime;
}

// The monitor: a report a second until the limit, the duration or SIGINT
// ends the run.
// True when the request limit is reached: `limit` (0: none) against the
// served count; a negative limit counts as reached.
bool limit_reached(int limit, uint64_t served) {
  return limit != 0 && (limit < 0 || served >= static_cast<uint64_t>(limit));
}

int monitor(Run& run) {
  for (;;) {
    const Woke w = wait_until(run.clock, run.measure, mono_now_us() + 1'000'000);
    if (w == Woke::kSigint) return sigint_stop(run);
    if (w == Woke::kDuration) return limit_stop(run, true);
    if (w == Woke::kSloAbort) return slo_abort_stop(run);
    const uint64_t served = run.state.counters.requests_stats.load(std::memory_order_relaxed);
    if (limit_reached(run.settings.MAX_REQUESTS, served)) return limit_stop(run, false);
    print_statistics(run.settings, run.state);
  }
}

void show_statistics(void* run) {
  const Run& r = *static_cast<const Run*>(run);
  print_statistics(r.settings, r.state);
}

// After the command line: the settings settled and checked, TLS set up. The
// exit status when the program is to end now, or -1.
int settle(char** argv, const std::vector<vl_option>& table, int parsed, Settings& s,
           const MeasureSettings& m) {
  if (s.VERSION_MODE) return 0;
  const bool has_input = (s.DoReqmod ? s.URLS_FILE != nullptr || (s.UPLOAD && s.FILES_NUMBER > 0)
                                     : s.FILES_NUMBER > 0) ||
                         !s.BODY_SIZES.empty();
  if (std::string why;
      parsed && (!settle_search_options(s, m.SEARCH, m.SLOS, m.SLO_ABORT != 0, &why) ||
                 !settle_pace_options(s, &why) || !settle_traffic_options(s, &why) ||
                 !settle_measure_options(m, &why))) {
    debug_print(1, "%s\n", why.c_str());
    vl_args_usage(argv[0], table.data());
    return 255;
  }
  if (std::string why; parsed && !settle_shard(s, &why)) {
    debug_print(1, "%s\n", why.c_str());
    return 255;
  }
  if (!parsed || !has_input) {
    if (parsed) debug_print(1, "%s\n", missing_input_message(s.DoReqmod != 0));
    vl_args_usage(argv[0], table.data());
    return 255;
  }
  __log_error = log_to_stderr;
  if (!setup_tls(s)) return 255;
  return -1;
}

// The run itself, from the start of its clock to its end.
int run_workers(Run& run) {
  if (const int status = prepare_workers(run); status >= 0) return status;
  if (!wait_for_start_at(run.settings, [] { return sigint_pending != 0; })) {
    return sigint_stop(run);
  }
  run.clock = start_main_clock(run.settings, run.state);
  std::string why;
  run.measure.watch_pool(&run.load.sequence);
  if (const int status = run.measure.start(&run.load.meter, &why); status >= 0) {
    debug_print(1, "%s\n", why.c_str());
    return status;
  }
  switch (start_workers(run)) {
    case Woke::kSigint:
      return sigint_stop(run);
    case Woke::kDuration:
      return limit_stop(run, true);
    case Woke::kSloAbort:
      return slo_abort_stop(run);
    case Woke::kTime:
      break;
  }
  if (run.settings.MAX_WORKERS > run.settings.threadsnum) {
    run.clock.grow = grow_pool;
    run.clock.grow_run = &run;
    run.clock.next_grow_us = mono_now_us();
  }
  return monitor(run);
}

// A trial's wait (pellidor/capacity_trial.h): false on a stop signal.
bool trial_sleep_until(int64_t until_us) {
  if (sigint_pending) return false;
  sleep_on_sigint_pipe(until_us);
  return sigint_pending == 0;
}

// --find-capacity instead of a run. The workers' own progress lines belong
// to runs: standard output is pointed at /dev/null during the search and
// the search writes its lines to the standard output it had.
int capacity_search(const Settings& s, const MeasureSettings& m) {
  if (const int status = fit_workers_in_limits(s); status >= 0) return status;
  fflush(stdout);
  const int saved = dup(STDOUT_FILENO);
  const int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  FILE* out = saved >= 0 ? fdopen(saved, "w") : nullptr;
  if (out == nullptr || null_fd < 0 || dup2(null_fd, STDOUT_FILENO) < 0) {
    debug_print(1, "Cannot set up the search's output\n");
    return 255;
  }
  close(null_fd);
  SearchRun run;
  run.settings = &s;
  run.search = &m.SEARCH;
  run.slos = &m.SLOS;
  run.json_path = m.MEASURE_JSON_FILE;
  run.overwrite = m.MEASURE_OVERWRITE != 0;
  run.host = {trial_sleep_until, start_worker};
  run.out = out;
  const int status = run_capacity_search(run);
  fflush(out);
  return status == kSearchInterrupted ? 128 + sigint_pending : status;
}

// What main makes: never destroyed, since a failed connect ends the process
// from a worker while the others still use it, and held by a static
// pointer to the end, so that nothing it owns counts as lost.
struct Program {
  Settings settings;
  MeasureSettings measure;
  std::optional<Run> run;  // made once the settings are settled
};

}  // namespace

int main(int argc, char** argv) {
  // Progress lines should reach a pipe as they are printed.
  setvbuf(stdout, nullptr, _IOLBF, 0);

  vl_client_library_init();
  vl_set_program_info("pellidor", PROJECT_VERSION);
  VL_DEBUG_LEVEL = 1;
  static Program* const program = new Program;
  Settings& settings = program->settings;
  MeasureSettings& measure = program->measure;
  const std::vector<vl_option> table = option_rows(settings, measure);
  if (help_requested(argc, argv, table.data())) {
    print_help(argv[0], table.data(), settings);
    return 0;
  }
  const int parsed = vl_args_apply(argc, argv, table.data());
  if (const int status = settle(argv, table, parsed, settings, measure); status >= 0) return status;

  Run& run = program->run.emplace(settings, measure);
  run.load.fatal_exit_report =
      measure.wanted() ? FatalExitReport{MeasureSession::report_after_failed_connect, &run.measure}
                       : FatalExitReport{show_statistics, &run};
  signal(SIGPIPE, SIG_IGN);
  if (!install_sigint_handler()) {
    debug_print(1, "Cannot install the SIGINT handler\n");
    return 255;
  }
  run.state.START_TIME = time(nullptr);
  srand(static_cast<unsigned>(static_cast<uint32_t>(run.state.START_TIME)));
  if (std::string why; metrics_open(settings, measure.metrics, run.state.START_TIME, &why) >= 0) {
    debug_print(1, "%s\n", why.c_str());
    return 255;
  }

  if (const int status = load_urls(settings); status >= 0) return status;
  if (sigint_pending) return sigint_stop(run);
  if (measure.SEARCH.FIND_CAPACITY) return capacity_search(settings, measure);
  return run_workers(run);
}
