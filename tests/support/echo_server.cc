/*
 * Runs pellidor-echo as a child process and turns its line-based record file into structs that
 * tests can check. Start launches the process, waits for its listening line and takes the ports
 * from its output; Stop or the destructor ends it with SIGTERM. The record accessors read the
 * whole file again on each call and pass the text to the parsers, so they also work while the
 * server is still writing. The waiting methods are built on that by polling. Parse errors and
 * failed starts are reported as test failures from in here.
 */
#include "echo_server.h"

#include <signal.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <thread>
#include <type_traits>

#include "gtest/gtest.h"
#include "paths.h"

namespace pellidor::test {
namespace {

// The -1 for a character that is no hex digit is what Unescape and DecodeHex use to detect
// malformed input.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Turns each \xHH into the byte it names, so the six characters a\x0Ab become three bytes with a
// newline in the middle. A backslash that doesn't start a full escape is copied as it stands.
std::string Unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // i + 3 < s.size() keeps both digits inside the text; an escape cut off at the end fails it
    // and is copied literally.
    if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] == 'x' && HexValue(s[i + 2]) >= 0 &&
        HexValue(s[i + 3]) >= 0) {
      out.push_back(static_cast<char>(HexValue(s[i + 2]) * 16 + HexValue(s[i + 3])));
      i += 3;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Two digits make one byte, high half first: 4f4B gives "OK". An odd length fails before out is
// touched, but a bad digit further on leaves the bytes decoded so far in it. Empty input succeeds
// with an empty result.
bool DecodeHex(std::string_view s, std::string* out) {
  if (s.size() % 2 != 0) return false;
  out->clear();
  out->reserve(s.size() / 2);
  for (size_t i = 0; i < s.size(); i += 2) {
    int hi = HexValue(s[i]), lo = HexValue(s[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out->push_back(static_cast<char>(hi * 16 + lo));
  }
  return true;
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // The casts matter: tolower is undefined for negative values, which a plain char above 0x7F can
  // be.
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

}  // namespace

// The XOR comes before the multiplication, which is what makes this FNV-1a and not FNV-1. The
// product wraps modulo 2^64, and empty data returns the starting value. Reading bytes as unsigned
// char keeps those above 0x7F from being sign-extended into the upper bits.
uint64_t Fnv1a64(std::string_view data) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : data) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  return h;
}

// The first matching line wins. A header that is present with nothing after the colon gives an
// empty string, while an absent one gives nullopt, so callers can tell the two apart. Lines
// without a colon are skipped.
std::optional<std::string> RecordedExchange::IcapHeader(std::string_view name) const {
  for (const auto& line : icap_headers) {
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    if (!EqualsIgnoreCase(std::string_view(line).substr(0, colon), name)) continue;
    size_t v = line.find_first_not_of(" \t", colon + 1);
    return v == std::string::npos ? std::string() : line.substr(v);
  }
  return std::nullopt;
}

namespace {

// Parsing stops at the first character that is no digit and reports no error: "250 ms" gives 250,
// and text without a leading number gives 0.
uint64_t Number(const std::string& v) {
  return std::strtoull(v.c_str(), nullptr, 10);
}

bool SetRequestLine(RecordedExchange* e, const std::string& value, std::string_view) {
  e->request_line = value;
  size_t a = value.find(' ');
  size_t b = value.find(' ', a == std::string::npos ? a : a + 1);
  e->method = value.substr(0, a);
  if (a != std::string::npos) e->uri = value.substr(a + 1, b == std::string::npos ? b : b - a - 1);
  return true;
}

// An announced preview of 0 stays 0 and so differs from -1, which means no preview. With "none"
// the end is filled in here as well.
bool SetPreview(RecordedExchange* e, const std::string& v, std::string_view) {
  e->preview = v == "none" ? -1 : static_cast<int64_t>(Number(v));
  if (v == "none") e->preview_end = "none";
  return true;
}

bool SetFnv(RecordedExchange* e, const std::string& v, std::string_view) {
  e->body_fnv = std::strtoull(v.c_str(), nullptr, 16);
  return true;
}

// The only row that can refuse its value. It decodes the raw text, since the body is written as
// plain hex digits and not with \x escapes.
bool SetBodyData(RecordedExchange* e, const std::string&, std::string_view raw) {
  return DecodeHex(raw, &e->body);
}

// How one key of an entry fills the exchange: from the unescaped value, or
// (body-data) from the raw hex. False: the value is malformed.
struct KeyRow {
  std::string_view key;
  bool (*apply)(RecordedExchange* e, const std::string& value, std::string_view raw);
};

// M is a pointer to a member, fixed at compile time, so each field gets its own plain function
// that fits KeyRow::apply. T is the field's own type, which lets one template fill int, int64_t
// and uint64_t fields.
template <auto M>
bool SetNumber(RecordedExchange* e, const std::string& v, std::string_view) {
  using T = std::remove_reference_t<decltype(e->*M)>;
  e->*M = static_cast<T>(Number(v));
  return true;
}

template <auto M>
bool SetText(RecordedExchange* e, const std::string& v, std::string_view) {
  e->*M = v;
  return true;
}

template <auto M>
bool SetYes(RecordedExchange* e, const std::string& v, std::string_view) {
  e->*M = v == "yes";
  return true;
}

// A key that repeats within an entry appends, which keeps the lines in the order of the record.
template <auto M>
bool AddLine(RecordedExchange* e, const std::string& v, std::string_view) {
  (e->*M).push_back(v);
  return true;
}

// A new key inside an entry needs a row here, or ParseRecord reports it as unknown. The keys that
// frame entries (exchange, end, shutdown, connection-end) are handled in ParseRecord itself.
const KeyRow kKeys[] = {
    {"connection", SetNumber<&RecordedExchange::connection>},
    {"thread", SetNumber<&RecordedExchange::thread>},
    {"request", SetRequestLine},
    {"icap", AddLine<&RecordedExchange::icap_headers>},
    {"req-hdr", AddLine<&RecordedExchange::req_hdr>},
    {"res-hdr", AddLine<&RecordedExchange::res_hdr>},
    {"preview", SetPreview},
    {"preview-end", SetText<&RecordedExchange::preview_end>},
    {"body", SetYes<&RecordedExchange::has_body>},
    {"body-length", SetNumber<&RecordedExchange::body_length>},
    {"body-fnv1a64", SetFnv},
    {"body-data", SetBodyData},
    {"body-truncated", SetYes<&RecordedExchange::body_truncated>},
    {"answer", SetNumber<&RecordedExchange::status>},
    {"fault", SetText<&RecordedExchange::fault>},
    {"outcome", SetText<&RecordedExchange::outcome>},
    {"scan", SetText<&RecordedExchange::scan>},
    {"delay", SetNumber<&RecordedExchange::delay_ms>},
    {"note", AddLine<&RecordedExchange::notes>},
    {"tls", SetText<&RecordedExchange::tls>},
};

void ParseShutdown(const std::string& value, RecordedShutdown* shutdown) {
  if (shutdown == nullptr) return;
  shutdown->present = true;
  std::sscanf(value.c_str(), "served %lu exchanges %lu connections %lu", &shutdown->served,
              &shutdown->exchanges, &shutdown->connections);
}

}  // namespace

// An entry opens at "exchange", collects keys into cur and reaches the result only at "end". One
// still being written is therefore left out, even when several of its lines are already complete.
std::vector<RecordedExchange> ParseRecord(std::string_view text, RecordedShutdown* shutdown) {
  std::vector<RecordedExchange> all;
  if (shutdown != nullptr) *shutdown = RecordedShutdown{};
  RecordedExchange cur;
  bool open = false;
  for (size_t line_no = 1; !text.empty(); ++line_no) {
    size_t nl = text.find('\n');
    if (nl == std::string_view::npos) break;  // a partly written entry: not yet complete
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl + 1);
    size_t sp = line.find(' ');
    // For a line without a space, such as "end", sp is npos: the key is the whole line and the raw
    // value is empty.
    std::string_view key = line.substr(0, sp);
    std::string_view raw = sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1);
    std::string value = Unescape(raw);
    if (key == "exchange") {
      cur = RecordedExchange{};
      cur.exchange = Number(value);
      open = true;
    } else if (key == "shutdown") {
      ParseShutdown(value, shutdown);
    } else if (key == "connection-end" && !open) {
      // read by ParseConnectionEnds
    } else if (!open) {
      ADD_FAILURE() << "record line " << line_no << " outside an entry: " << line;
    } else if (key == "end") {
      all.push_back(std::move(cur));
      // cur has just been moved from, so it is assigned afresh before it is used again.
      cur = RecordedExchange{};
      open = false;
    } else {
      const KeyRow* row = nullptr;
      for (const KeyRow& r : kKeys)
        if (r.key == key) row = &r;
      if (row == nullptr) {
        ADD_FAILURE() << "record line " << line_no << ": unknown key " << key;
      } else if (!row->apply(&cur, value, raw)) {
        ADD_FAILURE() << "record line " << line_no << ": bad value for " << key;
      }
    }
  }
  return all;
}

