#include "run/header_options.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

int cfg_add_header(const char* name, const char** argv, void* setdata) {
  if (argv == nullptr || argv[0] == nullptr) {
    debug_print(1, "Missing arguments in directive:%s\n", name);
    return 0;
  }
  const char* line = argv[0];
  if (std::strchr(line, ':') == nullptr) {
    debug_print(1, "The header :%s should have the form \"header: value\" \n", line);
    return 0;
  }
  // A line break would leave the line out of the traffic (or split it in two).
  if (std::strpbrk(line, "\r\n") != nullptr) {
    debug_print(1, "The header :%s should be one line, without CR or LF\n", line);
    return 0;
  }
  auto* list = static_cast<std::unique_ptr<vl_headers>*>(setdata);
  if (*list == nullptr) *list = vl_headers_create();
  vl_headers_add(list->get(), line);
  return 1;
}

namespace {

// One number of an -hcx argument, read the way strtol reads it in base 10:
// optional white space and sign, then digits. Without digits the value is 0
// and `*end` stays at `text`. False when the value does not fit in 32 bits.
bool read_number(const char* text, const char** end, int* value) {
  char* stop = nullptr;
  errno = 0;
  long v = std::strtol(text, &stop, 10);
  *end = stop;
  if (errno == ERANGE || v < INT32_MIN || v > INT32_MAX) return false;
  *value = static_cast<int>(v);
  return true;
}

}  // namespace

namespace {

// An X-Client-IP argument "A.B.C.D" or "A.B.C.D-E": the four numbers and the
// last of the range (D without one).
struct IpRange {
  int part[4] = {0, 0, 0, 0};
  int last = 0;
};

// What reading an argument gave.
enum class RangeRead { kRange, kOutOfRange, kMalformed };

RangeRead read_ip_range(const char* arg, IpRange* range) {
  const char* pos = arg;
  for (int i = 0; i < 4; ++i) {
    const char* end = nullptr;
    if (!read_number(pos, &end, &range->part[i])) return RangeRead::kOutOfRange;
    pos = end;
    if (i < 3) {
      if (*pos != '.') return RangeRead::kMalformed;
      ++pos;
    }
  }
  range->last = range->part[3];
  if (*pos == '-') {
    const char* end = nullptr;
    if (!read_number(pos + 1, &end, &range->last)) return RangeRead::kOutOfRange;
  }
  return RangeRead::kRange;
}

// Adds the range's lines to `tables`: all of them, or none (false, with a
// message) when they do not fit beside the lines already stored.
bool add_ip_range(const char* arg, const IpRange& r, HeaderTables& tables) {
  const int64_t count = static_cast<int64_t>(r.last) - r.part[3] + 1;
  if (tables.xclient_headers_num + count > XCLIENT_HEADERS_SIZE) {
    debug_print(1,
                "Too many X-Client-IP lines: %s adds %lld, the table has room for %d more of %d\n",
                arg, static_cast<long long>(count),
                XCLIENT_HEADERS_SIZE - tables.xclient_headers_num, XCLIENT_HEADERS_SIZE);
    return false;
  }
  for (int64_t v = r.part[3]; v <= r.last; ++v) {
    char line[256];
    std::snprintf(line, sizeof line, "X-Client-IP: %d.%d.%d.%d", r.part[0], r.part[1], r.part[2],
                  static_cast<int>(v));
    tables.xclient_headers->emplace_back(line);
    ++tables.xclient_headers_num;
  }
  return true;
}

}  // namespace

int cfg_xclient_ip_range(const char* name, const char** argv, void* setdata) {
  if (argv == nullptr || argv[0] == nullptr) {
    debug_print(1, "Missing arguments in directive:%s\n", name);
    return 0;
  }
  HeaderTables& tables = *static_cast<HeaderTables*>(setdata);
  if (tables.xclient_headers == nullptr) {
    tables.xclient_headers = std::make_unique<std::vector<std::string>>();
    tables.xclient_headers->reserve(XCLIENT_HEADERS_SIZE);
  }
  const char* arg = argv[0];
  IpRange range;
  switch (read_ip_range(arg, &range)) {
    case RangeRead::kOutOfRange:
      debug_print(1, "The X-Client-IP address :%s holds a number outside the 32-bit range\n", arg);
      return 0;
    case RangeRead::kMalformed:
      return 0;
    case RangeRead::kRange:
      break;
  }
  if (range.last < range.part[3]) return 1;
  return add_ip_range(arg, range, tables) ? 1 : 0;
}
