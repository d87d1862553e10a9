// Access to the private e2guardian that run-in-netns.sh starts, and a small
// blocking socket for speaking raw ICAP to it.
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace e2g {

// Host and ICAP port of the running e2guardian, from PELLIDOR_E2G_HOST and
// PELLIDOR_E2G_PORT. port is 0 when the program was not started by
// run-in-netns.sh.
struct Peer {
  std::string host;
  int port = 0;
};
Peer peer_from_environment();

// Skips the current test when no e2guardian is at hand.
#define E2G_REQUIRE_PEER(peer)                                                          \
  do {                                                                                  \
    (peer) = ::e2g::peer_from_environment();                                            \
    if ((peer).port == 0) GTEST_SKIP() << "no e2guardian: run through run-in-netns.sh"; \
  } while (0)

// "X-ICAP-E2G: -,G,0,0,0,": e2guardian answers RESPMOD only when the request
// carries this header (user "-", filter group 0).
inline constexpr std::string_view kE2gRespmodHeader = "X-ICAP-E2G: -,G,0,0,0,";

// 127.0.0.1:port as an IPv4 socket address (port 0: any free port, to bind).
sockaddr_in loopback_address(int port);
// Sends all of `bytes` on the blocking socket `fd`, again after EINTR; false
// when a send fails (the peer is gone).
bool send_all(int fd, std::string_view bytes);
// `n` bytes of a std::mt19937 seeded with `seed`: the same for the same seed.
std::string random_bytes(size_t n, uint32_t seed);

// A blocking TCP connection with a deadline on every read.
class RawConnection {
 public:
  RawConnection() = default;
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  // Connects to 127.0.0.1:port. False on failure.
  bool connect(int port);
  bool send_all(std::string_view bytes);
  // Ends the sending side (the peer reads the end of the stream); reading
  // goes on.
  void shutdown_sending();
  // Reads until the blank line that ends an ICAP header block and returns the
  // block (without the blank line); empty when the peer closed or the
  // deadline passed first. Bytes read beyond the block stay buffered.
  std::string read_header_block(std::chrono::milliseconds deadline);
  // Reads until `terminator` has arrived and returns everything up to and
  // including it; empty on close or when the deadline passed first.
  std::string read_until(std::string_view terminator, std::chrono::milliseconds deadline);
  // True when the peer closes the connection within the deadline (anything it
  // still sends is dropped).
  bool closed_within(std::chrono::milliseconds deadline);

 private:
  // One read of at most 64 KiB into buffer_; 0 on close, -1 on error or
  // time-out.
  int fill(std::chrono::steady_clock::time_point until);
  int fd_ = -1;
  std::string buffer_;
};

// The value of header `name` (case-insensitive) in an ICAP or HTTP header
// block, without surrounding white space; `found` says whether it is there.
std::string header_value(const std::string& block, std::string_view name, bool* found = nullptr);
// The status code of the block's first line ("ICAP/1.0 200 OK" gives 200); 0
// when it is not a status line.
int status_code(const std::string& block);

}  // namespace e2g
