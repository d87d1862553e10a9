/*
 * Runs a child program with its standard streams redirected and collects its output while the test
 * goes on. Start prepares the arguments and pipes, forks, and hands the read ends to a drainer
 * thread, which appends to the buffers under mu_ and notifies cv_. The WaitFor methods sleep on
 * cv_ and search those buffers, while Running, Wait and the destructor share reaped_ so that the
 * child is reaped only once. Run joins these steps for programs that simply end.
 */
#include "process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "gtest/gtest.h"

extern char** environ;

namespace pellidor::test {

std::string ExitStatus::Describe() const {
  if (timed_out) return "timed out (killed)";
  if (exited) return "exit " + std::to_string(code);
  return "signal " + std::to_string(signal);
}

namespace {

// The child's environment: ours (unless cleared) with the options' entries
// put over it.
std::vector<std::string> ChildEnvironment(const Process::Options& options) {
  std::vector<std::string> env_s;
  if (!options.clear_env) {
    for (char** e = environ; *e != nullptr; ++e) {
      std::string_view entry = *e;
      std::string_view name = entry.substr(0, entry.find('='));
      bool overridden = false;
      // Names are compared up to the '=': with HOME=/nowhere in the options, an inherited
      // HOME=/root is dropped and HOME2=x stays.
      for (const auto& o : options.env)
        if (std::string_view(o).substr(0, o.find('=')) == name) overridden = true;
      if (!overridden) env_s.emplace_back(entry);
    }
  }
  env_s.insert(env_s.end(), options.env.begin(), options.env.end());
  return env_s;
}

// Writes all of `data` to `fd`, stopping at the first failed write.
void WriteAll(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    // A pipe may take only part of the data, so the loop goes on from what was accepted.
    ssize_t n = write(fd, data.data() + off, data.size() - off);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
}

// The child's side of a fork: only async-signal-safe calls from here on.
[[noreturn]] void ExecChild(char** argv, char** envp, int in_fd, int out_fd, int err_fd,
                            const char* cwd) {
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  // The signal mask and ignored signals pass through execve. Without this reset, a test that
  // blocks SIGTERM would start a child that SIGTERM cannot end.
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  signal(SIGPIPE, SIG_DFL);
  signal(SIGINT, SIG_DFL);
  signal(SIGTERM, SIG_DFL);
  // The copies made by dup2 lack the close-on-exec flag, so they stay open in the new program
  // while the original pipe ends close at execve.
  dup2(in_fd, 0);
  dup2(out_fd, 1);
  dup2(err_fd, 2);
  // Start does not learn of a failure here; it shows only as exit 126 for the directory or 127 for
  // the program. _exit skips the exit handlers and stdio buffers copied from the parent.
  if (cwd != nullptr && chdir(cwd) != 0) _exit(126);
  execve(argv[0], argv, envp);
  _exit(127);
}

}  // namespace

std::unique_ptr<Process> Process::Start(const std::string& binary,
                                        const std::vector<std::string>& args) {
  return Start(binary, args, Options{});
}

std::unique_ptr<Process> Process::Start(const std::string& binary,
                                        const std::vector<std::string>& args,
                                        const Options& options) {
  if (binary.empty()) {
    ADD_FAILURE() << "no binary to start (was it built?)";
    return nullptr;
  }
  // Everything the child needs is prepared before fork: after it, the child
  // only calls async-signal-safe functions.
  std::vector<std::string> argv_s;
  argv_s.push_back(binary);
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers lead into argv_s, which must not change or grow before the fork.
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> env_s = ChildEnvironment(options);
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);

  int out_pipe[2], err_pipe[2], in_pipe[2];
  // O_CLOEXEC keeps these ends out of other programs the test starts; a stray copy of a write end
  // would hold back end of file.
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0 ||
      pipe2(in_pipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return nullptr;
  }
  int devnull = open("/dev/null", O_RDONLY | O_CLOEXEC);
  const char* cwd = options.cwd.empty() ? nullptr : options.cwd.c_str();
  bool feed_stdin = options.stdin_data.has_value();

