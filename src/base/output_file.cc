// Output files: the opening rules, writes with bounded waits, the cut back
// to a whole line after a failure.
#include "base/output_file.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <string_view>

namespace {

constexpr int kPollSliceMs = 50;

// Deadlines handed to write() are compared with this clock, so they must be CLOCK_MONOTONIC
// microseconds as well.
int64_t mono_us() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<int64_t>(t.tv_sec) * 1'000'000 + t.tv_nsec / 1000;
}

// A path that names a descriptor the program was given.
bool names_a_descriptor(std::string_view path) {
  if (path == "/dev/stdout" || path == "/dev/stderr") return true;
  for (const std::string_view dir : {"/dev/fd/", "/proc/self/fd/"}) {
    if (path.substr(0, dir.size()) != dir) continue;
    // The rest must be digits only: "/dev/fd/3" names a descriptor, "/dev/fd/" and "/dev/fd/3x" do
    // not.
    const std::string_view n = path.substr(dir.size());
    return !n.empty() &&
           std::all_of(n.begin(), n.end(), [](char c) { return c >= '0' && c <= '9'; });
  }
  return false;
}

bool written_in_place(mode_t mode) {
  return S_ISCHR(mode) || S_ISBLK(mode) || S_ISFIFO(mode) || S_ISSOCK(mode);
}

// How `path` is opened, or why it is refused (empty `refusal`: opened with
// `flags`).
struct OpenPlan {
  int flags = 0;
  std::string refusal;
};

OpenPlan plan_open(const std::string& path, bool overwrite) {
  // O_NONBLOCK makes opening a FIFO without a reader fail with ENXIO where it would otherwise
  // hang, and makes a full pipe return EAGAIN, which write() meets with a bounded wait.
  constexpr int kBase = O_WRONLY | O_NONBLOCK | O_CLOEXEC;
  // These paths are usually symbolic links themselves, so they are settled before the link rules
  // and opened without O_NOFOLLOW.
  if (names_a_descriptor(path)) return {kBase, ""};
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) {
    // O_EXCL makes the open fail if someone creates the path after this lstat, so a file is not
    // taken over unnoticed.
    if (errno == ENOENT) return {kBase | O_CREAT | O_EXCL | O_NOFOLLOW, ""};
    return {0, strerror(errno)};
  }
  if (S_ISLNK(st.st_mode)) {
    struct stat target {};
    // A link is accepted only when it leads to a device, FIFO or socket, where nothing stored gets
    // replaced.
    if (stat(path.c_str(), &target) == 0 && written_in_place(target.st_mode)) return {kBase, ""};
    return {0, "a symbolic link, not followed"};
  }
  if (S_ISDIR(st.st_mode)) return {0, strerror(EISDIR)};
  if (written_in_place(st.st_mode)) return {kBase | O_NOFOLLOW, ""};
  if (!overwrite) return {0, std::string(strerror(EEXIST)) + " (--overwrite replaces it)"};
  // O_TRUNC is left out on purpose of order: open() empties the file only after fstat has shown
  // what was really opened.
  return {kBase | O_NOFOLLOW, ""};
}

}  // namespace

vl_file_identity vl_identify_file(const std::string& path) {
  vl_file_identity id;
  struct stat st {};
  if (stat(path.c_str(), &st) == 0) {
    id.kind = vl_file_identity::Kind::kExisting;
    id.dev = st.st_dev;
    id.ino = st.st_ino;
    id.char_device = S_ISCHR(st.st_mode);
    return id;
  }
  if (errno != ENOENT) return id;
  // A file that does not exist yet is identified by its directory's device and inode plus its
  // name: "out/a.txt" gives "out" and "a.txt", "/a.txt" gives "/", and a bare "a.txt" gives ".".
  const size_t slash = path.find_last_of('/');
  const std::string dir = slash == std::string::npos ? "."
                          : slash == 0               ? "/"
                                                     : path.substr(0, slash);
  id.name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (id.name.empty() || stat(dir.c_str(), &st) != 0) return {};
  id.kind = vl_file_identity::Kind::kNotYet;
  id.dev = st.st_dev;
  id.ino = st.st_ino;
  return id;
}

// Existing files match by device and inode, so two spellings of one path are equal. For files
// still to be created those numbers are the directory's, and the names must match too. An
// unidentified file equals nothing, not even itself.
bool vl_same_file(const vl_file_identity& a, const vl_file_identity& b) {
  using Kind = vl_file_identity::Kind;
  if (a.kind == Kind::kNone || a.kind != b.kind || a.dev != b.dev || a.ino != b.ino) return false;
  return a.kind == Kind::kExisting || a.name == b.name;
}

vl_output_file::vl_output_file(int fd, std::string path, bool regular, bool created, off_t start)
    : fd_(fd), path_(std::move(path)), regular_(regular), created_(created), start_(start) {}

