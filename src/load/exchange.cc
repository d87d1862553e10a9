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

}  // namespace

int respmod_send_file(const LoadContext& load, vl_request* request, const std::string& path,
                      int* keep_alive) {
  const LoadMeter& meter = load.meter;
  const std::string& url = respmod_request_url(load, path);
  int open_errno = 0;
  const std::optional<SentFile> file = sent_file(path, &open_errno);
  if (!file) {
    const std::string cause = meter_on(meter) ? meter_source_cause(open_errno) : std::string();
    meter_exchange_done(meter, {meter_now(meter), "RESPMOD", path, 0, 0, cause, false}, *request);
    return 0;
  }
  BoundedBody body{file->fd, file->size, false};
  int sink = 0;

  RespmodBlocks& blocks = thread_respmod_blocks();
  blocks.update(load.settings.headers, url, file->size, time(nullptr));

  const ExchangeStart start = meter_now(meter);
  const int result =
      vl_client_icapfilter(request, load.settings.CONN_TIMEOUT, blocks.request(), blocks.response(),
                           &body, bounded_body_read_callback, &sink, body_discard_callback);
  if (body.ended_early) {
    const int outcome = short_body_failure(path, body, keep_alive);
    meter_exchange_done(meter, {start, "RESPMOD", path, result, outcome, "source.short file", true},
                        *request);
    return outcome;
  }
  const int outcome = classify_exchange(result, *request, keep_alive);
  meter_exchange_done(meter, {start, "RESPMOD", path, result, outcome, {}, true}, *request);
  return outcome;
}

int reqmod_send_url(const LoadContext& load, vl_request* request, const std::string& url,
                    int* keep_alive) {
  int sink = 0;
  ReqmodBlock& block = thread_reqmod_block();
  block.update(load.settings.headers, url, time(nullptr));
  request->method = VL_METHOD_REQMOD;
  const ExchangeStart start = meter_now(load.meter);
  const int result =
      vl_client_icapfilter(request, load.settings.CONN_TIMEOUT, block.block(), nullptr, nullptr,
                           body_read_callback, &sink, body_discard_callback);
  const int outcome = classify_exchange(result, *request, keep_alive);
  meter_exchange_done(load.meter, {start, "REQMOD", url, result, outcome, {}, true}, *request);
  return outcome;
}
