// Fuzzes the URL list reader. The input becomes the content of a file (an
// in-memory one, opened by path); the table it gives is compared with a
// direct reading of the rules: pieces of at most 1023 bytes that end after a
// newline, text up to a NUL, last byte dropped, spaces trimmed at both ends,
// empty and "#" lines skipped, at most URLS_SIZE URLs.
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

std::vector<std::string> Model(std::string_view file) {
  std::vector<std::string> urls;
  size_t pos = 0;
  while (pos < file.size()) {
    size_t len = 0;
    while (pos + len < file.size() && len < 1023) {
      ++len;
      if (file[pos + len - 1] == '\n') break;
    }
    std::string_view piece = file.substr(pos, len);
    pos += len;
    if (urls.size() == static_cast<size_t>(URLS_SIZE)) break;
    size_t nul = piece.find('\0');
    if (nul != std::string_view::npos) piece = piece.substr(0, nul);
    if (piece.empty()) continue;
    piece.remove_suffix(1);
    while (!piece.empty() && piece.front() == ' ') piece.remove_prefix(1);
    while (!piece.empty() && piece.back() == ' ') piece.remove_suffix(1);
    if (piece.empty() || piece.front() == '#') continue;
    urls.emplace_back(piece);
  }
  return urls;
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

  FUZZ_CHECK(load_url_list(path.c_str()) == 1);
  std::vector<std::string> want =
      Model(std::string_view(reinterpret_cast<const char*>(data), size));
  FUZZ_CHECK(URLS_COUNT == static_cast<int>(want.size()));
  FUZZ_CHECK(URLS.size() >= want.size());
  for (size_t i = 0; i < want.size(); ++i) FUZZ_CHECK(URLS[i] == want[i]);
  return 0;
}
