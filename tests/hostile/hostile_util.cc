/*
 * Reduces what a test run leaves behind to plain numbers: printed output to report counters and
 * line counts, /proc to descriptor counts, and the echo server's records to tallies for one
 * method. The free functions keep no state and work on what they are given. FdWatch does keep
 * state: its thread polls CountFds and appends to a vector under a mutex, readers take a copy
 * under the same mutex, and an atomic flag ends the loop.
 */
#include "hostile_util.h"

#include <dirent.h>

#include <cstdlib>

namespace pellidor::test {

namespace {

// The number after "<label> :" in `block`, or 0.
long long FieldAfter(std::string_view block, std::string_view label) {
  // With the " :" in the key, "Requests served :1" yields 1. At most 24 characters are copied for
  // strtoll, which stops at the first character that is not part of the number.
  std::string key = std::string(label) + " :";
  size_t at = block.find(key);
  if (at == std::string_view::npos) return 0;
  return std::strtoll(std::string(block.substr(at + key.size(), 24)).c_str(), nullptr, 10);
}

}  // namespace

Report ParseLastReport(std::string_view out) {
  Report r;
  // Searching from the end picks the newest block. If its closing "Running for " has not been
  // printed yet, the result stays at present = false; an earlier complete block is not used
  // instead.
  size_t at = out.rfind("Statistics:\n");
  if (at == std::string_view::npos) return r;
  std::string_view block = out.substr(at);
  size_t end = block.find("Running for ");
  if (end == std::string_view::npos) return r;
  block = block.substr(0, end);
  r.present = true;
  r.files = FieldAfter(block, "Files used");
  r.threads = FieldAfter(block, "Number of threads");
  r.served = FieldAfter(block, "Requests served");
  r.failed = FieldAfter(block, "Requests failed");
  r.soft_failed = FieldAfter(block, "Requests soft failed");
  r.in_bytes = FieldAfter(block, "Incoming bytes");
  r.out_bytes = FieldAfter(block, "Outgoing bytes");
  r.write_errors = FieldAfter(block, "Write Errors");
  return r;
}

size_t CountLines(std::string_view text, std::string_view line) {
  size_t n = 0, pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    // A last line without a newline still counts, while a trailing newline does not add an empty
    // line: "a\n" holds one line.
    if (nl == std::string_view::npos) nl = text.size();
    if (text.substr(pos, nl - pos) == line) ++n;
    pos = nl + 1;
  }
  return n;
}

int CountFds(pid_t pid) {
  std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return -1;
  int n = 0;
  while (dirent* e = readdir(d)) {
    // Skips "." and "..", which readdir also returns.
    if (e->d_name[0] != '.') ++n;
  }
  closedir(d);
  return n;
}

FdWatch::FdWatch(pid_t pid, std::chrono::milliseconds period) : pid_(pid), period_(period) {
  thread_ = std::thread([this] {
    while (!stop_.load()) {
      int n = CountFds(pid_);
      if (n > 0) {  // 0: the process has ended (a zombie holds none)
        std::lock_guard<std::mutex> lock(mu_);
        samples_.push_back(n);
      }
      // Stop does not interrupt this sleep, so its join can take about one more period.
      std::this_thread::sleep_for(period_);
    }
  });
}

FdWatch::~FdWatch() {
  Stop();
}

void FdWatch::Stop() {
  stop_.store(true);
  // A second call, such as the destructor's after an explicit Stop, finds nothing to join.
  if (thread_.joinable()) thread_.join();
}

std::vector<int> FdWatch::Samples() const {
  std::lock_guard<std::mutex> lock(mu_);
  return samples_;
}

ServerView ViewOf(const std::vector<RecordedExchange>& records, std::string_view method) {
  ServerView v;
  struct Seen {
    uint64_t exchange, connection;
  };
  std::vector<Seen> all, failed;
  for (const RecordedExchange& r : records) {
    if (r.method != method) continue;
    ++v.exchanges;
    all.push_back({r.exchange, r.connection});
    bool allowed_204 = false;
    if (r.status == 204) {
      auto allow = r.IcapHeader("Allow");
      // A substring match, so a list such as "204, 206" allows it too.
      allowed_204 = allow && allow->find("204") != std::string::npos;
    }
    if (r.outcome == "served" || allowed_204) {
      ++v.served;
    } else {
      ++v.failed;
      failed.push_back({r.exchange, r.connection});
    }
  }
  // Order is judged by exchange number, not by position in the records, and only among exchanges
  // of this method.
  for (const Seen& f : failed) {
    for (const Seen& a : all) {
      if (a.connection == f.connection && a.exchange > f.exchange) ++v.reused_after_failure;
    }
  }
  return v;
}

}  // namespace pellidor::test
