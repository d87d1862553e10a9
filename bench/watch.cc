// bench-watch: runs a pellidor command for a fixed time and measures it from
// the outside: when each of its standard-output lines arrived, its served
// count from the once-a-second report, its CPU time, memory, descriptors and
// threads from /proc, a peer process's CPU time over the same window, and the
// TIME_WAIT sockets towards the server port. After the time it sends SIGINT,
// lets the run print its final report and collects its exit status and peak
// RSS.
//
//   bench-watch --seconds D [--warmup S] [--peer PID] [--port P] [--log F]
//               -- pellidor ...
//
// Prints "key=value" lines: start_s (start to the last "Create thread"
// line), created, window_s, served_window, rate, cpu_window_s,
// peer_cpu_window_s, hwm_kib, threads_max, fds_max, timewait_client_max,
// timewait_server_max, timewait_client_after, served_final, failed_final,
// soft_failed_final, exit_status, maxrss_kib, vcsw and ivcsw (the run's
// voluntary and involuntary context switches, all its threads, start-up and
// end included), established_max (the most connections to the server port
// seen at once, once a second).
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <cinttypes>

#include "bench_util.h"

namespace {

using bench::Now;

struct Sample {
  double t;
  long served;
  double cpu;
  double peer_cpu;
};

// The TCP sockets in `state` (an ss state name) towards the server port
// (client side) or from it; -1 without a port.
long CountSockets(int port, const char* state, bool client_side) {
  if (port <= 0) return -1;
  std::string cmd = "ss -Htan state " + std::string(state) + " '( " +
                    std::string(client_side ? "dport" : "sport") + " = :" + std::to_string(port) +
                    " )' 2>/dev/null | wc -l";
  FILE* f = ::popen(cmd.c_str(), "r");
  if (f == nullptr) return -1;
  long n = -1;
  if (std::fscanf(f, "%ld", &n) != 1) n = -1;
  ::pclose(f);
  return n;
}

// A whole number after `prefix` at the start of `line` (spaces and tabs
// before the prefix are skipped).
bool ValueAfter(const std::string& line, const char* prefix, long* out) {
  size_t i = line.find_first_not_of(" \t");
  if (i == std::string::npos) return false;
  size_t len = std::strlen(prefix);
  if (line.compare(i, len, prefix) != 0) return false;
  *out = std::strtol(line.c_str() + i + len, nullptr, 10);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  int split = 1;
  while (split < argc && std::strcmp(argv[split], "--") != 0) ++split;
  if (split >= argc - 1) {
    std::fprintf(stderr, "usage: bench-watch --seconds D [options] -- command ...\n");
    return 2;
  }
  argv[split] = nullptr;
  bench::Args args(split, argv);
  double seconds = args.Double("seconds", 10);
  double warmup = args.Double("warmup", 2);
  pid_t peer = static_cast<pid_t>(args.Int("peer", 0));
  int port = static_cast<int>(args.Int("port", 0));
  std::string log_path = args.Str("log");
  FILE* log = log_path.empty() ? nullptr : std::fopen(log_path.c_str(), "w");

  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) bench::Die("pipe");
  double t0 = Now();
  pid_t child = ::fork();
  if (child < 0) bench::Die("fork");
  if (child == 0) {
    ::dup2(pipefd[1], 1);
    ::execvp(argv[split + 1], argv + split + 1);
    std::perror("exec");
    ::_exit(127);
  }
  ::close(pipefd[1]);
  int out = pipefd[0];

  double last_create = -1;
  long created = 0;
  std::vector<Sample> samples;
  long served = 0, failed = 0, soft_failed = 0;
  long hwm = 0, threads_max = 0, fds_max = 0, tw_client_max = 0, tw_server_max = 0;
  long established_max = 0;
  std::string pending;
  std::vector<char> buf(1 << 16);
  double next_probe = t0 + 1;
  bool interrupted = false, eof = false;
  double kill_at = 0;

