// Workers and exchanges of both modes.
#include "load/load.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/unique_fd.h"
#include "input/url_list.h"
#include "load/counting.h"
#include "load/meter.h"
#include "load/pace.h"
#include "load/rules.h"
#include "run/header_options.h"
#include "run/pace.h"

std::shared_ptr<vl_tls_client> TLS_CLIENT;

// ---------------------------------------------------------------------------
// Connections

namespace {

bool the_end() {
  return _THE_END.load() != 0;
}

// The reason of a failed connect, for a person: the system's text for the
// error seen, else what the client layer says.
std::string connect_failure_reason(const vl_failure& failure) {
  if (failure.code != 0) return std::strerror(failure.code);
  switch (failure.cause) {
    case vl_cause::connect_dns:
      return "the name does not resolve";
    case vl_cause::connect_timeout:
      return "no connection within " + std::to_string(CONN_TIMEOUT) + " s";
    default:
      return failure.text.empty() ? vl_cause_name(failure) : failure.text;
  }
}

// Ends the process with status 255 after a failed connect: the required
// message, the line naming the host, the port and the reason, then the
// program's report of the run so far (with the measurements, when asked
// for). Only the first worker to fail does it; one failing at the same time
// waits for the end.
[[noreturn]] void exit_after_failed_connect(const vl_failure& failure) {
  static std::atomic<bool> ending{false};
  if (ending.exchange(true)) {
    for (;;) pause();
  }
  debug_print(1, "Failed to connect to icap server.....\n");
  const std::string cause = vl_cause_name(failure);
  if (cause.rfind("tls.", 0) == 0) {
    // The handshake failed: the layer's text says where and why, the cause
    // names it.
    debug_print(1, "%s [%s]\n", failure.text.c_str(), cause.c_str());
  } else {
    debug_print(1, "Cannot connect to %s port %d: %s\n", servername, PORT,
                connect_failure_reason(failure).c_str());
  }
  if (fatal_exit_report != nullptr) fatal_exit_report();
  // Other workers still use the globals: end without running destructors.
  fflush(nullptr);
  _exit(255);
}

// A new connection to the server (over TLS with TLS_CLIENT, resuming from
// the worker's `sessions`); a failed connect ends the process. Null only
// when the stop has begun meanwhile (the connect is bounded by the stop
// deadline and the stop goes on).
std::unique_ptr<vl_connection> connect_or_exit(vl_tls_sessions* sessions) {
  vl_failure failure;
  auto connection = TLS_CLIENT != nullptr
                        ? vl_connect_tls(servername, PORT, CONN_TIMEOUT, TLS_CLIENT, sessions,
                                         &failure, &STOP_DEADLINE)
                        : vl_connect(servername, PORT, CONN_TIMEOUT, &failure, &STOP_DEADLINE);
  if (!connection && !the_end()) {
    meter_connect_failed(failure);
    exit_after_failed_connect(failure);
  }
  if (connection) meter_connection_opened(vl_connection_times(connection.get()));
  return connection;
}

// Drops the connection: the record goes first, since it must not outlive its
// connection, then the connection is closed at once, with a reset or (with
// --close graceful) a FIN.
void drop_connection(std::unique_ptr<vl_connection>& connection,
                     std::unique_ptr<vl_request>& request) {
  if (request) vl_request_destroy(std::move(request));
  if (!connection) return;
  if (CLOSE_GRACEFUL) {
    connection.reset();
  } else {
    vl_connection_hard_close(std::move(connection));
  }
}

std::unique_ptr<vl_request> make_request(vl_connection* connection) {
  auto request = vl_client_request(connection, servername, service);
  if (!request) debug_print(1, "Cannot create an ICAP request record, dropping the connection\n");
  if (request) request->stop_deadline = &STOP_DEADLINE;
  return request;
}

void set_record_fields(vl_request* request) {
  request->method = VL_METHOD_RESPMOD;
  request->preview_size = 512;
  request->allow_204 = 1;
  request->allow_206 = 1;
}

int next_file_index() {
  vl_mutex_lock lock(filemtx);
  const int i = file_indx;
  file_indx = (i >= FILES_NUMBER - 1) ? 0 : i + 1;
  return i;
}

// The URL of the GET line for `path`: valid until the thread's next call.
const std::string& respmod_request_url(const std::string& path) {
  if (BASE_URL != nullptr || URLS_COUNT == 0) return compose_file_url(BASE_URL, path);
  int i;
  {
    vl_mutex_lock lock(statsmtx);
    i = random_index(URLS_COUNT);
  }
  return URLS[static_cast<size_t>(i)];
}

// Checks the opened file to send and reads its size, the length announced.
// Only a regular file (links followed) has one: anything else (a FIFO, a
// device, a directory) is refused, and since the open does not block, a FIFO
// without a writer never holds the worker. Empty when it cannot be sent,
// after its messages: "Error opening file" at level 1 every time, the reason
// as a failure reason; *error then holds the errno that says why (EISDIR for
// a directory, EINVAL for another kind of file). *st receives its status.
std::optional<int64_t> open_body_file(const std::string& path, const vl_unique_fd& file, int* error,
                                      struct stat* st) {
  std::string reason;
  if (!file.ok() || fstat(file.get(), st) != 0) {
    *error = errno != 0 ? errno : EIO;
    reason = std::strerror(*error);
  } else if (!S_ISREG(st->st_mode)) {
    *error = S_ISDIR(st->st_mode) ? EISDIR : EINVAL;
    reason = "is not a regular file";
  } else {
    return static_cast<int64_t>(st->st_size);
  }
  debug_print(1, "Error opening file %s\n", path.c_str());
  log_failure_reason("Cannot send " + path + ": " + reason);
  return std::nullopt;
}

// The files being sent, each opened once for all workers and read with
// pread only. An exchange asks the name for the file it leads to now (one
// stat): while that is the file kept open (same device and inode, so a file
// replaced, renamed over or re-linked is opened anew), the exchange uses the
// kept descriptor and the size stat gave, instead of open, fstat and close
// of its own. A name that does not lead to a regular file goes the way of
// every exchange before: open, check, messages.
//
// The process-wide table opens each file once; every thread keeps a copy
// of what the table gave it for its last file, so that an exchange on the
// same file as the thread's last takes no lock. A thread that finds its copy
// out of date (the name leads elsewhere now, or nowhere) drops it and asks
// the table. A replaced file's old descriptor is closed once the table and
// every thread that held it have moved on.
struct SentFile {
  int fd = -1;  // kept open until this thread's next get()
  int64_t size = 0;
};

class SentFiles {
 public:
  static SentFiles& shared() {
    static SentFiles* files = new SentFiles;  // never destroyed: workers may outlive main
    return *files;
  }
  // The file `path` names now; empty (after the messages of open_body_file)
  // when it cannot be sent, with the errno in *error.
  std::optional<SentFile> get(const std::string& path, int* error) {
    struct stat st = {};
    const bool regular = stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    thread_local ThreadFile mine;
    if (mine.held && mine.path == path) {
      if (regular && mine.kept.same_file(st))
        return SentFile{mine.kept.fd->get(), static_cast<int64_t>(st.st_size)};
      mine.drop();
    }
    std::optional<Kept> kept = shared_get(path, regular, st, error);
    if (!kept) return std::nullopt;
    const SentFile file{kept->fd->get(), kept->size};
    mine.path.assign(path);
    mine.kept = std::move(*kept);
    mine.held = true;
    return file;
  }