std::vector<RecordedConnectionEnd> ParseConnectionEnds(std::string_view text) {
  std::vector<RecordedConnectionEnd> all;
  constexpr std::string_view kKey = "connection-end ";
  for (size_t nl; (nl = text.find('\n')) != std::string_view::npos; text.remove_prefix(nl + 1)) {
    const std::string line(text.substr(0, nl));
    // rfind with position 0 can match only at the start of the line, so this is a prefix test.
    if (line.rfind(kKey, 0) != 0) continue;
    RecordedConnectionEnd end;
    char how[32] = {};
    // %31s leaves room for the terminating zero in the 32 bytes of how. Both fields must be read,
    // or the line counts as malformed.
    if (std::sscanf(line.c_str() + kKey.size(), "%lu %31s", &end.connection, how) != 2) {
      ADD_FAILURE() << "bad record line: " << line;
      continue;
    }
    end.how = how;
    all.push_back(end);
  }
  return all;
}

std::unique_ptr<EchoServer> EchoServer::Start(std::vector<std::string> args) {
  Options o;
  o.args = std::move(args);
  return Start(o);
}

std::unique_ptr<EchoServer> EchoServer::Start(const Options& options) {
  std::unique_ptr<EchoServer> s(new EchoServer());
  if (s->dir_.path().empty()) return nullptr;
  s->host_ = options.ipv6 ? "::1" : "127.0.0.1";
  // Port 0 lets the kernel pick a free port, so tests running at the same time don't collide. The
  // port chosen is known only from the listening line read below.
  std::vector<std::string> args = {"--listen", s->host_,    "--port",
                                   "0",        "--threads", std::to_string(options.threads)};
  if (options.record) {
    s->record_path_ = s->dir_.File("record.txt");
    args.push_back("--record");
    args.push_back(s->record_path_);
  }
  args.insert(args.end(), options.args.begin(), options.args.end());
  s->process_ = Process::Start(echo_path(), args);
  if (!s->process_) return nullptr;
  auto line = s->process_->WaitForStdoutLine("listening on ", std::chrono::seconds(10));
  if (!line) {
    ADD_FAILURE() << "pellidor-echo did not come up; stderr: " << s->process_->Stderr();
    return nullptr;
  }
  // The last colon is the one before the port, even when the address is ::1 and has colons of its
  // own.
  s->port_ = std::atoi(line->c_str() + line->rfind(':') + 1);
  if (s->port_ <= 0) {
    ADD_FAILURE() << "bad listening line: " << *line;
    return nullptr;
  }
  // Printed before "listening on" when the server speaks TLS.
  const std::string out = s->process_->Stdout();
  const std::string tls_prefix = "listening for TLS on ";
  if (size_t at = out.find(tls_prefix); at != std::string::npos) {
    size_t end = out.find('\n', at);
    std::string tls_line = out.substr(at, end == std::string::npos ? end : end - at);
    s->tls_port_ = std::atoi(tls_line.c_str() + tls_line.rfind(':') + 1);
  }
  return s;
}

