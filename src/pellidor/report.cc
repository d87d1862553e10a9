// The log hook and the statistics report.
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <ctime>

#include "load/load.h"
#include "pellidor/program.h"
#include "run/run.h"

// Writes log messages to standard error and a run's totals to standard output. print_statistics
// reads process-wide counters and settings, adding TLS handshake counts when a TLS client exists.
void log_to_stderr(void* /*context*/, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  vfprintf(stderr, format, ap);
  va_end(ap);
}

void print_statistics() {
  // Taken before the lock, so time spent waiting for standard output is not added to the running
  // time.
  time_t now = time(nullptr);
  auto rd = [](const auto& counter) { return counter.load(std::memory_order_relaxed); };
  // The stream lock is recursive: the printf calls below take it again without blocking, while
  // other threads' output stays out of the block.
  flockfile(stdout);
  printf(
      "Statistics:\n\t Files used :%d\n\t Number of threads :%d\n\t Requests served :%d\n"
      "\t Requests failed :%d\n\t Requests soft failed :%d\n\t Incoming bytes :%" PRIu64
      "\n\t Outgoing bytes :%" PRIu64 "\n \t Write Errors :%d\n",
      FILES_NUMBER, threadsnum, rd(requests_stats), rd(failed_requests_stats),
      rd(soft_failed_requests_stats), rd(in_bytes_stats), rd(out_bytes_stats), rd(req_errors_rw));
  if (TLS_CLIENT != nullptr) {
    const vl_tls_counts tls = vl_tls_client_counts(*TLS_CLIENT);
    printf("\t TLS handshakes full :%" PRId64 "\n\t TLS handshakes resumed :%" PRId64 "\n",
           tls.full, tls.resumed);
  }
  printf("Running for %u seconds\n", static_cast<unsigned>(now - START_TIME));
  funlockfile(stdout);
}
