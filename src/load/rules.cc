// The pure rules the workers share.
#include "load/rules.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/base.h"

static_assert(RAND_MAX == DRAW_MAX, "the draws assume rand() reaches 2147483647");

int index_for_draw(int r, int n) {
  if (n <= 0) return 0;
  int i = static_cast<int>(static_cast<double>(r) / static_cast<double>(DRAW_MAX) * n);
  if (i >= n) i = n - 1;
  if (i < 0) i = 0;
  return i;
}

bool random_drop(int r) {
  int d = static_cast<int>(static_cast<double>(r) / static_cast<double>(DRAW_MAX) * 10);
  return d == 3 || d == 5 || d == 7;
}

bool drop_for_draw(int r, double drop_share) {
  if (drop_share < 0) return random_drop(r);
  return static_cast<double>(r) / (static_cast<double>(DRAW_MAX) + 1.0) < drop_share;
}

Reuse reuse_decision(bool the_end, int keep_alive, int r, double drop_share) {
  if (the_end) return Reuse::kEnd;
  if (keep_alive == 0) return Reuse::kDrop;
  if (drop_for_draw(r, drop_share)) return Reuse::kDrop;
  return Reuse::kKeep;
}

int outcome_of(int result, int64_t bytes_sent) {
  if (result > 0) return 1;
  return bytes_sent != 0 ? -1 : 0;
}

namespace {

// Appends one URL byte, control bytes (and spaces when `escape_space`) as
// %XX.
void append_url_byte(std::string& url, char c, bool escape_space = false) {
  const auto b = static_cast<unsigned char>(c);
  if (b >= 0x20 && b != 0x7f && !(escape_space && b == ' ')) {
    url += c;
    return;
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  url += '%';
  url += kHex[b >> 4];
  url += kHex[b & 0xf];
}

}  // namespace

const std::string& compose_file_url(const char* base_url, std::string_view path) {
  // Workers send the same few files again and again: each thread keeps its
  // last URL (composing one walks it byte by byte).
  thread_local bool last_has_base = false;
  thread_local std::string last_base;
  thread_local std::string last_path;
  thread_local std::string last_url;
  if (!last_url.empty() && (base_url != nullptr) == last_has_base && path == last_path &&
      (base_url == nullptr || last_base == base_url))
    return last_url;
  std::string& url = last_url;
  url.clear();
  if (base_url != nullptr) {
    for (const char* p = base_url; *p != '\0'; ++p) append_url_byte(url, *p);
    if (path.empty() || path.front() != '/') url += '/';
  } else {
    url = "file://";
  }
  for (const char c : path) append_url_byte(url, c);
  last_has_base = base_url != nullptr;
  last_base = base_url ? base_url : "";
  last_path.assign(path);
  return url;
}

std::string reqmod_request_line(std::string_view url) {
  std::string line = "GET ";
  if (url.find("://") == std::string_view::npos) line += "http://";
  for (const char c : url) append_url_byte(line, c, true);
  line += " HTTP/1.1";
  return line;
}

namespace {

// The Date text of the last second any thread formatted: with thousands of
// workers each keeping only its own, ctime_r (thousands of instructions and
// the C library's process-wide time-zone lock) ran about once per exchange.
struct SharedDate {
  vl_mutex m;
  time_t when VL_GUARDED_BY(m) = 0;
  char text[32] VL_GUARDED_BY(m) = {};
};

SharedDate& shared_date() {
  static SharedDate* d = new SharedDate;  // never destroyed: workers may outlive main
  return *d;
}

// The ctime_r text of t without its newline into `out` (at least 32 bytes);
// false when ctime_r fails. Formats only when no thread has formatted t yet.
bool format_ctime(time_t t, char* out) {
  SharedDate& d = shared_date();
  {
    vl_mutex_lock lock(d.m);
    if (d.text[0] != '\0' && d.when == t) {
      std::memcpy(out, d.text, sizeof d.text);
      return true;
    }
  }
  char buf[64];
  if (ctime_r(&t, buf) == nullptr) return false;
  const size_t n = std::min(std::strlen(buf), sizeof d.text - 1);
  std::memcpy(out, buf, n);
  out[n] = '\0';
  if (n > 0 && out[n - 1] == '\n') out[n - 1] = '\0';
  vl_mutex_lock lock(d.m);
  std::memcpy(d.text, out, sizeof d.text);
  d.when = t;
  return true;
}

}  // namespace

const std::string& ctime_text(time_t t) {
  // Three Date texts per exchange mostly fall in the same second: each
  // thread keeps the text of the last second it used, and takes a new one
  // from the process-wide copy (formatting it only when no thread has).
  thread_local time_t cached_time = 0;
  thread_local std::string cached_text;
  if (cached_text.empty() || t != cached_time) {
    char text[32];
    if (!format_ctime(t, text)) text[0] = '\0';
    cached_text = text;
    cached_time = t;
  }
  return cached_text;
}

std::string date_line(time_t t) {
  return "Date: " + ctime_text(t);
}

// ---------------------------------------------------------------------------
// Body callbacks

int body_read_callback(void* source, char* buffer, int size) {
  const int fd = *static_cast<int*>(source);
  ssize_t n;
  do {
    n = read(fd, buffer, static_cast<size_t>(size > 0 ? size : 0));
  } while (n < 0 && errno == EINTR);
  if (n > 0) return static_cast<int>(n);
  return n == 0 ? -2 : -1;
}

int body_discard_callback(void* /*sink*/, const char* /*buffer*/, int length) {
  return length;
}

int bounded_body_read_callback(void* source, char* buffer, int size) {
  auto* body = static_cast<BoundedBody*>(source);
  if (body->left <= 0) return -2;
  if (size <= 0) return -1;
  const int64_t want = std::min<int64_t>(body->left, size);
  ssize_t n;
  do {
    n = pread(body->fd, buffer, static_cast<size_t>(want), static_cast<off_t>(body->offset));
  } while (n < 0 && errno == EINTR);
  if (n <= 0) {
    body->ended_early = true;
    return -1;
  }
  body->left -= n;
  body->offset += n;
  return static_cast<int>(n);
}
