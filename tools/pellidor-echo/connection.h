// connection: one ICAP connection of pellidor-echo and the state machine of
// the exchanges on it.
//
// An exchange goes through the ICAP header block, the encapsulated HTTP
// header blocks and the chunked body (preview, 100 Continue, the rest), then
// the answer. The echo answer is streamed: its head goes out as soon as the
// headers are in, and each run of body bytes goes back as one chunk while the
// request body is still arriving. Reading stops while more than a bounded
// amount of output waits, so a body is never held whole. Other answers (204,
// error statuses, faults) go out at the first point the protocol allows: the
// end of the preview, or the end of the request.
//
// Every state has a time-out (idle between requests, header, body), kept
// with the connection's one timer, the --delay hold and its place on the
// loop's idle list in connection_time.cc. What a fault does to the plan is
// in faults.h, the answers in answers.h, reading a request head in
// request_head.h. The request side is in connection_request.cc, the answer
// side in connection_answer.cc, the socket in connection.cc; what they share
// in exchange.h.
//
// Thread safety: a connection belongs to the loop that accepted it and is
// only touched by that loop's thread.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <string_view>

#include "echo_config.h"
#include "faults.h"
#include "record.h"
#include "transport.h"
#include "wire/wire_format.h"
#include "workers.h"

namespace echo {

class Loop;

class Connection {
 public:
  // `tls`: the connection came in on a TLS listener.
  Connection(Loop* loop, int fd, uint64_t id, bool tls = false);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Called by the loop for epoll events on the socket and for the timer.
  void OnEvents(uint32_t events);
  void OnTimer();
  // Called by the loop once in its next round after the connection asked
  // (Loop::AddPending): bytes wait inside the TLS session, where epoll does
  // not see them.
  void OnPending();
  // The exchange waiting for a worker (--workers) has one now: it goes on.
  void OnWorker();
  // The server is stopping: records an exchange under way as aborted and
  // closes.
  void Shutdown();
  // Closed to make room for a new client: only called on a connection the
  // loop's idle or busy list holds; an exchange under way is recorded as
  // aborted.
  void Evict();
  // Since when the connection is idle (Loop::NowMs); valid on the idle list.
  int64_t idle_since_ms() const { return last_progress_ms_; }
  // Since when its exchange is under way (Loop::NowMs); valid on the busy
  // list.
  int64_t busy_since_ms() const { return head_start_ms_; }

 private:
  enum class Phase {
    kHead,         // reading the ICAP header block (or idle between exchanges)
    kHttpHeaders,  // reading the encapsulated HTTP header blocks
    kBody,         // reading the chunked body
    kWaitWorker,   // ICAP head in, waiting for a worker (--workers); nothing read
    kAnswering,    // request complete, answer going out
    kClosing,      // last answer going out, nothing more is read
    kIgnore,       // stalled: everything read is dropped, nothing answered
    kLingering,    // write side shut, waiting for the peer to close
  };
  // The one timer of a connection. kDeadline is the time-out of the current
  // state (idle, header or body time-out), armed whenever no other timer
  // runs and re-armed lazily: progress moves the deadline without touching
  // the loop's timer set, and a timer that fires early arms itself again.
  enum class Timer { kNone, kDrip, kReset, kLinger, kDeadline, kHold };
  struct Exchange;

  // Reading and what it feeds.
  void ReadSome();
  size_t ReadRoom();
  void OnPeerClosed();
  void Process();
  size_t FeedHead(const char* p, size_t n);
  size_t FeedHttpHeaders(const char* p, size_t n);
  size_t FeedBody(const char* p, size_t n);
  void BeginExchange();
  void OnHead();
  void ChoosePlan();
  void StartHeaderSection();
  void AfterHeaders();
  // Whether a record is being written: the header lines and the body's hash
  // and copy are kept for it alone.
  bool Recording() const;
  void OnBodyData(std::string_view data);
  void OnBodyEnd();
  void PreviewEnd();
  // The scanner: keeps and searches the body, and answers it at its end.
  void ScanData(std::string_view data);
  void AnswerScanned();
  void ReleaseHeld();
  // --workers: asks for a worker for the exchange whose head just came in.
  WorkerAnswer TakeWorker();
  // The exchange's worker (or its place in the queue) is given up.
  void ReleaseWorker();
  // The rest of OnHead once the exchange may go on: the header sections.
  void ContinueHead();

