// metrics: the --metrics endpoint of pellidor-echo: /metrics in the
// Prometheus text format (base/http_endpoint.h, base/prom_text.h) with the
// server's connections and its exchanges by fault and outcome.
//
// The exchanges are counted by an ExchangeTally the record writer feeds
// (one relaxed atomic addition per ended exchange); the page is built on the
// endpoint's own thread from relaxed reads of the counters, so serving takes
// nothing from the loops.
//
// Families (pellidor_echo_ prefix): connections_total (accepted),
// connections_open (gauge), connections_refused_total (503 at the cap),
// served_total (complete, allowed 2xx answers), exchanges_total{fault,
// outcome} (outcome served, error, fault, stall, aborted, as the record
// names them).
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

class ExchangeTally {
 public:
  static constexpr size_t kFaults = static_cast<size_t>(Fault::kMixed) + 1;
  static constexpr size_t kOutcomes = 6;  // served error fault stall aborted, other
  // Counts one ended exchange. Any thread.
  void Count(const ExchangeRecord& r);
  uint64_t Get(size_t fault, size_t outcome) const {
    return counts_[fault * kOutcomes + outcome].load(std::memory_order_relaxed);
  }
  static const char* OutcomeName(size_t outcome);

 private:
  std::array<std::atomic<uint64_t>, kFaults * kOutcomes> counts_{};
};

// The page of `counters` and `tally` (both outlive every call).
std::string MetricsPage(const Counters& counters, const ExchangeTally& tally);

// Binds `address` and starts serving; null with *error set when it cannot.
std::unique_ptr<base::HttpEndpoint> StartMetrics(const std::string& address,
                                                 const Counters* counters,
                                                 const ExchangeTally* tally, std::string* error);

}  // namespace echo
