// A TCP relay for the tests that keeps what the client sent: put between
// pellidor and e2guardian, it shows the bytes e2guardian was given, which
// e2guardian itself keeps no copy of.
//
//   e2g::RecordingRelay relay;
//   ASSERT_TRUE(relay.Start(peer.port));      // accepts on 127.0.0.1:relay.port()
//   ... point the client at relay.port(), let it finish ...
//   ASSERT_TRUE(relay.WaitForClientsToClose(10s));
//   for (const std::string& sent : relay.Sent()) ...
//
// Each accepted connection gets a connection of its own to
// 127.0.0.1:upstream_port and two threads, one copying each way, so that
// neither side can stall the other (a server that answers while the request
// is still coming in). The end of one side is passed on as a shutdown of
// the other side's writing.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace e2g {

class RecordingRelay {
 public:
  RecordingRelay();
  ~RecordingRelay();  // Stop()
  RecordingRelay(const RecordingRelay&) = delete;
  RecordingRelay& operator=(const RecordingRelay&) = delete;

  // Listens on 127.0.0.1 at a free port and relays each connection to
  // 127.0.0.1:upstream_port. False when it cannot listen.
  bool Start(int upstream_port);
  // The port it listens on; 0 before Start.
  int port() const { return port_; }
  // Waits until the client of every connection accepted so far has ended
  // its side (closed or reset), or `deadline` has passed; true when all did.
  bool WaitForClientsToClose(std::chrono::milliseconds deadline);
  // The bytes each client sent (all of them, also any the server could no
  // longer take), one string per connection in the order accepted.
  std::vector<std::string> Sent() const;
  // Connections accepted whose connect upstream failed (closed at once).
  int failed_connects() const { return failed_connects_.load(); }
  // Ends every connection and joins the threads. Sent() stays readable.
  void Stop();

 private:
  struct Link;
  void AcceptLoop();
  void CopyToServer(Link* link);
  void CopyToClient(Link* link);

  int listen_fd_ = -1;
  int port_ = 0;
  int upstream_port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> failed_connects_{0};
  std::thread acceptor_;
  mutable std::mutex mu_;
  std::condition_variable client_ended_;
  std::vector<std::unique_ptr<Link>> links_;  // guarded by mu_
};

}  // namespace e2g
