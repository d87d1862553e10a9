// load/counting: the steps of an exchange that touch the run state: the
// shared generator, the ICAP extras drawn for each request, and the counting
// of an exchange's outcome into the run's counters (the one account of
// outcomes: the statistics block and the measurements read it).
//
// Thread safety: called by every worker at once. The counters change and the
// generator is drawn only under the run's statsmtx; the functions marked
// VL_EXCLUDES take it themselves (once per call), the others need it held.
#pragma once

#include <cstddef>
#include <string>

#include "icapclient/icapclient.h"
#include "run/header_options.h"
#include "run/run.h"

// One value of the shared generator. Caller holds the run's statsmtx.
int draw_random();
// A fresh draw turned into an index below n (n >= 1). Caller holds statsmtx.
int random_index(int n);

// The X-Client-IP line of `tables` for the next exchange, drawn under
// `state`'s statsmtx, or null when the table holds none. The line stays
// owned by the table.
const std::string* pick_xclient_header(const HeaderTables& tables, RunState& state);
// Adds the ICAP extras to `request`: one X-Client-IP line, then the -x lines.
void add_icap_extras(vl_request* request, const HeaderTables& tables, RunState& state);

// Applies the classification (outcome_of): sets *keep_alive, logs a failure
// (its line, then its reason through log_failure_reason). Takes no lock.
// Returns the outcome.
int classify_exchange(int result, const vl_request& request, int* keep_alive);

// Logs `reason`, the cause of a failed exchange, as one line: at level 1
// the first time the text is seen in the run, and at level 3 every time.
// At most kReasonsKept distinct texts are remembered; a new one past that
// goes to level 3 only. Thread-safe (a lock of its own, never held with
// statsmtx or the file position's).
// A non-empty `hint` (failure_hint) goes on the same line after "; ", at
// level 1, the first time the hint is seen in the run (the text then comes
// again at level 1 if it came before without it): once per run.
void log_failure_reason(const std::string& reason, const std::string& hint = "");
// The text of a failed exchange's cause for log_failure_reason: the client
// layer's line for a person, else the cause's name.
std::string failure_reason(const vl_failure& failure);
// What the user may do about `failure`, naming pellidor's options, or ""
// when it suggests nothing: "the server may speak TLS: try --tls" (a clear
// connection the server left without a byte), "the server may speak ICAP
// in the clear: try without --tls", and for a certificate that fails its
// check the --tls-ca and --tls-insecure ways round it.
std::string failure_hint(const vl_failure& failure);
inline constexpr size_t kReasonsKept = 256;

// When an exchange draws from the shared generator. In both modes only a
// served exchange (outcome 1) adds to requests_stats, and a failure to
// failed_requests_stats or soft_failed_requests_stats.
enum class CountMode {
  kServedOnly,     // RESPMOD: served ones draw (the reuse decision)
  kEveryExchange,  // REQMOD: every exchange draws (reuse and the next URL)
};
// Counts `outcome` of the exchange that ran on `request` into `state`'s
// counters, with its byte counts when served, under one hold of statsmtx;
// an exchange not served gives its slot of the request budget back.
// Returns the value drawn with the count, or -1 when none is drawn (a
// failure in kServedOnly mode).
int count_outcome(RunState& state, int outcome, const vl_request& request, CountMode mode);
