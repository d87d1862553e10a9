/*
 * Formats finished exchanges as text entries and appends them to one record file shared by all
 * loop threads. AddBody gathers a body into the record piece by piece; Write later turns that
 * record into a string and passes it to Put in one call. Put does the file writing, under mu_, so
 * entries from different threads stay apart. Open must finish before those threads start, because
 * enabled_ is read without the lock.
 */
#include "record.h"

#include "metrics.h"

#include <cerrno>
#include <cinttypes>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace echo {

// Length and hash cover every byte, while only the first keep_max bytes are stored. With keep_max
// 4, the pieces "abc" and "def" give body_length 6 and body_data "abcd", which Write reports as
// truncated.
void ExchangeRecord::AddBody(std::string_view data, uint64_t keep_max) {
  body_length += data.size();
  body_fnv = Fnv1a64(body_fnv, data);
  // Also keeps the unsigned subtraction below from wrapping once the limit is reached.
  if (body_data.size() < keep_max) {
    size_t room = static_cast<size_t>(keep_max - body_data.size());
    body_data.append(data.substr(0, room));
  }
}

// A newline becomes \x0a, so a value cannot end its line early or forge another one; escaping the
// backslash (\x5c) keeps the result unambiguous.
void AppendEscaped(std::string* out, std::string_view text) {
  static const char kHex[] = "0123456789abcdef";
  for (unsigned char c : text) {
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out->push_back(static_cast<char>(c));
    } else {
      out->append("\\x");
      out->push_back(kHex[c >> 4]);
      out->push_back(kHex[c & 15]);
    }
  }
}

RecordWriter::~RecordWriter() {
  vl_mutex_lock lock(mu_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool RecordWriter::Open(const std::string& path, bool overwrite, std::string* error) {
  // O_NONBLOCK: a FIFO planted at `path` must not block the open; it is
  // refused below.
  int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | (overwrite ? 0 : O_EXCL);
  int fd = ::open(path.c_str(), flags, 0600);
  if (fd < 0) {
    // ENXIO: a FIFO without a reader.
    *error = errno == ENXIO ? "not a regular file" : std::strerror(errno);
    if (errno == EEXIST) *error += " (--record-overwrite replaces it)";
    return false;
  }
  // Checks the opened descriptor, not the path, so the file examined is the one written to.
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    *error = "not a regular file";
    ::close(fd);
    return false;
  }
  // Truncation waits until the file is known to be regular. F_SETFL without O_NONBLOCK clears that
  // flag, which was wanted only for the open.
  if ((overwrite && ftruncate(fd, 0) != 0) || fcntl(fd, F_SETFL, O_WRONLY) != 0) {
    *error = std::strerror(errno);
    ::close(fd);
    return false;
  }
  vl_mutex_lock lock(mu_);
  fd_ = fd;
  path_ = path;
  enabled_ = true;
  return true;
}

// Holds the lock until the whole text is out, since one entry may take several write calls.
void RecordWriter::Put(const std::string& text) {
  vl_mutex_lock lock(mu_);
  if (fd_ < 0 || failed_) return;
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd_, text.data() + done, text.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // A write of 0 bytes sets no errno, so it is reported as a full disk.
    int why = n < 0 ? errno : ENOSPC;
    // Makes each later Put return at once, so the message appears a single time. If whole_ is 900
    // and 300 bytes of the next entry got out, the file is cut from 1200 back to 900.
    failed_ = true;
    // The entry cut short is taken back, so the file ends with a whole one.
    if (ftruncate(fd_, static_cast<off_t>(whole_)) != 0) {
      // Nothing more can be done; the message below still names the cause.
    }
    std::fprintf(stderr,
                 "pellidor-echo: cannot write record file \"%s\": %s; recording stops, "
                 "serving goes on\n",
                 path_.c_str(), std::strerror(why));
    std::fflush(stderr);
    return;
  }
  // Advances only after a complete entry, so it marks where a failed one is cut off.
  whole_ += text.size();
}

bool RecordWriter::failed() const {
  vl_mutex_lock lock(mu_);
  return failed_;
}

// Counts before the enabled check, so the tally works without a record file. The entry is built
// outside the lock, which is then held only for the writing.
void RecordWriter::Write(const ExchangeRecord& r) {
  if (tally_ != nullptr) tally_->Count(r);
  if (!enabled()) return;
  static const char kHex[] = "0123456789abcdef";
  std::string t;
  t.reserve(512 + r.body_data.size() * 2);
  char num[64];
  auto line = [&](std::string_view key, std::string_view value) {
    t.append(key);
    t.push_back(' ');
    AppendEscaped(&t, value);
    t.push_back('\n');
  };
  auto number = [&](std::string_view key, uint64_t v) {
    std::snprintf(num, sizeof num, "%" PRIu64, v);
    line(key, num);
  };
  number("exchange", r.exchange);
  number("connection", r.connection);
  number("thread", static_cast<uint64_t>(r.thread));
  if (!r.request_line.empty()) line("request", r.request_line);
  for (const auto& h : r.icap_headers) line("icap", h);
  for (const auto& h : r.req_hdr) line("req-hdr", h);
  for (const auto& h : r.res_hdr) line("res-hdr", h);
  if (r.preview < 0) {
    line("preview", "none");
  } else {
    number("preview", static_cast<uint64_t>(r.preview));
    line("preview-end", r.preview_end);
  }
  line("body", r.has_body ? "yes" : "no");
  number("body-length", r.body_length);
  std::snprintf(num, sizeof num, "%016" PRIx64, r.body_fnv);
  line("body-fnv1a64", num);
  // Hex digits need no escaping, so the body skips line().
  t.append("body-data ");
  for (unsigned char c : r.body_data) {
    t.push_back(kHex[c >> 4]);
    t.push_back(kHex[c & 15]);
  }
  t.push_back('\n');
  line("body-truncated", r.body_data.size() < r.body_length ? "yes" : "no");
  number("answer", static_cast<uint64_t>(r.status));
  line("fault", FaultName(r.fault));
  line("outcome", r.outcome);
  if (!r.scan.empty()) line("scan", r.scan);
  if (r.delay_ms > 0) number("delay", static_cast<uint64_t>(r.delay_ms));
  for (const auto& n : r.notes) line("note", n);
  if (!r.tls.empty()) line("tls", r.tls);
  t.append("end\n");
  Put(t);
}

void RecordWriter::WriteConnectionEnd(uint64_t connection, std::string_view how) {
  if (!enabled()) return;
  char text[96];
  // The buffer leaves room for a `how` of 58 characters beside a 20-digit number; a longer one
  // would lose the newline.
  std::snprintf(text, sizeof text, "connection-end %" PRIu64 " %.*s\n", connection,
                static_cast<int>(how.size()), how.data());
  Put(text);
}

// Needs no enabled check: Put does nothing while fd_ is negative.
void RecordWriter::WriteShutdown(uint64_t served, uint64_t exchanges, uint64_t connections) {
  char text[160];
  std::snprintf(text, sizeof text,
                "shutdown served %" PRIu64 " exchanges %" PRIu64 " connections %" PRIu64 "\n",
                served, exchanges, connections);
  Put(text);
}

}  // namespace echo
