// load: the worker threads and the two kinds of exchange they run.
//
// respmod_worker and reqmod_worker are thread bodies started by main with no
// argument. They read the settings, FILES, the header tables and URLS without
// a lock (all fixed before the first worker starts), take file_indx under
// filemtx and change the counters and draw from the shared generator only
// under statsmtx. They end when they find _THE_END set. A failed connect ends
// the whole process with status 255, from whichever worker meets it.
//
// Everything below the workers is shared by both modes: the rules are written
// once here and the REQMOD worker uses the RESPMOD ones where they agree.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "icapclient/icapclient.h"
#include "run/run.h"

// ---------------------------------------------------------------------------
// Thread bodies

// RESPMOD load: sends FILES round-robin as RESPMOD requests. Returns null.
void* respmod_worker(void* unused);
// REQMOD load: sends GET requests for URLS entries as REQMOD requests.
// Needs URLS_COUNT >= 1. Returns null.
void* reqmod_worker(void* unused);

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

// ---------------------------------------------------------------------------
// Shared rules

// The shared generator's largest value (rand() on this platform).
inline constexpr int DRAW_MAX = 2147483647;

// Index below n chosen by the draw r (0 .. DRAW_MAX): the integer part of
// r / DRAW_MAX * n in double precision, n itself taken as n - 1. Pure.
int index_for_draw(int r, int n);
// A fresh draw turned into an index below n (n >= 1). Caller holds statsmtx.
int random_index(int n) VL_REQUIRES(statsmtx);
// One value of the shared generator. Caller holds statsmtx.
int draw_random() VL_REQUIRES(statsmtx);

// The X-Client-IP line for the next exchange, drawn under statsmtx, or null
// when the table holds none. The line stays owned by the table.
const std::string* pick_xclient_header() VL_EXCLUDES(statsmtx);
// Adds the ICAP extras to `request`: one X-Client-IP line, then the -x lines.
void add_icap_extras(vl_request* request) VL_EXCLUDES(statsmtx);

// Body source: `source` points at an open file descriptor (int). One read of
// at most `size` bytes: the count, -2 at the end of the file, -1 on error.
int body_read_callback(void* source, char* buffer, int size);
// Body sink: keeps nothing and takes every byte (returns `length`).
int body_discard_callback(void* sink, const char* buffer, int length);

// "Date: " and the ctime_r text of t without its newline.
std::string date_line(time_t t);
// The ctime_r text of t without its newline (24 characters).
std::string ctime_text(time_t t);

// Request URL of a RESPMOD exchange composed from `base_url` (may be null)
// and the file path: base_url + ("/" unless path starts with "/") + path, or
// "file://" + path without a base. Composed whole, never cut; control bytes
// (below 0x20, and 0x7f) are written as %XX so that a file name holding a
// line break still gives one request line.
std::string compose_file_url(const char* base_url, std::string_view path);
// Request line of a REQMOD exchange: "GET <url> HTTP/1.1" when the URL holds
// "://", else "GET http://<url> HTTP/1.1". Composed whole, never cut.
std::string reqmod_request_line(std::string_view url);

// Classification of a finished exchange, from the exchange's result and the
// bytes it sent: 1 served (result > 0), -1 hard failure (something went out),
// 0 soft failure (nothing went out). Pure.
int outcome_of(int result, int64_t bytes_sent);
// Applies the classification: sets *keep_alive, adds the byte counts of a
// served exchange under statsmtx, logs a failure. Returns the outcome.
int classify_exchange(int result, const vl_request& request, int* keep_alive) VL_EXCLUDES(statsmtx);

// How an exchange's outcome is counted.
enum class CountMode {
  kServedOnly,     // RESPMOD: served ones count and draw; failures only count as failures
  kEveryExchange,  // REQMOD: every exchange counts in requests_stats and draws
};
// Counts `outcome` under statsmtx. Returns the value drawn with the count, or
// -1 when none is drawn (a failure in kServedOnly mode).
int count_outcome(int outcome, CountMode mode) VL_EXCLUDES(statsmtx);

// What a worker does after a served exchange.
enum class Reuse { kEnd, kDrop, kKeep };
// Connection reuse policy: the run is stopping -> kEnd; the server will not
// keep the connection -> kDrop; the draw r gives d = r / DRAW_MAX * 10 of
// 3, 5 or 7 -> kDrop (random drop); else kKeep. Pure.
Reuse reuse_decision(bool the_end, int keep_alive, int r);
// True when the draw r picks a random drop (d of 3, 5 or 7). Pure.
bool random_drop(int r);
