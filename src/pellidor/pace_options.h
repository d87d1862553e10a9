// The options that shape and bound the load (--pause, --reconnect-wait,
// --drop-share, --stagger, --close, -R/--rate, --ramp, -D/--duration,
// --timeout, --exchange-deadline, --warmup): their actions, which fill the
// fields of the run's Settings (run/settings.h), and the check of how they combine.
//
// Thread safety: main thread only, while the command line is parsed.
#pragma once

#include <string>

#include "run/settings.h"

// Option actions. Each refuses a missing or malformed argument with a
// message at level 1 saying what it takes.
// Milliseconds, 0 .. 86,400,000 (target: int).
int cfg_milliseconds(const char* name, const char** argv, void* setdata);
// A share 0 .. 1, or a percentage "P%" (target: double).
int cfg_share(const char* name, const char** argv, void* setdata);
// "reset" or "graceful" (target: int, set to 0 or 1).
int cfg_close_mode(const char* name, const char** argv, void* setdata);
// A number of seconds or a rate, decimal, above 0 and at most 1e9 (target:
// double).
int cfg_positive_number(const char* name, const char** argv, void* setdata);
// The same, 0 also allowed (target: double).
int cfg_number(const char* name, const char** argv, void* setdata);
// Whole seconds, 1 .. 2,000,000 (target: int).
int cfg_timeout_seconds(const char* name, const char** argv, void* setdata);
// -m: as vl_cfg_set_int into MAX_REQUESTS, and notes that a request limit
// was given (target: the Settings).
int cfg_max_requests(const char* name, const char** argv, void* setdata);
// --pause and --reconnect-wait: as cfg_milliseconds into PAUSE_MS or
// RECONNECT_WAIT_MS, and notes that one was given (target: the Settings).
int cfg_pause(const char* name, const char** argv, void* setdata);
int cfg_reconnect_wait(const char* name, const char** argv, void* setdata);

// --stages "DUR:RATE[,DUR:RATE...]": DUR seconds (a decimal, an optional
// "s"), RATE per second (target: std::vector<RateStage>).
int cfg_stages(const char* name, const char** argv, void* setdata);

// After a parse that succeeded: false, with the reason in *why, when the
// options do not go together (--pause or --reconnect-wait with a rate,
// --ramp without one). Also settles the request limit: with a duration and
// no -m, the run has no request limit.
bool settle_pace_options(Settings& settings, std::string* why);
