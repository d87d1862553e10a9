// The exchange state machine of the client layer: one request and its answer
// on a record's connection, sent and read full-duplex.
// Internal to src/icapclient: nothing outside it includes this.
//
// One ICAP exchange on a connection: OPTIONS (learnt once per service and
// cached), then REQMOD or RESPMOD with preview, 100 Continue, 204/206 and a
// full-duplex body stream.
//
// The exchange is a machine (Begin, Advance) that moves what the socket
// takes and gives without waiting and then says what it waits for: every
// send and receive is non-blocking (MSG_DONTWAIT), and while request bytes
// wait to go out it waits for either direction, so a server that answers
// while the body still goes out (an echo service) never deadlocks the
// exchange; after each piece of body sent it looks for input once, so that
// an early answer stops the sending. The non-blocking calls hand the waits
// to their caller; Run() waits itself: one poll() for either direction
// while sending, and, once only the answer is awaited, a plain blocking
// receive bounded by SO_RCVTIMEO, which saves the poll. A receive that waits
// reads into the call's one page; one that does not, and the body pieces,
// use a 64 KiB buffer of the BurstPool lent for that receive, or for the
// body until its last chunk is out (and not during the wait for 100
// Continue). The body is read from the source in pieces of at most
// kBodyBuffer bytes, each piece is sent as one chunk before the next is
// read, and answer bytes are handed to the sink straight from the receive
// buffer.
//
// The connection is left in step (keep_alive 1) only when the whole request
// went out, the whole answer came in, nothing followed it, and the server did
// not ask to close. An answer that completes before the request has been sent
// completely (outside the wait after a preview) stops the sending at once and
// leaves keep_alive 0: the server has not read the rest, so the connection
// cannot be reused.
//
// Lifetime and threads: an Exchange lives for one call on the calling
// thread; it borrows the record, its state and the Scratch buffers it is
// given, all of which must outlive it.
#pragma once

#include <atomic>
#include <climits>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "icapclient/internal.h"
#include "icapclient/out_queue.h"
#include "icapclient/scratch_buffer.h"

namespace icapclient_internal {

// Call-scoped I/O memory: the buffer lent to one vl_client_icapfilter call
// for the receives that wait, with the mark of how much of it was used (read
// back when the call ends, see ScratchLease). The receives that do not wait
// and the body pieces use buffers of the BurstPool, taken only for as long
// as they are needed.
struct Scratch {
  std::span<char> in;     // socket input of the receives that wait, kCallInput bytes
  std::span<char> stash;  // body bytes read past the preview, kPreviewStash bytes
  size_t in_used = 0;     // most bytes one receive put into `in`
  size_t stash_used = 0;  // most bytes put into `stash`
};

// What one exchange sends and where its body comes from and goes.
struct ExchangeRequest {
  icap::Method method = icap::Method::kRespmod;
  int preview = -1;  // preview bytes, -1: no preview
  bool allow_204 = false;
  bool allow_206 = false;
  void* source = nullptr;  // null: no body
  vl_read_callback read_cb = nullptr;
  void* sink = nullptr;
  vl_write_callback write_cb = nullptr;
};

// One request and its answer on the record's connection. The head to send is
// in the record's state (`head`); the parsers there are reset by the caller.
class Exchange {
 public:
  Exchange(vl_request* request, int timeout_seconds, Scratch& scratch, const ExchangeRequest& what)
      : req_(request),
        st_(request->state.get()),
        fd_(st_->connection->fd()),
        timeout_ms_(TimeoutMs(timeout_seconds)),
        stop_(request->stop_deadline),
        scratch_(scratch),
        what_(what) {
    if (what_.read_cb == nullptr) what_.source = nullptr;
  }
  ~Exchange();
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  // Sends the request and reads its answer, waiting where the socket makes
  // it (the blocking driver of Begin and Advance). Returns 0 when a whole
  // answer was read, else a VL_ERR_* code (the reason is logged at level 3
  // and recorded in the request's failure). Writes this exchange's timings
  // into the request's times. Where only the answer is awaited, it waits in
  // the receive call itself (SO_RCVTIMEO): one system call per read.
  int Run();

  // The exchange as a resumable machine. Begin() starts the request (queues
  // the head and the first body piece, drawn from the source); Advance()
  // then moves what the socket takes and gives now, never waiting (every
  // send and receive MSG_DONTWAIT), after `revents` (poll bits seen on the
  // socket since the last step; 0 at a deadline). Both return 0 or a
  // VL_ERR_* code as Run does; Advance fills `*wait` with what to wait for
  // next (want done once the whole answer came). Readiness is taken as
  // level-triggered: a socket drained by a short read is read again only
  // after it is reported readable. Report() writes the timings once the
  // machine has ended (Run does it itself).
  int Begin();
  int Advance(short revents, vl_wait* wait);
  void Report() const;
  // Ends the machine before its answer came, as its time-out would: the
  // VL_ERR_TIMEOUT code, the failure recorded.
  int Expire();

