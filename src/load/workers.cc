// The worker threads of both modes: their connections and their loops.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "input/url_list.h"
#include "load/counting.h"
#include "load/load.h"
#include "load/meter.h"
#include "load/rules.h"
#include "load/worker_pace.h"

namespace {

// ---------------------------------------------------------------------------
// Connections

// The reason of a failed connect, for a person: the system's text for the
// error seen, else what the client layer says.
std::string connect_failure_reason(const Settings& settings, const vl_failure& failure) {
  if (failure.code != 0) return std::strerror(failure.code);
  switch (failure.cause) {
    case vl_cause::connect_dns:
      return "the name does not resolve";
    case vl_cause::connect_timeout:
      return "no connection within " + std::to_string(settings.CONN_TIMEOUT) + " s";
    default:
      return failure.text.empty() ? vl_cause_name(failure) : failure.text;
  }
}

// Ends the process with status 255 after a failed connect: the required
// message, the line naming the host, the port and the reason, then the
// program's report of the run so far (with the measurements, when asked
// for). Only the first worker to fail does it; one failing at the same time
// waits for the end.
[[noreturn]] void exit_after_failed_connect(const LoadContext& load, const vl_failure& failure) {
  if (load.state.fatal_exit_begun.exchange(true)) {
    for (;;) pause();
  }
  debug_print(1, "Failed to connect to icap server.....\n");
  const std::string cause = vl_cause_name(failure);
  if (cause.rfind("tls.", 0) == 0) {
    // The handshake failed: the layer's text says where and why, the cause
    // names it.
    const std::string hint = failure_hint(failure);
    debug_print(1, "%s%s%s [%s]\n", failure.text.c_str(), hint.empty() ? "" : "; ", hint.c_str(),
                cause.c_str());
  } else {
    debug_print(1, "Cannot connect to %s port %d: %s\n", load.settings.servername,
                load.settings.PORT, connect_failure_reason(load.settings, failure).c_str());
  }
  const FatalExitReport& report = load.fatal_exit_report;
  if (report.report != nullptr) report.report(report.context);
  // Other workers still use the run's state: end without running destructors.
  fflush(nullptr);
  _exit(255);
}

// A new connection to the server (over TLS with the settings' tls_client,
// resuming from the worker's `sessions`); a failed connect ends the process.
// Null only when the stop has begun meanwhile (the connect is bounded by the
// stop deadline and the stop goes on).
std::unique_ptr<vl_connection> connect_or_exit(const LoadContext& load, vl_tls_sessions* sessions) {
  const Settings& s = load.settings;
  const Stop& stop = load.state.stop;
  vl_failure failure;
  auto connection =
      s.tls_client != nullptr
          ? vl_connect_tls(s.servername, s.PORT, s.CONN_TIMEOUT, s.tls_client, sessions, &failure,
                           stop.deadline())
          : vl_connect(s.servername, s.PORT, s.CONN_TIMEOUT, &failure, stop.deadline());
  if (!connection && !stop.requested()) {
    meter_connect_failed(load.meter, failure);
    exit_after_failed_connect(load, failure);
  }
  if (connection) meter_connection_opened(load.meter, vl_connection_times(connection.get()));
  return connection;
}

// Drops the connection: the record goes first, since it must not outlive its
// connection, then the connection is closed at once, with a reset or (with
// --close graceful) a FIN.
void drop_connection(const Settings& settings, std::unique_ptr<vl_connection>& connection,
                     std::unique_ptr<vl_request>& request) {
  if (request) vl_request_destroy(std::move(request));
  if (!connection) return;
  if (settings.CLOSE_GRACEFUL) {
    connection.reset();
  } else {
    vl_connection_hard_close(std::move(connection));
  }
}

std::unique_ptr<vl_request> make_request(const LoadContext& load, vl_connection* connection) {
  auto request = vl_client_request(connection, load.settings.servername, load.settings.service);
  if (!request) debug_print(1, "Cannot create an ICAP request record, dropping the connection\n");
  if (request) request->stop_deadline = load.state.stop.deadline();
  return request;
}

void set_record_fields(const Settings& settings, vl_request* request) {
  request->method = VL_METHOD_RESPMOD;
  request->preview_size = settings.PREVIEW_BYTES;
  request->preview_mode = settings.PREVIEW_MODE;
  request->allow_204 = 1;
  request->allow_206 = 1;
}

// ---------------------------------------------------------------------------
// The loop around the exchanges

enum class Next { kExchange, kDrop, kEnded };

// The end of a worker that holds a record on a kept connection: the record
// goes, the connection is left to the end of the process.
Next end_on_kept_connection(std::unique_ptr<vl_request>& request) {
  puts("The end: thread dying");
  vl_request_destroy(std::move(request));
  return Next::kEnded;
}

// What a worker does once an exchange is counted (r: the draw made with the
// count): a failure prints "Request failed..." and drops the connection; a
// served exchange follows the reuse policy, and a kept connection waits out
// the pause, watching the connection. On kEnded the record is gone and the
// thread is to return (also when the run stopped during the pause); on
// kExchange the record is ready for the next exchange on the same connection.
Next after_exchange(const LoadContext& load, int outcome, int keep_alive, int r,
                    vl_connection* connection, std::unique_ptr<vl_request>& request,
                    WorkerPace& pace) {
  if (outcome != 1) {
    puts("Request failed...");
    return Next::kDrop;
  }
  switch (reuse_decision(load.state.stop.requested(), keep_alive, r, load.settings.DROP_SHARE)) {
    case Reuse::kEnd:
      return end_on_kept_connection(request);
    case Reuse::kDrop:
      return Next::kDrop;
    case Reuse::kKeep:
      break;
  }
  if (!pace.pause(connection)) return end_on_kept_connection(request);
  vl_client_request_reuse(request.get());
  return Next::kExchange;
}

// Arms the record's bound on the whole exchange about to start
// (--exchange-deadline), or clears it.
void arm_exchange_deadline(const Settings& settings, vl_request* request) {
  if (settings.EXCHANGE_DEADLINE_S <= 0) return;
  using namespace std::chrono;
  const auto bound = duration_cast<nanoseconds>(duration<double>(settings.EXCHANGE_DEADLINE_S));
  request->exchange_deadline = (steady_clock::now().time_since_epoch() + bound).count();
}

enum class Slot { kTaken, kFull, kStopped };
constexpr int kFullBudgetWaitMs = 10;

// A slot of the request budget for the exchange about to start, or the one
// taken before the connection was made (*held, cleared here). kFull (try
// again) when every slot is taken, after a short wait without a rate (with
// one, the wait for the next intended start is the pause); kStopped when
// the run stopped during that wait.
Slot reserve_exchange(const LoadContext& load, bool* held) {
  if (std::exchange(*held, false) || load.state.budget.reserve()) return Slot::kTaken;
  if (load.settings.open_loop()) return Slot::kFull;
  return load.state.stop.wait_ms(kFullBudgetWaitMs) ? Slot::kStopped : Slot::kFull;
}

// Before a connect: waits for a slot, so that no connection is made that
// could carry no exchange. Sets *held; false when the run stopped first.
bool slot_for_connection(const LoadContext& load, bool* held) {
  while (!*held) {
    if (load.state.stop.requested()) return false;
    *held = load.state.budget.reserve();
    if (!*held && load.state.stop.wait_ms(kFullBudgetWaitMs)) return false;
  }
  return true;
}

std::unique_ptr<vl_tls_sessions> worker_sessions(const Settings& settings) {
  return settings.USE_TLS ? vl_tls_sessions_create() : nullptr;
}

// The exchanges of one RESPMOD connection: kDrop when the connection is to
// be dropped, kEnded when the worker is to end. *held: the worker holds a
// slot of the request budget taken before the connect.
Next respmod_connection(const LoadContext& load, vl_connection* connection,
                        std::unique_ptr<vl_request>& request, WorkerPace& pace, bool* held) {
  const Settings& s = load.settings;
  while (request) {
    if (!pace.before_exchange()) return end_on_kept_connection(request);
    if (const Slot slot = reserve_exchange(load, held); slot != Slot::kTaken) {
      if (slot == Slot::kStopped) return end_on_kept_connection(request);
      continue;
    }
    const int i = load.mix != nullptr ? 0 : load.state.files.next(s.FILES_NUMBER);
    add_icap_extras(request.get(), s.headers, load.state);
    set_record_fields(s, request.get());
    arm_exchange_deadline(s, request.get());
    int keep_alive = 0;
    const int outcome =
        load.mix != nullptr
            ? respmod_send_pick(load, request.get(), load.mix->next(), &keep_alive)
            : respmod_send_file(load, request.get(), s.FILES[static_cast<size_t>(i)], &keep_alive);
    const int r = count_outcome(load.state, outcome, *request, CountMode::kServedOnly);
    const Next next = after_exchange(load, outcome, keep_alive, r, connection, request, pace);
    if (next != Next::kExchange) return next;
  }
  return Next::kDrop;
}

// One REQMOD exchange: a GET for the URL `draw` picks, or with --upload the
// next file as an upload.
int reqmod_exchange(const LoadContext& load, vl_request* request, int draw, int* keep_alive) {
  const Settings& s = load.settings;
  static const std::string no_url;
  const std::string& url =
      URLS_COUNT > 0 ? URLS[static_cast<size_t>(index_for_draw(draw, URLS_COUNT))] : no_url;
  if (s.UPLOAD && load.mix != nullptr)
    return reqmod_upload_pick(load, request, load.mix->next(), url, keep_alive);
  if (!s.UPLOAD || s.FILES_NUMBER == 0) return reqmod_send_url(load, request, url, keep_alive);
  const int i = load.state.files.next(s.FILES_NUMBER);
  return reqmod_upload_file(load, request, s.FILES[static_cast<size_t>(i)], url, keep_alive);
}

// The same for REQMOD; *last_draw carries the draw that picks the next URL.
Next reqmod_connection(const LoadContext& load, vl_connection* connection,
                       std::unique_ptr<vl_request>& request, WorkerPace& pace, int* last_draw,
                       bool* held) {
  while (request) {
    if (!pace.before_exchange()) return end_on_kept_connection(request);
    if (const Slot slot = reserve_exchange(load, held); slot != Slot::kTaken) {
      if (slot == Slot::kStopped) return end_on_kept_connection(request);
      continue;
    }
    add_icap_extras(request.get(), load.settings.headers, load.state);
    arm_exchange_deadline(load.settings, request.get());
    int keep_alive = 0;
    const int outcome = reqmod_exchange(load, request.get(), *last_draw, &keep_alive);
    *last_draw = count_outcome(load.state, outcome, *request, CountMode::kEveryExchange);
    const Next next =
        after_exchange(load, outcome, keep_alive, *last_draw, connection, request, pace);
    if (next != Next::kExchange) return next;
  }
  return Next::kDrop;
}

}  // namespace

