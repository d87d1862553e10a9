// stats/exchange_log: the per-exchange log, one tab-separated line per
// exchange, written to a file by a thread of its own.
//
// Each worker appends its lines to a ring of its own (log_ring_bytes: a
// share of kLogBudgetBytes, made at its first line) and never waits: when
// its ring is full the line is dropped and counted. The writer thread
// collects the rings that have lines (a bitmap says which) every 2 ms, at
// once when a ring passes half full, and writes them in blocks of up to
// 64 KiB. A slow file only makes the rings fill (lines dropped); a file
// that fails (a write error, or at the stop a reader that takes nothing
// until the stop wait is over) takes no more lines, and every line it did
// not take is counted as lost, apart from the dropped ones. Lines of one
// worker keep their order; lines of different workers are not ordered.
//
// Thread safety: append(w, ...) from one thread per writer number w at a
// time; every other call from the owning thread. close() (also run by the
// destructor) only once no append can run any more: it writes what the
// rings hold and stops the thread.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/base.h"
#include "base/output_file.h"
#include "stats/board.h"

namespace stats {

// Bytes the rings of one log may hold together, shared out among its
// writers.
inline constexpr size_t kLogBudgetBytes = size_t{32} << 20;
// Bounds of one ring: the smallest holds a few lines of the longest kind,
// the largest some 200 ms of one fast worker's lines.
inline constexpr size_t kLogRingMinBytes = size_t{16} << 10;
inline constexpr size_t kLogRingMaxBytes = size_t{1} << 20;
// Bytes of each ring of a log with `writers` writers: kLogBudgetBytes over
// the writers, rounded up to a power of two, within the bounds.
size_t log_ring_bytes(size_t writers);
// How long the stop waits, by default, for a file that takes nothing.
inline constexpr int64_t kLogStopWaitMs = 30'000;
// The file or URL field is cut to this many bytes (before escaping).
inline constexpr size_t kLogTargetMax = 1024;

// The log's timings by Timing with none measured (each -1).
constexpr std::array<int64_t, kLogTimingCount> no_timings() {
  std::array<int64_t, kLogTimingCount> t{};
  t.fill(-1);
  return t;
}

// What one line says. Strings are only read during format_log_line.
struct LogEntry {
  int64_t start_unix_us = 0;  // wall-clock start of the exchange, us since the epoch
  uint64_t worker = 0;        // worker number, from 0
  uint64_t connection = 0;    // the worker's connection number, from 1
  uint64_t exchange = 0;      // exchange number on that connection, from 1
  std::string_view method;    // "RESPMOD", "REQMOD"
  std::string_view target;    // file path (RESPMOD) or URL (REQMOD)
  int status = 0;             // ICAP status of the final answer, 0 when none
  int64_t bytes_out = 0;      // bytes written to the server
  int64_t bytes_in = 0;       // bytes read from the server
  std::array<int64_t, kLogTimingCount> timings_us = no_timings();  // by Timing; -1 none
  std::string_view outcome;  // "served", "failed", "soft_failed"
  std::string_view cause;    // failure cause name; empty when served
  // Of bytes_out and bytes_in: those of the OPTIONS exchange made first
  // (0 without one). The two fields after the cause.
  int64_t options_bytes_out = 0;
  int64_t options_bytes_in = 0;
  // The verdict column's text ("clean", "modified", "blocked", "-" for an
  // exchange not served); empty: the line has no verdict column (a log
  // without --verdicts). The last field of the line.
  std::string_view verdict;
};

// The header line (with its newline): the field names, tab-separated.
std::string_view log_header();
// The header of a log whose lines end with the verdict column (--verdicts).
std::string_view log_header_with_verdict();
// Appends the line of `entry` (with its newline) to *out. A timing not
// measured and an empty cause show as "-"; control bytes and the backslash
// in the text fields show as \xHH, so a line is always one line.
void format_log_line(const LogEntry& entry, std::string* out);

class ExchangeLog {
 public:
  // Writes the header to `file` and starts the writer thread, for writer
  // numbers 0 .. writers-1. At close(), the writer waits at most
  // `stop_wait_ms` for a file that takes nothing. The first write error is
  // logged at level 1 ("cannot write PATH: REASON"). Null on failure, with
  // the reason in *error.
  static std::unique_ptr<ExchangeLog> open(std::unique_ptr<vl_output_file> file, size_t writers,
                                           int64_t stop_wait_ms, std::string* error);
  // The same with the header `header` (log_header_with_verdict()).
  static std::unique_ptr<ExchangeLog> open(std::unique_ptr<vl_output_file> file, size_t writers,
                                           int64_t stop_wait_ms, std::string_view header,
                                           std::string* error);
  // The same with the file at `path` opened by vl_output_file::open (an
  // existing regular file refused) and a stop wait of kLogStopWaitMs.
  static std::unique_ptr<ExchangeLog> open(const std::string& path, size_t writers,
                                           std::string* error);
  ~ExchangeLog();
  ExchangeLog(const ExchangeLog&) = delete;
  ExchangeLog& operator=(const ExchangeLog&) = delete;

  // Queues one line (ending in a newline) of writer number `writer`.
  // Never blocks. False when the line was dropped (ring full, line longer
  // than a ring, writer number out of range, or the log closed).
  bool append(size_t writer, std::string_view line);
  // Writes everything queued (waiting at most the stop wait for the file),
  // stops the writer thread and closes the file.
  void close();

  // Bytes of each ring.
  size_t ring_bytes() const { return ring_bytes_; }
  // Lines in the file, header not counted (final after close).
  uint64_t lines_written() const { return written_.load(std::memory_order_relaxed); }
  // Lines not queued: a full ring (or a line longer than one).
  uint64_t lines_dropped() const;
  // Lines queued that the file did not take (final after close).
  uint64_t lines_lost() const { return lost_.load(std::memory_order_relaxed); }
  // The first write error, "cannot write PATH: REASON"; empty when none.
  // Final after close.
  std::string write_error() const;

 private:
  struct Ring;
  ExchangeLog(std::unique_ptr<vl_output_file> file, size_t writers);
  static void* writer_main(void* self);
  void run_writer();
  void idle_wait();
  size_t collect();
  void flush();
  void wake_writer();

  std::unique_ptr<vl_output_file> file_;  // writer thread only while it runs
  size_t ring_bytes_ = kLogRingMinBytes;
  int64_t stop_wait_ms_ = kLogStopWaitMs;
  std::vector<std::atomic<Ring*>> rings_;
  std::vector<std::atomic<uint64_t>> dirty_;  // bit w: ring w has lines
  int wake_fd_ = -1;                          // eventfd: a ring passed half full
  std::atomic<bool> wake_pending_{false};     // a wake is in wake_fd_ already
  std::atomic<int64_t> deadline_us_{vl_output_file::kNoDeadline};  // for the file's waits
  std::atomic<bool> stop_{false};
  std::atomic<bool> closed_{false};
  std::atomic<uint64_t> written_{0};
  std::atomic<uint64_t> lost_{0};
  std::string out_;  // writer thread only
  std::unique_ptr<vl_thread> thread_;
};

}  // namespace stats