  int status() const { return status_; }
  bool in_step() const { return rx_ == Rx::kDone && tx_ == Tx::kDone && !close_ && !leftover_; }
  const icap::HeaderBlock& answer_head() const { return st_->icap_parser.block(); }

 private:
  // The members declared inline are defined in exchange.cc, the one file
  // that calls them, so that the compiler may fold them into their callers
  // (the exchange runs them for every answer byte it reads and every piece
  // it sends); other files call Run() and the accessors only.
  //
  // The sending side. Each state names what the output queue holds or what
  // the sending waits for; a drained queue moves it on (OnQueueDrained).
  enum class Tx {
    kPreview,        // the head and the preview with its last chunk are queued
    kAwaitContinue,  // the preview is out: waiting for 100 Continue or the final answer
    kBody,           // a piece of the body is queued, more follows
    kLastChunk,      // the queue ends the request (the last chunk, or a head without body)
    kDone,           // the whole request went out
    kStopped,        // sending ended early: the answer came whole first, or the source failed
    kSendFailed,     // a send failed: the answer may still be read, the connection is finished
  };
  // The receiving side.
  enum class Rx { kIcapHead, kHttpHead, kBody, kDone };

  // Logs the failure at level 3 and records it in the request.
  int Fail(int code, vl_cause cause, int err, std::string_view text, const char* what,
           const char* detail = "") {
    debug_print(3, "ICAP exchange with %s:%d failed: %s%s%s\n", st_->connection->host().c_str(),
                st_->connection->port(), what, *detail ? ": " : "", detail);
    SetFailure(&req_->failure, cause, err, text);
    return code;
  }
  // An answer the client cannot take: `what` is also the cause's detail.
  int Violation(const char* what) {
    Fail(VL_ERR_PROTOCOL, vl_cause::protocol, 0, what, what);
    req_->failure.detail = what;
    return VL_ERR_PROTOCOL;
  }
  inline int Protocol(const char* what, icap::WireError e);
  inline int Timeout();
  inline int Closed();
  inline int IoFail(const char* what, int err);
  // After a close or reset before any answer byte: marks the failure with
  // vl_hint::server_may_speak_tls when the connection is clear and this is
  // its first exchange, an OPTIONS one (the server never sent a byte on it:
  // a server that speaks TLS never answers OPTIONS in the clear).
  inline void MarkSilentServer();
  // A TLS failure of the session (an alert, a bad record): its own cause.
  inline int TlsFail(const TlsLink& link);
  // One receive into `buffer`, waiting (within `wait_ms`) or not; over TLS
  // the link waits (poll) where the socket would block.
  inline ssize_t Recv(char* buffer, size_t size, bool wait, int wait_ms);
  // Takes the result `n` of a receive into `buffer` (`size` bytes).
  inline int Received(const char* buffer, size_t size, ssize_t n, bool wait, bool* got);
  // The connection's TLS link, or null (plain); read at each use, since a
  // reconnect after OPTIONS replaces it.
  TlsLink* tls() const { return st_->connection->tls.get(); }
  // Bytes the TLS link took that have not reached the socket yet.
  bool Unsent() const { return tls() != nullptr && tls()->HasUnsent(); }
  int QueueFull() {
    return Fail(VL_ERR_IO, vl_cause::io_error, ENOBUFS, "the output queue is full",
                "the output queue is full");
  }
  int SendFailure(int e) {
    if (e != VL_ERR_SOURCE) return QueueFull();
    const std::string text =
        "the body source failed" +
        (source_errno_ ? ": " + std::string(std::strerror(source_errno_)) : "");
    return Fail(e, vl_cause::source, source_errno_, text, "the body source failed");
  }
  std::string Where() const {
    return st_->connection->host() + ":" + std::to_string(st_->connection->port());
  }
  void Touch() {
    now_ = Clock::now();
    deadline_ = now_ + std::chrono::milliseconds(timeout_ms_);
  }
  // Milliseconds the next wait may last: to the silence time-out, the stop
  // deadline or the exchange deadline, whichever comes first; 0 once one has
  // passed.
  int Remaining() const {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
    const int silence = left > 0 ? static_cast<int>(std::min<int64_t>(left, INT_MAX)) : 0;
    return DeadlinesLeftMs(*req_, silence);
  }
  bool StopPassed() const { return stop_ && StopLeftMs(stop_, 1) == 0; }
  bool DeadlinePassed() const { return DeadlinesLeftMs(*req_, 1) == 0; }
  // A byte of the final answer (not a 100 Continue) has come.
  bool FinalAnswerStarted() const { return rx_ != Rx::kIcapHead || st_->icap_parser.size() > 0; }
  inline void ReportTimes(vl_exchange_times* t) const;
  bool previewing() const { return what_.preview >= 0 && what_.source != nullptr; }