void* respmod_worker(void* arg) {
  const WorkerStart& start = *static_cast<const WorkerStart*>(arg);
  const LoadContext& load = *start.load;
  WorkerPace pace(load, start.index);
  const std::unique_ptr<vl_tls_sessions> sessions = worker_sessions(load.settings);
  bool held = false;
  for (;;) {
    auto connection =
        slot_for_connection(load, &held) ? connect_or_exit(load, sessions.get()) : nullptr;
    if (!connection) {
      puts("The end: thread dying ps 2");
      return nullptr;
    }
    auto request = make_request(load, connection.get());
    if (respmod_connection(load, connection.get(), request, pace, &held) == Next::kEnded) {
      return nullptr;  // the connection closes gracefully here
    }
    drop_connection(load.settings, connection, request);
    if (load.state.stop.requested() || !pace.reconnect_wait()) {
      puts("The end: thread dying ps 2");
      return nullptr;
    }
  }
}

void* reqmod_worker(void* arg) {
  const WorkerStart& start = *static_cast<const WorkerStart*>(arg);
  const LoadContext& load = *start.load;
  WorkerPace pace(load, start.index);
  int last_draw = 0;
  const std::unique_ptr<vl_tls_sessions> sessions = worker_sessions(load.settings);
  bool held = false;
  for (;;) {
    if (load.state.stop.requested() || !slot_for_connection(load, &held)) return nullptr;
    auto connection = connect_or_exit(load, sessions.get());
    if (!connection) return nullptr;
    auto request = make_request(load, connection.get());
    if (request) set_record_fields(load.settings, request.get());
    if (reqmod_connection(load, connection.get(), request, pace, &last_draw, &held) ==
        Next::kEnded) {
      return nullptr;  // the connection closes gracefully here
    }
    drop_connection(load.settings, connection, request);
    if (load.state.stop.requested() || !pace.reconnect_wait()) return nullptr;
  }
}
