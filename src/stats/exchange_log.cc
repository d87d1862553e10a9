// The per-exchange log: line format, worker rings and the writer thread.
#include "stats/exchange_log.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <new>

namespace stats {

namespace {

// A threshold, not a ceiling: collect() tests it after taking a ring's whole content, so a block
// can run past it by up to about one ring.
constexpr size_t kFlushBytes = 64 * 1024;
constexpr int kIdleMs = 2;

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
    // Where char is signed, a byte above 0x7f would otherwise be a negative index into kEscaped.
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
    // No bounds check here or in put(): the buffer's size is what guarantees the room, so a longer
    // run of numbers needs a larger kMaxNumbers.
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
    // Filled from the last digit back, which gives the leading zeros: 42 becomes "000042". The dot
    // is at end_[0], hence the step of 7 after the loop.
    for (int i = 6; i >= 1; --i) {
      end_[i] = static_cast<char>('0' + micros % 10);
      micros /= 10;
    }
    end_ += 7;
  }
  void append_to(std::string* out) {
    out->append(buf_, end_);
    // Rewinds the buffer, so that one NumberRun serves each numeric run of the line.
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

// The names stand in the order in which format_log_line writes the fields; a change to one needs
// the same change in the other.
std::string_view log_header() {
  return "start\tworker\tconnection\texchange_on_connection\tmethod\ttarget\ticap_status\t"
         "bytes_out\tbytes_in\tresolve_us\tconnect_us\toptions_us\tfirst_byte_us\t"
         "continue_us\texchange_us\ttls_us\toutcome\tcause\toptions_bytes_out\t"
         "options_bytes_in\n";
}

std::string_view log_header_with_verdict() {
  return "start\tworker\tconnection\texchange_on_connection\tmethod\ttarget\ticap_status\t"
         "bytes_out\tbytes_in\tresolve_us\tconnect_us\toptions_us\tfirst_byte_us\t"
         "continue_us\texchange_us\ttls_us\toutcome\tcause\toptions_bytes_out\t"
         "options_bytes_in\tverdict\n";
}

void format_log_line(const LogEntry& e, std::string* out) {
  // The longest run is status, bytes_out, bytes_in and the timings; a new timing that no longer
  // fits the buffer stops the build here.
  static_assert(3 + kLogTimingCount <= NumberRun::kMaxNumbers);
  NumberRun run;
  run.start(e.start_unix_us);
  for (const uint64_t v : {e.worker, e.connection, e.exchange}) {
    run.put('\t');
    run.number(v);
  }
  run.put('\t');
  // The text fields go straight to *out, so the numbers gathered so far must be appended before
  // them to keep the column order.
  run.append_to(out);
  append_escaped(out, e.method);
  *out += '\t';
  // The cut comes before the escaping, so a target made of escaped bytes alone can still take 4 *
  // 1024 = 4096 characters.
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
  for (const int64_t v : {e.options_bytes_out, e.options_bytes_in}) {
    run.put('\t');
    run.number(v);
  }
  run.append_to(out);
  if (!e.verdict.empty()) {
    *out += '\t';
    append_escaped(out, e.verdict);
  }
  *out += '\n';
}

// ---------------------------------------------------------------------------
// Rings

size_t log_ring_bytes(size_t writers) {
  // With 100 writers the share is 335,544 bytes and the doubling from 16 KiB stops at 512 KiB;
  // with 8 it is 4 MiB and the upper bound stops it at 1 MiB. Zero writers count as one, to avoid
  // a division by zero.
  const size_t share = kLogBudgetBytes / std::max<size_t>(writers, 1);
  // Doubling from a power of two keeps the size one, which the offset masks in append() and
  // collect() depend on.
  size_t bytes = kLogRingMinBytes;
  while (bytes < share && bytes < kLogRingMaxBytes) bytes *= 2;
  return bytes;
}

// One worker's lines: a single-producer single-consumer byte ring.
struct ExchangeLog::Ring {
  explicit Ring(size_t size) : bytes(new char[size]) {}
  // head and tail count up and are not reduced to the ring's size: head - tail is the fill, and
  // the low bits give the offset.
  std::atomic<uint64_t> head{0};     // bytes ever queued (producer)
  std::atomic<uint64_t> tail{0};     // bytes ever taken (consumer)
  std::atomic<uint64_t> dropped{0};  // lines dropped here (producer)
  std::unique_ptr<char[]> bytes;     // ring_bytes_ of them
};

// Makes empty slots only; append() allocates the rings. dirty_ has a bit per writer, so 65 writers
// take 2 words. A failed eventfd leaves -1, which open() checks.
ExchangeLog::ExchangeLog(std::unique_ptr<vl_output_file> file, size_t writers)
    : file_(std::move(file)),
      ring_bytes_(log_ring_bytes(writers)),
      rings_(writers),
      dirty_((writers + 63) / 64),
      wake_fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

std::unique_ptr<ExchangeLog> ExchangeLog::open(const std::string& path, size_t writers,
                                               std::string* error) {
  auto file = vl_output_file::open(path, false, error);
  if (!file) return nullptr;
  return open(std::move(file), writers, kLogStopWaitMs, error);
}

std::unique_ptr<ExchangeLog> ExchangeLog::open(std::unique_ptr<vl_output_file> file, size_t writers,
                                               int64_t stop_wait_ms, std::string* error) {
  return open(std::move(file), writers, stop_wait_ms, log_header(), error);
}

std::unique_ptr<ExchangeLog> ExchangeLog::open(std::unique_ptr<vl_output_file> file, size_t writers,
                                               int64_t stop_wait_ms, std::string_view header,
                                               std::string* error) {
  std::unique_ptr<ExchangeLog> log(new ExchangeLog(std::move(file), writers));
  log->stop_wait_ms_ = stop_wait_ms;
  // Written before the thread exists, so the header comes first and file_ is used by one thread at
  // a time. A short write counts as failure.
  if (log->file_->write(header, stop_wait_ms) != header.size()) {
    *error = log->file_->error();
    return nullptr;  // the destructor closes the file
  }
  if (log->wake_fd_ < 0 || !vl_thread_create(&log->thread_, &ExchangeLog::writer_main, log.get())) {
    *error = "cannot start the log writer thread";
    return nullptr;
  }
  log->out_.reserve(kFlushBytes * 2);
  return log;
}

ExchangeLog::~ExchangeLog() {
  // Joins the writer thread first, since it reads the rings deleted next. Slots of writers that
  // never logged are null, which delete accepts.
  close();
  for (auto& slot : rings_) delete slot.load(std::memory_order_acquire);
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

bool ExchangeLog::append(size_t writer, std::string_view line) {
  // These refusals are not in lines_dropped(), nor is a failed ring allocation below: there is no
  // ring to count in.
  if (writer >= rings_.size() || closed_.load(std::memory_order_relaxed)) return false;
  Ring* ring = rings_[writer].load(std::memory_order_relaxed);
  if (ring == nullptr) {
    ring = new (std::nothrow) Ring(ring_bytes_);
    if (ring == nullptr) return false;
    // Release publishes the constructed ring to the writer thread and to lines_dropped(). The load
    // above can be relaxed because this slot is stored by its own writer alone.
    rings_[writer].store(ring, std::memory_order_release);
  }
  const uint64_t head = ring->head.load(std::memory_order_relaxed);
  // Acquire pairs with the release of tail in collect(): the space counted as free has already
  // been copied out and may be overwritten.
  const uint64_t tail = ring->tail.load(std::memory_order_acquire);
  const uint64_t used = head - tail;
  if (line.size() > ring_bytes_ - used) {
    ring->dropped.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  const size_t at = head & (ring_bytes_ - 1);
  // The line may wrap: with a ring of 16384 and head at 16380, 10 bytes go as 4 at the end and 6
  // at the start.
  const size_t first = std::min(line.size(), ring_bytes_ - at);
  std::memcpy(ring->bytes.get() + at, line.data(), first);
  std::memcpy(ring->bytes.get(), line.data() + first, line.size() - first);
  // Published after the copy, so that the writer thread never reads bytes not yet written.
  ring->head.store(head + line.size(), std::memory_order_release);
  // Must follow the head: with the bit set first, collect() could clear it, see the old head and
  // leave this line until the writer's next one.
  dirty_[writer / 64].fetch_or(uint64_t{1} << (writer % 64), std::memory_order_release);
  const uint64_t half = ring_bytes_ / 2;
  // Wakes on crossing the half, not on each line above it: in a 16 KiB ring, 300 bytes on top of
  // 8000 wake the thread, 300 on top of 8300 do not.
  if (used < half && used + line.size() >= half) wake_writer();
  return true;
}

void ExchangeLog::wake_writer() {
  // Of several rings passing half full together, the first makes the system call; the others find
  // the wake pending.
  if (wake_pending_.exchange(true, std::memory_order_acq_rel)) return;
  const uint64_t one = 1;
  ssize_t ignored = ::write(wake_fd_, &one, sizeof one);
  (void)ignored;
}

uint64_t ExchangeLog::lines_dropped() const {
  uint64_t sum = 0;
  for (const auto& slot : rings_) {
    if (const Ring* ring = slot.load(std::memory_order_acquire)) {
      sum += ring->dropped.load(std::memory_order_relaxed);
    }
  }
  return sum;
}

std::string ExchangeLog::write_error() const {
  // While thread_ is set the writer thread owns file_, so its error is not read and the result is
  // empty.
  return thread_ || !file_ ? std::string() : file_->error();
}

// ---------------------------------------------------------------------------
// Writer thread

void* ExchangeLog::writer_main(void* self) {
  static_cast<ExchangeLog*>(self)->run_writer();
  return nullptr;
}

void ExchangeLog::run_writer() {
  for (;;) {
    // Read before collect(), so that the last pass starts after the stop was requested and takes
    // the lines queued before it. Read afterwards, it could end the loop with lines left behind.
    const bool stopping = stop_.load(std::memory_order_acquire);
    const size_t moved = collect();
    flush();
    if (stopping) return;
    if (moved == 0) idle_wait();
  }
}

// Sleeps kIdleMs, or less when a ring passes half full.
void ExchangeLog::idle_wait() {
  pollfd p = {wake_fd_, POLLIN, 0};
  if (poll(&p, 1, kIdleMs) > 0) {
    uint64_t count = 0;
    // Resets the eventfd's counter; otherwise each later poll would return at once.
    ssize_t ignored = ::read(wake_fd_, &count, sizeof count);
    (void)ignored;
    wake_pending_.store(false, std::memory_order_release);
  }
}

size_t ExchangeLog::collect() {
  size_t moved = 0;
  for (size_t word = 0; word < dirty_.size(); ++word) {
    // Clears the bits before the heads are read: a line queued later sets its bit again and is
    // found by the next pass.
    uint64_t bits = dirty_[word].exchange(0, std::memory_order_acquire);
    while (bits != 0) {
      // Bit 3 of word 1 is writer 67; the next line drops that lowest set bit.
      const size_t w = word * 64 + static_cast<size_t>(__builtin_ctzll(bits));
      bits &= bits - 1;
      Ring* ring = rings_[w].load(std::memory_order_acquire);
      const uint64_t tail = ring->tail.load(std::memory_order_relaxed);
      const uint64_t head = ring->head.load(std::memory_order_acquire);
      // Two rounds at most: up to the end of the buffer, then from its start.
      for (uint64_t at = tail; at < head;) {
        const size_t off = at & (ring_bytes_ - 1);
        const size_t n = std::min<uint64_t>(head - at, ring_bytes_ - off);
        out_.append(ring->bytes.get() + off, n);
        at += n;
      }
      // Hands the space back to append(), so it must come after the bytes are copied out.
      ring->tail.store(head, std::memory_order_release);
      moved += head - tail;
      if (out_.size() >= kFlushBytes) flush();
    }
  }
  return moved;
}

void ExchangeLog::flush() {
  if (out_.empty()) return;
  const bool failed_before = file_->failed();
  const size_t n = file_->write(out_, deadline_us_);
  const std::string_view bytes = out_;
  // A line is counted where its newline falls, so one cut by a partial write is lost: 4 bytes
  // taken of "ab\ncd\n" make one line written and one lost.
  written_.fetch_add(count_lines(bytes.substr(0, n)), std::memory_order_relaxed);
  if (n < bytes.size()) lost_.fetch_add(count_lines(bytes.substr(n)), std::memory_order_relaxed);
  if (!failed_before && file_->failed()) debug_print(1, "%s\n", file_->error().c_str());
  // Emptied after a failure too, so that lines are not counted twice and the buffer does not grow.
  out_.clear();
}

void ExchangeLog::close() {
  // Makes a second call, such as the destructor's after an explicit close(), do nothing.
  if (closed_.exchange(true)) return;
  if (thread_) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const int64_t now_us = static_cast<int64_t>(now.tv_sec) * 1'000'000 + now.tv_nsec / 1000;
    // Stored before stop_, so that a writer thread that sees the stop also sees the deadline for
    // its last writes.
    deadline_us_.store(now_us + stop_wait_ms_ * 1000, std::memory_order_release);
    stop_.store(true, std::memory_order_release);
    vl_thread_join(*thread_);
    // With thread_ empty, write_error() may read the file's error.
    thread_.reset();
  }
  if (file_) {
    const bool failed_before = file_->failed();
    if (!file_->close() && !failed_before) debug_print(1, "%s\n", file_->error().c_str());
  }
}

}  // namespace stats