  pid_t pid = fork();
  if (pid < 0) {
    ADD_FAILURE() << "fork: " << std::strerror(errno);
    return nullptr;
  }
  if (pid == 0) {
    ExecChild(argv.data(), envp.data(), feed_stdin ? in_pipe[0] : devnull, out_pipe[1], err_pipe[1],
              cwd);
  }
  // While the parent held a write end itself, the drainer would never see end of file.
  close(out_pipe[1]);
  close(err_pipe[1]);
  close(in_pipe[0]);
  if (devnull >= 0) close(devnull);
  if (feed_stdin) {
    WriteAll(in_pipe[1], *options.stdin_data);
  }
  // This gives the child end of file after the data; a reader such as cat would otherwise never
  // finish.
  close(in_pipe[1]);

  std::unique_ptr<Process> p(new Process());
  p->pid_ = pid;
  int out_fd = out_pipe[0], err_fd = err_pipe[0];
  // The raw pointer stays valid in the thread because the object is on the heap and its destructor
  // joins the thread first.
  Process* raw = p.get();
  p->drainer_ = std::thread([raw, out_fd, err_fd] {
    raw->Drain(out_fd, err_fd);
    close(out_fd);
    close(err_fd);
  });
  return p;
}

void Process::Drain(int out_fd, int err_fd) {
  // Polls with a short time-out so the destructor can end the thread even
  // when a grandchild keeps the output pipes open.
  char buf[65536];
  bool out_open = true, err_open = true;
  while ((out_open || err_open) && !stop_.load()) {
    pollfd fds[2];
    int nfds = 0;
    // A closed stream is left out, since poll would report it at once on every turn and the loop
    // would spin.
    if (out_open) fds[nfds++] = {out_fd, POLLIN, 0};
    if (err_open) fds[nfds++] = {err_fd, POLLIN, 0};
    int r = poll(fds, static_cast<nfds_t>(nfds), 200);
    if (r < 0 && errno != EINTR) break;
    for (int i = 0; i < nfds; ++i) {
      // After POLLHUP the pipe may still hold data, so reading goes on until read returns 0.
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      bool is_out = fds[i].fd == out_fd;
      std::lock_guard<std::mutex> lock(mu_);
      if (n > 0) {
        (is_out ? out_ : err_).append(buf, static_cast<size_t>(n));
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        (is_out ? out_closed_ : err_closed_) = true;
        (is_out ? out_open : err_open) = false;
      }
      cv_.notify_all();
    }
  }
  std::lock_guard<std::mutex> lock(mu_);
  // Leaving the loop through stop_ or a poll error also marks both streams closed, so that no
  // waiter sleeps on for output nobody will read.
  out_closed_ = err_closed_ = true;
  cv_.notify_all();
}

Process::~Process() {
  // A reaped pid may already belong to another process, so it must not be killed.
  if (!reaped_ && pid_ > 0) {
    kill(pid_, SIGKILL);
    int st = 0;
    waitpid(pid_, &st, 0);
    reaped_ = true;
  }
  // The flag must be set before the join, or a grandchild holding the pipes could keep the thread,
  // and so the destructor, waiting.
  stop_.store(true);
  if (drainer_.joinable()) drainer_.join();
}

bool Process::Signal(int sig) {
  if (reaped_ || pid_ <= 0) return false;
  return kill(pid_, sig) == 0;
}

bool Process::Running() {
  if (reaped_) return false;
  int st = 0;
  // waitpid gives 0 while the child runs and its pid once after the end. As that status cannot be
  // fetched again, it is kept in status_ for a later Wait.
  pid_t r = waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    reaped_ = true;
    if (WIFEXITED(st)) {
      status_.exited = true;
      status_.code = WEXITSTATUS(st);
    } else if (WIFSIGNALED(st)) {
      status_.signal = WTERMSIG(st);
    }
    return false;
  }
  return r == 0;
}

