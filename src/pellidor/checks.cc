// The program's checks of the command line and of the files to send.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <unordered_set>

#include "pellidor/program.h"

int cfg_set_port(const char* name, const char** argv, void* setdata) {
  int value = 0;
  if (!vl_cfg_set_int(name, argv, &value)) return 0;
  if (value < 1 || value > 65535) {
    debug_print(1, "Option %s expects a port between 1 and 65535, not \"%s\"\n", name ? name : "?",
                argv[0]);
    return 0;
  }
  *static_cast<int*>(setdata) = value;
  return 1;
}

const char* missing_input_message(bool reqmod) {
  return reqmod ? "-req needs a URL list: -urls FILE"
                : "no file to send: name one or more files, or use -req with -urls FILE";
}

namespace {

// 0 when `path` can be opened for reading now, else the errno that says why
// not (EISDIR for a directory).
int unreadable_reason(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return errno;
  struct stat st = {};
  int reason = 0;
  if (fstat(fd, &st) != 0) {
    reason = errno;
  } else if (S_ISDIR(st.st_mode)) {
    reason = EISDIR;
  }
  close(fd);
  return reason;
}

}  // namespace

size_t warn_unreadable_files(const std::vector<std::string>& files) {
  std::unordered_set<std::string> seen;
  size_t readable = 0;
  for (const std::string& path : files) {
    if (!seen.insert(path).second) continue;
    const int reason = unreadable_reason(path);
    if (reason == 0) {
      ++readable;
    } else {
      debug_print(1, "warning: cannot read %s: %s\n", path.c_str(), std::strerror(reason));
    }
  }
  if (readable == 0 && !files.empty()) {
    debug_print(1, "warning: no file named can be read: every request will soft-fail\n");
  }
  return readable;
}
