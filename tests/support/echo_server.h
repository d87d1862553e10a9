// echo_server: runs the bundled pellidor-echo for a test and reads back what
// it recorded.
//
//   auto echo = EchoServer::Start({"--fault", "close"});
//   ASSERT_TRUE(echo);
//   ... connect to echo->host() : echo->port() ...
//   ASSERT_TRUE(echo->Stop());                 // SIGTERM, exit 0 expected
//   std::vector<RecordedExchange> ex = echo->Records();
//
// The server listens on 127.0.0.1 (or ::1 with Options::ipv6) on a free
// port and records into a file of a private temporary directory, removed
// with the object. The destructor stops a server still running.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "process.h"
#include "temp_dir.h"

namespace pellidor::test {

// One exchange of the record file (see tools/pellidor-echo/README.md).
struct RecordedExchange {
  uint64_t exchange = 0;    // server-wide number in order of start
  uint64_t connection = 0;  // server-wide connection number: equal means reused
  int thread = 0;
  std::string request_line;  // "RESPMOD icap://127.0.0.1:1344/echo ICAP/1.0"; empty: none
  std::string method;        // first word of request_line
  std::string uri;           // second word
  std::vector<std::string> icap_headers;  // "Name: value" lines as received, in order
  std::vector<std::string> req_hdr;       // encapsulated HTTP request block lines
  std::vector<std::string> res_hdr;       // encapsulated HTTP response block lines
  int64_t preview = -1;                   // announced Preview; -1: none
  std::string preview_end;                // "ieof" | "continue" | "answer" | "none"
  bool has_body = false;
  uint64_t body_length = 0;  // decoded body bytes received
  uint64_t body_fnv = 0;     // FNV-1a 64 of all of them
  std::string body;          // the first --record-body-max of them
  bool body_truncated = false;
  int status = 0;        // final status answered; 0: none
  std::string fault;     // "none" or the fault's name
  std::string outcome;   // served | error | fault | stall | aborted
  std::string scan;      // scanner verdict: "clean", "modified", "blocked NAME"; empty: none
  int64_t delay_ms = 0;  // the answer was held this long (--delay); 0: not held
  std::vector<std::string> notes;
  std::string tls;  // "full TLSv1.3", "resumed TLSv1.2"; empty: plain

  // The value of the first ICAP header `name` (case-insensitive), if any.
  std::optional<std::string> IcapHeader(std::string_view name) const;
};

// The closing line the server writes on a clean stop.
struct RecordedShutdown {
  bool present = false;
  uint64_t served = 0;
  uint64_t exchanges = 0;
  uint64_t connections = 0;
};

// One connection's end, from a "connection-end N HOW" record line.
struct RecordedConnectionEnd {
  uint64_t connection = 0;
  std::string how;  // "server", "client-fin" or "client-reset"
};

// Parses record text; a malformed entry is a test failure.
std::vector<RecordedExchange> ParseRecord(std::string_view text,
                                          RecordedShutdown* shutdown = nullptr);
// The connection-end lines of record text, in order.
std::vector<RecordedConnectionEnd> ParseConnectionEnds(std::string_view text);
// The closes of a run whose every exchange dropped its connection: all FINs
// (`graceful`), or else resets but for at most one FIN (a stop in the wait
// after a drop leaves the worker's last connection to the process's exit).
void ExpectClosesAre(const std::vector<RecordedConnectionEnd>& ends, bool graceful);
// FNV-1a 64, as in the record's body-fnv1a64.
uint64_t Fnv1a64(std::string_view data);

class EchoServer {
 public:
  struct Options {
    std::vector<std::string> args;  // extra pellidor-echo flags
    int threads = 2;                // --threads
    bool ipv6 = false;              // listen on ::1
    bool record = true;             // --record into the temporary directory
  };

  // Starts the server and waits for its "listening on" line. Null after a
  // test failure when it does not come up.
  static std::unique_ptr<EchoServer> Start(std::vector<std::string> args = {});
  static std::unique_ptr<EchoServer> Start(const Options& options);
  ~EchoServer();
  EchoServer(const EchoServer&) = delete;
  EchoServer& operator=(const EchoServer&) = delete;

  const std::string& host() const { return host_; }
  int port() const { return port_; }
  std::string port_text() const { return std::to_string(port_); }
  // The port that speaks TLS (the main one with --tls-cert alone, the
  // --tls-port one beside it); 0: none.
  int tls_port() const { return tls_port_; }
  const std::string& record_path() const { return record_path_; }
  Process& process() { return *process_; }

  // SIGTERM and wait (10 s). True when the server exited with status 0.
  bool Stop();
  // The exchanges recorded so far (all of them after Stop).
  std::vector<RecordedExchange> Records(RecordedShutdown* shutdown = nullptr) const;
  // How the connections ended so far, in the order they ended.
  std::vector<RecordedConnectionEnd> ConnectionEnds() const;
  // ConnectionEnds once every connection that carried an exchange has
  // ended, or when `deadline` has passed.
  std::vector<RecordedConnectionEnd> ConnectionEndsOnceAllClosed(
      std::chrono::milliseconds deadline = std::chrono::seconds(10)) const;
  // Waits until at least `count` exchanges are recorded; false on expiry.
  bool WaitForRecords(size_t count, std::chrono::milliseconds deadline) const;
  // Exchanges recorded with outcome "served", optionally only of `method`.
  size_t ServedCount(std::string_view method = {}) const;

 private:
  EchoServer() = default;
  TempDir dir_;
  std::unique_ptr<Process> process_;
  std::string host_;
  int port_ = 0;
  int tls_port_ = 0;
  std::string record_path_;
  bool stopped_ = false;
};

}  // namespace pellidor::test