  // Answers.
  void Answer();
  void AnswerNormal();
  void AnswerDrip();
  void Queued(int status, const char* outcome);
  void Cut();
  void Reject(int status, const std::string& note);
  void Finish();
  void Abort(const std::string& note);
  bool AnswersAtPreview() const;
  void Emit(std::string_view bytes);
  void EmitChunk(std::string_view data);
  std::string EchoHeadOf(bool close) const;

  // The socket.
  void DripOne();
  void Flush();
  bool WriteOut();
  void UpdateInterest();
  void GracefulClose();
  void ResetNow();
  void Close();
  void SetTimer(Timer kind, int64_t delay_ms);

  // --delay: the answer of the current exchange leaves at hold_until_us_,
  // never before: the hold is kept in microseconds and its timer is armed
  // for the first millisecond tick at or after it.
  // StartHold draws whether and how long (ms; 0: not held).
  int64_t StartHold();
  bool Held();
  void EndHold();

  // Time-outs, the idle list and the pending list, brought up to date after
  // every event.
  void AfterEvent();
  // Asks the loop for OnPending() when the connection reads and bytes wait
  // inside its TLS session.
  void NotePending();
  int64_t Deadline() const;
  void TimeOut();
  bool RequestTooSlow() const;
  bool Idle() const;

  // The worker of the current exchange (--workers).
  enum class Worker {
    kNone,     // none held or asked for
    kWaiting,  // queued under worker_ticket_
    kHeld,     // in service
  };

  Loop* loop_;
  int fd_;
  uint64_t id_;
  Transport transport_;  // plain or TLS bytes on fd_
  Phase phase_ = Phase::kHead;
  std::unique_ptr<Exchange> ex_;
  std::string in_;   // bytes read but not yet used
  std::string out_;  // bytes waiting to be written, from out_pos_
  size_t out_pos_ = 0;
  std::string drip_;  // drip fault: the answer still to go, from drip_pos_
  size_t drip_pos_ = 0;
  uint32_t interest_ = 0;  // epoll bits currently registered
  Timer timer_ = Timer::kNone;
  Worker worker_ = Worker::kNone;
  uint64_t worker_ticket_ = 0;  // valid while kWaiting
  bool close_after_ = false;    // close once the current answer is out
  bool reset_after_ = false;    // ... with a reset instead of a close
  bool peer_closed_ = false;    // read side saw end of stream
  // Who ended the connection first, for the record: "server" (the server
  // began to close it), "client-fin" or "client-reset"; null while open.
  const char* ended_by_ = nullptr;
  void NoteEnd(const char* who) {
    if (ended_by_ == nullptr) ended_by_ = who;
  }
  bool closed_ = false;
  int64_t last_progress_ms_ = 0;  // last byte read or written (Loop::NowMs)
  int64_t head_start_ms_ = 0;     // first byte of the current request head
  int64_t deadline_at_ms_ = 0;    // when the kDeadline timer is due
  int64_t hold_until_us_ = 0;     // nothing is written before it (--delay, Loop::NowUs); 0: no hold
  bool in_idle_list_ = false;     // on the loop's idle list, at idle_pos_
  bool in_pending_ = false;       // on the loop's pending list
  std::list<Connection*>::iterator idle_pos_;
  // On the loop's busy list, at busy_pos_, for the exchange numbered
  // busy_exchange_ (0: not on it).
  uint64_t busy_exchange_ = 0;
  std::list<Connection*>::iterator busy_pos_;
  void UpdateBusy();
};

}  // namespace echo
