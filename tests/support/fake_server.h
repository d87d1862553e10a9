// A tiny scripted TCP server for client tests. It listens on a loopback
// address and port 0, accepts connections one after the other, and runs a
// script of steps: read until given bytes have arrived, send exact bytes,
// pause, close, reset, or take the next connection. Every wait is bounded
// (kStepTimeoutMs), so a broken client makes the script fail, never hang.
//
//   FakeServer s;
//   s.Expect("\r\n\r\n").Send("ICAP/1.0 200 OK\r\n...").Close();
//   s.Start();
//   ... connect to s.port() ...
//   EXPECT_TRUE(s.Finish()) << s.failure();
//
// Thread safety: build the script, Start(), then only call the const
// accessors and Finish() from the test thread.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class FakeServer {
 public:
  static constexpr int kStepTimeoutMs = 5000;

  // `ipv6`: listen on ::1 instead of 127.0.0.1.
  explicit FakeServer(bool ipv6 = false);
  ~FakeServer();
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  // Reads until `text` has arrived on the current connection (after the end
  // of the previous match).
  FakeServer& Expect(std::string text);
  // Reads until text.size() more bytes have arrived and checks they are
  // exactly `text`; at the first byte that differs the step fails and the
  // connection is reset, so that the client does not wait for an answer.
  FakeServer& ExpectExactly(std::string text);
  // Sends exactly these bytes.
  FakeServer& Send(std::string bytes);
  // Sleeps.
  FakeServer& Pause(int ms);
  // Closes the current connection gracefully.
  FakeServer& Close();
  // Closes the current connection with a reset (SO_LINGER 0).
  FakeServer& Reset();
  // Reads until the client closes the current connection (or the step times out).
  FakeServer& ExpectClose();
  // Accepts the next connection (the first one is accepted without a step).
  FakeServer& Accept();
  // Runs `action` on the server's thread at this point of the script (to
  // change the world between two steps: a file, a clock).
  FakeServer& Do(std::function<void()> action);

  // Receive buffer of the accepted connections (SO_RCVBUF, bytes): small
  // values make the client's sends stop part-way. Call before Start().
  void SetReceiveBuffer(int bytes) { receive_buffer_ = bytes; }

  // Binds and starts running the script. False when the address is missing
  // (for example no ::1 on this machine).
  bool Start();
  int port() const { return port_; }
  // Waits for the script to end (bounded); true when every step succeeded.
  bool Finish();
  std::string failure() const;
  // Every byte received so far, over all connections.
  std::string received() const;
  // How often `text` occurs in received().
  int Count(const std::string& text) const;
  // Connections accepted so far.
  int connections() const { return connections_.load(); }

 private:
  struct Step {
    enum Kind {
      kExpect,
      kExpectExactly,
      kSend,
      kPause,
      kClose,
      kReset,
      kExpectClose,
      kAccept,
      kDo
    } kind;
    std::string text;
    int ms = 0;
    std::function<void()> action = nullptr;
  };
  void Run();
  // One step of the script; false (after Fail) when it failed.
  bool RunStep(size_t i, const Step& s);
  bool RunReadStep(size_t i, const Step& s);
  bool RunSendStep(size_t i, const Step& s);
  void CloseConnection(bool reset);
  bool AcceptOne();
  bool Fail(const std::string& why);
  // For an Expect step: true when the step is met, false to read on; sets
  // `*ok` false when the input can no longer meet it.
  bool Matched(const Step& s, size_t index, bool* ok);

  bool ipv6_;
  int listen_fd_ = -1;
  int conn_fd_ = -1;
  int port_ = 0;
  int receive_buffer_ = 0;  // 0: the system's default
  std::vector<Step> steps_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> done_{false};
  std::atomic<int> connections_{0};
  mutable std::mutex mu_;
  std::string received_;  // guarded by mu_
  std::string failure_;   // guarded by mu_
  std::string pending_;   // current connection's unmatched input (server thread only)
  size_t checked_ = 0;    // bytes of pending_ an ExpectExactly step has compared
};
