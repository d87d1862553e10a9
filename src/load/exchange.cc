// The exchanges of both modes.
#include <ctime>
#include <optional>
#include <string>

#include "input/url_list.h"
#include "load/counting.h"
#include "load/http_blocks.h"
#include "load/load.h"
#include "load/meter.h"
#include "load/rules.h"
#include "load/sent_files.h"
#include "load/upload_block.h"
#include "load/verdict.h"

namespace {

// The thread's header blocks: each worker is a thread, and keeps its own.
RespmodBlocks& thread_respmod_blocks() {
  thread_local RespmodBlocks blocks;
  return blocks;
}

ReqmodBlock& thread_reqmod_block() {
  thread_local ReqmodBlock block;
  return block;
}

UploadBlock& thread_upload_block() {
  thread_local UploadBlock block;
  return block;
}

// The URL of the GET line for `path`: valid until the thread's next call.
const std::string& respmod_request_url(const LoadContext& load, const std::string& path) {
  const char* base_url = load.settings.BASE_URL;
  if (base_url != nullptr || URLS_COUNT == 0) return compose_file_url(base_url, path);
  int i;
  {
    vl_mutex_lock lock(load.state.statsmtx);
    i = random_index(URLS_COUNT);
  }
  return URLS[static_cast<size_t>(i)];
}

// A file that ended before its announced length: the body went out shorter
// than its Content-Length, so the exchange fails hard whatever the answer.
int short_body_failure(const std::string& path, const BoundedBody& body, int* keep_alive) {
  log_failure_reason("Cannot send " + path + ": the file ended " + std::to_string(body.left) +
                     " bytes before its announced length");
  debug_print(1, "Error sending requests \n");
  *keep_alive = 0;
  return -1;
}

// The body callbacks of one exchange: the plain ones, or (with --verdicts)
// digesting ones around them.
struct ExchangeBody {
  ExchangeBody(const Settings& settings, BoundedBody* body) : judged(settings.VERDICTS != 0) {
    digest_source.inner = body;
    digest_source.read = bounded_body_read_callback;
    source = body;
    if (judged) {
      source = body != nullptr ? &digest_source : nullptr;
      read = digest_read_callback;
      sink = &returned;
      write = digest_sink_callback;
    }
  }
  ExchangeBody(const ExchangeBody&) = delete;
  ExchangeBody& operator=(const ExchangeBody&) = delete;
  const BodyDigest* sent() const { return source != nullptr ? &digest_source.digest : nullptr; }

  bool judged;
  DigestSource digest_source;
  BodyDigest returned;
  int discard = 0;
  void* source = nullptr;
  vl_read_callback read = bounded_body_read_callback;
  void* sink = &discard;
  vl_write_callback write = body_discard_callback;
};

// With --verdicts, the verdict of a served exchange into *seen; an
// --expect rule it breaks makes the exchange a failure of its own cause.
int judged_outcome(const LoadContext& load, const vl_request& request, const ExchangeBody& body,
                   const SentMessage& sent, int outcome, int* keep_alive, ExchangeRecord* record,
                   std::optional<stats::Verdict>* seen) {
  if (!body.judged || outcome != 1) return outcome;
  const stats::Verdict verdict = judge_answer(request, load.settings, sent, body.returned);
  *seen = verdict;
  const auto expected = expected_verdict(load.settings, record->target);
  if (!expected || *expected == verdict) return outcome;
  log_failure_reason(unexpected_verdict_text(record->target, *expected, verdict));
  record->cause = kVerdictUnexpected;
  *keep_alive = 0;
  return -1;
}

// The end of an exchange that went out with `body`: outcome, verdict,
// measurements. `path` is the file sent, if any.
int finish_sent(const LoadContext& load, vl_request* request, const ExchangeBody& body,
                const SentMessage& sent, const BoundedBody* file, ExchangeRecord record,
                int* keep_alive) {
  int outcome;
  std::optional<stats::Verdict> verdict;
  if (file != nullptr && file->ended_early) {
    outcome = short_body_failure(std::string(record.target), *file, keep_alive);
    record.cause = "source.short file";
  } else {
    outcome = classify_exchange(record.result, *request, keep_alive);
    outcome = judged_outcome(load, *request, body, sent, outcome, keep_alive, &record, &verdict);
  }
  record.outcome = outcome;
  meter_exchange_done(load.meter, record, *request, verdict);
  return outcome;
}

// A file that would not open: nothing sent, a soft failure.
std::optional<SentFile> open_sent_file(const LoadContext& load, const vl_request& request,
                                       const std::string& path, std::string_view method) {
  int open_errno = 0;
  std::optional<SentFile> file = sent_file(path, &open_errno);
  if (!file) {
    const LoadMeter& meter = load.meter;
    const std::string cause = meter_on(meter) ? meter_source_cause(open_errno) : std::string();
    meter_exchange_done(meter, {meter_now(meter), method, path, 0, 0, cause, false}, request);
  }
  return file;
}

}  // namespace

