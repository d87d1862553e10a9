// Fuzzes pellidor-report's input side and the page built from it. The input
// is the content of a --json file (an in-memory one, opened by path). Checks
// on every input: no crash; a text the reader accepts nests no deeper than
// the bound; reading in one-byte chunks gives the same answer as in large
// ones; and a file that loads makes a whole page whose every SVG is closed.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_util.h"
#include "json.h"
#include "page.h"
#include "run_file.h"

namespace {

std::size_t depth(const pellidor::report::json::Value& v) {
  std::size_t d = 0;
  for (const auto& item : v.items) d = std::max(d, depth(item));
  for (const auto& [k, m] : v.members) d = std::max(d, depth(m));
  bool container = v.kind == pellidor::report::json::Kind::array ||
                   v.kind == pellidor::report::json::Kind::object;
  return d + (container ? 1 : 0);
}

std::size_t count(std::string_view s, std::string_view what) {
  std::size_t n = 0;
  for (std::size_t at = 0; (at = s.find(what, at)) != std::string_view::npos; at += what.size())
    ++n;
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static int fd = memfd_create("run.json", 0);
  static std::string path = "/proc/self/fd/" + std::to_string(fd);
  FUZZ_CHECK(fd >= 0);
  FUZZ_CHECK(ftruncate(fd, 0) == 0);
  size_t done = 0;
  while (done < size) {
    ssize_t n = pwrite(fd, data + done, size - done, static_cast<off_t>(done));
    FUZZ_CHECK(n > 0);
    done += static_cast<size_t>(n);
  }
  std::string_view text(reinterpret_cast<const char*>(data), size);

  auto parsed = pellidor::report::json::parse(text);
  if (parsed.value) {
    FUZZ_CHECK(depth(*parsed.value) <= pellidor::report::json::Limits{}.max_depth);
  } else {
    FUZZ_CHECK(parsed.error.column >= 1 && parsed.error.column <= size + 1);
    FUZZ_CHECK(!parsed.error.message.empty());
  }

  auto whole = pellidor::report::load_run(path);
  auto bytewise = pellidor::report::load_run(path, 1);
  FUZZ_CHECK(whole.run.has_value() == bytewise.run.has_value());
  FUZZ_CHECK(whole.error == bytewise.error);
  if (!whole.run) return 0;
  FUZZ_CHECK(whole.run->seconds.size() == bytewise.run->seconds.size());
  std::string page = pellidor::report::render_report({*whole.run}, {});
  FUZZ_CHECK(page.size() > 100 && page.compare(page.size() - 8, 8, "</html>\n") == 0);
  FUZZ_CHECK(count(page, "<svg ") == count(page, "</svg>"));
  return 0;
}
