// The log hook and the statistics block.
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <ctime>

#include "pellidor/program.h"
#include "run/run.h"

// Writes log messages to standard error and a run's report to standard output. print_statistics
// takes its figures from the settings and run state it is given, and adds the TLS lines when a
// client is configured.
void log_to_stderr(void* /*context*/, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  vfprintf(stderr, format, ap);
  va_end(ap);
}

void print_statistics(const Settings& settings, const RunState& state) {
  time_t now = time(nullptr);
  // Relaxed loads one after another give no common snapshot: beside running workers, the figures
  // may belong to slightly different moments.
  auto rd = [](const auto& counter) { return counter.load(std::memory_order_relaxed); };
  const RunCounters& c = state.counters;
  // Held until the last line so that other threads' output cannot split the block; the lock is
  // recursive, so printf may take it again.
  flockfile(stdout);
  printf("Statistics:\n\t Files used :%d\n\t Number of threads :%d\n\t Requests served :%" PRIu64
         "\n\t Requests failed :%" PRIu64 "\n\t Requests soft failed :%" PRIu64
         "\n\t Incoming bytes :%" PRIu64 "\n\t Outgoing bytes :%" PRIu64
         "\n \t Write Errors :%" PRIu64 "\n",
         settings.FILES_NUMBER, settings.threadsnum, rd(c.requests_stats),
         rd(c.failed_requests_stats), rd(c.soft_failed_requests_stats), rd(c.in_bytes_stats),
         rd(c.out_bytes_stats), rd(c.req_errors_rw));
  if (settings.tls_client != nullptr) {
    const vl_tls_counts tls = vl_tls_client_counts(*settings.tls_client);
    printf("\t TLS handshakes full :%" PRId64 "\n\t TLS handshakes resumed :%" PRId64 "\n",
           tls.full, tls.resumed);
    const vl_tls_negotiated agreed = vl_tls_client_negotiated(*settings.tls_client);
    // An empty version or cipher prints as "-", which keeps both fields in place.
    printf("\t TLS negotiated :%s %s\n", agreed.version.empty() ? "-" : agreed.version.c_str(),
           agreed.cipher.empty() ? "-" : agreed.cipher.c_str());
  }
  printf("Running for %u seconds\n", static_cast<unsigned>(now - state.START_TIME));
  funlockfile(stdout);
}
