/*
 * Plays a scripted server on a loopback port, for tests that need exact control over the bytes and
 * closes a client sees. The builder methods queue steps, Start opens the listener and launches a
 * thread, and Run accepts one connection and works through the steps until one fails. Received
 * bytes go both to pending_, which the expect steps consume, and to received_, which keeps
 * everything for the test to inspect. The mutex guards received_ and failure_, the two strings
 * both threads use. Finish waits for the script and tells whether it passed.
 */
#include "fake_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

namespace {

using Clock = std::chrono::steady_clock;

// Clamped at 0 because poll takes a negative time-out as "wait for ever". Less than a whole
// millisecond also counts as 0.
int MsLeft(Clock::time_point deadline) {
  auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

}  // namespace

FakeServer::FakeServer(bool ipv6) : ipv6_(ipv6) {}

FakeServer::~FakeServer() {
  // The order matters: the thread polls and reads these descriptors, so it has to be told to stop
  // and joined before they are closed.
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (conn_fd_ >= 0) ::close(conn_fd_);
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

// Steps must be queued before Start, since Run walks steps_ on its own thread without a lock.
FakeServer& FakeServer::Expect(std::string text) {
  steps_.push_back({Step::kExpect, std::move(text)});
  return *this;
}
FakeServer& FakeServer::ExpectExactly(std::string text) {
  steps_.push_back({Step::kExpectExactly, std::move(text)});
  return *this;
}
FakeServer& FakeServer::Send(std::string bytes) {
  steps_.push_back({Step::kSend, std::move(bytes)});
  return *this;
}
FakeServer& FakeServer::Pause(int ms) {
  steps_.push_back({Step::kPause, "", ms});
  return *this;
}
FakeServer& FakeServer::Close() {
  steps_.push_back({Step::kClose, ""});
  return *this;
}
FakeServer& FakeServer::Reset() {
  steps_.push_back({Step::kReset, ""});
  return *this;
}
FakeServer& FakeServer::ExpectClose() {
  steps_.push_back({Step::kExpectClose, ""});
  return *this;
}
FakeServer& FakeServer::Accept() {
  steps_.push_back({Step::kAccept, ""});
  return *this;
}

// The action runs on the server's thread once the steps before it have passed, so whatever it
// shares with the test needs its own synchronisation.
FakeServer& FakeServer::Do(std::function<void()> action) {
  Step step{Step::kDo, ""};
  step.action = std::move(action);
  steps_.push_back(std::move(step));
  return *this;
}

bool FakeServer::Start() {
  listen_fd_ = ::socket(ipv6_ ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) return false;
  int one = 1;
  setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Set before listen, because accepted sockets take their buffer size from the listener and the
  // TCP window scale is settled in the handshake.
  if (receive_buffer_ > 0)
    setsockopt(listen_fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer_, sizeof receive_buffer_);
  sockaddr_storage ss{};
  socklen_t len;
  if (ipv6_) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_loopback;
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof *a;
  }
  // The port in ss is still 0, so bind picks a free one and getsockname writes it back for port_.
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&ss), len) != 0 ||
      ::listen(listen_fd_, 16) != 0 ||
      getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    ::close(listen_fd_);
    listen_fd_ = -1;
    return false;
  }
  port_ = ntohs(ipv6_ ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                      : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  // Started last, when the listener and port_ are ready. A client may connect as soon as Start
  // returns, as the backlog holds the connection until the thread accepts it.
  thread_ = std::thread([this] { Run(); });
  return true;
}

