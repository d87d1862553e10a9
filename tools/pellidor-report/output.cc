#include "output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <optional>

namespace pellidor::report {

namespace {

bool fail(const std::string& path, const std::string& reason) {
  std::cerr << "pellidor-report: " << path << ": " << reason << "\n";
  return false;
}

// Writes all of `page` to fd; the errno of the first failed write, or 0.
int write_all(int fd, const std::string& page) {
  std::size_t done = 0;
  while (done < page.size()) {
    const ssize_t n = ::write(fd, page.data() + done, page.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

// The input that is the same file as `out` (device and inode), if any.
std::optional<std::string> same_file(const struct stat& out,
                                     const std::vector<std::string>& inputs) {
  for (const std::string& in : inputs) {
    struct stat st {};
    if (::stat(in.c_str(), &st) == 0 && st.st_dev == out.st_dev && st.st_ino == out.st_ino)
      return in;
  }
  return std::nullopt;
}

// Into an existing file that is not a regular one, in place. The open does
// not wait for a FIFO's reader: a FIFO nobody reads is refused at once.
bool write_in_place(const std::string& path, const std::string& page) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0)
    return fail(path, errno == ENXIO ? "no process reads it (a FIFO without a reader)"
                                     : std::strerror(errno));
  const int flags = ::fcntl(fd, F_GETFL);
  int err = flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0 ? errno : 0;
  if (err == 0) err = write_all(fd, page);
  const int closed = ::close(fd) == 0 ? 0 : errno;
  if (err != 0 || closed != 0) return fail(path, std::strerror(err != 0 ? err : closed));
  return true;
}

// Through a new file beside PATH, renamed over it. The new file gets a name
// of its own (mkostemp: O_EXCL), so nothing planted beside PATH is followed
// or truncated; it is given the mode a plain create would give.
bool replace_whole(const std::string& path, const std::string& page) {
  std::string tmp = path + ".XXXXXX";
  const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return fail(path, std::strerror(errno));
  const mode_t mask = ::umask(0);
  ::umask(mask);
  int err = ::fchmod(fd, 0666 & ~mask) == 0 ? 0 : errno;
  if (err == 0) err = write_all(fd, page);
  const int closed = ::close(fd) == 0 ? 0 : errno;
  if (err == 0 && closed == 0 && std::rename(tmp.c_str(), path.c_str()) == 0) return true;
  const int e = err != 0 ? err : closed != 0 ? closed : errno;
  std::remove(tmp.c_str());
  return fail(path, std::strerror(e));
}

}  // namespace

bool write_page(const std::string& path, const std::string& page,
                const std::vector<std::string>& inputs) {
  if (path == "-") {
    if (int err = write_all(STDOUT_FILENO, page); err != 0)
      return fail("standard output", std::strerror(err));
    return true;
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return replace_whole(path, page);
  if (auto in = same_file(st, inputs))
    return fail(path, "is the run file " + *in + " too; the page would overwrite it");
  return S_ISREG(st.st_mode) ? replace_whole(path, page) : write_in_place(path, page);
}

}  // namespace pellidor::report