EchoServer::~EchoServer() {
  // process_ is null when Start gave up before the launch, and stopped_ keeps a server that Stop
  // has already handled from being signalled again.
  if (process_ && !stopped_) {
    process_->Signal(SIGTERM);
    process_->Wait(std::chrono::seconds(10));
  }
}

bool EchoServer::Stop() {
  if (stopped_) return true;
  stopped_ = true;
  process_->Signal(SIGTERM);
  ExitStatus st = process_->Wait(std::chrono::seconds(10));
  if (!st.exited || st.code != 0) {
    ADD_FAILURE() << "pellidor-echo ended with " << st.Describe()
                  << "; stderr: " << process_->Stderr();
    return false;
  }
  return true;
}

std::vector<RecordedExchange> EchoServer::Records(RecordedShutdown* shutdown) const {
  if (record_path_.empty()) return {};
  return ParseRecord(ReadFile(record_path_), shutdown);
}

std::vector<RecordedConnectionEnd> EchoServer::ConnectionEnds() const {
  if (record_path_.empty()) return {};
  return ParseConnectionEnds(ReadFile(record_path_));
}

// Counts distinct connections, not exchanges: three exchanges on connections 1, 1 and 2 wait for
// two ends. The set is taken once at the start, so connections that appear later aren't waited
// for. When the deadline passes, the shorter list is returned without a failure, and the caller
// has to check it.
std::vector<RecordedConnectionEnd> EchoServer::ConnectionEndsOnceAllClosed(
    std::chrono::milliseconds deadline) const {
  std::set<uint64_t> connections;
  for (const RecordedExchange& e : Records()) connections.insert(e.connection);
  const auto until = std::chrono::steady_clock::now() + deadline;
  std::vector<RecordedConnectionEnd> ends = ConnectionEnds();
  while (ends.size() < connections.size() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ends = ConnectionEnds();
  }
  return ends;
}

void ExpectClosesAre(const std::vector<RecordedConnectionEnd>& ends, bool graceful) {
  size_t fins = 0, resets = 0;
  for (const RecordedConnectionEnd& e : ends) {
    fins += e.how == "client-fin" ? 1 : 0;
    resets += e.how == "client-reset" ? 1 : 0;
  }
  if (graceful) {
    EXPECT_EQ(fins, ends.size());
  } else {
    // Adding 1 on the left avoids ends.size() - 1, which would wrap for an empty list. With five
    // ends, at least four must be resets.
    EXPECT_GE(resets + 1, ends.size());
    EXPECT_LE(fins, 1u);
  }
}

bool EchoServer::WaitForRecords(size_t count, std::chrono::milliseconds deadline) const {
  auto end = std::chrono::steady_clock::now() + deadline;
  while (true) {
    // The records are checked before the clock, so even a zero deadline gets one look.
    if (Records().size() >= count) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

size_t EchoServer::ServedCount(std::string_view method) const {
  size_t n = 0;
  for (const auto& r : Records())
    if (r.outcome == "served" && (method.empty() || r.method == method)) ++n;
  return n;
}

}  // namespace pellidor::test
