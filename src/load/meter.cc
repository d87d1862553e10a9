// The workers' measurements: timings, causes and log lines.
#include "load/meter.h"

#include <cerrno>
#include <cstring>
#include <string>

LoadMeter LOAD_METER;

namespace {

// This worker's numbers, made at its first measurement.
struct WorkerNumbers {
  bool assigned = false;
  uint64_t worker = 0;
  uint64_t connection = 0;  // connections opened, the current one's number
  uint64_t exchange = 0;    // exchanges on the current connection
  int64_t connect_us = -1;  // the current connection's connect time (us)
  int64_t intended_us = 0;  // intended start of the next exchange (monotonic us); 0: none
};
std::atomic<uint64_t> next_worker{0};
thread_local WorkerNumbers numbers;

WorkerNumbers& mine() {
  if (!numbers.assigned) {
    numbers.worker = next_worker.fetch_add(1, std::memory_order_relaxed);
    numbers.assigned = true;
  }
  return numbers;
}

int64_t clock_us(clockid_t id) {
  timespec ts = {};
  clock_gettime(id, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000 + ts.tv_nsec / 1000;
}

std::string errno_name(int err) {
  const char* name = strerrorname_np(err);
  return name != nullptr ? name : "errno " + std::to_string(err);
}

void write_log_line(const ExchangeRecord& record, const vl_request& request, int64_t exchange_us,
                    std::string_view cause, WorkerNumbers& n) {
  stats::LogEntry entry;
  entry.start_unix_us = record.start.unix_us;
  entry.worker = n.worker;
  entry.connection = n.connection;
  entry.exchange = n.exchange;
  entry.method = record.method;
  entry.target = record.target;
  entry.status = record.source_errno != 0 ? 0 : request.status;
  entry.bytes_out = record.source_errno != 0 ? 0 : request.bytes_sent;
  entry.bytes_in = record.source_errno != 0 ? 0 : request.bytes_received;
  entry.timings_us[static_cast<size_t>(stats::Timing::kExchange)] = exchange_us;
  // A connection's connect time shows on its first exchange.
  if (n.exchange == 1)
    entry.timings_us[static_cast<size_t>(stats::Timing::kConnect)] = n.connect_us;
  entry.outcome = record.outcome == 1 ? "served" : record.outcome == 0 ? "soft_failed" : "failed";
  entry.cause = cause;
  thread_local std::string line;
  line.clear();
  stats::format_log_line(entry, &line);
  LOAD_METER.log->append(n.worker, line);
}

}  // namespace

int64_t meter_mono_us() {
  return clock_us(CLOCK_MONOTONIC);
}

ExchangeStart meter_now() {
  if (!meter_on()) return {};
  // The wall clock only for the log's lines.
  return {LOAD_METER.log != nullptr ? clock_us(CLOCK_REALTIME) : 0, clock_us(CLOCK_MONOTONIC)};
}

void meter_intended_start(int64_t mono_us) {
  if (!meter_on()) return;
  mine().intended_us = mono_us;
}

void meter_connection_opened(int64_t connect_us) {
  if (!meter_on()) return;
  WorkerNumbers& n = mine();
  ++n.connection;
  n.exchange = 0;
  n.connect_us = connect_us;
  if (LOAD_METER.board != nullptr) {
    LOAD_METER.board->block_for(n.worker).record(stats::Timing::kConnect,
                                                 static_cast<uint64_t>(connect_us));
  }
}

void meter_connect_failed() {
  if (LOAD_METER.board != nullptr) {
    LOAD_METER.board->block_for(mine().worker).record_cause("connect.other");
  }
  if (LOAD_METER.on_connect_failed != nullptr) LOAD_METER.on_connect_failed();
}

std::string meter_cause_name(int result, const vl_request& request, int source_errno) {
  if (source_errno != 0) return "source." + errno_name(source_errno);
  const bool answered = request.bytes_received > 0;
  switch (result) {
    case VL_ERR_STATUS:
      return "icap." + std::to_string(request.status);
    case VL_ERR_IO:
      return answered ? "closed.mid_answer" : "closed.before_answer";
    case VL_ERR_TIMEOUT:
      // bytes_received may hold an OPTIONS answer; a status means the head came.
      return request.status != 0 ? "timeout.body" : "timeout.first_byte";
    case VL_ERR_PROTOCOL:
      return "protocol.error";
    case VL_ERR_SOURCE:
      return "source.read error";
    case VL_ERR_SINK:
      return "sink.refused";
    case VL_ERR_REQUEST:
      return "request.refused";
    default:
      return "other";
  }
}

namespace {

// The exchange's timings on the board: "exchange" for a whole answer (from
// the intended start when there is one, with the uncorrected figure beside
// it) and, on the schedule, the start lag of every exchange.
void record_timings(stats::StatsBlock& block, const ExchangeRecord& record, int64_t end_us,
                    int64_t intended_us) {
  using stats::Timing;
  const bool whole_answer = record.outcome == 1 || record.result == VL_ERR_STATUS;
  const bool timed = whole_answer && record.source_errno == 0;
  if (intended_us == 0) {
    if (timed)
      block.record(Timing::kExchange, static_cast<uint64_t>(end_us - record.start.mono_us));
    return;
  }
  const int64_t lag = record.start.mono_us - intended_us;
  block.record(Timing::kStartLag, static_cast<uint64_t>(lag > 0 ? lag : 0));
  if (!timed) return;
  block.record(Timing::kExchange, static_cast<uint64_t>(end_us - intended_us));
  block.record(Timing::kExchangeUncorrected, static_cast<uint64_t>(end_us - record.start.mono_us));
}

}  // namespace

void meter_exchange_done(const ExchangeRecord& record, const vl_request& request) {
  if (!meter_on()) return;
  WorkerNumbers& n = mine();
  ++n.exchange;
  const int64_t end_us = meter_mono_us();
  const int64_t intended_us = n.intended_us;
  n.intended_us = 0;
  // The log tells what happened on the wire: from the request start.
  const int64_t exchange_us = record.source_errno != 0 ? -1 : end_us - record.start.mono_us;
  std::string cause;
  if (record.outcome != 1) cause = meter_cause_name(record.result, request, record.source_errno);
  if (LOAD_METER.board != nullptr) {
    stats::StatsBlock& block = LOAD_METER.board->block_for(n.worker);
    record_timings(block, record, end_us, intended_us);
    if (!cause.empty()) block.record_cause(cause);
  }
  if (LOAD_METER.log != nullptr) write_log_line(record, request, exchange_us, cause, n);
}
