// The shared generator, the ICAP extras and the counting of outcomes.
#include "load/counting.h"

#include <cstdint>
#include <cstdlib>
#include <set>

#include "load/rules.h"

int draw_random() {
  return rand();
}

int random_index(int n) {
  return index_for_draw(draw_random(), n);
}

const std::string* pick_xclient_header(const HeaderTables& tables, RunState& state) {
  if (tables.xclient_headers_num <= 0 || !tables.xclient_headers) return nullptr;
  int i;
  {
    vl_mutex_lock lock(state.statsmtx);
    i = random_index(tables.xclient_headers_num);
  }
  return &(*tables.xclient_headers)[static_cast<size_t>(i)];
}

void add_icap_extras(vl_request* request, const HeaderTables& tables, RunState& state) {
  if (const std::string* line = pick_xclient_header(tables, state))
    vl_icap_add_xheader(request, *line);
  if (tables.xheaders) vl_icap_append_xheaders(request, tables.xheaders.get());
}

namespace {

// The failure reasons logged so far at level 1.
struct SeenReasons {
  vl_mutex mutex;
  std::set<std::string> texts VL_GUARDED_BY(mutex);
};

SeenReasons& seen_reasons() {
  static SeenReasons seen;
  return seen;
}

// True the first time `reason` comes (while there is room to remember it).
bool first_sighting(const std::string& reason) {
  SeenReasons& seen = seen_reasons();
  vl_mutex_lock lock(seen.mutex);
  if (seen.texts.size() >= kReasonsKept) return false;
  return seen.texts.insert(reason).second;
}

}  // namespace

std::string failure_reason(const vl_failure& failure) {
  if (!failure.text.empty()) return failure.text;
  if (failure.cause != vl_cause::none) return vl_cause_name(failure);
  return "the exchange failed for no reason the client layer gave";
}

std::string failure_hint(const vl_failure& failure) {
  switch (failure.hint) {
    case vl_hint::server_may_speak_tls:
      return "the server may speak TLS: try --tls";
    case vl_hint::server_not_tls:
      return "the server may speak ICAP in the clear: try without --tls";
    case vl_hint::none:
      break;
  }
  if (failure.cause == vl_cause::tls_untrusted)
    return "trust its CA with --tls-ca FILE, or skip the check with --tls-insecure";
  if (failure.cause == vl_cause::tls_name_mismatch)
    return "connect by a name the certificate holds, or skip the check with --tls-insecure";
  return "";
}

void log_failure_reason(const std::string& reason, const std::string& hint) {
  const bool first = first_sighting(reason);
  if (!hint.empty() && first_sighting("hint: " + hint)) {
    debug_print(1, "%s; %s\n", reason.c_str(), hint.c_str());
    return;
  }
  debug_print(first ? 1 : 3, "%s\n", reason.c_str());
}

int classify_exchange(int result, const vl_request& request, int* keep_alive) {
  const int outcome = outcome_of(result, request.bytes_sent);
  if (outcome == 1) {
    *keep_alive = request.keep_alive;
  } else if (outcome == -1) {
    debug_print(1, "Error sending requests \n");
    *keep_alive = 0;
  } else {
    debug_print(2, "Is the ICAP connection  closed?\n");
    *keep_alive = 0;
  }
  if (outcome != 1)
    log_failure_reason(failure_reason(request.failure), failure_hint(request.failure));
  return outcome;
}

int count_outcome(RunState& state, int outcome, const vl_request& request, CountMode mode) {
  RunCounters& c = state.counters;
  constexpr auto relaxed = std::memory_order_relaxed;
  vl_mutex_lock lock(state.statsmtx);
  if (outcome != 1) state.budget.release();
  if (outcome == 0) c.soft_failed_requests_stats.fetch_add(1, relaxed);
  if (outcome == -1) c.failed_requests_stats.fetch_add(1, relaxed);
  if (outcome == 1) {
    c.requests_stats.fetch_add(1, relaxed);
    c.in_bytes_stats.fetch_add(static_cast<uint64_t>(request.bytes_received), relaxed);
    c.out_bytes_stats.fetch_add(static_cast<uint64_t>(request.bytes_sent), relaxed);
    c.options_in_bytes_stats.fetch_add(static_cast<uint64_t>(request.options_bytes_received),
                                       relaxed);
    c.options_out_bytes_stats.fetch_add(static_cast<uint64_t>(request.options_bytes_sent), relaxed);
  }
  if (outcome != 1 && mode == CountMode::kServedOnly) return -1;
  return draw_random();
}