ExitStatus Process::Wait(std::chrono::milliseconds deadline) {
  auto end = std::chrono::steady_clock::now() + deadline;
  while (!reaped_) {
    // Running is asked before the clock, so a child that has already ended is not reported as
    // timed out, even with a zero deadline.
    if (!Running()) break;
    if (std::chrono::steady_clock::now() >= end) {
      kill(pid_, SIGKILL);
      int st = 0;
      waitpid(pid_, &st, 0);
      reaped_ = true;
      // The status is set by hand, not decoded, so a child that exits just before the kill still
      // counts as timed out.
      status_ = ExitStatus{};
      status_.signal = SIGKILL;
      status_.timed_out = true;
      ADD_FAILURE() << "process " << pid_ << " still running after " << deadline.count()
                    << " ms: killed";
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Collect the rest of the output (bounded: a grandchild may hold the pipe).
  {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(5), [&] { return out_closed_ && err_closed_; });
  }
  return status_;
}

std::string Process::Stdout() const {
  std::lock_guard<std::mutex> lock(mu_);
  return out_;
}

std::string Process::Stderr() const {
  std::lock_guard<std::mutex> lock(mu_);
  return err_;
}

bool Process::WaitForText(const std::string* stream, const bool* closed, std::string_view text,
                          std::chrono::milliseconds deadline) {
  std::unique_lock<std::mutex> lock(mu_);
  // A closed stream ends the wait early because no more text can come. The second find, still
  // under the lock, tells a match from a close or an expired deadline.
  return cv_.wait_for(lock, deadline, [&] {
    return stream->find(text) != std::string::npos || *closed;
  }) && stream->find(text) != std::string::npos;
}

bool Process::WaitForStdout(std::string_view text, std::chrono::milliseconds deadline) {
  return WaitForText(&out_, &out_closed_, text, deadline);
}

bool Process::WaitForStderr(std::string_view text, std::chrono::milliseconds deadline) {
  return WaitForText(&err_, &err_closed_, text, deadline);
}

bool Process::WaitForStdoutCount(std::string_view text, int count,
                                 std::chrono::milliseconds deadline) {
  auto enough = [&] {
    int n = 0;
    // The search resumes one byte after each hit, so overlapping matches count: "aa" occurs twice
    // in "aaa".
    for (size_t at = out_.find(text); at != std::string::npos && n < count;
         at = out_.find(text, at + 1))
      ++n;
    return n >= count;
  };
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, deadline, [&] { return enough() || out_closed_; }) && enough();
}

std::optional<std::string> Process::WaitForStdoutLine(std::string_view prefix,
                                                      std::chrono::milliseconds deadline) {
  std::optional<std::string> found;
  // A line counts only once its newline has arrived: for the prefix "rea", "read" gives nothing
  // yet and "ready\n" gives "ready".
  auto scan = [&] {
    size_t start = 0;
    while (true) {
      size_t nl = out_.find('\n', start);
      if (nl == std::string::npos) return false;
      std::string_view line(out_.data() + start, nl - start);
      if (line.substr(0, prefix.size()) == prefix) {
        found = std::string(line);
        return true;
      }
      start = nl + 1;
    }
  };
  std::unique_lock<std::mutex> lock(mu_);
  // scan runs before out_closed_ is tested, so a line that arrives together with the close is
  // still found.
  cv_.wait_for(lock, deadline, [&] { return scan() || out_closed_; });
  return found;
}

RunResult Run(const std::string& binary, const std::vector<std::string>& args,
              std::chrono::milliseconds deadline, const Process::Options& options) {
  RunResult r;
  auto p = Process::Start(binary, args, options);
  if (!p) {
    // Start has already reported the failure; the caller gets a default status, with exited false
    // and code -1.
    r.status.timed_out = false;
    return r;
  }
  r.status = p->Wait(deadline);
  // The output is taken after Wait, which gives the drainer time to read the rest.
  r.out = p->Stdout();
  r.err = p->Stderr();
  return r;
}

}  // namespace pellidor::test
