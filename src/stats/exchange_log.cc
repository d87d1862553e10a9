// The per-exchange log: line format, worker rings and the writer thread.
#include "stats/exchange_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>

namespace stats {

namespace {

constexpr size_t kFlushBytes = 64 * 1024;
constexpr long kIdleNanos = 2'000'000;

// The bytes a text field shows as \xHH: control bytes, DEL, the backslash.
constexpr std::array<bool, 256> kEscaped = [] {
  std::array<bool, 256> t{};
  for (int b = 0; b < 0x20; ++b) t[static_cast<size_t>(b)] = true;
  t[0x7f] = true;
  t['\\'] = true;
  return t;
}();

// Appends `text`, the bytes of kEscaped as \xHH; the runs between them in
// one piece.
void append_escaped(std::string* out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  size_t from = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (!kEscaped[b]) continue;
    out->append(text.substr(from, i - from));
    const char escaped[4] = {'\\', 'x', kHex[b >> 4], kHex[b & 0xf]};
    out->append(escaped, sizeof escaped);
    from = i + 1;
  }
  out->append(text.substr(from));
}

// Writes the numeric fields of a line into a buffer of its own, appended
// in one piece. A number takes 20 characters at most (with the sign), a
// start 27; the larger run of a line is its 10 numbers after the target,
// each with a tab before it, and a tab after the last.
class NumberRun {
 public:
  static constexpr size_t kMaxNumbers = 10;
  template <typename Int>
  void number(Int v) {
    end_ = std::to_chars(end_, buf_ + sizeof buf_, v).ptr;
  }
  void put(char c) { *end_++ = c; }
  // The start as "%lld.%06lld" of its seconds (truncated toward zero) and
  // the magnitude of its remaining microseconds.
  void start(int64_t unix_us) {
    number(unix_us / 1'000'000);
    int64_t micros = unix_us % 1'000'000;
    if (micros < 0) micros = -micros;
    *end_ = '.';
    for (int i = 6; i >= 1; --i) {
      end_[i] = static_cast<char>('0' + micros % 10);
      micros /= 10;
    }
    end_ += 7;
  }
  void append_to(std::string* out) {
    out->append(buf_, end_);
    end_ = buf_;
  }

 private:
  char buf_[kMaxNumbers * 21 + 1];
  char* end_ = buf_;
};

uint64_t count_lines(std::string_view bytes) {
  return static_cast<uint64_t>(std::count(bytes.begin(), bytes.end(), '\n'));
}

}  // namespace

std::string_view log_header() {
  return "start\tworker\tconnection\texchange_on_connection\tmethod\ttarget\ticap_status\t"
         "bytes_out\tbytes_in\tresolve_us\tconnect_us\toptions_us\tfirst_byte_us\t"
         "continue_us\texchange_us\ttls_us\toutcome\tcause\n";
}

void format_log_line(const LogEntry& e, std::string* out) {
  static_assert(3 + kLogTimingCount <= NumberRun::kMaxNumbers);
  NumberRun run;
  run.start(e.start_unix_us);
  for (const uint64_t v : {e.worker, e.connection, e.exchange}) {
    run.put('\t');
    run.number(v);
  }
  run.put('\t');
  run.append_to(out);
  append_escaped(out, e.method);
  *out += '\t';
  append_escaped(out, e.target.substr(0, kLogTargetMax));
  for (const int64_t v : {static_cast<int64_t>(e.status), e.bytes_out, e.bytes_in}) {
    run.put('\t');
    run.number(v);
  }
  for (const int64_t v : e.timings_us) {
    run.put('\t');
    if (v < 0) {
      run.put('-');
    } else {
      run.number(v);
    }
  }
  run.put('\t');
  run.append_to(out);
  append_escaped(out, e.outcome);
  *out += '\t';
  if (e.cause.empty()) {
    *out += '-';
  } else {
    append_escaped(out, e.cause);
  }
  *out += '\n';
}

// ---------------------------------------------------------------------------
// Rings

// One worker's lines: a single-producer single-consumer byte ring.
struct ExchangeLog::Ring {
  std::atomic<uint64_t> head{0};     // bytes ever queued (producer)
  std::atomic<uint64_t> tail{0};     // bytes ever taken (consumer)
  std::atomic<uint64_t> dropped{0};  // lines dropped here (producer)
  char bytes[kLogRingBytes];
};

ExchangeLog::ExchangeLog(int fd, size_t writers)
    : fd_(fd), rings_(writers), dirty_((writers + 63) / 64) {}

