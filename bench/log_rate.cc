// bench-log-rate: the per-exchange log (stats::ExchangeLog) fed at a fixed
// rate of lines with long URLs, as workers feed it, to a file: are all of
// them written, none dropped or lost?
//
//   bench-log-rate --file PATH [--rate 100000] [--seconds 10] [--writers 16]
//                  [--url-bytes 4096]
//
// Each of the writers appends rate/writers lines a second, in steps of a
// millisecond, never waiting (a full ring drops the line, as in pellidor).
// Prints one line: "lines=N written=W dropped=D lost=L seconds=S rate=R
// mb_per_s=M": the lines offered, written, dropped at a full ring and lost
// to the file; the seconds until the log was closed; the lines offered per
// second of feeding; the file's bytes per second until the close.
#include <atomic>
#include <cinttypes>
#include <thread>

#include "bench_util.h"
#include "stats/exchange_log.h"

namespace {

struct Load {
  double rate = 100000;
  double seconds = 10;
  size_t writers = 16;
  size_t url_bytes = 4096;
};

// One writer: its share of the rate, paced by the millisecond.
uint64_t feed(stats::ExchangeLog& log, size_t w, const Load& load, double start) {
  const std::string url = "http://example.test/" + std::string(load.url_bytes, 'u');
  stats::LogEntry e;
  e.worker = w;
  e.connection = 1;
  e.method = "REQMOD";
  e.target = url;
  e.status = 200;
  e.outcome = "served";
  std::string line;
  const double per_second = load.rate / static_cast<double>(load.writers);
  uint64_t sent = 0;
  for (;;) {
    const double elapsed = bench::Now() - start;
    if (elapsed >= load.seconds) break;
    const auto due = static_cast<uint64_t>(elapsed * per_second);
    for (; sent < due; ++sent) {
      line.clear();
      e.exchange = sent + 1;
      e.start_unix_us = static_cast<int64_t>(sent);
      format_log_line(e, &line);
      log.append(w, line);
    }
    timespec pause = {0, 1'000'000};
    nanosleep(&pause, nullptr);
  }
  return sent;
}

}  // namespace

int main(int argc, char** argv) {
  bench::Args args(argc, argv);
  const std::string path = args.Str("file");
  if (path.empty()) bench::DieMsg("--file PATH is required");
  Load load;
  load.rate = args.Double("rate", load.rate);
  load.seconds = args.Double("seconds", load.seconds);
  load.writers = static_cast<size_t>(args.Int("writers", 16));
  load.url_bytes = static_cast<size_t>(args.Int("url-bytes", 4096));
  std::string error;
  auto file = vl_output_file::open(path, true, &error);
  if (!file) bench::DieMsg(error);
  auto log = stats::ExchangeLog::open(std::move(file), load.writers, 30'000, &error);
  if (!log) bench::DieMsg(error);
  std::atomic<uint64_t> lines{0};
  std::vector<std::thread> threads;
  const double start = bench::Now();
  for (size_t w = 0; w < load.writers; ++w) {
    threads.emplace_back([&, w] { lines += feed(*log, w, load, start); });
  }
  for (auto& t : threads) t.join();
  log->close();
  const double took = bench::Now() - start;
  struct stat st {};
  stat(path.c_str(), &st);
  std::printf("lines=%" PRIu64 " written=%" PRIu64 " dropped=%" PRIu64 " lost=%" PRIu64
              " seconds=%.2f rate=%.0f mb_per_s=%.1f\n",
              lines.load(), log->lines_written(), log->lines_dropped(), log->lines_lost(), took,
              static_cast<double>(lines.load()) / load.seconds,
              static_cast<double>(st.st_size) / took / 1e6);
  return 0;
}
