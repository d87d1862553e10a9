/*
 * Finds the e2guardian under test from the environment and talks raw ICAP to it over a loopback
 * TCP socket. Every read passes through fill(), which appends to buffer_; read_until() cuts text
 * off its front, and bytes after the cut wait there for the next read. One deadline covers a whole
 * call, however many reads it takes. The free functions at the end pick a header value or the
 * status code out of a block read this way.
 */
#include "e2g_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <random>

namespace e2g {

Peer peer_from_environment() {
  Peer peer;
  const char* host = std::getenv("PELLIDOR_E2G_HOST");
  const char* port = std::getenv("PELLIDOR_E2G_PORT");
  if (host == nullptr || port == nullptr) return peer;
  char* end = nullptr;
  long value = std::strtol(port, &end, 10);
  // The whole string must be a number: "1344x" stops at the x and leaves port at 0, which
  // E2G_REQUIRE_PEER turns into a skip.
  if (end == port || *end != '\0' || value <= 0 || value > 65535) return peer;
  peer.host = host;
  peer.port = static_cast<int>(value);
  return peer;
}

sockaddr_in loopback_address(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL makes a send to a closed peer fail with EPIPE; a SIGPIPE would end the whole
    // test program.
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::string random_bytes(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  // One generator step per byte, so with the same seed a shorter string is a prefix of a longer
  // one.
  for (char& c : s) c = static_cast<char>(gen() & 0xff);
  return s;
}

RawConnection::~RawConnection() {
  if (fd_ >= 0) ::close(fd_);
}

bool RawConnection::connect(int port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return false;
  const sockaddr_in addr = loopback_address(port);
  // After a failed connect the descriptor stays in fd_ for the destructor to close.
  return ::connect(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
}

bool RawConnection::send_all(std::string_view bytes) {
  // Unqualified, the name would find this member and not the free function.
  return ::e2g::send_all(fd_, bytes);
}

void RawConnection::shutdown_sending() {
  ::shutdown(fd_, SHUT_WR);
}

int RawConnection::fill(std::chrono::steady_clock::time_point until) {
  for (;;) {
    // Worked out anew on each pass, so an interrupted poll does not extend the deadline. The cast
    // drops fractions: under 1 ms left counts as expired.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return -1;
    pollfd p{fd_, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return -1;
    char chunk[65536];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    buffer_.append(chunk, static_cast<size_t>(n));
    return static_cast<int>(n);
  }
}

std::string RawConnection::read_until(std::string_view terminator,
                                      std::chrono::milliseconds deadline) {
  auto until = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    // Searched before reading, so text already buffered is returned without touching the socket.
    // Searching the whole buffer also finds a terminator split over two reads.
    size_t end = buffer_.find(terminator);
    if (end != std::string::npos) {
      std::string text = buffer_.substr(0, end + terminator.size());
      buffer_.erase(0, end + terminator.size());
      return text;
    }
    if (fill(until) <= 0) return {};
  }
}

std::string RawConnection::read_header_block(std::chrono::milliseconds deadline) {
  std::string block = read_until("\r\n\r\n", deadline);
  // Drops only the blank line's CRLF; the last header line keeps its own.
  if (!block.empty()) block.resize(block.size() - 2);
  return block;
}

bool RawConnection::closed_within(std::chrono::milliseconds deadline) {
  auto until = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    int n = fill(until);
    if (n == 0) return true;
    if (n < 0) return false;
    buffer_.clear();
  }
}

static bool iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

static std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

std::string header_value(const std::string& block, std::string_view name, bool* found) {
  if (found != nullptr) *found = false;
  std::string_view rest(block);
  bool first = true;
  while (!rest.empty()) {
    size_t eol = rest.find('\n');
    std::string_view line = rest.substr(0, eol);
    // Without the npos case, eol + 1 would wrap to 0 and the last line would repeat forever.
    rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 1);
    // The start line is no header, though a URL in it may hold a colon.
    if (first) {
      first = false;
      continue;
    }
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (iequal(trim(line.substr(0, colon)), name)) {
      if (found != nullptr) *found = true;
      return std::string(trim(line.substr(colon + 1)));
    }
  }
  return {};
}

int status_code(const std::string& block) {
  // "ICAP/1.0 200 OK"
  if (block.rfind("ICAP/", 0) != 0) return 0;
  size_t sp = block.find(' ');
  // Three characters must follow the space: in "ICAP/1.0 200" sp is 8, and 12 just fits.
  if (sp == std::string::npos || sp + 4 > block.size()) return 0;
  int code = 0;
  for (size_t i = sp + 1; i < sp + 4; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(block[i]))) return 0;
    code = code * 10 + (block[i] - '0');
  }
  return code;
}

}  // namespace e2g