std::unique_ptr<vl_output_file> vl_output_file::open(const std::string& path, bool overwrite,
                                                     std::string* error) {
  const OpenPlan plan = plan_open(path, overwrite);
  std::string reason = plan.refusal;
  int fd = -1;
  if (reason.empty()) {
    fd = ::open(path.c_str(), plan.flags, 0600);
    if (fd < 0)
      reason = errno == ENXIO   ? "no process reads it (a FIFO without a reader)"
               : errno == ELOOP ? "a symbolic link, not followed"
                                : strerror(errno);
  }
  struct stat st {};
  if (fd >= 0 && fstat(fd, &st) != 0) reason = strerror(errno);
  // Judged on the open descriptor, because the path may have changed since plan_open looked. A
  // regular file reached through a descriptor path is neither refused nor emptied here.
  const bool regular = fd >= 0 && reason.empty() && S_ISREG(st.st_mode);
  const bool given = names_a_descriptor(path);
  if (regular && !given && !(plan.flags & O_CREAT) && !overwrite) {
    reason = std::string(strerror(EEXIST)) + " (--overwrite replaces it)";  // swapped meanwhile
  } else if (regular && !given && ftruncate(fd, 0) != 0) {
    reason = strerror(errno);
  }
  if (!reason.empty()) {
    if (fd >= 0) ::close(fd);
    *error = "cannot open " + path + ": " + reason;
    return nullptr;
  }
  const off_t start = regular ? lseek(fd, 0, SEEK_CUR) : 0;
  return std::unique_ptr<vl_output_file>(
      new vl_output_file(fd, path, regular, (plan.flags & O_CREAT) != 0, start < 0 ? 0 : start));
}

vl_output_file::~vl_output_file() {
  close();
}

vl_file_identity vl_output_file::identity() const {
  vl_file_identity id;
  struct stat st {};
  if (fd_ < 0 || fstat(fd_, &st) != 0) return id;
  id.kind = vl_file_identity::Kind::kExisting;
  id.dev = st.st_dev;
  id.ino = st.st_ino;
  id.char_device = S_ISCHR(st.st_mode);
  return id;
}

// The first reason is kept and later ones are ignored. With "ab\ncd" written from offset 0,
// `line_end_` is 3 and `written_` 5, so the file is cut back to "ab\n".
void vl_output_file::fail(const std::string& reason) {
  if (!error_.empty()) return;
  error_ = "cannot write " + path_ + ": " + reason;
  // What was written ends in a whole line: a reader never meets half of one.
  if (regular_ && fd_ >= 0 && line_end_ < written_) {
    if (ftruncate(fd_, start_ + static_cast<off_t>(line_end_)) != 0) {
      // Left as it is: the failure is reported already.
    }
  }
}

// Returns true when a write is worth another try; false means fail() has already recorded why.
bool vl_output_file::wait_writable(const std::atomic<int64_t>& deadline_us) {
  for (;;) {
    // Loaded again on each turn, and a turn polls for at most 50 ms, so a deadline changed by
    // another thread is soon noticed.
    const int64_t deadline = deadline_us.load(std::memory_order_acquire);
    const int64_t left_us = deadline == kNoDeadline ? kPollSliceMs * 1000 : deadline - mono_us();
    if (left_us <= 0) {
      fail("timed out: the reader took nothing");
      return false;
    }
    pollfd p = {fd_, POLLOUT, 0};
    // The + 1 rounds up: with 300 microseconds left the wait is 1 ms, where a plain division would
    // give 0 and spin.
    const int ms = static_cast<int>(std::min<int64_t>(left_us / 1000 + 1, kPollSliceMs));
    const int n = poll(&p, 1, ms);
    if (n < 0 && errno != EINTR) {
      fail(strerror(errno));
      return false;
    }
    if (n > 0) return true;  // writable, or an error the write will name
  }
}

// Returns how many bytes were taken; fewer than given means a failure or a closed file. After a
// failure further calls write nothing.
size_t vl_output_file::write(std::string_view bytes, const std::atomic<int64_t>& deadline_us) {
  size_t done = 0;
  while (done < bytes.size() && !failed() && fd_ >= 0) {
    const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      const std::string_view put = bytes.substr(done, static_cast<size_t>(n));
      const size_t last_newline = put.rfind('\n');
      // Must come before `written_` grows: with 10 bytes written and "ab\ncd" taken now, the last
      // newline is at 2 and `line_end_` becomes 13, while `written_` goes to 15.
      if (last_newline != std::string_view::npos) line_end_ = written_ + last_newline + 1;
      written_ += static_cast<uint64_t>(n);
      done += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && errno == EAGAIN) {
      if (!wait_writable(deadline_us)) break;
    } else {
      fail(n == 0 ? "the file took no byte" : strerror(errno));
    }
  }
  return done;
}

size_t vl_output_file::write(std::string_view bytes, int64_t wait_ms) {
  // One deadline covers all waits of the call, and progress does not renew it. With `wait_ms` 0
  // the first write is still tried; only a file that would block then times out.
  const std::atomic<int64_t> deadline{mono_us() + wait_ms * 1000};
  return write(bytes, deadline);
}

// Can be called again: later calls touch no descriptor and repeat the verdict, which also counts
// earlier write failures.
bool vl_output_file::close() {
  if (fd_ < 0) return !failed();
  if (::close(fd_) != 0) fail(strerror(errno));
  fd_ = -1;
  return !failed();
}

void vl_output_file::discard() {
  close();
  // Only a file this object created is removed; one that was there before stays. Clearing
  // `created_` keeps a second call from deleting a newer file at the same path.
  if (created_) unlink(path_.c_str());
  created_ = false;
}
