// pellidor-echo: the ICAP echo server bundled with pellidor, for trying the
// load generator and for its tests. See README.md.
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <pthread.h>
#include <sys/resource.h>

#include "echo_config.h"
#include "metrics.h"
#include "record.h"
#include "server.h"

namespace {

// Raises the open-file limit to the hard limit and returns the limit in
// force.
uint64_t RaiseDescriptorLimit() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return 1024;
  if (rl.rlim_cur < rl.rlim_max) {
    rlim_t want = rl.rlim_max;
    rl.rlim_cur = want;
    if (setrlimit(RLIMIT_NOFILE, &rl) != 0) getrlimit(RLIMIT_NOFILE, &rl);
  }
  return rl.rlim_cur == RLIM_INFINITY ? uint64_t{1} << 30 : static_cast<uint64_t>(rl.rlim_cur);
}

// Creates and starts one loop per listening socket (and its TLS listener,
// when `tls_fds` has them). Empty with *error set when a loop cannot be set
// up.
std::vector<std::unique_ptr<echo::Loop>> StartLoops(echo::Shared* shared,
                                                    const std::vector<int>& fds,
                                                    const std::vector<int>& tls_fds,
                                                    std::string* error) {
  std::vector<std::unique_ptr<echo::Loop>> loops;
  const bool main_tls = shared->config->tls_on_main_port();
  for (size_t i = 0; i < fds.size(); ++i) {
    const int tls_fd = i < tls_fds.size() ? tls_fds[i] : -1;
    loops.push_back(
        std::make_unique<echo::Loop>(shared, static_cast<int>(i), fds[i], main_tls, tls_fd));
    std::string why;
    if (!loops.back()->Init(&why)) {
      *error = "cannot set up event loop " + std::to_string(i) + ": " + why;
      return {};
    }
  }
  for (auto& l : loops) l->Start();
  return loops;
}

// Stops the loops, finishes the record and prints the closing line. The
// exit status: 1 when a loop failed, else 3 when the record could not be
// written whole, else 0.
int StopAndReport(std::vector<std::unique_ptr<echo::Loop>> loops, echo::Shared* shared) {
  for (auto& l : loops) l->Stop();
  for (auto& l : loops) l->Join();
  loops.clear();
  uint64_t served = shared->counters.served.load();
  uint64_t exchanges = shared->counters.exchanges.load();
  uint64_t connections = shared->counters.connections.load();
  shared->record->WriteShutdown(served, exchanges, connections);
  std::printf("served %llu exchanges %llu connections %llu\n",
              static_cast<unsigned long long>(served), static_cast<unsigned long long>(exchanges),
              static_cast<unsigned long long>(connections));
  if (shared->workers != nullptr) {
    echo::WorkerFigures w = shared->workers->figures();
    std::printf("workers %d busy-max %lld queued-max %lld waited %llu overloaded %llu\n",
                shared->config->workers, static_cast<long long>(w.busy_max),
                static_cast<long long>(w.queued_max), static_cast<unsigned long long>(w.queued),
                static_cast<unsigned long long>(w.overloaded));
  }
  if (shared->tls != nullptr) {
    tls::HandshakeCounts& c = shared->tls->counts();
    std::printf("tls full %lld resumed %lld failed %llu\n", static_cast<long long>(c.full.load()),
                static_cast<long long>(c.resumed.load()),
                static_cast<unsigned long long>(shared->counters.tls_failed.load()));
  }
  std::fflush(stdout);
  std::string failure = shared->failure();
  if (failure.empty()) return shared->record->failed() ? 3 : 0;
  std::fprintf(stderr, "pellidor-echo: %s\n", failure.c_str());
  return 1;
}

// The TLS server context of the configuration; null (and a message) when
// it cannot be made.
std::shared_ptr<tls::ServerContext> MakeTls(const echo::Config& config) {
  tls::ServerConfig tc;
  tc.cert_file = config.tls_cert;
  tc.key_file = config.tls_key;
  tc.client_ca_file = config.tls_client_ca;
  tc.session_tickets = true;
  tc.read_ahead = true;  // the loops read on while the session holds bytes
  std::string error;
  auto context = tls::ServerContext::Create(tc, &error);
  if (context == nullptr) std::fprintf(stderr, "pellidor-echo: TLS: %s\n", error.c_str());
  return context;
}