  auto probe = [&] {
    hwm = std::max(hwm, bench::ProcessStatusValue(child, "VmHWM"));
    threads_max = std::max(threads_max, bench::ProcessStatusValue(child, "Threads"));
    fds_max = std::max(fds_max, bench::ProcessFdCount(child));
    tw_client_max = std::max(tw_client_max, CountSockets(port, "time-wait", true));
    tw_server_max = std::max(tw_server_max, CountSockets(port, "time-wait", false));
    established_max = std::max(established_max, CountSockets(port, "established", true));
  };

  while (!eof) {
    double now = Now();
    if (!interrupted && now - t0 >= seconds) {
      probe();
      ::kill(child, SIGINT);
      interrupted = true;
      kill_at = now + 60;
    }
    if (interrupted && now > kill_at) {
      std::fprintf(stderr, "bench-watch: no exit 60 s after SIGINT, killing\n");
      ::kill(child, SIGKILL);
      kill_at = now + 1e9;
    }
    if (!interrupted && now >= next_probe) {
      probe();
      next_probe += 1;
    }
    pollfd p{out, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    ssize_t n = ::read(out, buf.data(), buf.size());
    if (n <= 0) {
      eof = true;
      break;
    }
    double t = Now();
    if (log) std::fwrite(buf.data(), 1, static_cast<size_t>(n), log);
    pending.append(buf.data(), static_cast<size_t>(n));
    size_t start = 0, nl;
    while ((nl = pending.find('\n', start)) != std::string::npos) {
      std::string line = pending.substr(start, nl - start);
      start = nl + 1;
      long v;
      if (ValueAfter(line, "Create thread ", &v)) {
        last_create = t - t0;
        ++created;
      } else if (ValueAfter(line, "Requests served :", &v)) {
        served = v;
        if (!interrupted)
          samples.push_back({t, v, bench::ProcessCpuSecondsFine(child),
                             peer > 0 ? bench::ProcessCpuSecondsFine(peer) : 0});
      } else if (ValueAfter(line, "Requests failed :", &v)) {
        failed = v;
      } else if (ValueAfter(line, "Requests soft failed :", &v)) {
        soft_failed = v;
      }
    }
    pending.erase(0, start);
  }
  int status = 0;
  rusage ru{};
  ::wait4(child, &status, 0, &ru);
  if (log) std::fclose(log);
  long tw_after = CountSockets(port, "time-wait", true);

  // The window: from the first report at least `warmup` seconds after the
  // last worker was started to the last report before SIGINT.
  double ready = t0 + std::max(0.0, last_create) + warmup;
  auto first =
      std::find_if(samples.begin(), samples.end(), [&](const Sample& s) { return s.t >= ready; });
  double window = 0, cpu = 0, peer_cpu = 0;
  long served_window = 0;
  if (first != samples.end() && first != samples.end() - 1) {
    const Sample& last = samples.back();
    window = last.t - first->t;
    served_window = last.served - first->served;
    cpu = last.cpu - first->cpu;
    peer_cpu = last.peer_cpu - first->peer_cpu;
  }
  std::printf("start_s=%.3f\ncreated=%ld\nwindow_s=%.3f\nserved_window=%ld\nrate=%.2f\n",
              last_create, created, window, served_window,
              window > 0 ? static_cast<double>(served_window) / window : 0.0);
  std::printf("cpu_window_s=%.3f\npeer_cpu_window_s=%.3f\nhwm_kib=%ld\nthreads_max=%ld\n", cpu,
              peer_cpu, hwm, threads_max);
  std::printf("fds_max=%ld\ntimewait_client_max=%ld\ntimewait_server_max=%ld\n", fds_max,
              tw_client_max, tw_server_max);
  std::printf("timewait_client_after=%ld\nserved_final=%ld\nfailed_final=%ld\n", tw_after, served,
              failed);
  std::printf("soft_failed_final=%ld\nexit_status=%d\nmaxrss_kib=%ld\n", soft_failed,
              WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), ru.ru_maxrss);
  std::printf("vcsw=%ld\nivcsw=%ld\nestablished_max=%ld\n", ru.ru_nvcsw, ru.ru_nivcsw,
              established_max);
  return 0;
}
