// Helpers shared by the end-to-end tests of the run driver and the workers.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "support/echo_server.h"
#include "support/paths.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace pellidor::test {

// The prologue most end-to-end tests share, mixed into their fixture: a
// private directory for the files to send, and pellidor-echo started on
// demand:
//   class RespmodRun : public ::testing::Test, public EchoPrologue {};
//   TEST_F(RespmodRun, X) { ASSERT_TRUE(StartEcho({"--fault", "close"})); ... }
struct EchoPrologue {
  // Starts pellidor-echo with `args` (or `options`) into `echo`, replacing a
  // server already there. False, after a test failure, when it does not come
  // up.
  [[nodiscard]] bool StartEcho(std::vector<std::string> args = {}) {
    echo = EchoServer::Start(std::move(args));
    return echo != nullptr;
  }
  [[nodiscard]] bool StartEcho(const EchoServer::Options& options) {
    echo = EchoServer::Start(options);
    return echo != nullptr;
  }

  std::unique_ptr<EchoServer> echo;
  TempDir dir;
};

// The pellidor arguments that point it at `echo`, then `extra`.
inline std::vector<std::string> PellidorArgs(const EchoServer& echo,
                                             std::vector<std::string> extra) {
  std::vector<std::string> args = {"-i", echo.host(), "-p", echo.port_text()};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

// Runs pellidor with `args` to its end (killed, and a test failure, after
// `deadline`).
inline RunResult RunPellidor(const std::vector<std::string>& args,
                             std::chrono::milliseconds deadline,
                             const Process::Options& options = {}) {
  return Run(pellidor_path(), args, deadline, options);
}

// The arguments of a closed loop (no pause, no drops) of `threads` workers
// that serves exactly `m` exchanges, followed by `extra`.
inline std::vector<std::string> ClosedLoop(const EchoServer& echo, int threads, int m,
                                           std::vector<std::string> extra) {
  std::vector<std::string> args =
      PellidorArgs(echo, {"-t", std::to_string(threads), "-m", std::to_string(m), "--pause", "0",
                          "--drop-share", "0", "--reconnect-wait", "0"});
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

// The recorded exchanges of `method` (OPTIONS exchanges left out), in order.
inline std::vector<RecordedExchange> OfMethod(const std::vector<RecordedExchange>& all,
                                              std::string_view method) {
  std::vector<RecordedExchange> out;
  for (const auto& e : all)
    if (e.method == method) out.push_back(e);
  return out;
}

inline bool StartsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

// How often `text` occurs in `s`.
inline int CountOf(std::string_view s, std::string_view text) {
  int n = 0;
  for (size_t at = s.find(text); at != std::string_view::npos; at = s.find(text, at + 1)) ++n;
  return n;
}

// The value of the last report line "\t <name> :<value>", if any.
inline std::optional<long long> LastReportValue(const std::string& out, std::string_view name) {
  const std::string key = std::string(name) + " :";
  size_t at = out.rfind(key);
  if (at == std::string::npos) return std::nullopt;
  return std::strtoll(out.c_str() + at + key.size(), nullptr, 10);
}

// A loopback TCP port that nothing listens on (bound, then closed).
inline int UnusedPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  socklen_t len = sizeof a;
  int port = -1;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  close(fd);
  return port;
}

// What tests/e2e/json_lines.py printed of a --json file: name -> value
// text. Empty, after a test failure, when the script rejected the file.
inline std::map<std::string, std::string> ReadJsonLines(const std::string& path) {
  const RunResult r =
      Run("/usr/bin/env", {"python3", source_dir() + "/tests/e2e/json_lines.py", path},
          std::chrono::seconds(30));
  EXPECT_EQ(r.status.code, 0) << r.err;
  std::map<std::string, std::string> out;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) {
    const size_t eq = line.find('=');
    if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return out;
}

inline int64_t Num(const std::map<std::string, std::string>& m, const std::string& key) {
  auto it = m.find(key);
  if (it == m.end()) {
    ADD_FAILURE() << "no " << key;
    return -1;
  }
  return std::stoll(it->second);
}
}  // namespace pellidor::test
