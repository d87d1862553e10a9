// metrics: the --metrics endpoint of pellidor-echo: /metrics in the
// Prometheus text format (base/http_endpoint.h, base/prom_text.h) with the
// server's connections, its exchanges by fault and outcome, the scanner's
// verdicts and the --workers pool.
//
// The exchanges are counted by an ExchangeTally the record writer feeds
// (one relaxed atomic addition per ended exchange, and one more for its
// verdict when the scanner gave one); the page is built on the endpoint's
// own thread from relaxed reads of the counters and one short hold of the
// worker pool's lock, so serving takes nothing from the loops.
//
// Families (pellidor_echo_ prefix):
//   connections_total (accepted), connections_open (gauge),
//   connections_refused_total (503 at the cap), served_total (complete,
//   allowed 2xx answers), exchanges_total{fault,outcome} (outcome served,
//   error, fault, stall, aborted, as the record names them; only the pairs
//   seen).
//   With --block or --modify: verdicts_total{verdict} (the exchanges whose
//   body the scanner judged: clean, modified, blocked, as the record's
//   "scan" line, the threat's name left out). All three are served from the
//   first page on, 0 until seen, so that a rate over them needs no series
//   to appear; without the scanner the family is left out.
//   With --workers: workers (gauge, the pool's size), workers_busy (gauge,
//   workers in service now), queue_length (gauge, exchanges waiting for a
//   worker now), queued_total (exchanges that got a worker after waiting,
//   the "waited" of the closing line), overloaded_total (exchanges refused
//   with 503 as the queue was full), queue_wait_seconds (histogram of those
//   waits, seconds, from being queued to being passed a worker; cumulative
//   le buckets on the bounds pellidor's own histograms use,
//   base::kPromBoundsUs: 100 us to 60 s in a 1-2-5 series, then +Inf; _sum,
//   and _count equal to queued_total). A wait given up because the client
//   left is in none of them.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "base/http_endpoint.h"
#include "echo_config.h"

namespace echo {

struct Counters;
struct ExchangeRecord;
class WorkerPool;

class ExchangeTally {
 public:
  static constexpr size_t kFaults = static_cast<size_t>(Fault::kMixed) + 1;
  static constexpr size_t kOutcomes = 6;  // served error fault stall aborted, other
  static constexpr size_t kVerdicts = 3;  // clean modified blocked
  // Counts one ended exchange, and its verdict when it has one. Any thread.
  void Count(const ExchangeRecord& r);
  uint64_t Get(size_t fault, size_t outcome) const {
    return counts_[fault * kOutcomes + outcome].load(std::memory_order_relaxed);
  }
  uint64_t Verdicts(size_t verdict) const {
    return verdicts_[verdict].load(std::memory_order_relaxed);
  }
  static const char* OutcomeName(size_t outcome);
  static const char* VerdictName(size_t verdict);

 private:
  std::array<std::atomic<uint64_t>, kFaults * kOutcomes> counts_{};
  std::array<std::atomic<uint64_t>, kVerdicts> verdicts_{};
};

// What the page shows; everything pointed to outlives the endpoint.
struct MetricsSources {
  const Counters* counters = nullptr;
  const ExchangeTally* tally = nullptr;
  const WorkerPool* workers = nullptr;  // the --workers pool; null: none, its families left out
  bool scanning = false;                // --block or --modify: verdicts_total is served
};

// The page of `sources` (counters and tally set).
std::string MetricsPage(const MetricsSources& sources);

// Binds `address` and starts serving; null with *error set when it cannot.
std::unique_ptr<base::HttpEndpoint> StartMetrics(const std::string& address,
                                                 const MetricsSources& sources, std::string* error);

}  // namespace echo