// The whole script gets four step time-outs, however many steps it has. If they run out, stop_
// makes the accept and read loops give up, so that the join can return.
bool FakeServer::Finish() {
  auto deadline = Clock::now() + std::chrono::milliseconds(kStepTimeoutMs * 4);
  while (!done_ && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  if (!done_) {
    stop_ = true;
    Fail("script did not finish in time");
  }
  if (thread_.joinable()) thread_.join();
  // Taken only after the Fail call above, which locks the same mutex.
  std::lock_guard<std::mutex> lock(mu_);
  return failure_.empty();
}

std::string FakeServer::failure() const {
  std::lock_guard<std::mutex> lock(mu_);
  return failure_;
}

std::string FakeServer::received() const {
  std::lock_guard<std::mutex> lock(mu_);
  return received_;
}

int FakeServer::Count(const std::string& text) const {
  std::string all = received();
  int n = 0;
  // Moving on by one character counts overlapping matches too: "aa" occurs twice in "aaa".
  for (size_t pos = all.find(text); pos != std::string::npos; pos = all.find(text, pos + 1)) ++n;
  return n;
}

// Keeps the first reason, since later ones tend to follow from it. The constant false lets a step
// end with "return Fail(...)".
bool FakeServer::Fail(const std::string& why) {
  std::lock_guard<std::mutex> lock(mu_);
  if (failure_.empty()) failure_ = why;
  return false;
}

// Drops the current connection along with any bytes of it that no step has consumed, so a later
// expect can't match data from the old one.
bool FakeServer::AcceptOne() {
  if (conn_fd_ >= 0) ::close(conn_fd_);
  conn_fd_ = -1;
  pending_.clear();
  checked_ = 0;
  auto deadline = Clock::now() + std::chrono::milliseconds(kStepTimeoutMs);
  while (!stop_) {
    pollfd p = {listen_fd_, POLLIN, 0};
    // Waiting in slices of at most 50 ms lets the loop notice stop_ soon.
    int rc = ::poll(&p, 1, std::min(50, MsLeft(deadline)));
    if (rc > 0) {
      conn_fd_ = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn_fd_ < 0) return Fail("accept failed");
      int one = 1;
      setsockopt(conn_fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      ++connections_;
      return true;
    }
    if (MsLeft(deadline) == 0) return Fail("no connection came");
  }
  return Fail("stopped");
}

bool FakeServer::Matched(const Step& s, size_t index, bool* ok) {
  if (s.kind == Step::kExpect) {
    // Text before the match is discarded with it: expecting "B" in "AABC" leaves "C" for the next
    // step.
    size_t at = pending_.find(s.text);
    if (at == std::string::npos) return false;
    pending_.erase(0, at + s.text.size());
    return true;
  }
  // Only the bytes that came since the last look are compared.
  const size_t n = std::min(pending_.size(), s.text.size());
  // With "HELLO" expected and "HE" arrived, checked_ becomes 2; when "LLO" follows, the comparison
  // resumes at index 2.
  size_t diff = std::min(checked_, n);
  while (diff < n && pending_[diff] == s.text[diff]) ++diff;
  checked_ = n;
  if (diff < n) {
    // A linger time of zero makes close send a reset, so the client fails at once and doesn't sit
    // waiting for an answer.
    struct linger lg = {1, 0};
    setsockopt(conn_fd_, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    ::close(conn_fd_);
    conn_fd_ = -1;
    *ok = Fail("step " + std::to_string(index) + ": byte " + std::to_string(diff) +
               " differs from the expected bytes");
    return false;
  }
  if (pending_.size() < s.text.size()) return false;
  // Bytes beyond the expected text stay in pending_ for the next step.
  pending_.erase(0, s.text.size());
  checked_ = 0;
  return true;
}

// Reads until the step's text has arrived (kExpect, kExpectExactly) or the
// client has closed (kExpectClose), within the step's time-out.
bool FakeServer::RunReadStep(size_t i, const Step& s) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(kStepTimeoutMs);
  const bool closing = s.kind == Step::kExpectClose;
  const std::string what = !closing ? "\"" + s.text.substr(0, 60) + "\"" : std::string("a close");
  for (;;) {
    if (!closing) {
      bool ok = true;
      // Looked at before any read, because the bytes may already have come in with those of an
      // earlier step.
      if (Matched(s, i, &ok)) return true;
      if (!ok) return false;
    }
    if (stop_ || MsLeft(deadline) == 0)
      return Fail("step " + std::to_string(i) + ": timed out waiting for " + what);
    pollfd p = {conn_fd_, POLLIN, 0};
    if (::poll(&p, 1, std::min(50, MsLeft(deadline))) <= 0) continue;
    char buf[65536];
    ssize_t n = ::recv(conn_fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      // An error from recv, such as a reset by the client, counts as a close just as an orderly
      // end does.
      if (closing) return true;
      return Fail("step " + std::to_string(i) + ": connection closed while waiting for " + what);
    }
    pending_.append(buf, static_cast<size_t>(n));
    std::lock_guard<std::mutex> lock(mu_);
    received_.append(buf, static_cast<size_t>(n));
  }
}

bool FakeServer::RunSendStep(size_t i, const Step& s) {
  size_t off = 0;
  while (off < s.text.size()) {
    // send may take only part of the text, hence the loop. MSG_NOSIGNAL turns a closed peer into
    // an error return, where SIGPIPE would end the test process.
    ssize_t n = ::send(conn_fd_, s.text.data() + off, s.text.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return Fail("step " + std::to_string(i) + ": send failed");
    off += static_cast<size_t>(n);
  }
  return true;
}

// Closes the current connection, with a reset when `reset` is set.
void FakeServer::CloseConnection(bool reset) {
  if (reset) {
    struct linger lg = {1, 0};
    setsockopt(conn_fd_, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  }
  ::close(conn_fd_);
  // Marks the descriptor as gone, so that AcceptOne and the destructor don't close the number
  // again after it may have been reused.
  conn_fd_ = -1;
}

bool FakeServer::RunStep(size_t i, const Step& s) {
  switch (s.kind) {
    case Step::kExpect:
    case Step::kExpectExactly:
    case Step::kExpectClose:
      return RunReadStep(i, s);
    case Step::kSend:
      return RunSendStep(i, s);
    case Step::kPause:
      std::this_thread::sleep_for(std::chrono::milliseconds(s.ms));
      return true;
    case Step::kClose:
    case Step::kReset:
      CloseConnection(s.kind == Step::kReset);
      return true;
    case Step::kAccept:
      return AcceptOne();
    case Step::kDo:
      s.action();
      return true;
  }
  return Fail("step " + std::to_string(i) + ": unknown kind");
}

void FakeServer::Run() {
  // The first connection needs no Accept step; that step is for the ones after it.
  bool ok = AcceptOne();
  for (size_t i = 0; ok && i < steps_.size(); ++i) ok = RunStep(i, steps_[i]);
  // Set after a failed step as well, so Finish returns without waiting out its deadline.
  done_ = true;
}
