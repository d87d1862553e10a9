// stats/exchange_log: the per-exchange log, one tab-separated line per
// exchange, written to a file by a thread of its own.
//
// Each worker appends its lines to a ring of its own (kLogRingBytes, made
// at its first line, so a run's log costs 4 KiB per worker that logs) and
// never waits: when its ring is full the line is dropped and counted. The
// writer thread collects the rings that have lines (a bitmap says which)
// every 2 ms, and writes them in blocks of up to 64 KiB; a line the file
// would not take counts as dropped as well. Lines of one worker keep their
// order; lines of different workers are not ordered.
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
#include "stats/board.h"

namespace stats {

// Bytes of one worker's ring.
inline constexpr size_t kLogRingBytes = 4096;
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
};

// The header line (with its newline): the field names, tab-separated.
std::string_view log_header();
// Appends the line of `entry` (with its newline) to *out. A timing not
// measured and an empty cause show as "-"; control bytes and the backslash
// in the text fields show as \xHH, so a line is always one line.
void format_log_line(const LogEntry& entry, std::string* out);

class ExchangeLog {
 public:
  // Creates or truncates the file at `path`, writes the header and starts
  // the writer thread, for writer numbers 0 .. writers-1. Null on failure,
  // with the reason in *error.
  static std::unique_ptr<ExchangeLog> open(const std::string& path, size_t writers,
                                           std::string* error);
  ~ExchangeLog();
  ExchangeLog(const ExchangeLog&) = delete;
  ExchangeLog& operator=(const ExchangeLog&) = delete;

  // Queues one line (ending in a newline) of writer number `writer`.
  // Never blocks. False when the line was dropped (ring full, line longer
  // than a ring, writer number out of range, or the log closed).
  bool append(size_t writer, std::string_view line);
  // Writes everything queued, stops the writer thread and closes the file.
  void close();

  // Lines in the file, header not counted (final after close).
  uint64_t lines_written() const { return written_.load(std::memory_order_relaxed); }
  // Lines lost: not queued, or not taken by the file.
  uint64_t lines_dropped() const;

 private:
  struct Ring;
  ExchangeLog(int fd, size_t writers);
  static void* writer_main(void* self);
  void run_writer();
  size_t collect();
  void flush();

  int fd_ = -1;
  std::vector<std::atomic<Ring*>> rings_;
  std::vector<std::atomic<uint64_t>> dirty_;  // bit w: ring w has lines
  std::atomic<bool> stop_{false};
  std::atomic<bool> closed_{false};
  std::atomic<uint64_t> written_{0};
  std::atomic<uint64_t> write_dropped_{0};
  std::string out_;           // writer thread only
  bool file_failed_ = false;  // writer thread only
  std::unique_ptr<vl_thread> thread_;
};

}  // namespace stats
