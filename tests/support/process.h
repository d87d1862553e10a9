// process: runs a program for a test and captures what it prints.
//
//   auto p = Process::Start(pellidor_path(), {"-p", "1344"});
//   ASSERT_TRUE(p);
//   EXPECT_TRUE(p->WaitForStdout("Create thread 0", std::chrono::seconds(5)));
//   p->Signal(SIGINT);
//   ExitStatus st = p->Wait(std::chrono::seconds(10));   // kill -9 and a test
//   EXPECT_EQ(st.code, 0);                               // failure on expiry
//
// Standard output and standard error are drained by a thread of their own,
// so a chatty child never blocks on a full pipe. Standard input is
// /dev/null unless Options::stdin_data is given. The child gets SIGKILL when
// the thread that started it ends (PR_SET_PDEATHSIG), so a crashed test
// leaves no server behind: start long-lived children from the test's own
// thread, not from a short-lived helper thread.
//
// Thread safety: the accessors may be called from any thread; Wait and
// Signal from one thread at a time.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace pellidor::test {

// How a child ended.
struct ExitStatus {
  bool exited = false;     // ended by exit(): `code` holds the status
  int code = -1;           // exit status (0..255) when `exited`
  int signal = 0;          // the signal that ended it, when not `exited`
  bool timed_out = false;  // Wait's deadline passed and the child was killed
  // "exit 0", "signal 9", "timed out (killed)".
  std::string Describe() const;
};

class Process {
 public:
  struct Options {
    std::vector<std::string> env;           // extra "NAME=value" entries (override inherited)
    bool clear_env = false;                 // start from an empty environment
    std::string cwd;                        // working directory; empty: the test's
    std::optional<std::string> stdin_data;  // written to stdin, then closed
  };

  // Starts `binary` with `args` (argv[0] is the binary). Returns null after
  // a test failure when the program cannot be started.
  static std::unique_ptr<Process> Start(const std::string& binary,
                                        const std::vector<std::string>& args);
  static std::unique_ptr<Process> Start(const std::string& binary,
                                        const std::vector<std::string>& args,
                                        const Options& options);
  // Kills (SIGKILL) and reaps a child still running.
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  // Sends `sig` to the child; false if it has already been reaped.
  bool Signal(int sig);
  // Waits for the child to end. On expiry: SIGKILL, a test failure, and
  // timed_out in the result. Also waits for the output to be drained.
  ExitStatus Wait(std::chrono::milliseconds deadline);
  // True while the child has not been reaped and has not ended.
  bool Running();

  // Output so far (the whole output once Wait returned).
  std::string Stdout() const;
  std::string Stderr() const;
  // Waits until stdout (or stderr) holds `text`, or the child closes it, or
  // the deadline passes. True when the text was seen.
  bool WaitForStdout(std::string_view text, std::chrono::milliseconds deadline);
  bool WaitForStderr(std::string_view text, std::chrono::milliseconds deadline);
  // Waits until stdout holds `text` at least `count` times (or the child
  // closes it, or the deadline passes). True when it did.
  bool WaitForStdoutCount(std::string_view text, int count, std::chrono::milliseconds deadline);
  // Waits for the first complete stdout line that starts with `prefix` and
  // returns it (without the newline).
  std::optional<std::string> WaitForStdoutLine(std::string_view prefix,
                                               std::chrono::milliseconds deadline);

 private:
  Process() = default;
  void Drain(int out_fd, int err_fd);
  bool WaitForText(const std::string* stream, const bool* closed, std::string_view text,
                   std::chrono::milliseconds deadline);

  pid_t pid_ = -1;
  bool reaped_ = false;
  ExitStatus status_;
  std::thread drainer_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string out_;                // guarded by mu_
  std::string err_;                // guarded by mu_
  bool out_closed_ = false;        // guarded by mu_
  bool err_closed_ = false;        // guarded by mu_
  std::atomic<bool> stop_{false};  // set by the destructor: the drainer ends
};

// Runs a program to its end: Start, then Wait(deadline).
struct RunResult {
  ExitStatus status;
  std::string out;
  std::string err;
};
RunResult Run(const std::string& binary, const std::vector<std::string>& args,
              std::chrono::milliseconds deadline, const Process::Options& options = {});

}  // namespace pellidor::test
