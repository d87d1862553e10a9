// Fuzzes the URL list reader. The input becomes the content of a file (an
// in-memory one, opened by path). Checks on every input: no crash, at most
// URLS_SIZE URLs, each one a piece of the file in file order, non-empty,
// without a line end or NUL, not starting with "#", no space at either end.
// Where the file is plain (every line short, ended by a newline, without CR
// or NUL) the table must hold exactly its trimmed, non-comment lines.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_util.h"
#include "input/url_list.h"

namespace {

// The URLs of a plain file; false when the file is not plain.
bool PlainModel(std::string_view file, std::vector<std::string>* urls) {
  if (!file.empty() && file.back() != '\n') return false;
  size_t pos = 0;
  while (pos < file.size()) {
    size_t nl = file.find('\n', pos);
    std::string_view line = file.substr(pos, nl - pos);
    pos = nl + 1;
    if (line.size() > 1000) return false;
    if (line.find('\r') != std::string_view::npos || line.find('\0') != std::string_view::npos)
      return false;
    while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
    while (!line.empty() && line.back() == ' ') line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    if (urls->size() < static_cast<size_t>(URLS_SIZE)) urls->emplace_back(line);
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static int fd = memfd_create("urls", 0);
  static std::string path = "/proc/self/fd/" + std::to_string(fd);
  FUZZ_CHECK(fd >= 0);
  FUZZ_CHECK(ftruncate(fd, 0) == 0);
  size_t done = 0;
  while (done < size) {
    ssize_t n = pwrite(fd, data + done, size - done, static_cast<off_t>(done));
    FUZZ_CHECK(n > 0);
    done += static_cast<size_t>(n);
  }
  std::string_view file(reinterpret_cast<const char*>(data), size);

  FUZZ_CHECK(load_url_list(path.c_str()) == 1);
  FUZZ_CHECK(URLS_COUNT >= 0 && URLS_COUNT <= URLS_SIZE);
  FUZZ_CHECK(URLS.size() >= static_cast<size_t>(URLS_COUNT));
  size_t at = 0;
  for (int i = 0; i < URLS_COUNT; ++i) {
    const std::string& u = URLS[static_cast<size_t>(i)];
    FUZZ_CHECK(!u.empty());
    FUZZ_CHECK(u.find('\n') == std::string::npos);
    FUZZ_CHECK(u.find('\0') == std::string::npos);
    FUZZ_CHECK(u.front() != '#');
    FUZZ_CHECK(u.front() != ' ' && u.back() != ' ');
    size_t found = file.find(u, at);
    FUZZ_CHECK(found != std::string_view::npos);
    at = found + u.size();
  }
  std::vector<std::string> want;
  if (PlainModel(file, &want)) {
    FUZZ_CHECK(URLS_COUNT == static_cast<int>(want.size()));
    for (size_t i = 0; i < want.size(); ++i) FUZZ_CHECK(URLS[i] == want[i]);
  }
  return 0;
}
