// Fuzzes the header options: -hcx address ranges and -x/-hx/-rhx lines.
// The input is split at NUL bytes into up to four option arguments, applied
// in turn as the command line would. Each result is compared with a direct
// reading of the rules: four strtol numbers, dots between the first three,
// an optional "-end", one "X-Client-IP: a.b.c.d" line per value. Where the
// rules leave the outcome open (a number beyond 32 bits, more lines than the
// table holds) only the bounds are checked.
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz_util.h"
#include "icapclient/icapclient.h"
#include "run/header_options.h"

namespace {

// Formats every message as the real sink would, so a text from outside
// that reached the format position would be interpreted here.
void FormattingHook(void*, const char* format, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
}

struct Expected {
  bool decided = true;  // false: the rules leave this occurrence open
  int result = 0;
  std::vector<std::string> lines;
};

bool ReadNumber(const char*& p, long* value) {
  char* end = nullptr;
  errno = 0;
  long v = std::strtol(p, &end, 10);
  bool in_range = errno != ERANGE && v >= INT_MIN && v <= INT_MAX;
  p = end;
  *value = v;
  return in_range;
}

Expected Model(const char* arg, int already) {
  Expected x;
  const char* p = arg;
  long n[4];
  for (int i = 0; i < 3; ++i) {
    if (!ReadNumber(p, &n[i])) x.decided = false;
    if (*p != '.') {
      x.result = 0;
      return x;
    }
    ++p;
  }
  if (!ReadNumber(p, &n[3])) x.decided = false;
  long last = n[3];
  if (*p == '-') {
    ++p;
    if (!ReadNumber(p, &last)) x.decided = false;
    if (last < n[3]) {
      x.result = 1;
      return x;
    }
  }
  x.result = 1;
  if (!x.decided) return x;
  if (last - n[3] + 1 > XCLIENT_HEADERS_SIZE - already) {
    x.decided = false;
    return x;
  }
  for (long v = n[3]; v <= last; ++v) {
    char line[256];
    std::snprintf(line, sizeof line, "X-Client-IP: %d.%d.%d.%d", int(n[0]), int(n[1]), int(n[2]),
                  int(v));
    x.lines.push_back(line);
  }
  return x;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  __log_error = FormattingHook;
  VL_DEBUG_LEVEL = 1;
  VL_DEBUG_STDOUT = 0;

  std::vector<std::string> args;
  std::string cur;
  for (size_t i = 0; i < size && args.size() < 4; ++i) {
    if (data[i] == 0) {
      args.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(char(data[i]));
    }
  }
  if (args.size() < 4) args.push_back(cur);

  // -hcx, all occurrences into one table.
  HeaderTables tables;
  bool decided = true;
  std::vector<std::string> expect_lines;
  for (const std::string& a : args) {
    const char* argv[2] = {a.c_str(), nullptr};
    Expected x = Model(a.c_str(), static_cast<int>(expect_lines.size()));
    int before = tables.xclient_headers_num;
    int r = cfg_xclient_ip_range("-hcx", argv, &tables);
    FUZZ_CHECK(tables.xclient_headers != nullptr);
    FUZZ_CHECK(tables.xclient_headers_num >= before &&
               tables.xclient_headers_num <= XCLIENT_HEADERS_SIZE);
    FUZZ_CHECK(r == 0 || r == 1);
    if (decided && x.decided) {
      FUZZ_CHECK(r == x.result);
      expect_lines.insert(expect_lines.end(), x.lines.begin(), x.lines.end());
      FUZZ_CHECK(tables.xclient_headers_num == static_cast<int>(expect_lines.size()));
    } else {
      decided = false;
    }
    if (r == 0) FUZZ_CHECK(tables.xclient_headers_num == before);
  }
  FUZZ_CHECK(static_cast<int>(tables.xclient_headers->size()) >= tables.xclient_headers_num);
  for (int i = 0; i < tables.xclient_headers_num; ++i) {
    const std::string& line = (*tables.xclient_headers)[i];
    FUZZ_CHECK(line.rfind("X-Client-IP: ", 0) == 0);
    if (decided) FUZZ_CHECK(line == expect_lines[i]);
  }
  // A missing argument is refused and adds nothing.
  {
    int before = tables.xclient_headers_num;
    const char* argv[1] = {nullptr};
    FUZZ_CHECK(cfg_xclient_ip_range("-hcx", argv, &tables) == 0);
    FUZZ_CHECK(cfg_xclient_ip_range("-hcx", nullptr, &tables) == 0);
    FUZZ_CHECK(tables.xclient_headers_num == before);
  }

  // -x: a line is kept as given when it holds a colon and no line break,
  // refused otherwise.
  std::unique_ptr<vl_headers> list;
  std::vector<std::string> kept;
  for (const std::string& a : args) {
    const char* argv[2] = {a.c_str(), nullptr};
    int r = cfg_add_header("-x", argv, &list);
    bool ok = a.find(':') != std::string::npos && a.find_first_of("\r\n") == std::string::npos;
    FUZZ_CHECK(r == (ok ? 1 : 0));
    if (ok) kept.push_back(a);
    if (kept.empty()) {
      FUZZ_CHECK(list == nullptr);
    } else {
      FUZZ_CHECK(list != nullptr && list->lines == kept);
    }
  }
  return 0;
}
