// load: the worker threads and the two kinds of exchange they run.
//
// respmod_worker and reqmod_worker are thread bodies started by main, each
// with a WorkerStart: the run's LoadContext and the worker's index (0 ..
// threadsnum-1, or up to --max-workers - 1 when the pool grows). With a rate
// they take their starts from the run's one StartSequence.
// They pace themselves as load/worker_pace.h says. They read the settings
// and the URL list without a lock (all fixed before the first worker
// starts), take the file position under its lock and change the counters
// and draw from the shared generator only under statsmtx. They end when the
// run's stop has begun. A failed connect ends the whole process with status
// 255, from whichever worker meets it.
//
// The rules the workers follow are in load/rules.h (pure) and
// load/counting.h (the steps that touch the run state).
#pragma once

#include <string>

#include "icapclient/icapclient.h"
#include "load/body_mix.h"
#include "load/meter.h"
#include "load/start_sequence.h"
#include "run/run.h"
#include "run/settings.h"

// What the program shows of the run when a failed connect ends the process
// (its report): called once, by the worker that met the failure, after the
// failure's messages and right before the process ends with status 255.
// Must be safe to call beside running workers.
struct FatalExitReport {
  void (*report)(void* context) = nullptr;  // null (the default): nothing shown
  void* context = nullptr;
};

// The rate profile of the settings: -R with --ramp, or --stages; none
// without a rate.
RateProfile rate_profile_of(const Settings& settings);

// What every worker of a run shares. Made by main before the first worker
// starts; outlives every worker (the process ends with it).
struct LoadContext {
  const Settings& settings;
  RunState& state;
  LoadMeter meter;  // both null (the default): nothing measured
  FatalExitReport fatal_exit_report;
  // The run's intended starts with a rate (-R), from the settings as they
  // are when the context is made; no start is due without a rate.
  mutable StartSequence sequence{state.counters, rate_profile_of(settings)};
  // The body mix (--weights, --body-sizes), made by main before the first
  // worker starts; null (the default): the files go round-robin.
  const BodyMix* mix = nullptr;
};

// The argument of a worker's thread body.
struct WorkerStart {
  LoadContext* load = nullptr;
  int index = 0;  // 0 .. the pool's size - 1
};

// ---------------------------------------------------------------------------
// Thread bodies (argument: a WorkerStart*, which outlives the thread)

// RESPMOD load: sends FILES round-robin as RESPMOD requests. Returns null.
void* respmod_worker(void* start);
// REQMOD load: sends GET requests for URLS entries as REQMOD requests.
// Needs URLS_COUNT >= 1. Returns null.
void* reqmod_worker(void* start);

// ---------------------------------------------------------------------------
// Exchanges. Result: 1 served, 0 soft failure, -1 hard failure. Neither
// counts the outcome (count_outcome in load/counting.h does).

// One RESPMOD exchange sending the file at `path` on `request` (ICAP extras
// and fields already set). *keep_alive receives the record's keep_alive when
// served and 0 after a failed exchange; it is left alone when the file cannot
// be opened (result 0, nothing sent).
int respmod_send_file(const LoadContext& load, vl_request* request, const std::string& path,
                      int* keep_alive);
// One REQMOD exchange asking for `url` (no body). Sets request->method to
// REQMOD. *keep_alive as for respmod_send_file.
int reqmod_send_url(const LoadContext& load, vl_request* request, const std::string& url,
                    int* keep_alive);
// One REQMOD upload (--upload): the file at `path` as the body of an HTTP
// POST or PUT (settings.UPLOAD_METHOD) to `-bU` followed by the path, else
// `list_url` (a URL of the -urls list), else file://path. Sets
// request->method to REQMOD. Result and *keep_alive as for respmod_send_file.
int reqmod_upload_file(const LoadContext& load, vl_request* request, const std::string& path,
                       const std::string& list_url, int* keep_alive);
// The same two for the body the mix picked (a file, or a synthetic body
// named by its target), measured under the pick's class as well.
int respmod_send_pick(const LoadContext& load, vl_request* request, const MixPick& pick,
                      int* keep_alive);
int reqmod_upload_pick(const LoadContext& load, vl_request* request, const MixPick& pick,
                       const std::string& list_url, int* keep_alive);
