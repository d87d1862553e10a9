// server: the event loops of pellidor-echo. Each loop is one thread with its
// own epoll set (level triggered) and its own listening socket bound with
// SO_REUSEPORT to the shared address, so the kernel spreads new connections
// over the loops and no lock sits on the accept path. A connection lives and
// dies on the loop that accepted it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/base.h"
#include "echo_config.h"
#include "record.h"
#include "tls/tls.h"
#include "workers.h"

namespace echo {

class Connection;

// At the connection cap a new client takes the place of the connection that
// has made the least progress: the one idle for longest, once idle this
// long, or the one whose request (or unread answer) has been under way for
// longest, once under way kEvictBusyAfterMs; whichever began its wait
// first. When there is none the new client gets 503.
inline constexpr int64_t kEvictAfterMs = 1000;
inline constexpr int64_t kEvictBusyAfterMs = 200;
// Descriptors kept free below the open-file limit, so that a client at the
// cap can still be accepted, to take an idle connection's place or to be
// told 503 (each loop holds such a descriptor only for that moment). Should
// they run out, accepting pauses for a moment as on any EMFILE.
inline constexpr int kDescriptorReserve = 8;

// The number of connections the server holds at once: --max-connections,
// lowered to what `fd_limit` descriptors allow beside the server's own
// (standard streams, record, one listener, epoll set and wake-up descriptor
// per loop) and kDescriptorReserve (a quarter of what is left, when that
// is less). At least 1.
int ConnectionCap(const Config& config, uint64_t fd_limit);

// Server-wide counters, updated by every loop.
struct Counters {
  std::atomic<uint64_t> connections{0};  // connections accepted so far
  std::atomic<uint64_t> exchanges{0};    // exchanges started (numbers them)
  std::atomic<uint64_t> served{0};       // complete, allowed 2xx answers sent
  std::atomic<uint64_t> eligible{0};     // exchanges a fault could hit (--fault-every)
  std::atomic<int64_t> open{0};          // connections open now (against the cap)
  std::atomic<uint64_t> delayable{0};    // exchanges --delay-every counts
  std::atomic<uint64_t> refused{0};      // connections refused with 503 at the cap
  std::atomic<uint64_t> tls_failed{0};   // TLS connections whose handshake or session failed
};

// What every loop shares: read-only settings, the record, the counters and
// the first failure of a loop.
class Shared {
 public:
  const Config* config = nullptr;
  RecordWriter* record = nullptr;
  // The TLS server context (its counts say how many handshakes were full
  // and resumed); null without TLS.
  std::shared_ptr<tls::ServerContext> tls;
  // The --workers pool; null without --workers (no limit).
  std::unique_ptr<WorkerPool> workers;
  Counters counters;
  // Called (from the failing loop's thread) after the first failure is
  // stored; the main thread sets it before the loops start.
  std::function<void()> on_failure;

  // A loop cannot go on: stores `what` (the first one wins) and calls
  // on_failure. Any thread.
  void Fail(const std::string& what);
  // The first failure stored; empty: none.
  std::string failure() const;

 private:
  mutable vl_mutex mu_;
  std::string failure_ VL_GUARDED_BY(mu_);
};

// One event loop thread. As the GrantSink of its connections' queued
// exchanges it takes grants from any thread and hands them over in its own.
class Loop final : public GrantSink {
 public:
  // Takes ownership of `listen_fd` (TLS when `listen_tls`) and of
  // `tls_listen_fd` (a second listener for TLS; -1: none).
  Loop(Shared* shared, int index, int listen_fd, bool listen_tls = false, int tls_listen_fd = -1);
  ~Loop() override;
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  // Creates the epoll set and the wake-up descriptor. False with *error
  // naming the call that failed; the loop must not be started then.
  bool Init(std::string* error);
  // Runs the loop on a thread of its own. A failure of the loop itself
  // (epoll_wait, re-arming the listener) ends it and goes to Shared::Fail.
  void Start();
  // Asks the loop to stop (any thread); Join waits for it.
  void Stop();
  void Join();

