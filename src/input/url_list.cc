#include "input/url_list.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "base/base.h"

std::vector<std::string> URLS;
int URLS_COUNT = 0;

namespace {

// Longest line taken, without its line end. A longer line is skipped whole.
constexpr size_t kMaxLineBytes = 64 * 1024;

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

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

int load_url_list(const char* path) {
  URLS.clear();
  URLS_COUNT = 0;

  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path, "r"));
  if (file == nullptr) {
    std::printf("Error opening magic file: %s\n", path);
    std::fflush(stdout);
    return 0;
  }

  std::string line;       // the current line so far, without its newline
  bool overlong = false;  // the current line has passed kMaxLineBytes (+1 for a CR)
  long long number = 0;   // lines finished so far
  std::vector<char> buffer(64 * 1024);
  for (;;) {
    size_t n = std::fread(buffer.data(), 1, buffer.size(), file.get());
    if (n == 0) {
      if (std::ferror(file.get()))
        debug_print(1, "Error reading the URL list %s: %s\n", path, std::strerror(errno));
      break;
    }
    const char* p = buffer.data();
    const char* stop = p + n;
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
        if (!take_line(line, overlong, ++number, path)) return 1;
        line.clear();
        overlong = false;
      }
    }
  }
  if (!line.empty() || overlong) take_line(line, overlong, ++number, path);
  return 1;
}