 private:
  struct Kept {
    std::shared_ptr<const vl_unique_fd> fd;
    dev_t dev = 0;
    ino_t ino = 0;
    int64_t size = 0;  // as the last stat of this get saw it
    bool same_file(const struct stat& st) const { return dev == st.st_dev && ino == st.st_ino; }
  };
  using Entry = std::pair<const std::string, Kept>;

  // The file of a thread's last get(): the same file again is found without
  // the lock. One per thread, so that threads sending a long list of files
  // do not each keep a copy of the whole table.
  struct ThreadFile {
    std::string path;
    Kept kept;
    bool held = false;
    void drop() {
      kept = {};
      held = false;
    }
  };

  // get() through the process-wide table: `st` is the stat of `path` just
  // made, `regular` whether it names a regular file.
  std::optional<Kept> shared_get(const std::string& path, bool regular, struct stat st,
                                 int* error) {
    {
      vl_mutex_lock lock(m_);
      auto it = kept_.find(path);
      if (it != kept_.end()) {
        if (regular && it->second.same_file(st))
          return Kept{it->second.fd, st.st_dev, st.st_ino, static_cast<int64_t>(st.st_size)};
        kept_.erase(it);  // a file gone or replaced is not held open
      }
    }
    auto fd = std::make_shared<const vl_unique_fd>(
        open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    const std::optional<int64_t> length = open_body_file(path, *fd, error, &st);
    if (!length) return std::nullopt;
    Kept kept{fd, st.st_dev, st.st_ino, *length};
    vl_mutex_lock lock(m_);
    kept_[path] = kept;
    return kept;
  }

  vl_mutex m_;
  std::unordered_map<std::string, Kept> kept_ VL_GUARDED_BY(m_);
};

// Sets `line` to the concatenation of `parts`, keeping its memory.
void set_line(std::string& line, std::initializer_list<std::string_view> parts) {
  line.clear();
  for (std::string_view part : parts) line.append(part);
}

// Sets the text of `line` after its first `prefix` bytes (kept) to `text`:
// in place when the length stays, as a Date text's does.
void set_line_tail(std::string& line, size_t prefix, std::string_view text) {
  if (line.size() == prefix + text.size()) {
    std::memcpy(line.data() + prefix, text.data(), text.size());
    return;
  }
  line.resize(prefix);
  line.append(text);
}

// The decimal text of `n`, valid while `digits` lives.
std::string_view decimal(int64_t n, char (&digits)[24]) {
  const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, n);
  return std::string_view(digits, ec == std::errc() ? end - digits : 0);
}

// True when `list` ends, from line `from` on, with exactly the lines of
// `extra` (none when it is null).
bool ends_with_lines(const vl_headers& list, size_t from, const vl_headers* extra) {
  const size_t n = extra != nullptr ? extra->lines.size() : 0;
  if (list.lines.size() != from + n) return false;
  return n == 0 || std::equal(extra->lines.begin(), extra->lines.end(), list.lines.begin() + from);
}

// The HTTP header blocks of the thread's RESPMOD exchanges, kept from one
// exchange to the next. Of their lines only the Date text (once a second),
// the Content-Length and the URL of the GET line change between exchanges:
// update() rewrites the lines whose text changed and leaves the others, so
// that an exchange like the one before costs a clock read and a few
// comparisons. The blocks are written whole the first time, and again when
// the -hx or -rhx lines they end with are not the tables' (the tables are
// fixed during a run; tests change them between runs).
//
//   request:  GET <url> HTTP/1.1 | Date: <when> | User-Agent | -hx lines
//   response: HTTP/1.1 200 OK | Filetype | User | Date: <when> |
//             Last-Modified: <when> | Content-Length: <length> | -rhx lines
class RespmodBlocks {
 public:
  // Brings the blocks to what an exchange of `url`, announcing `length`
  // bytes, at `now` (seconds since the epoch), sends.
  void update(std::string_view url, int64_t length, time_t now) {
    if (!ends_with_lines(request_, kRequestLines, http_xheaders.get()) ||
        !ends_with_lines(response_, kResponseLines, http_resp_xheaders.get())) {
      write_whole(url, length, now);
      return;
    }
    std::vector<std::string>& req = request_.lines;
    std::vector<std::string>& res = response_.lines;
    if (now != when_) {
      const std::string& when = ctime_text(now);
      set_line_tail(req[kRequestDate], kDate.size(), when);
      set_line_tail(res[kResponseDate], kDate.size(), when);
      set_line_tail(res[kLastModified], kLastModifiedName.size(), when);
      when_ = now;
    }
    if (length != length_) {
      char digits[24];
      set_line(res[kContentLength], {"Content-Length: ", decimal(length, digits)});
      length_ = length;
    }
    if (!is_get_line_for(req[kGetLine], url)) set_line(req[kGetLine], {"GET ", url, kGetTail});
  }
  const vl_headers* request() const { return &request_; }
  const vl_headers* response() const { return &response_; }

