// The workers' measurements: timings, causes and log lines.
#include "load/meter.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "load/start_sequence.h"
#include "run/clock.h"

namespace {

using stats::Timing;

// This worker's numbers, made at its first measurement through a meter.
struct WorkerNumbers {
  const LoadMeter* meter = nullptr;  // the meter that numbered it; null: not yet
  uint64_t worker = 0;
  uint64_t connection = 0;  // connections opened, the current one's number
  uint64_t exchange = 0;    // exchanges on the current connection
  vl_connect_times times;   // the current connection's connect timings
  int64_t intended_us = 0;  // intended start of the next exchange (monotonic us); 0: none
};
// Each worker is a thread of its own: its numbers are the thread's.
thread_local WorkerNumbers numbers;

WorkerNumbers& mine(const LoadMeter& m) {
  if (numbers.meter != &m) {
    numbers = WorkerNumbers{};
    numbers.meter = &m;
    numbers.worker = m.workers_numbered.fetch_add(1, std::memory_order_relaxed);
  }
  return numbers;
}

int64_t clock_us(clockid_t id) {
  timespec ts = {};
  clock_gettime(id, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000 + ts.tv_nsec / 1000;
}

size_t slot(Timing t) {
  return static_cast<size_t>(t);
}

// The exchange's timings by Timing, -1 where none was measured.
std::array<int64_t, stats::kTimingCount> timings_of(const ExchangeRecord& record,
                                                    const vl_request& request,
                                                    const WorkerNumbers& n) {
  std::array<int64_t, stats::kTimingCount> t;
  t.fill(-1);
  if (!record.sent) return t;
  t[slot(Timing::kOptions)] = request.times.options_us;
  t[slot(Timing::kFirstByte)] = request.times.first_byte_us;
  t[slot(Timing::kContinue)] = request.times.continue_us;
  t[slot(Timing::kExchange)] = request.times.exchange_us;
  // A connection's connect timings show on its first exchange.
  if (n.exchange == 1) {
    t[slot(Timing::kResolve)] = n.times.resolve_us;
    t[slot(Timing::kConnect)] = n.times.connect_us;
    t[slot(Timing::kTls)] = n.times.tls_us;
  }
  return t;
}

// The log's verdict column: the verdict's name, "-" for none.
std::string_view verdict_text(std::optional<stats::Verdict> verdict) {
  return verdict ? stats::verdict_name(*verdict) : "-";
}

void write_log_line(const ExchangeRecord& record, const vl_request& request,
                    const std::array<int64_t, stats::kTimingCount>& timings, std::string_view cause,
                    const WorkerNumbers& n, std::string_view verdict, stats::ExchangeLog& log) {
  stats::LogEntry entry;
  entry.start_unix_us = record.start.unix_us;
  entry.worker = n.worker;
  entry.connection = n.connection;
  entry.exchange = n.exchange;
  entry.method = record.method;
  entry.target = record.target;
  entry.status = record.sent ? request.status : 0;
  entry.bytes_out = record.sent ? request.bytes_sent : 0;
  entry.bytes_in = record.sent ? request.bytes_received : 0;
  entry.options_bytes_out = record.sent ? request.options_bytes_sent : 0;
  entry.options_bytes_in = record.sent ? request.options_bytes_received : 0;
  std::copy_n(timings.begin(), entry.timings_us.size(), entry.timings_us.begin());
  entry.outcome = record.outcome == 1 ? "served" : record.outcome == 0 ? "soft_failed" : "failed";
  entry.cause = cause;
  entry.verdict = verdict;
  thread_local std::string line;
  line.clear();
  stats::format_log_line(entry, &line);
  log.append(n.worker, line);
}

}  // namespace

ExchangeStart meter_now(const LoadMeter& m) {
  if (!meter_on(m)) return {};
  // The wall clock only for the log's lines.
  return {m.log != nullptr ? clock_us(CLOCK_REALTIME) : 0, mono_now_us()};
}

ExchangeStart meter_exchange_begins(const LoadMeter& m) {
  if (m.board != nullptr) m.board->block_for(mine(m).worker).exchange_began();
  return meter_now(m);
}

void meter_intended_start(const LoadMeter& m, int64_t mono_us) {
  if (!meter_on(m)) return;
  mine(m).intended_us = mono_us;
}

void meter_connection_opened(const LoadMeter& m, const vl_connect_times& times) {
  if (!meter_on(m)) return;
  WorkerNumbers& n = mine(m);
  ++n.connection;
  n.exchange = 0;
  n.times = times;
  if (m.board == nullptr) return;
  stats::StatsBlock& block = m.board->block_for(n.worker);
  if (times.resolve_us >= 0)
    block.record(Timing::kResolve, static_cast<uint64_t>(times.resolve_us));
  if (times.connect_us >= 0)
    block.record(Timing::kConnect, static_cast<uint64_t>(times.connect_us));
  if (times.tls_us >= 0) {
    block.record(Timing::kTls, static_cast<uint64_t>(times.tls_us));
    block.record_handshake(times.tls_resumed ? stats::Handshake::kResumed
                                             : stats::Handshake::kFull);
  }
}

void meter_connect_failed(const LoadMeter& m, const vl_failure& failure) {
  if (m.board == nullptr) return;
  const std::string cause = vl_cause_name(failure);
  m.board->block_for(mine(m).worker).record_cause(cause.empty() ? "connect.other" : cause);
}

std::string meter_cause_name(int result, const vl_request& request) {
  if (request.failure.cause != vl_cause::none) return vl_cause_name(request.failure);
  // A failure the layer did not name (it names every one it reports).
  return result == VL_ERR_STATUS ? "icap." + std::to_string(request.status) : "other";
}

std::string meter_source_cause(int open_errno) {
  if (open_errno == 0) return "source.not a regular file";
  const char* name = strerrorname_np(open_errno);
  return std::string("source.") + (name != nullptr ? name : std::to_string(open_errno));
}

namespace {

// The exchange's time on the board: `exchange_us` (the layer's, -1 without
// a whole answer) as "exchange", or, on the schedule, measured from the
// intended start, with the uncorrected figure and the start lag beside it.
void record_exchange(stats::StatsBlock& block, const ExchangeRecord& record, int64_t exchange_us,
                     int64_t intended_us) {
  if (intended_us == 0) {
    if (exchange_us >= 0) block.record(Timing::kExchange, static_cast<uint64_t>(exchange_us));
    return;
  }
  const ScheduledTimes times = scheduled_times(intended_us, record.start.mono_us, exchange_us);
  block.record(Timing::kStartLag, static_cast<uint64_t>(times.lag_us));
  if (exchange_us < 0) return;
  block.record(Timing::kExchange, static_cast<uint64_t>(times.corrected_us));
  block.record(Timing::kExchangeUncorrected, static_cast<uint64_t>(exchange_us));
}

}  // namespace

void meter_exchange_done(const LoadMeter& m, const ExchangeRecord& record,
                         const vl_request& request) {
  meter_exchange_done(m, record, request, std::nullopt);
}

void meter_exchange_done(const LoadMeter& m, const ExchangeRecord& record,
                         const vl_request& request, std::optional<stats::Verdict> verdict) {
  if (!meter_on(m)) return;
  WorkerNumbers& n = mine(m);
  ++n.exchange;
  const auto timings = timings_of(record, request, n);
  const int64_t intended_us = n.intended_us;
  n.intended_us = 0;
  std::string cause;
  if (record.outcome != 1) {
    cause = !record.cause.empty() ? std::string(record.cause)
                                  : meter_cause_name(record.result, request);
  }
  if (m.board != nullptr) {
    stats::StatsBlock& block = m.board->block_for(n.worker);
    if (record.sent) block.exchange_ended();
    for (const Timing t : {Timing::kOptions, Timing::kFirstByte, Timing::kContinue}) {
      if (timings[slot(t)] >= 0) block.record(t, static_cast<uint64_t>(timings[slot(t)]));
    }
    record_exchange(block, record, timings[slot(Timing::kExchange)], intended_us);
    if (!cause.empty()) block.record_cause(cause);
    if (verdict) block.record_verdict(*verdict);
  }
  const int64_t exchange_us = timings[slot(Timing::kExchange)];
  if (m.classes != nullptr && record.klass >= 0 && record.outcome == 1 && exchange_us >= 0)
    m.classes->record(static_cast<size_t>(record.klass), static_cast<uint64_t>(exchange_us),
                      verdict);
  if (m.log != nullptr)
    write_log_line(record, request, timings, cause, n, m.verdicts ? verdict_text(verdict) : "",
                   *m.log);
}