// Listens and serves until SIGTERM or SIGINT, or until a loop fails.
int Serve(const echo::Config& config, echo::RecordWriter* record) {
  std::string error;
  std::shared_ptr<tls::ServerContext> tls_context;
  if (config.tls() && (tls_context = MakeTls(config)) == nullptr) return 1;
  int port = 0;
  std::vector<int> fds = echo::OpenListeners(config, config.threads, &port, &error);
  if (fds.empty()) {
    std::fprintf(stderr, "pellidor-echo: %s\n", error.c_str());
    return 1;
  }
  int tls_port = config.tls_on_main_port() ? port : -1;
  std::vector<int> tls_fds;
  if (config.tls_port >= 0) {
    echo::Config second = config;
    second.port = config.tls_port;
    tls_fds = echo::OpenListeners(second, config.threads, &tls_port, &error);
    if (tls_fds.empty()) {
      std::fprintf(stderr, "pellidor-echo: TLS port: %s\n", error.c_str());
      return 1;
    }
  }
  // SIGTERM and SIGINT are taken by this thread alone, with sigwait; the loop
  // threads inherit the blocked mask. A loop that fails wakes this thread
  // with a SIGTERM of its own.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  echo::Shared shared;
  shared.config = &config;
  shared.record = record;
  shared.tls = tls_context;
  if (config.workers > 0)
    shared.workers = std::make_unique<echo::WorkerPool>(config.workers, config.worker_queue);
  echo::ExchangeTally tally;  // read by the metrics page alone
  if (!config.metrics.empty()) record->SetTally(&tally);
  std::unique_ptr<base::HttpEndpoint> metrics;
  const echo::MetricsSources sources{&shared.counters, &tally, shared.workers.get(),
                                     config.scanning()};
  if (!config.metrics.empty() && !(metrics = echo::StartMetrics(config.metrics, sources, &error))) {
    std::fprintf(stderr, "pellidor-echo: --metrics: %s\n", error.c_str());
    return 1;
  }
  const pthread_t main_thread = pthread_self();
  shared.on_failure = [main_thread] { pthread_kill(main_thread, SIGTERM); };
  std::vector<std::unique_ptr<echo::Loop>> loops = StartLoops(&shared, fds, tls_fds, &error);
  if (loops.empty()) {
    std::fprintf(stderr, "pellidor-echo: %s\n", error.c_str());
    return 1;
  }
  if (tls_port >= 0) std::printf("listening for TLS on %s:%d\n", config.listen.c_str(), tls_port);
  std::printf("listening on %s:%d\n", config.listen.c_str(), port);
  std::fflush(stdout);
  int sig = 0;
  while (sigwait(&stop_signals, &sig) != 0) {
  }
  return StopAndReport(std::move(loops), &shared);
}

}  // namespace

int main(int argc, char** argv) {
  echo::Config config;
  std::string error;
  bool help = false;
  if (!echo::ParseArgs(argc, argv, &config, &error, &help)) {
    std::fprintf(stderr, "pellidor-echo: %s\n", error.c_str());
    return 2;
  }
  if (help) {
    std::fputs(echo::Usage(argv[0]).c_str(), stdout);
    return 0;
  }
  if (config.threads == 0) {
    unsigned n = std::thread::hardware_concurrency();
    config.threads = static_cast<int>(std::clamp(n, 1u, 16u));
  }
  config.connection_cap = echo::ConnectionCap(config, RaiseDescriptorLimit());
  std::signal(SIGPIPE, SIG_IGN);

  echo::RecordWriter record;
  if (!config.record_path.empty() &&
      !record.Open(config.record_path, config.record_overwrite, &error)) {
    std::fprintf(stderr, "pellidor-echo: cannot open record file \"%s\": %s\n",
                 config.record_path.c_str(), error.c_str());
    return 1;
  }
  return Serve(config, &record);
}
