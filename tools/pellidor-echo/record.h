// record: the --record file of pellidor-echo. One text entry per exchange,
// written whole and flushed as soon as the exchange ends, so a test can read
// the file while the server runs. The format is described in README.md.
//
// Thread safety: RecordWriter::Write may be called from every loop thread at
// once; entries never interleave.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "base/base.h"
#include "echo_config.h"

namespace echo {

// FNV-1a, 64 bits: lets a test compare a whole body without the record
// holding all of it.
inline constexpr uint64_t kFnvOffset = 0xcbf29ce484222325ull;
inline constexpr uint64_t kFnvPrime = 0x100000001b3ull;
inline uint64_t Fnv1a64(uint64_t h, std::string_view data) {
  for (unsigned char c : data) {
    h ^= c;
    h *= kFnvPrime;
  }
  return h;
}

// What one exchange looked like, filled in while it runs.
struct ExchangeRecord {
  uint64_t exchange = 0;                  // server-wide number, from 1, in order of start
  uint64_t connection = 0;                // server-wide connection number, from 1
  int thread = 0;                         // loop that served the connection
  std::string request_line;               // empty when the head never completed
  std::vector<std::string> icap_headers;  // raw ICAP header lines, in order
  std::vector<std::string> req_hdr;       // encapsulated HTTP request block lines
  std::vector<std::string> res_hdr;       // encapsulated HTTP response block lines
  int64_t preview = -1;                   // Preview header value; -1: none
  std::string preview_end = "none";       // ieof | continue | answer | none
  bool has_body = false;                  // an encapsulated body section was present
  uint64_t body_length = 0;               // decoded body bytes received
  uint64_t body_fnv = kFnvOffset;         // FNV-1a 64 of those bytes
  std::string body_data;                  // their first record_body_max bytes
  int status = 0;                         // final status sent; 0: none
  Fault fault = Fault::kNone;             // fault applied to this exchange
  std::string outcome;                    // served | error | fault | stall | aborted
  std::string scan;      // scanner verdict: "clean", "modified", "blocked NAME"; empty: none
  int64_t delay_ms = 0;  // the answer was held this long (--delay); 0: not
  std::vector<std::string> notes;  // why it ended as it did, if not served
  std::string tls;                 // over TLS: "full TLSv1.3", "resumed TLSv1.2"; empty: plain

  void AddBody(std::string_view data, uint64_t keep_max);
};

class ExchangeTally;

class RecordWriter {
 public:
  RecordWriter() = default;
  ~RecordWriter();
  RecordWriter(const RecordWriter&) = delete;
  RecordWriter& operator=(const RecordWriter&) = delete;

  // Creates `path`, a new file (mode 0600); with `overwrite` an existing
  // regular file is truncated instead. A link as the last part of the path
  // is never followed. Returns false with *error set (the reason, and how
  // to overwrite when the file exists). Called once, before any thread
  // writes.
  bool Open(const std::string& path, bool overwrite, std::string* error);
  bool enabled() const { return enabled_; }
  // Appends the entry and flushes.
  void Write(const ExchangeRecord& r);
  // Appends the line "connection-end N HOW" (HOW: server, client-fin or
  // client-reset) and flushes.
  void WriteConnectionEnd(uint64_t connection, std::string_view how);
  // Appends the closing line "shutdown ..." and flushes.
  void WriteShutdown(uint64_t served, uint64_t exchanges, uint64_t connections);
  // A write failed (a full disk, an I/O error): the first failure was named
  // on standard error at once, the file was cut back to its last whole
  // entry and nothing more is written to it. Any thread.
  bool failed() const;
  // Every entry handed to Write is also counted in `tally` (with or without
  // a record file). Set before the loops start; null (the default): none.
  void SetTally(ExchangeTally* tally) { tally_ = tally; }

 private:
  ExchangeTally* tally_ = nullptr;
  void Put(const std::string& text);
  bool enabled_ = false;  // set by Open before the loops start, then only read
  std::string path_;      // for the message of a failure; set by Open
  mutable vl_mutex mu_;
  int fd_ VL_GUARDED_BY(mu_) = -1;
  uint64_t whole_ VL_GUARDED_BY(mu_) = 0;  // bytes of whole entries written
  bool failed_ VL_GUARDED_BY(mu_) = false;
};

// Record text escaping: bytes outside printable ASCII, and the backslash,
// become \xHH.
void AppendEscaped(std::string* out, std::string_view text);

}  // namespace echo
