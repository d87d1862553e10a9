// run: the run's state, below the workers and the program: settings, file
// list, statistics counters, locks and the stop flag. The workers (load)
// write the counters; the program (src/pellidor) sets the settings and
// prints the counters.
//
// Contract: the settings, FILES and the header tables are written only by the
// option actions while the command line is parsed, on the main thread, before
// any worker exists; afterwards every thread reads them without a lock.
// The counters change only while statsmtx is held and are read by the monitor
// without it (each an atomic, read relaxed). file_indx is guarded by filemtx.
// The two locks are never held together, and never across a library call, a
// sleep, a file operation or output.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "base/base.h"

// ---------------------------------------------------------------------------
// Settings (set from the command line; defaults as shown)

// Host name of the ICAP server. Default "localhost". Option -i.
extern const char* servername;
// TCP port of the ICAP server. Default 1344. Option -p.
extern int PORT;
// ICAP service name. Default "echo". Option -s.
extern const char* service;
// Path of the URL list file, or null. Default null. Option -urls.
extern const char* URLS_FILE;
// Base of the request URLs of RESPMOD requests, or null. Default null. Option -bU.
extern const char* BASE_URL;
// Nonzero: REQMOD mode; 0: RESPMOD mode. Default 0. Option -req.
extern int DoReqmod;
// Request limit checked by the monitor once a second; 0: no limit; a negative
// value counts as reached at the first check. Default 100. Option -m.
extern int MAX_REQUESTS;
// Number of worker threads. Default 10. Option -t.
extern int threadsnum;
// Time-out in seconds for connecting and for every wait of an exchange.
// Default 30. Option --timeout.
extern int CONN_TIMEOUT;
// Nonzero once -V or -VV was seen: main ends right after parsing. Default 0.
extern int VERSION_MODE;
// Nonzero once -p was given. Default 0: PORT is then 1344, or 11344 with TLS.
extern int PORT_GIVEN;

// ICAP over TLS. Nonzero: every connection speaks TLS. Default 0. Option
// --tls (also implied by the other --tls-* options).
extern int USE_TLS;
// PEM file of the CAs trusted for the server's certificate, or null (the
// system's store). Default null. Option --tls-ca.
extern const char* TLS_CA_FILE;
// Nonzero: the server's certificate is not checked. Default 0. Option
// --tls-insecure.
extern int TLS_INSECURE;
// PEM client certificate and key, or null. Default null. Options --tls-cert,
// --tls-key (both or neither).
extern const char* TLS_CERT_FILE;
extern const char* TLS_KEY_FILE;

// ---------------------------------------------------------------------------
// File list (RESPMOD mode)

// Paths of the files to send, in command-line order; empty until the first
// positional argument. Entries live until the process ends.
extern std::vector<std::string> FILES;
// Entries in use in FILES. Default 0.
extern int FILES_NUMBER;
// Entries reserved in FILES: 0, then 1024, growing by 1024.
extern int FILES_SIZE;

// Option action of the positional arguments: appends argv[0] to FILES.
// `setdata` must be &FILES (the process aborts otherwise). 1 when added, 0
// when the argument is missing.
int cfg_files_to_use(const char* name, const char** argv, void* setdata);

// ---------------------------------------------------------------------------
// Locks, round-robin position, stop flag

// Guards file_indx only.
extern vl_mutex filemtx;
// Guards the statistics updates and the shared random generator (rand()).
extern vl_mutex statsmtx;
// Next index into FILES, 0 .. FILES_NUMBER-1. Default 0.
extern int file_indx VL_GUARDED_BY(filemtx);

// 0 until the run is to stop, then 1 (set once, by the main thread, with
// begin_stop, which request_stop in run/pace.h calls before it wakes the
// workers' waits).
extern std::atomic<int> _THE_END;
// 0 while the run goes on; once a stop has begun, the steady-clock time
// (nanoseconds, as std::chrono::steady_clock::now().time_since_epoch()) by
// which every exchange and connect under way ends, as a failure: one
// CONN_TIMEOUT after the stop began. The workers hand its address to every
// request record and connect (the client layer reads it before each wait).
extern std::atomic<int64_t> STOP_DEADLINE;
// Begins a stop: STOP_DEADLINE to now + CONN_TIMEOUT, then _THE_END to 1.
// A second call (SIGINT during the stop at the limit) keeps the first
// deadline, so every stop ends within one time-out of its start.
void begin_stop();

// ---------------------------------------------------------------------------
// Statistics counters (zero at start; updated under statsmtx, read without it)

// Served exchanges (a 2xx answer read whole), in both modes.
extern std::atomic<int> requests_stats;
// Exchanges that failed after part of the request went out (hard failures).
extern std::atomic<int> failed_requests_stats;
// Exchanges that failed before anything went out, or whose file would not open.
extern std::atomic<int> soft_failed_requests_stats;
// Bytes received from the server over all served exchanges.
extern std::atomic<uint64_t> in_bytes_stats;
// Bytes sent to the server over all served exchanges.
extern std::atomic<uint64_t> out_bytes_stats;
// Write errors; nothing changes it, so it stays 0.
extern std::atomic<int> req_errors_rw;

// Time the run started, seconds since the epoch. Set once by main.
extern time_t START_TIME;

// ---------------------------------------------------------------------------
// The end after a failed connect

// What the program shows of the run when a failed connect ends the process
// (its report): called once, by the worker that met the failure, after the
// failure's messages and right before the process ends with status 255.
// Null (the default): nothing. Installed by the program before any worker
// starts; must be safe to call beside running workers.
using FatalExitReport = void (*)();
extern FatalExitReport fatal_exit_report;

// ---------------------------------------------------------------------------
// Reset

// Puts the settings, the file list, the round-robin position, the stop flag,
// the counters, the header tables (run/header_options.h) and the log level
// back to their start-up values. For tests and fuzz targets that use the run
// state many times in one process; only while no worker runs.
void reset_run_state();