 private:
  static constexpr std::string_view kGetTail = " HTTP/1.1";
  static constexpr std::string_view kDate = "Date: ";
  static constexpr std::string_view kLastModifiedName = "Last-Modified: ";
  // Places of the lines that change, and the counts before the extra lines.
  static constexpr size_t kGetLine = 0, kRequestDate = 1, kRequestLines = 3;
  static constexpr size_t kResponseDate = 3, kLastModified = 4, kContentLength = 5,
                          kResponseLines = 6;

  static bool is_get_line_for(const std::string& line, std::string_view url) {
    return line.size() == 4 + url.size() + kGetTail.size() && line.compare(4, url.size(), url) == 0;
  }

  void write_whole(std::string_view url, int64_t length, time_t now) {
    const std::string& when = ctime_text(now);
    std::vector<std::string>& req = request_.lines;
    req.resize(kRequestLines);
    set_line(req[kGetLine], {"GET ", url, kGetTail});
    req[kRequestDate] = date_line(now);
    set_line(req[2], {"User-Agent: Vostrel-Client/x.xx"});
    if (http_xheaders)
      req.insert(req.end(), http_xheaders->lines.begin(), http_xheaders->lines.end());
    std::vector<std::string>& res = response_.lines;
    res.resize(kResponseLines);
    set_line(res[0], {"HTTP/1.1 200 OK"});
    set_line(res[1], {"Filetype: Unknown"});
    set_line(res[2], {"User: murgeth"});
    res[kResponseDate] = req[kRequestDate];
    set_line(res[kLastModified], {kLastModifiedName, when});
    char digits[24];
    set_line(res[kContentLength], {"Content-Length: ", decimal(length, digits)});
    if (http_resp_xheaders)
      res.insert(res.end(), http_resp_xheaders->lines.begin(), http_resp_xheaders->lines.end());
    when_ = now;
    length_ = length;
  }

