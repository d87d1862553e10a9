// The request side of a connection: parsing the ICAP head, the
// encapsulated HTTP headers and the chunked body, and what each step
// decides.
#include <algorithm>

#include "connection.h"

#include <cerrno>
#include <cstring>

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "answers.h"
#include "exchange.h"
#include "request_head.h"
#include "scanner.h"
#include "server.h"

namespace echo {

void Connection::BeginExchange() {
  ex_ = std::make_unique<Exchange>();
  head_start_ms_ = loop_->now_ms();
  ex_->rec.exchange = loop_->shared().counters.exchanges.fetch_add(1) + 1;
  ex_->rec.connection = id_;
  ex_->rec.thread = loop_->index();
  ex_->rec.tls = transport_.Describe();
}

void Connection::Process() {
  size_t pos = 0;
  while (pos < in_.size() && !closed_) {
    const char* p = in_.data() + pos;
    size_t n = in_.size() - pos;
    Phase before = phase_;
    size_t used = 0;
    switch (phase_) {
      case Phase::kHead:
        used = FeedHead(p, n);
        break;
      case Phase::kHttpHeaders:
        used = FeedHttpHeaders(p, n);
        break;
      case Phase::kBody:
        used = FeedBody(p, n);
        break;
      case Phase::kIgnore:
      case Phase::kLingering:
        used = n;
        break;
      case Phase::kAnswering:
      case Phase::kClosing:
      case Phase::kWaitWorker:
        break;  // the next bytes wait until this answer is out (or begun)
    }
    pos += used;
    if (used == 0 && phase_ == before) break;
  }
  if (closed_) return;
  if (phase_ == Phase::kIgnore || phase_ == Phase::kLingering) {
    std::string().swap(in_);  // nothing more is kept from this client
  } else {
    in_.erase(0, std::min(pos, in_.size()));
  }
  // Buffers shrink between exchanges only: within a body they are refilled
  // at once, and freeing them every time costs an allocation per read.
  if (in_.empty() && phase_ == Phase::kHead && in_.capacity() > kIdleBufferMax)
    std::string().swap(in_);
  // Both callers flush next, which sets the epoll interest once for what is
  // left to send.
}

size_t Connection::FeedHead(const char* p, size_t n) {
  if (!ex_) BeginExchange();
  size_t used = ex_->head.Feed(p, n);
  if (ex_->head.error() != icap::WireError::kNone) {
    Reject(400, std::string("bad ICAP header block: ") + icap::WireErrorName(ex_->head.error()));
  } else if (ex_->head.done()) {
    OnHead();
  }
  return used;
}

size_t Connection::FeedHttpHeaders(const char* p, size_t n) {
  Exchange& x = *ex_;
  icap::HeaderBlockParser& hp = *x.http;
  uint64_t length = x.section_length[x.section_index];
  size_t want = static_cast<size_t>(length - hp.size());
  size_t used = hp.Feed(p, std::min(n, want));
  if (hp.error() != icap::WireError::kNone) {
    Reject(400, std::string("bad encapsulated header block: ") + icap::WireErrorName(hp.error()));
  } else if (hp.done() ? hp.size() != length : used == want) {
    Reject(400, "encapsulated header block does not end at its Encapsulated offset");
  } else if (hp.done()) {
    std::string raw(hp.block().raw());
    if (x.sections[x.section_index] == icap::Section::kReqHdr) {
      if (Recording()) x.rec.req_hdr = BlockLines(raw);
      x.req_hdr_raw = std::move(raw);
    } else {
      if (Recording()) x.rec.res_hdr = BlockLines(raw);
      x.res_hdr_raw = std::move(raw);
    }
    ++x.section_index;
    StartHeaderSection();
  }
  return used;
}

size_t Connection::FeedBody(const char* p, size_t n) {
  size_t used = 0;
  std::string_view data;
  icap::WireError e = ex_->decoder.Feed(p, n, &used, &data);
  if (e != icap::WireError::kNone) {
    Reject(400, std::string("bad chunked body: ") + icap::WireErrorName(e));
    return used;
  }
  if (!data.empty()) OnBodyData(data);
  if (phase_ == Phase::kBody && ex_->decoder.done()) OnBodyEnd();
  return used;
}

void Connection::OnHead() {
  Exchange& x = *ex_;
  const icap::HeaderBlock& block = x.head.block();
  x.rec.request_line = std::string(block.start_line());
  if (Recording()) {
    std::vector<std::string> lines = BlockLines(block.raw());
    if (!lines.empty()) x.rec.icap_headers.assign(lines.begin() + 1, lines.end());
  }

  HeadFacts facts;
  int offered = loop_->config().preview;
  if (auto refusal = ReadHead(x.head, static_cast<uint64_t>(std::max(offered, 0)), &facts)) {
    Reject(refusal->status, refusal->note);
    return;
  }
  x.method = facts.method;
  x.encap = facts.encap;
  x.preview = facts.preview;
  x.rec.preview = facts.preview;
  x.allow_204 = facts.allow_204;
  if (facts.close) close_after_ = true;
  x.has_body = x.encap.body().section != icap::Section::kNullBody;
  x.rec.has_body = x.has_body;
  if (!x.has_body) x.preview = -1;  // nothing to preview

  ChoosePlan();
  if (x.plan == Plan::kResetRequest) {
    x.outcome = "fault";
    Finish();  // writes the record, then resets
    return;
  }
  if (x.method != icap::Method::kOptions) {
    WorkerAnswer w = x.known_service ? TakeWorker() : WorkerAnswer::kGranted;
    if (w == WorkerAnswer::kQueued) return;
    if (w == WorkerAnswer::kGranted) x.rec.delay_ms = StartHold();
  }
  ContinueHead();
}

WorkerAnswer Connection::TakeWorker() {
  WorkerPool* pool = loop_->shared().workers.get();
  if (pool == nullptr) return WorkerAnswer::kGranted;
  uint64_t ticket = pool->NewTicket();
  WorkerAnswer w = pool->Acquire(loop_, ticket);
  switch (w) {
    case WorkerAnswer::kGranted:
      worker_ = Worker::kHeld;
      break;
    case WorkerAnswer::kQueued:
      worker_ = Worker::kWaiting;
      worker_ticket_ = ticket;
      loop_->AddWaiting(ticket, this);
      phase_ = Phase::kWaitWorker;
      break;
    case WorkerAnswer::kOverloaded:
      ex_->plan = Plan::kStatus;
      ex_->status = 503;
      ex_->cut_pending = false;
      ex_->rec.notes.push_back("no worker free and the worker queue full");
      break;
  }
  return w;
}

void Connection::OnWorker() {
  if (closed_ || worker_ != Worker::kWaiting) {
    loop_->shared().workers->Release();
    return;
  }
  worker_ = Worker::kHeld;
  last_progress_ms_ = loop_->now_ms();  // the wait is not the client's silence
  ex_->rec.delay_ms = StartHold();
  ContinueHead();
  if (!closed_) Process();
  Flush();
  AfterEvent();
}

void Connection::ReleaseWorker() {
  WorkerPool* pool = loop_->shared().workers.get();
  if (worker_ == Worker::kHeld) {
    pool->Release();
  } else if (worker_ == Worker::kWaiting) {
    loop_->RemoveWaiting(worker_ticket_);
    // A grant already on its way finds no one and frees the worker.
    pool->Cancel(worker_ticket_);
  }
  worker_ = Worker::kNone;
}

void Connection::ContinueHead() {
  Exchange& x = *ex_;
  for (int i = 0; i + 1 < x.encap.count; ++i) {
    x.sections[x.section_count] = x.encap.entries[i].section;
    x.section_length[x.section_count] = x.encap.HeaderLength(x.encap.entries[i].section);
    ++x.section_count;
  }
  StartHeaderSection();
}

void Connection::ChoosePlan() {
  Exchange& x = *ex_;
  const Config& cfg = loop_->config();
  bool is_options = x.method == icap::Method::kOptions;
  x.fault = DrawFault(cfg, is_options, loop_->shared().counters.eligible, loop_->rng());
  x.rec.fault = x.fault;
  if (x.fault == Fault::kClose) close_after_ = true;

  std::string_view service = ServiceOf(x.head.request_line().uri);
  bool known = false;
  for (const auto& s : cfg.services)
    if (service == s) known = true;
  x.known_service = known;
  if (!known) {
    x.plan = Plan::kStatus;
    x.status = 404;
    x.rec.notes.push_back("unknown service");
    return;
  }
  PlanChoice choice =
      PlanFor(x.fault, is_options ? Plan::kOptions : Plan::kEcho, x.allow_204 || x.preview >= 0);
  x.plan = choice.plan;
  x.cut_pending = choice.cut;
  x.scan = cfg.scanning() && x.plan == Plan::kEcho && !x.cut_pending && !is_options;
  if (x.plan == Plan::kStatus) x.status = cfg.error_status;
}

void Connection::StartHeaderSection() {
  Exchange& x = *ex_;
  if (x.section_index < x.section_count) {
    uint64_t length = x.section_length[x.section_index];
    if (length > icap::kMaxHeaderBlock) {
      Reject(400, "encapsulated header block too large");
      return;
    }
    x.http = std::make_unique<icap::HeaderBlockParser>(icap::HeaderBlockParser::Kind::kHttp);
    phase_ = Phase::kHttpHeaders;
    return;
  }
  x.http.reset();
  AfterHeaders();
}

void Connection::AfterHeaders() {
  Exchange& x = *ex_;
  if (!x.has_body) {
    Answer();
    return;
  }
  x.in_preview = x.preview >= 0;
  if (x.plan == Plan::kEcho && !x.scan) {
    x.holding = x.in_preview;
    Emit(EchoHeadOf(close_after_));
    x.head_out = !x.holding;
  }
  phase_ = Phase::kBody;
}

bool Connection::Recording() const {
  const RecordWriter* record = loop_->shared().record;
  return record != nullptr && record->enabled();
}

void Connection::OnBodyData(std::string_view data) {
  Exchange& x = *ex_;
  // The body's hash and kept copy exist for the record alone; without one,
  // hashing every byte would cost more than the rest of the echo put together.
  if (Recording()) {
    x.rec.AddBody(data, loop_->config().record_body_max);
  } else {
    x.rec.body_length += data.size();
  }
  if (x.in_preview) {
    x.preview_bytes += data.size();
    if (x.preview_bytes > static_cast<uint64_t>(x.preview)) {
      Reject(400, "preview longer than its Preview header");
      return;
    }
  }
  if (x.scan) {
    ScanData(data);
  } else if (x.plan == Plan::kEcho) {
    EmitChunk(data);
  } else if (x.plan == Plan::kDrip && x.drip_body.size() < kDripBodyMax) {
    x.drip_body.append(data.substr(0, kDripBodyMax - x.drip_body.size()));
  }
}

void Connection::OnBodyEnd() {
  Exchange& x = *ex_;
  if (x.in_preview && !x.decoder.ieof()) {
    PreviewEnd();
    return;
  }
  if (x.in_preview) {
    x.rec.preview_end = "ieof";
  } else if (x.decoder.ieof()) {
    x.rec.notes.push_back("ieof outside a preview");
  }
  x.in_preview = false;
  Answer();
}

bool Connection::AnswersAtPreview() const {
  switch (ex_->plan) {
    case Plan::kStatus:
    case Plan::kNoContent:
    case Plan::kStall:
    case Plan::kContinueClose:
    case Plan::kMalformed:
      return true;
    default:
      return false;
  }
}

void Connection::PreviewEnd() {
  Exchange& x = *ex_;
  x.in_preview = false;
  if (AnswersAtPreview() || !x.threat.empty()) {
    x.rec.preview_end = x.plan == Plan::kContinueClose ? "continue" : "answer";
    Answer();
    return;
  }
  x.rec.preview_end = "continue";
  x.decoder.Reset();
  out_.append(kContinue);
  if (x.holding) {
    x.head_out = true;
    ReleaseHeld();
    x.held.shrink_to_fit();
    if (x.held_chunk && x.cut_pending) Cut();
  }
}

void Connection::ScanData(std::string_view data) {
  Exchange& x = *ex_;
  if (!x.threat.empty()) return;
  const Config& cfg = loop_->config();
  size_t searched = x.scan_body.size();
  x.scan_body.append(data);
  if (!cfg.block.empty()) x.threat = FindThreat(cfg, x.scan_body, searched);
  if (!x.threat.empty()) std::string().swap(x.scan_body);
}

// Sends the echo output kept back during the preview.
void Connection::ReleaseHeld() {
  Exchange& x = *ex_;
  x.holding = false;
  out_.append(x.held);
  x.held.clear();
  if (x.held_chunk) x.emitted_chunk = true;
}

}  // namespace echo
