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

// Into an existing file that is not a regular one, in place.
bool write_in_place(const std::string& path, const std::string& page) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return fail(path, std::strerror(errno));
  const int err = write_all(fd, page);
  const int closed = ::close(fd) == 0 ? 0 : errno;
  if (err != 0 || closed != 0) return fail(path, std::strerror(err != 0 ? err : closed));
  return true;
}

// Through PATH.tmp renamed over PATH.
bool replace_whole(const std::string& path, const std::string& page) {
  const std::string tmp = path + ".tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return fail(tmp, std::strerror(errno));
  const int err = write_all(fd, page);
  const int closed = ::close(fd) == 0 ? 0 : errno;
  if (err != 0 || closed != 0) {
    std::remove(tmp.c_str());
    return fail(tmp, std::strerror(err != 0 ? err : closed));
  }
  if (std::rename(tmp.c_str(), path.c_str()) != 0) {
    const int e = errno;
    std::remove(tmp.c_str());
    return fail(path, std::strerror(e));
  }
  return true;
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
