// load: the worker threads and the two kinds of exchange they run.
//
// respmod_worker and reqmod_worker are thread bodies started by main with the
// worker's index (0 .. threadsnum-1, as an intptr_t in the pointer), which
// places the worker's share of an open-loop schedule. They pace themselves
// as load/pace.h says. They read the settings, FILES, the header tables and URLS without
// a lock (all fixed before the first worker starts), take file_indx under
// filemtx and change the counters and draw from the shared generator only
// under statsmtx. They end when they find _THE_END set. A failed connect ends
// the whole process with status 255, from whichever worker meets it.
//
// The rules the workers follow are in load/rules.h (pure) and
// load/counting.h (the steps that touch the run state).
#pragma once

#include <memory>
#include <string>

#include "icapclient/icapclient.h"

// ---------------------------------------------------------------------------
// TLS

// The TLS client every worker connects with (USE_TLS): made by main after
// parsing, before the workers start; null without TLS. Only read by the
// workers. Each worker keeps its own sessions, so that its reconnects resume.
extern std::shared_ptr<vl_tls_client> TLS_CLIENT;

// ---------------------------------------------------------------------------
// Thread bodies

// RESPMOD load: sends FILES round-robin as RESPMOD requests. Returns null.
void* respmod_worker(void* index);
// REQMOD load: sends GET requests for URLS entries as REQMOD requests.
// Needs URLS_COUNT >= 1. Returns null.
void* reqmod_worker(void* index);

// ---------------------------------------------------------------------------
// Exchanges. Result: 1 served, 0 soft failure, -1 hard failure.

// One RESPMOD exchange sending the file at `path` on `request` (ICAP extras
// and fields already set). *keep_alive receives the record's keep_alive when
// served and 0 after a failed exchange; it is left alone when the file cannot
// be opened (result 0, nothing sent).
int respmod_send_file(vl_request* request, const std::string& path, int* keep_alive);
// One REQMOD exchange asking for `url` (no body). Sets request->method to
// REQMOD. *keep_alive as for respmod_send_file.
int reqmod_send_url(vl_request* request, const std::string& url, int* keep_alive);