  vl_headers request_;
  vl_headers response_;
  time_t when_ = 0;     // the second the Date lines name
  int64_t length_ = 0;  // the length the Content-Length line announces
};

RespmodBlocks& thread_respmod_blocks() {
  thread_local RespmodBlocks blocks;
  return blocks;
}

// The HTTP request block of the thread's REQMOD exchanges, kept from one
// exchange to the next as RespmodBlocks keeps its own: the GET line is
// composed again only for another URL, the Date line once a second.
//
//   GET <url as set_reqmod_request_line writes it> | Date: <when> | User-Agent |
//   -hx lines
class ReqmodBlock {
 public:
  // Brings the block to what an exchange asking for `url` at `now` sends.
  void update(std::string_view url, time_t now) {
    std::vector<std::string>& lines = block_.lines;
    if (!ends_with_lines(block_, kLines, http_xheaders.get())) {
      lines.resize(kLines);
      lines[kDateLine] = date_line(now);
      set_line(lines[2], {"User-Agent: Pellidor/x.xx"});
      if (http_xheaders)
        lines.insert(lines.end(), http_xheaders->lines.begin(), http_xheaders->lines.end());
      set_reqmod_request_line(lines[kGetLine], url);
      url_.assign(url);
      when_ = now;
      return;
    }
    if (now != when_) {
      set_line_tail(lines[kDateLine], kDate.size(), ctime_text(now));
      when_ = now;
    }
    if (url != url_) {
      set_reqmod_request_line(lines[kGetLine], url);
      url_.assign(url);
    }
  }
  const vl_headers* block() const { return &block_; }

