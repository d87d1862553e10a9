// bench-idle: opens COUNT idle TCP connections to 127.0.0.1:PORT and holds
// them until SIGTERM or SIGINT, or at most SECONDS (default 600).
//
//   bench-idle --port P --count N [--seconds S]
//
// Prints "open N" once every connection is established, and at the end
// "closed K": how many of them the server had closed meanwhile.
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>

#include <atomic>

#include "bench_util.h"

namespace {

std::atomic<bool> g_stop{false};

void OnSignal(int) {
  g_stop = true;
}

}  // namespace

int main(int argc, char** argv) {
  bench::Args args(argc, argv);
  int port = static_cast<int>(args.Int("port", 1344));
  long count = args.Int("count", 1000);
  double seconds = args.Double("seconds", 600);
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGINT, &sa, nullptr);

  std::vector<bench::Fd> conns;
  conns.reserve(static_cast<size_t>(count));
  for (long i = 0; i < count && !g_stop; ++i) {
    bench::Fd fd = bench::ConnectLoopback(port);
    if (!fd) {
      std::fprintf(stderr, "bench-idle: connect %ld of %ld: %s\n", i + 1, count,
                   std::strerror(errno));
      return 1;
    }
    conns.push_back(std::move(fd));
  }
  std::printf("open %zu\n", conns.size());
  std::fflush(stdout);

  double until = bench::Now() + seconds;
  while (!g_stop && bench::Now() < until) ::usleep(100000);
  size_t closed = 0;
  for (auto& fd : conns) {
    pollfd p{fd.get(), POLLIN | POLLRDHUP, 0};
    if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLIN))) ++closed;
  }
  std::printf("closed %zu\n", closed);
  return 0;
}
