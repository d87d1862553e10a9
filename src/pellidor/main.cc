// pellidor: start-up, the monitor loop and the two stops.
//
// SIGINT only sets a flag and writes a byte to a self-pipe; every wait of the
// main thread (the monitor's one-second sleeps, the pauses between worker
// starts) polls that pipe and runs the SIGINT stop on the main thread. The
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
#include <string>
#include <vector>

#include "input/url_list.h"
#include "load/load.h"
#include "pellidor/measure_session.h"
#include "pellidor/pace_options.h"
#include "pellidor/program.h"
#include "run/pace.h"
#include "run/run.h"

namespace {

volatile sig_atomic_t sigint_pending = 0;
int sigint_pipe[2] = {-1, -1};

void sigint_handler(int /*signo*/) {
  int saved = errno;
  sigint_pending = 1;
  if (sigint_pipe[1] >= 0) {
    char byte = 1;
    ssize_t ignored = write(sigint_pipe[1], &byte, 1);
    (void)ignored;
  }
  errno = saved;
}

bool install_sigint_handler() {
  if (pipe2(sigint_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  struct sigaction sa = {};
  sa.sa_handler = sigint_handler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  return sigaction(SIGINT, &sa, nullptr) == 0;
}

// The moments the main thread's waits look out for (monotonic us; 0: none).
struct MainClock {
  int64_t next_tick_us = 0;   // the next once-a-second collection of the measurements
  int64_t warmup_end_us = 0;  // the end of the warm-up, until it is marked
  int64_t run_end_us = 0;     // the end of the run's duration (-D)
};
MainClock main_clock;

// What ended a wait of the main thread.
enum class Woke { kTime, kSigint, kDuration };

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
Woke wait_until(int64_t until_us) {
  MainClock& c = main_clock;
  for (;;) {
    if (sigint_pending) return Woke::kSigint;
    const int64_t now = mono_now_us();
    // A second that ends with the warm-up is still the warm-up's.
    if (now >= c.next_tick_us) {
      measure_tick();
      c.next_tick_us += 1'000'000;
    }
    if (c.warmup_end_us != 0 && now >= c.warmup_end_us) {
      measure_warmup_over();
      c.warmup_end_us = 0;
    }
    if (c.run_end_us != 0 && now >= c.run_end_us) return Woke::kDuration;
    if (now >= until_us) return Woke::kTime;
    int64_t wake = std::min(until_us, c.next_tick_us);
    if (c.warmup_end_us != 0) wake = std::min(wake, c.warmup_end_us);
    if (c.run_end_us != 0) wake = std::min(wake, c.run_end_us);
    sleep_on_sigint_pipe(wake);
  }
}

// The start of the run: the clock of the duration, the warm-up, the
// schedule and the measurements' seconds.
void start_main_clock() {
  RUN_START_US = mono_now_us();
  main_clock.next_tick_us = RUN_START_US + 1'000'000;
  if (WARMUP_S > 0) main_clock.warmup_end_us = RUN_START_US + std::llround(WARMUP_S * 1e6);
  if (DURATION_S > 0) main_clock.run_end_us = RUN_START_US + std::llround(DURATION_S * 1e6);
}

// The kernel's limit on threads of all processes (threads-max), 0 when
// unknown. More workers than that can never start: the run is refused
// instead of trying them one by one.
long system_thread_limit() {
  FILE* f = fopen("/proc/sys/kernel/threads-max", "re");
  if (f == nullptr) return 0;
  long most = 0;
  if (fscanf(f, "%ld", &most) != 1) most = 0;
  fclose(f);
  return most;
}

struct Run {
  std::vector<std::unique_ptr<vl_thread>> threads;
  bool locks_ready = false;
};

// Starts worker `index` with SIGINT blocked, so that the signal always
// reaches the main thread and never cuts a worker's pauses short.
void start_worker(std::unique_ptr<vl_thread>* slot, vl_thread_body body, int index) {
  sigset_t block, saved;
  sigemptyset(&block);
  sigaddset(&block, SIGINT);
  pthread_sigmask(SIG_BLOCK, &block, &saved);
  vl_thread_create(slot, body, reinterpret_cast<void*>(static_cast<intptr_t>(index)));
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
}

// The stop on SIGINT, run by the main thread once it has noticed the signal.
int sigint_stop(Run& run) {
  signal(SIGINT, SIG_IGN);
  signal(SIGCHLD, SIG_IGN);
  puts("SIGINT signal received for pellidor.");
  request_stop();
  for (auto& slot : run.threads) {
    if (slot) vl_thread_join(*slot);
  }
  if (run.locks_ready) vl_thread_mutex_destroy(&filemtx);
  print_statistics();
  measure_finish("sigint");
  fflush(nullptr);
  return measure_exit_status(0);
}

// The stop at the request limit, and at the end of the run's duration
// (with its own first line).
int limit_stop(Run& run, bool duration) {
  puts(duration ? "Run duration reached. Exiting ....."
                : "Oops max requests reached. Exiting .....");
  request_stop();
  for (size_t i = 0; i < run.threads.size(); ++i) {
    if (!run.threads[i]) continue;
    vl_thread_join(*run.threads[i]);
    printf("Thread %zu exited\n", i);
  }
  print_statistics();
  measure_finish(duration ? "duration" : "limit");
  vl_thread_mutex_destroy(&filemtx);
  vl_thread_mutex_destroy(&statsmtx);
  vl_client_library_release();
  fflush(nullptr);
  return measure_exit_status(0);
}

// With TLS: the default port, the warning of --tls-insecure and the client
// every worker connects with. False (a message at level 1) when it cannot
// be made.
bool setup_tls() {
  if (!USE_TLS) return true;
  if (!PORT_GIVEN) PORT = 11344;
  if ((TLS_CERT_FILE == nullptr) != (TLS_KEY_FILE == nullptr)) {
    debug_print(1, "--tls-cert and --tls-key go together\n");
    return false;
  }
  if (TLS_INSECURE) {
    debug_print(1, "Warning: --tls-insecure: the server's certificate is not checked\n");
  }
  vl_tls_settings settings;
  settings.ca_file = TLS_CA_FILE != nullptr ? TLS_CA_FILE : "";
  settings.insecure = TLS_INSECURE != 0;
  settings.cert_file = TLS_CERT_FILE != nullptr ? TLS_CERT_FILE : "";
  settings.key_file = TLS_KEY_FILE != nullptr ? TLS_KEY_FILE : "";
  std::string error;
  TLS_CLIENT = vl_tls_client_create(settings, &error);
  if (TLS_CLIENT == nullptr) {
    debug_print(1, "Cannot set up TLS: %s\n", error.c_str());
    return false;
  }
  return true;
}

// Loads the URL list when one is given. The exit status when the run cannot
// go on, or -1.
int load_urls() {
  if (URLS_FILE == nullptr) return -1;
  if (!load_url_list(URLS_FILE, [] { return sigint_pending != 0; })) {
    debug_print(1, "The file contains URL list %s does not exist\n", URLS_FILE);
    return 1;
  }
  if (DoReqmod && URLS_COUNT == 0) {
    debug_print(1, "The URL list %s holds no URL to request\n", URLS_FILE);
    return 1;
  }
  return -1;
}

// Makes room for the worker handles and readies the locks. The exit status
// when the run cannot go on, or -1.
int prepare_workers(Run& run) {
  if (const long most = system_thread_limit(); most > 0 && threadsnum > most) {
    debug_print(1, "Cannot run %d threads: this system allows at most %ld\n", threadsnum, most);
    return 255;
  }
  try {
    if (threadsnum < 0) throw std::bad_alloc();
    run.threads.resize(static_cast<size_t>(threadsnum));
  } catch (const std::exception&) {
    debug_print(1, "Error allocation memory for threads array\n");
    return 255;
  }
  vl_thread_mutex_init(&filemtx);
  vl_thread_mutex_init(&statsmtx);
  run.locks_ready = true;
  return -1;
}

// Starts the workers of the mode, the stagger apart (by default REQMOD ones a
// second apart, RESPMOD ones back to back); with a stagger the main thread
// also waits after the last start. kTime once all have started, else what
// ended the starts.
Woke start_workers(Run& run) {
  warn_descriptor_limit(threadsnum, DoReqmod != 0);
  if (!DoReqmod) {
    warn_unreadable_files(FILES);
    printf("Files to send:%d\n", FILES_NUMBER);
  }
  const int stagger = stagger_ms(DoReqmod != 0);
  for (int i = 0; i < threadsnum; ++i) {
    if (sigint_pending) return Woke::kSigint;
    printf("Create thread %d\n", i);
    start_worker(&run.threads[static_cast<size_t>(i)], DoReqmod ? reqmod_worker : respmod_worker,
                 i);
    if (stagger <= 0) continue;
    if (const Woke w = wait_until(mono_now_us() + int64_t{stagger} * 1000); w != Woke::kTime) {
      return w;
    }
  }
  return Woke::kTime;
}

// The monitor: a report a second until the limit, the duration or SIGINT
// ends the run.
int monitor(Run& run) {
  for (;;) {
    const Woke w = wait_until(mono_now_us() + 1'000'000);
    if (w == Woke::kSigint) return sigint_stop(run);
    if (w == Woke::kDuration) return limit_stop(run, true);
    if (MAX_REQUESTS != 0 && requests_stats.load(std::memory_order_relaxed) >= MAX_REQUESTS) {
      return limit_stop(run, false);
    }
    print_statistics();
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Progress lines should reach a pipe as they are printed.
  setvbuf(stdout, nullptr, _IOLBF, 0);

  vl_client_library_init();
  vl_set_program_info("pellidor", PROJECT_VERSION);
  VL_DEBUG_LEVEL = 1;
  if (help_requested(argc, argv, options_table)) {
    print_help(argv[0], options_table);
    return 0;
  }
  const int parsed = vl_args_apply(argc, argv, options_table);
  if (VERSION_MODE) return 0;

  const bool has_input = DoReqmod ? URLS_FILE != nullptr : FILES_NUMBER > 0;
  if (std::string why; parsed && !settle_pace_options(&why)) {
    debug_print(1, "%s\n", why.c_str());
    vl_args_usage(argv[0], options_table);
    return 255;
  }
  if (!parsed || !has_input) {
    if (parsed) debug_print(1, "%s\n", missing_input_message(DoReqmod != 0));
    vl_args_usage(argv[0], options_table);
    return 255;
  }

  __log_error = log_to_stderr;
  if (!setup_tls()) return 255;
  fatal_exit_report = measure_wanted() ? report_after_failed_connect : print_statistics;
  signal(SIGPIPE, SIG_IGN);
  if (!install_sigint_handler()) {
    debug_print(1, "Cannot install the SIGINT handler\n");
    return 255;
  }
  START_TIME = time(nullptr);
  srand(static_cast<unsigned>(static_cast<uint32_t>(START_TIME)));

  Run run;
  if (const int status = load_urls(); status >= 0) return status;
  if (sigint_pending) return sigint_stop(run);
  if (const int status = prepare_workers(run); status >= 0) return status;
  start_main_clock();
  std::string why;
  if (const int status = measure_start(threadsnum, &why); status >= 0) {
    debug_print(1, "%s\n", why.c_str());
    return status;
  }
  switch (start_workers(run)) {
    case Woke::kSigint:
      return sigint_stop(run);
    case Woke::kDuration:
      return limit_stop(run, true);
    case Woke::kTime:
      break;
  }
  return monitor(run);
}