 private:
  static constexpr std::string_view kDate = "Date: ";
  static constexpr size_t kGetLine = 0, kDateLine = 1, kLines = 3;

  vl_headers block_;
  std::string url_;  // the URL of the GET line, as given
  time_t when_ = 0;  // the second the Date line names
};

ReqmodBlock& thread_reqmod_block() {
  thread_local ReqmodBlock block;
  return block;
}

// A file that ended before its announced length: the body went out shorter
// than its Content-Length, so the exchange fails hard whatever the answer.
int short_body_failure(const std::string& path, const BoundedBody& body, int* keep_alive) {
  log_failure_reason("Cannot send " + path + ": the file ended " + std::to_string(body.left) +
                     " bytes before its announced length");
  debug_print(1, "Error sending requests \n");
  *keep_alive = 0;
  return -1;
}

}  // namespace

// ---------------------------------------------------------------------------
// Exchanges

int respmod_send_file(vl_request* request, const std::string& path, int* keep_alive) {
  const std::string& url = respmod_request_url(path);
  int open_errno = 0;
  const std::optional<SentFile> file = SentFiles::shared().get(path, &open_errno);
  if (!file) {
    const std::string cause = meter_on() ? meter_source_cause(open_errno) : std::string();
    meter_exchange_done({meter_now(), "RESPMOD", path, 0, 0, cause, false}, *request);
    return 0;
  }
  BoundedBody body{file->fd, file->size, false};
  int sink = 0;

  RespmodBlocks& blocks = thread_respmod_blocks();
  blocks.update(url, file->size, time(nullptr));

  const ExchangeStart start = meter_now();
  const int result =
      vl_client_icapfilter(request, CONN_TIMEOUT, blocks.request(), blocks.response(), &body,
                           bounded_body_read_callback, &sink, body_discard_callback);
  if (body.ended_early) {
    const int outcome = short_body_failure(path, body, keep_alive);
    meter_exchange_done({start, "RESPMOD", path, result, outcome, "source.short file", true},
                        *request);
    return outcome;
  }
  const int outcome = classify_exchange(result, *request, keep_alive);
  meter_exchange_done({start, "RESPMOD", path, result, outcome, {}, true}, *request);
  return outcome;
}

int reqmod_send_url(vl_request* request, const std::string& url, int* keep_alive) {
  int sink = 0;
  ReqmodBlock& block = thread_reqmod_block();
  block.update(url, time(nullptr));
  request->method = VL_METHOD_REQMOD;
  const ExchangeStart start = meter_now();
  const int result = vl_client_icapfilter(request, CONN_TIMEOUT, block.block(), nullptr, nullptr,
                                          body_read_callback, &sink, body_discard_callback);
  const int outcome = classify_exchange(result, *request, keep_alive);
  meter_exchange_done({start, "REQMOD", url, result, outcome, {}, true}, *request);
  return outcome;
}

// ---------------------------------------------------------------------------
// Workers

