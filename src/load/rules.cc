// The pure rules the workers share.
#include "load/rules.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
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

// Appends one URL byte, control bytes, bytes of 0x80 and above (as RFC 3986
// has them: a UTF-8 character goes out as its bytes' %XX) and spaces when
// `escape_space` as %XX.
void append_url_byte(std::string& url, char c, bool escape_space = false) {
  const auto b = static_cast<unsigned char>(c);
  if (b >= 0x20 && b < 0x7f && !(escape_space && b == ' ')) {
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

void set_reqmod_request_line(std::string& line, std::string_view url) {
  line = "GET ";
  if (url.find("://") == std::string_view::npos) line += "http://";
  for (const char c : url) append_url_byte(line, c, true);
  line += " HTTP/1.1";
}

namespace {

// The Date text of the last second any thread formatted: with thousands of
// workers each keeping only its own, ctime_r (thousands of instructions and
// the C library's process-wide time-zone lock) ran about once per exchange.
// Read without a lock, as a sequence lock: a writer makes `seq` odd, writes,
// and makes it even again; a reader that saw the same even `seq` before and
// after its copy has a whole text. Writers take `m` to follow one another.
struct SharedDate {
  static constexpr size_t kWords = 4;  // the text, NUL-padded: 31 characters at most
  vl_mutex m;
  std::atomic<uint64_t> seq{0};  // 0: nothing written yet; odd: being written
  std::atomic<int64_t> when{0};
  std::atomic<uint64_t> words[kWords] = {};
};
static_assert(SharedDate::kWords * sizeof(uint64_t) == 32);

SharedDate& shared_date() {
  static SharedDate* d = new SharedDate;  // never destroyed: workers may outlive main
  return *d;
}

// Copies the shared text into `out` (32 bytes) when it is the text of t and
// was read whole.
bool read_shared_date(const SharedDate& d, time_t t, char* out) {
  const uint64_t before = d.seq.load(std::memory_order_acquire);
  if (before == 0 || (before & 1) != 0) return false;
  const int64_t when = d.when.load(std::memory_order_acquire);
  uint64_t words[SharedDate::kWords];
  // Acquire loads: the second look at `seq` cannot move before them.
  for (size_t i = 0; i < SharedDate::kWords; ++i)
    words[i] = d.words[i].load(std::memory_order_acquire);
  if (d.seq.load(std::memory_order_relaxed) != before || when != static_cast<int64_t>(t))
    return false;
  std::memcpy(out, words, sizeof words);
  return true;
}

void write_shared_date(SharedDate& d, time_t t, const char* text) {
  uint64_t words[SharedDate::kWords];
  std::memcpy(words, text, sizeof words);
  vl_mutex_lock lock(d.m);
  const uint64_t seq = d.seq.load(std::memory_order_relaxed);
  d.seq.store(seq + 1, std::memory_order_relaxed);
  // Release stores: none becomes visible before the odd `seq` above.
  d.when.store(static_cast<int64_t>(t), std::memory_order_release);
  for (size_t i = 0; i < SharedDate::kWords; ++i)
    d.words[i].store(words[i], std::memory_order_release);
  d.seq.store(seq + 2, std::memory_order_release);
}

// The ctime_r text of t without its newline into `out` (32 bytes, NUL-padded);
// false when ctime_r fails. Formats only when the shared text is not t's.
bool format_ctime(time_t t, char* out) {
  SharedDate& d = shared_date();
  if (read_shared_date(d, t, out)) return true;
  char buf[64];
  if (ctime_r(&t, buf) == nullptr) return false;
  const size_t n = std::min(std::strlen(buf), size_t{31});
  std::memset(out, 0, 32);
  std::memcpy(out, buf, n);
  if (n > 0 && out[n - 1] == '\n') out[n - 1] = '\0';
  write_shared_date(d, t, out);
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
