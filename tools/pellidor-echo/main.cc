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
#include "record.h"
#include "server.h"

namespace {

void RaiseDescriptorLimit() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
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
  RaiseDescriptorLimit();
  std::signal(SIGPIPE, SIG_IGN);

  echo::RecordWriter record;
  if (!config.record_path.empty() && !record.Open(config.record_path)) {
    std::fprintf(stderr, "pellidor-echo: cannot open record file \"%s\": %s\n",
                 config.record_path.c_str(), std::strerror(errno));
    return 1;
  }

  int port = 0;
  std::vector<int> fds = echo::OpenListeners(config, config.threads, &port, &error);
  if (fds.empty()) {
    std::fprintf(stderr, "pellidor-echo: %s\n", error.c_str());
    return 1;
  }

  // SIGTERM and SIGINT are taken by this thread alone, with sigwait; the loop
  // threads inherit the blocked mask.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  echo::Shared shared;
  shared.config = &config;
  shared.record = &record;
  std::vector<std::unique_ptr<echo::Loop>> loops;
  for (int i = 0; i < config.threads; ++i) {
    loops.push_back(std::make_unique<echo::Loop>(&shared, i, fds[static_cast<size_t>(i)]));
  }
  for (auto& l : loops) l->Start();

  std::printf("listening on %s:%d\n", config.listen.c_str(), port);
  std::fflush(stdout);

  int sig = 0;
  while (sigwait(&stop_signals, &sig) != 0) {
  }
  for (auto& l : loops) l->Stop();
  for (auto& l : loops) l->Join();
  loops.clear();

  uint64_t served = shared.counters.served.load();
  uint64_t exchanges = shared.counters.exchanges.load();
  uint64_t connections = shared.counters.connections.load();
  record.WriteShutdown(served, exchanges, connections);
  std::printf("served %llu exchanges %llu connections %llu\n",
              static_cast<unsigned long long>(served), static_cast<unsigned long long>(exchanges),
              static_cast<unsigned long long>(connections));
  std::fflush(stdout);
  return 0;
}