namespace {

enum class Next { kExchange, kDrop, kEnded };

// The end of a worker that holds a record on a kept connection: the record
// goes, the connection is left to the end of the process.
Next end_on_kept_connection(std::unique_ptr<vl_request>& request) {
  puts("The end: thread dying");
  vl_request_destroy(std::move(request));
  return Next::kEnded;
}

// What a worker does once an exchange is counted (r: the draw made with the
// count): a failure prints "Request failed..." and drops the connection; a
// served exchange follows the reuse policy, and a kept connection waits out
// the pause, watching the connection. On kEnded the record is gone and the
// thread is to return (also when the run stopped during the pause); on
// kExchange the record is ready for the next exchange on the same connection.
Next after_exchange(int outcome, int keep_alive, int r, vl_connection* connection,
                    std::unique_ptr<vl_request>& request, WorkerPace& pace) {
  if (outcome != 1) {
    puts("Request failed...");
    return Next::kDrop;
  }
  switch (reuse_decision(the_end(), keep_alive, r, DROP_SHARE)) {
    case Reuse::kEnd:
      return end_on_kept_connection(request);
    case Reuse::kDrop:
      return Next::kDrop;
    case Reuse::kKeep:
      break;
  }
  if (!pace.pause(connection)) return end_on_kept_connection(request);
  vl_client_request_reuse(request.get());
  return Next::kExchange;
}

// Arms the record's bound on the whole exchange about to start
// (--exchange-deadline), or clears it.
void arm_exchange_deadline(vl_request* request) {
  if (EXCHANGE_DEADLINE_S <= 0) return;
  using namespace std::chrono;
  const auto bound = duration_cast<nanoseconds>(duration<double>(EXCHANGE_DEADLINE_S));
  request->exchange_deadline = (steady_clock::now().time_since_epoch() + bound).count();
}

int worker_index(void* arg) {
  return static_cast<int>(reinterpret_cast<intptr_t>(arg));
}

}  // namespace

void* respmod_worker(void* index) {
  WorkerPace pace(worker_index(index), threadsnum, false);
  const std::unique_ptr<vl_tls_sessions> sessions = USE_TLS ? vl_tls_sessions_create() : nullptr;
  for (;;) {
    auto connection = connect_or_exit(sessions.get());
    if (!connection) {
      puts("The end: thread dying ps 2");
      return nullptr;
    }
    auto request = make_request(connection.get());
    while (request) {
      if (!pace.before_exchange()) {
        end_on_kept_connection(request);
        return nullptr;
      }
      const int i = next_file_index();
      add_icap_extras(request.get());
      set_record_fields(request.get());
      arm_exchange_deadline(request.get());
      int keep_alive = 0;
      const int outcome =
          respmod_send_file(request.get(), FILES[static_cast<size_t>(i)], &keep_alive);
      const int r = count_outcome(outcome, CountMode::kServedOnly);
      const Next next = after_exchange(outcome, keep_alive, r, connection.get(), request, pace);
      if (next == Next::kEnded) return nullptr;  // the connection closes gracefully here
      if (next == Next::kDrop) break;
    }
    drop_connection(connection, request);
    if (the_end() || !pace.reconnect_wait()) {
      puts("The end: thread dying ps 2");
      return nullptr;
    }
  }
}

void* reqmod_worker(void* index) {
  WorkerPace pace(worker_index(index), threadsnum, true);
  int last_draw = 0;
  const std::unique_ptr<vl_tls_sessions> sessions = USE_TLS ? vl_tls_sessions_create() : nullptr;
  for (;;) {
    if (the_end()) return nullptr;
    auto connection = connect_or_exit(sessions.get());
    if (!connection) return nullptr;
    auto request = make_request(connection.get());
    if (request) set_record_fields(request.get());
    while (request) {
      if (!pace.before_exchange()) {
        end_on_kept_connection(request);
        return nullptr;
      }
      add_icap_extras(request.get());
      arm_exchange_deadline(request.get());
      int keep_alive = 0;
      const std::string& url = URLS[static_cast<size_t>(index_for_draw(last_draw, URLS_COUNT))];
      const int outcome = reqmod_send_url(request.get(), url, &keep_alive);
      last_draw = count_outcome(outcome, CountMode::kEveryExchange);
      const Next next =
          after_exchange(outcome, keep_alive, last_draw, connection.get(), request, pace);
      if (next == Next::kEnded) return nullptr;  // the connection closes gracefully here
      if (next == Next::kDrop) break;
    }
    drop_connection(connection, request);
    if (the_end() || !pace.reconnect_wait()) return nullptr;
  }
}
