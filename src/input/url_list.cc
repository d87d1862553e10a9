#include "input/url_list.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "base/base.h"
#include "base/unique_fd.h"

std::vector<std::string> URLS;
int URLS_COUNT = 0;

namespace {

// Longest line taken, without its line end. A longer line is skipped whole.
constexpr size_t kMaxLineBytes = 64 * 1024;

// Handles one line of the file (`line` without its newline). Returns false
// once the table is full and nothing more is to be read.
bool take_line(std::string& line, bool overlong, long long number, const char* path) {
  if (!overlong && !line.empty() && line.back() == '\r') line.pop_back();
  if (overlong || line.size() > kMaxLineBytes) {
    debug_print(1, "Line %lld of the URL list %s is longer than %zu bytes, skipped\n", number, path,
                kMaxLineBytes);
    return true;
  }
  if (const void* nul = std::memchr(line.data(), '\0', line.size()))
    line.resize(static_cast<const char*>(nul) - line.data());

  size_t begin = line.find_first_not_of(' ');
  if (begin == std::string::npos) return true;
  size_t end = line.find_last_not_of(' ') + 1;
  if (line[begin] == '#') return true;
  std::string url = line.substr(begin, end - begin);
  if (url.find('\r') != std::string::npos) {
    debug_print(1, "Line %lld of the URL list %s holds a carriage return, skipped\n", number, path);
    return true;
  }
  URLS.push_back(std::move(url));
  URLS_COUNT = static_cast<int>(URLS.size());
  return URLS_COUNT < URLS_SIZE;
}

}  // namespace

namespace {

// Bound on what is read of a pipe or FIFO, whose size is not known at open.
constexpr int64_t kMaxPipeBytes = int64_t{256} << 20;

// What the list at `file` is: a regular file of a known size, or a pipe or
// FIFO, read up to kMaxPipeBytes; size -1 after the refusal's messages for
// anything else.
struct ListSource {
  int64_t size = -1;  // bytes to read at most
  bool pipe = false;  // a pipe or FIFO: read as data comes, within the silence bound
};

ListSource list_source(const char* path, const vl_unique_fd& file) {
  struct stat st = {};
  const bool opened = file.get() >= 0 && fstat(file.get(), &st) == 0;
  if (opened && S_ISREG(st.st_mode)) return {static_cast<int64_t>(st.st_size), false};
  if (opened && S_ISFIFO(st.st_mode)) return {kMaxPipeBytes, true};
  std::printf("Error opening magic file: %s\n", path);
  std::fflush(stdout);
  if (opened) debug_print(1, "The URL list %s is not a regular file\n", path);
  return {};
}

// Waits until the pipe `fd` has data or its end (true), or `silence_s`
// seconds pass without either, or `should_stop` answers true (false, the
// first with a message). Looks at `should_stop` every 100 ms.
bool pipe_ready(int fd, const char* path, int silence_s, bool (*should_stop)()) {
  for (int waited_ms = 0;; waited_ms += 100) {
    if (should_stop != nullptr && should_stop()) return false;
    if (waited_ms >= silence_s * 1000) {
      debug_print(1, "The URL list %s sent nothing for %d s: reading stops\n", path, silence_s);
      return false;
    }
    pollfd p = {fd, POLLIN, 0};
    const int rc = poll(&p, 1, 100);
    if (rc > 0) return true;
    if (rc < 0 && errno != EINTR) return true;  // the read says why
  }
}

// Splits what was read into lines. `line` holds the current line so far
// (without its newline); `overlong` says it has passed kMaxLineBytes (+1 for
// a CR); `number` counts the finished lines. Returns false once the table is
// full.
struct LineSplitter {
  std::string line;
  bool overlong = false;
  long long number = 0;

  bool Take(const char* p, const char* stop, const char* path) {
    while (p < stop) {
      const char* nl = static_cast<const char*>(std::memchr(p, '\n', stop - p));
      const char* piece_end = nl != nullptr ? nl : stop;
      size_t piece = piece_end - p;
      if (!overlong) {
        if (line.size() + piece > kMaxLineBytes + 1) {
          overlong = true;
          line.clear();
          line.shrink_to_fit();
        } else {
          line.append(p, piece);
        }
      }
      p = piece_end;
      if (nl != nullptr) {
        ++p;
        if (!take_line(line, overlong, ++number, path)) return false;
        line.clear();
        overlong = false;
      }
    }
    return true;
  }
  void Finish(const char* path) {
    if (!line.empty() || overlong) take_line(line, overlong, ++number, path);
  }
};

}  // namespace

int load_url_list(const char* path, bool (*should_stop)(), int silence_s) {
  URLS.clear();
  URLS_COUNT = 0;

  const vl_unique_fd file(open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  const ListSource source = list_source(path, file);
  if (source.size < 0) return 0;
  int64_t left = source.size;

  LineSplitter splitter;
  std::vector<char> buffer(64 * 1024);
  while (left > 0) {
    if (should_stop != nullptr && should_stop()) return 1;
    if (source.pipe && !pipe_ready(file.get(), path, silence_s, should_stop)) break;
    const size_t want = static_cast<size_t>(std::min<int64_t>(left, buffer.size()));
    ssize_t n = read(file.get(), buffer.data(), want);
    if (n < 0 && (errno == EINTR || (source.pipe && errno == EAGAIN))) continue;
    if (n < 0) debug_print(1, "Error reading the URL list %s: %s\n", path, std::strerror(errno));
    if (n <= 0) break;
    left -= n;
    if (!splitter.Take(buffer.data(), buffer.data() + n, path)) return 1;
  }
  if (source.pipe && left == 0) {
    debug_print(1, "The URL list %s sent more than %lld bytes: the rest is not read\n", path,
                static_cast<long long>(kMaxPipeBytes));
  }
  splitter.Finish(path);
  return 1;
}