  // The body buffer, taken from the BurstPool at its first use in a run of
  // pieces: BodySize() bytes.
  inline char* Body();
  size_t BodySize() const {
    return what_.preview > 0 ? static_cast<size_t>(what_.preview) + kBodyBuffer : kBodyBuffer;
  }
  // Gives the body buffer back (nothing queued may point into it).
  inline void GiveBody();
  // Gives the body buffer back while the request waits for 100 Continue,
  // keeping the bytes read past the preview in the call's stash.
  inline void PutBodyAside();
  inline int ReadSource(char* buffer, size_t size);
  inline int QueueChunk(const char* data, size_t n);
  inline int QueueLast(std::string_view last_chunk, Tx next);
  inline int StartSending();
  inline int StartPreview();
  // Reads into the body buffer after `have` bytes already held at `off`
  // until it is full or the source ends, then queues them as one chunk (and
  // the last chunk at the end of the source).
  inline int FillAndQueue(size_t off, size_t have);
  inline int Refill();
  inline int BeginRest();
  inline int OnQueueDrained();
  // One sendmsg of what is queued; `*wrote` tells whether bytes went out.
  inline int SendSome(bool* wrote);
  // Reads what has arrived; with `wait`, blocks until something arrives or
  // the time-out passes. `*got` (when not null) tells whether bytes came.
  inline int ReadSome(bool wait, bool* got = nullptr);
  // Output waits to go out (queued, or staged in the TLS link).
  bool Sending() const { return !out_.empty() || Unsent(); }
  // The earliest deadline of the next wait, steady-clock nanoseconds.
  inline int64_t DeadlineNs() const;
  inline void FillWait(vl_wait* wait) const;
  inline int Parse(const char* data, size_t n);
  inline int ParseIcapHead(const char* data, size_t n, size_t* pos);
  inline int ParseHttpHead(const char* data, size_t n, size_t* pos);
  inline int ParseBody(const char* data, size_t n, size_t* pos);
  inline int OnIcapHead();
  inline int OnContinue();
  // What the final answer head says of the connection and its sections, in
  // one pass over its fields.
  struct AnswerFields {
    inline explicit AnswerFields(const icap::HeaderBlock& h);
    std::optional<std::string_view> connection;    // the first Connection value
    std::optional<std::string_view> encapsulated;  // the first Encapsulated value
    size_t encapsulated_count = 0;                 // how many Encapsulated fields
  };
  inline int CheckFinalHead(int s, size_t encapsulated, bool answers_preview);
  inline int NextSection();
  inline void Complete();

  vl_request* req_;
  vl_request_state* st_;
  int fd_;
  int timeout_ms_;
  const std::atomic<int64_t>* stop_;  // the request's stop deadline, or null
  Clock::time_point deadline_;
  // Times of this exchange (Clock::time_point{}: not reached), all taken
  // from the clock reads Touch() makes anyway.
  Clock::time_point now_;           // the last progress
  Clock::time_point start_;         // the request began
  Clock::time_point first_byte_;    // the answer's first byte came
  Clock::time_point preview_sent_;  // the preview's last byte went out
  Clock::time_point continue_;      // the 100 Continue or the answer to the preview came
  Clock::time_point end_;           // the answer's last byte came
  Scratch& scratch_;
  ExchangeRequest what_;

  // Sending
  Tx tx_ = Tx::kLastChunk;
  OutQueue out_;
  char chunk_head_[icap::kMaxChunkHeader];
  bool ieof_ = false;         // the preview holds the whole body
  int source_errno_ = 0;      // errno the source left when it failed
  size_t lookahead_off_ = 0;  // body bytes read past the preview (at most kPreviewStash)
  size_t lookahead_len_ = 0;
  std::unique_ptr<ScratchPair> body_;  // its `body` holds the pieces; null: none taken
  size_t body_used_ = 0;               // highest offset written in the body buffer

  // Readiness, as the non-blocking steps last saw it.
  bool read_ready_ = false;     // input may wait: the last read filled the buffer, or the
                                // socket was reported readable since
  bool write_blocked_ = false;  // the socket took less than offered: wait for writable

  // Receiving
  Rx rx_ = Rx::kIcapHead;
  bool got_continue_ = false;
  int status_ = 0;
  bool close_ = false;
  bool leftover_ = false;
  int64_t received_ = 0;  // answer bytes read by this exchange
  icap::Encapsulated enc_;
  int section_ = 0;
  uint64_t section_left_ = 0;
};

}  // namespace icapclient_internal