std::unique_ptr<ExchangeLog> ExchangeLog::open(const std::string& path, size_t writers,
                                               std::string* error) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    *error = std::string("cannot open ") + path + ": " + strerror(errno);
    return nullptr;
  }
  std::unique_ptr<ExchangeLog> log(new ExchangeLog(fd, writers));
  log->out_.reserve(kFlushBytes * 2);
  log->out_ += log_header();
  log->flush();
  if (log->file_failed_) {
    *error = std::string("cannot write ") + path + ": " + strerror(errno);
    return nullptr;  // the destructor closes the file
  }
  log->written_.store(0, std::memory_order_relaxed);  // the header is not an exchange
  if (!vl_thread_create(&log->thread_, &ExchangeLog::writer_main, log.get())) {
    *error = "cannot start the log writer thread";
    return nullptr;
  }
  return log;
}

ExchangeLog::~ExchangeLog() {
  close();
  for (auto& slot : rings_) delete slot.load(std::memory_order_acquire);
}

bool ExchangeLog::append(size_t writer, std::string_view line) {
  if (writer >= rings_.size() || closed_.load(std::memory_order_relaxed)) return false;
  Ring* ring = rings_[writer].load(std::memory_order_relaxed);
  if (ring == nullptr) {
    ring = new (std::nothrow) Ring();
    if (ring == nullptr) return false;
    rings_[writer].store(ring, std::memory_order_release);
  }
  const uint64_t head = ring->head.load(std::memory_order_relaxed);
  const uint64_t tail = ring->tail.load(std::memory_order_acquire);
  if (line.size() > kLogRingBytes - (head - tail)) {
    ring->dropped.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  const size_t at = head % kLogRingBytes;
  const size_t first = std::min(line.size(), kLogRingBytes - at);
  std::memcpy(ring->bytes + at, line.data(), first);
  std::memcpy(ring->bytes, line.data() + first, line.size() - first);
  ring->head.store(head + line.size(), std::memory_order_release);
  dirty_[writer / 64].fetch_or(uint64_t{1} << (writer % 64), std::memory_order_release);
  return true;
}

uint64_t ExchangeLog::lines_dropped() const {
  uint64_t sum = write_dropped_.load(std::memory_order_relaxed);
  for (const auto& slot : rings_) {
    if (const Ring* ring = slot.load(std::memory_order_acquire)) {
      sum += ring->dropped.load(std::memory_order_relaxed);
    }
  }
  return sum;
}

// ---------------------------------------------------------------------------
// Writer thread

void* ExchangeLog::writer_main(void* self) {
  static_cast<ExchangeLog*>(self)->run_writer();
  return nullptr;
}

void ExchangeLog::run_writer() {
  for (;;) {
    const bool stopping = stop_.load(std::memory_order_acquire);
    const size_t moved = collect();
    flush();
    if (stopping) return;
    if (moved == 0) {
      timespec pause = {0, kIdleNanos};
      nanosleep(&pause, nullptr);
    }
  }
}

size_t ExchangeLog::collect() {
  size_t moved = 0;
  for (size_t word = 0; word < dirty_.size(); ++word) {
    uint64_t bits = dirty_[word].exchange(0, std::memory_order_acquire);
    while (bits != 0) {
      const size_t w = word * 64 + static_cast<size_t>(__builtin_ctzll(bits));
      bits &= bits - 1;
      Ring* ring = rings_[w].load(std::memory_order_acquire);
      const uint64_t tail = ring->tail.load(std::memory_order_relaxed);
      const uint64_t head = ring->head.load(std::memory_order_acquire);
      for (uint64_t at = tail; at < head;) {
        const size_t off = at % kLogRingBytes;
        const size_t n = std::min<uint64_t>(head - at, kLogRingBytes - off);
        out_.append(ring->bytes + off, n);
        at += n;
      }
      ring->tail.store(head, std::memory_order_release);
      moved += head - tail;
      if (out_.size() >= kFlushBytes) flush();
    }
  }
  return moved;
}

void ExchangeLog::flush() {
  std::string_view left = out_;
  while (!left.empty() && !file_failed_) {
    const ssize_t n = write(fd_, left.data(), left.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      file_failed_ = true;
      break;
    }
    written_.fetch_add(count_lines(left.substr(0, static_cast<size_t>(n))),
                       std::memory_order_relaxed);
    left.remove_prefix(static_cast<size_t>(n));
  }
  if (!left.empty()) write_dropped_.fetch_add(count_lines(left), std::memory_order_relaxed);
  out_.clear();
}

void ExchangeLog::close() {
  if (closed_.exchange(true)) return;
  if (thread_) {
    stop_.store(true, std::memory_order_release);
    vl_thread_join(*thread_);
    thread_.reset();
  }
  if (fd_ >= 0) {
    if (::close(fd_) != 0 && !file_failed_) file_failed_ = true;
    fd_ = -1;
  }
}

}  // namespace stats
