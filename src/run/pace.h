// run/pace: the settings that shape the load (the workers' pauses, the
// connection drops, the gap between worker starts, the open-loop rate) and
// bound the run (duration, time-outs, warm-up), the counter of missed
// starts, and the stop signal the workers' waits listen to.
//
// Contract: the settings are written only by the option actions while the
// command line is parsed, on the main thread, before any worker exists;
// afterwards every thread reads them without a lock. RUN_START_US is set by
// main once, before the first worker starts. request_stop is called by the
// main thread; the waits may run on any thread at once.
#pragma once

#include <atomic>
#include <cstdint>

#include "base/base.h"

// ---------------------------------------------------------------------------
// Pace settings (set from the command line; defaults as shown)

// Pause between two exchanges on a kept connection, milliseconds. Default
// 500. Option --pause. Not used with an open-loop rate (the schedule sets
// the starts).
extern int PAUSE_MS;
// Wait after a dropped connection before the next connect, milliseconds.
// Default 1000. Option --reconnect-wait. Not used with an open-loop rate.
extern int RECONNECT_WAIT_MS;
// The draw of a served exchange's reuse decision picks a drop with this
// probability (0 .. 1). Negative (the default, -1): the fixed rule of the
// draw's tenth being 3, 5 or 7 (load/rules.h). Option --drop-share.
extern double DROP_SHARE;
// Gap between two worker starts, milliseconds; the main thread also waits
// this long after the last start. Negative (the default, -1): the mode's
// own, 1000 in REQMOD mode and 0 in RESPMOD mode. Option --stagger.
extern int STAGGER_MS;
// Nonzero: a dropped connection is closed with a FIN (close without
// linger); 0 (the default): with a reset, leaving no TIME_WAIT behind.
// Option --close graceful|reset.
extern int CLOSE_GRACEFUL;

// ---------------------------------------------------------------------------
// Open-loop rate and bounds

// Exchanges per second over the whole run, shared evenly by the workers on
// a fixed schedule of intended starts; 0 (the default): no schedule, the
// workers follow the pauses. Option -R / --rate.
extern double RATE;
// Seconds over which the rate rises linearly from 0 to RATE at the start of
// the run; 0 (the default): the full rate from the start. Option --ramp.
extern double RAMP_S;
// Seconds after which the run ends (the stop of the request limit, with its
// own message); 0 (the default): no duration. Option -D / --duration.
extern double DURATION_S;
// Seconds at the start of the run left out of the latency figures and the
// JSON totals; 0 (the default): none. Option --warmup.
extern double WARMUP_S;

// Seconds within which a whole exchange must end, else it fails with a
// time-out; 0 (the default): no bound beyond the silence time-out. Option
// --exchange-deadline.
extern double EXCHANGE_DEADLINE_S;

// True when an open-loop rate was asked.
inline bool open_loop() {
  return RATE > 0;
}
// The stagger in force: STAGGER_MS, or the mode's default when negative.
int stagger_ms(bool reqmod);

// ---------------------------------------------------------------------------
// Clock, start, stop

// Monotonic microseconds since an unspecified start (the clock of
// std::chrono::steady_clock and CLOCK_MONOTONIC).
int64_t mono_now_us();
// Monotonic time the run started (just before the first worker start), us.
// 0 until main sets it.
extern int64_t RUN_START_US;
// Monotonic time request_stop first ran, us; 0 before.
extern std::atomic<int64_t> RUN_STOP_US;

// Records RUN_STOP_US, begins the stop (begin_stop in run/run.h: the stop
// deadline, then _THE_END) and wakes every thread in a stop wait. Later
// calls keep the first stop time and deadline.
void request_stop();
// Waits until the monotonic time `until_us` or the stop, whichever comes
// first. True when the run is stopping (also when it already was).
bool wait_for_stop_until(int64_t until_us);
// The same for `ms` milliseconds from now; ms <= 0 only looks at the flag.
bool wait_for_stop_ms(int ms);
// A descriptor that becomes readable when request_stop runs, for a wait in
// poll() that is to end at the stop; it stays readable until the state is
// reset. Made when the program starts, never closed; -1 when it could not be
// made (then only the waits above end at the stop).
int stop_wake_fd();

// ---------------------------------------------------------------------------
// Counter

// Intended starts of the open-loop schedule that did not begin on time:
// begun after the worker's next intended start had come, or never begun
// although due before the stop. Changed by the workers with relaxed atomic
// additions (no lock), read relaxed. 0 without a rate.
extern std::atomic<uint64_t> missed_stats;

// Puts every setting and the counter above back to its start-up value (part
// of reset_run_state). Only while no worker runs.
void reset_pace_state();