namespace {

// A RESPMOD exchange of the open body `file`, named `target` (a path, or a
// synthetic body's name), of mix class `klass` (-1: none).
int respmod_send_opened(const LoadContext& load, vl_request* request, const std::string& target,
                        const SentFile& file, int klass, int* keep_alive) {
  const std::string& url = respmod_request_url(load, target);
  BoundedBody body{file.fd, file.size, false};
  ExchangeBody callbacks(load.settings, &body);

  RespmodBlocks& blocks = thread_respmod_blocks();
  blocks.update(load.settings.headers, url, file.size, time(nullptr));

  const ExchangeStart start = meter_exchange_begins(load.meter);
  const int result =
      vl_client_icapfilter(request, load.settings.CONN_TIMEOUT, blocks.request(), blocks.response(),
                           callbacks.source, callbacks.read, callbacks.sink, callbacks.write);
  const SentMessage sent{true, blocks.response()->lines.front(), callbacks.sent()};
  ExchangeRecord record{start, "RESPMOD", target, result, 0, {}, true};
  record.klass = klass;
  return finish_sent(load, request, callbacks, sent, &body, record, keep_alive);
}

// The same for a REQMOD upload; `list_url` as for reqmod_upload_file.
int upload_opened(const LoadContext& load, vl_request* request, const std::string& target,
                  const SentFile& file, int klass, const std::string& list_url, int* keep_alive) {
  const Settings& s = load.settings;
  BoundedBody body{file.fd, file.size, false};
  ExchangeBody callbacks(s, &body);
  const std::string& url =
      s.BASE_URL != nullptr || list_url.empty() ? compose_file_url(s.BASE_URL, target) : list_url;
  UploadBlock& block = thread_upload_block();
  block.update(s.headers, s.UPLOAD_METHOD, url, s.BODY_TYPE, file.size, time(nullptr));
  request->method = VL_METHOD_REQMOD;
  const ExchangeStart start = meter_exchange_begins(load.meter);
  const int result =
      vl_client_icapfilter(request, s.CONN_TIMEOUT, block.block(), nullptr, callbacks.source,
                           callbacks.read, callbacks.sink, callbacks.write);
  const SentMessage sent{false, block.block()->lines.front(), callbacks.sent()};
  ExchangeRecord record{start, "REQMOD", target, result, 0, {}, true};
  record.klass = klass;
  return finish_sent(load, request, callbacks, sent, &body, record, keep_alive);
}

}  // namespace

int respmod_send_file(const LoadContext& load, vl_request* request, const std::string& path,
                      int* keep_alive) {
  const std::optional<SentFile> file = open_sent_file(load, *request, path, "RESPMOD");
  if (!file) return 0;
  return respmod_send_opened(load, request, path, *file, -1, keep_alive);
}

int respmod_send_pick(const LoadContext& load, vl_request* request, const MixPick& pick,
                      int* keep_alive) {
  if (pick.body != nullptr) {
    return respmod_send_opened(load, request, pick.body->target,
                               {pick.body->fd->get(), pick.body->size}, pick.klass, keep_alive);
  }
  const std::optional<SentFile> file = open_sent_file(load, *request, *pick.path, "RESPMOD");
  if (!file) return 0;
  return respmod_send_opened(load, request, *pick.path, *file, pick.klass, keep_alive);
}

int reqmod_send_url(const LoadContext& load, vl_request* request, const std::string& url,
                    int* keep_alive) {
  ReqmodBlock& block = thread_reqmod_block();
  block.update(load.settings.headers, url, time(nullptr));
  request->method = VL_METHOD_REQMOD;
  ExchangeBody callbacks(load.settings, nullptr);
  const ExchangeStart start = meter_exchange_begins(load.meter);
  const int result =
      vl_client_icapfilter(request, load.settings.CONN_TIMEOUT, block.block(), nullptr, nullptr,
                           body_read_callback, callbacks.sink, callbacks.write);
  const SentMessage sent{false, block.block()->lines.front(), nullptr};
  return finish_sent(load, request, callbacks, sent, nullptr,
                     {start, "REQMOD", url, result, 0, {}, true}, keep_alive);
}

int reqmod_upload_file(const LoadContext& load, vl_request* request, const std::string& path,
                       const std::string& list_url, int* keep_alive) {
  const std::optional<SentFile> file = open_sent_file(load, *request, path, "REQMOD");
  if (!file) return 0;
  return upload_opened(load, request, path, *file, -1, list_url, keep_alive);
}

int reqmod_upload_pick(const LoadContext& load, vl_request* request, const MixPick& pick,
                       const std::string& list_url, int* keep_alive) {
  if (pick.body != nullptr) {
    return upload_opened(load, request, pick.body->target, {pick.body->fd->get(), pick.body->size},
                         pick.klass, list_url, keep_alive);
  }
  const std::optional<SentFile> file = open_sent_file(load, *request, *pick.path, "REQMOD");
  if (!file) return 0;
  return upload_opened(load, request, *pick.path, *file, pick.klass, list_url, keep_alive);
}
