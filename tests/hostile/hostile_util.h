// What the hostile-server and bad-input tests share: reading pellidor's final
// report, watching the descriptors of a running process, and reading the
// echo server's record as a count per method.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/echo_server.h"

namespace pellidor::test {

// The counters of the last "Statistics:" block printed.
struct Report {
  bool present = false;
  long long files = 0;
  long long threads = 0;
  long long served = 0;
  long long failed = 0;
  long long soft_failed = 0;
  long long in_bytes = 0;
  long long out_bytes = 0;
  long long write_errors = 0;
};
Report ParseLastReport(std::string_view out);

// Number of lines of `text` that are exactly `line`.
size_t CountLines(std::string_view text, std::string_view line);

// Open descriptors of a process, sampled every `period` on a thread of its
// own from Start until Stop (or the destructor).
class FdWatch {
 public:
  explicit FdWatch(pid_t pid, std::chrono::milliseconds period = std::chrono::milliseconds(200));
  ~FdWatch();
  void Stop();
  // Samples taken while the process ran (-1 samples, after it ended, are
  // dropped).
  std::vector<int> Samples() const;

 private:
  pid_t pid_;
  std::chrono::milliseconds period_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::vector<int> samples_;
  std::thread thread_;
};
// Entries of /proc/<pid>/fd; -1 when the process is gone.
int CountFds(pid_t pid);

// The echo server's view of one method's exchanges.
struct ServerView {
  size_t exchanges = 0;  // recorded exchanges of the method
  size_t served = 0;     // complete answers the client may take as such
  size_t failed = 0;     // the others
  // Exchanges recorded after a failed one on the same connection: a client
  // that keeps a connection after a failure shows up here.
  size_t reused_after_failure = 0;
};
// A recorded exchange counts as served when the server recorded it so, or
// when it answered 204 to a request that carried "Allow: 204" (the echo
// server's unallowed-204 fault is harmless to such a client).
ServerView ViewOf(const std::vector<RecordedExchange>& records, std::string_view method);

}  // namespace pellidor::test