  // For connections:
  Shared& shared() { return *shared_; }
  const Config& config() const { return *shared_->config; }
  int index() const { return index_; }
  std::mt19937_64& rng() { return rng_; }
  // A scratch buffer for reads, owned by the loop.
  char* scratch() { return scratch_.data(); }
  size_t scratch_size() const { return scratch_.size(); }
  // Sets the epoll interest of `c` (EPOLLIN / EPOLLOUT bits). False with
  // errno set when epoll refuses.
  bool SetInterest(Connection* c, int fd, uint32_t events);
  // Calls c->OnTimer() at `at_ms` (monotonic milliseconds); one timer per
  // connection, a new call replaces the old one; at_ms 0 cancels.
  void SetTimer(Connection* c, int64_t at_ms) { SetTimerUs(c, at_ms * 1000); }
  // The same in microseconds (NowUs): the loop waits for timers to the
  // microsecond, and a timer never fires before its time.
  void SetTimerUs(Connection* c, int64_t at_us);
  // The connection is finished: freed after the current event batch.
  void Retire(Connection* c);
  // Calls c->OnPending() in the next round, which does not wait for events
  // (bytes wait inside c's TLS session). The connection must not be closed.
  void AddPending(Connection* c) { pending_.push_back(c); }
  // The idle list: connections with no exchange under way, in the order
  // they became idle. At the connection cap a new client takes the place of
  // the oldest one idle for at least kEvictAfterMs.
  std::list<Connection*>::iterator AddIdle(Connection* c);
  void RemoveIdle(std::list<Connection*>::iterator it);
  // The busy list: connections with an exchange under way, in the order
  // their exchanges began.
  std::list<Connection*>::iterator AddBusy(Connection* c);
  void RemoveBusy(std::list<Connection*>::iterator it);

  // Worker grants (--workers). Any thread: queues the grant and wakes the
  // loop, which calls OnWorker() of the connection waiting under `ticket`,
  // or frees the worker again when none waits any more.
  void Grant(uint64_t ticket) override;
  // The connection `c` waits for a worker under `ticket` / no longer does.
  // Loop thread only.
  void AddWaiting(uint64_t ticket, Connection* c) { waiting_[ticket] = c; }
  void RemoveWaiting(uint64_t ticket) { waiting_.erase(ticket); }

  // The monotonic clock in milliseconds (truncated) and microseconds.
  static int64_t NowMs();
  static int64_t NowUs();
  // NowMs as of the current round of events.
  int64_t now_ms() const { return now_ms_; }

 private:
  void Run();
  bool Wait(int64_t timeout_us);
  int64_t WaitTimeout() const;
  bool ResumeAccept();
  void Accept(int listen_fd, bool tls);
  bool MakeRoom();
  void Refuse(int fd, bool tls);
  void FireTimers();
  void RunPending();
  void DeliverGrants();

  Shared* shared_;
  int index_;
  int listen_fd_;
  bool listen_tls_;
  int tls_listen_fd_;
  int epoll_fd_ = -1;
  int wake_fd_ = -1;
  bool accept_paused_ = false;
  int64_t accept_resume_ms_ = 0;
  int64_t now_ms_ = NowMs();
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mt19937_64 rng_;
  std::vector<char> scratch_;
  std::unordered_map<Connection*, std::unique_ptr<Connection>> connections_;
  std::vector<Connection*> retired_;
  // Connections with bytes inside their TLS session, for the next round;
  // alive until then (a closed one stays on retired_ through the round).
  std::vector<Connection*> pending_;
  std::multimap<int64_t, Connection*> timers_;  // by due time, NowUs
  std::unordered_map<Connection*, std::multimap<int64_t, Connection*>::iterator> timer_of_;
  std::list<Connection*> idle_;
  std::list<Connection*> busy_;
  // Connections waiting for a worker, by ticket (loop thread only).
  std::unordered_map<uint64_t, Connection*> waiting_;
  // Grants not yet handed over, from any thread.
  vl_mutex grants_mu_;
  std::vector<uint64_t> grants_ VL_GUARDED_BY(grants_mu_);
};

// Opens `count` listening sockets on config.listen / config.port (port 0: a
// free port shared by all). The port must be free: a socket bound without
// SO_REUSEPORT probes it first, so a port another process listens on (even
// another pellidor-echo) is refused instead of shared. Returns the fds and
// stores the bound port, or returns an empty vector with *error set.
std::vector<int> OpenListeners(const Config& config, int count, int* bound_port,
                               std::string* error);

}  // namespace echo
