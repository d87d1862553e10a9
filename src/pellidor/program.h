// program: what main is made of, above the workers: the option table, the
// log hook, the statistics report, the help text, the checks of the command
// line and the start-up check of the files to send.
//
// Thread safety: the option table is applied on the main thread before any
// worker exists, into the Settings it was built for. print_statistics may
// run beside the workers: it reads the counters relaxed and prints one block
// under the standard output's lock.
// The help and the checks run on the main thread before any worker exists.
// Their messages go through debug_print at level 1 (so -d 0 silences them);
// the help text goes to standard output.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "icapclient/icapclient.h"
#include "pellidor/measure_session.h"
#include "run/run.h"
#include "run/settings.h"

// The option rows, followed by an all-null row, whose targets are fields of
// `settings` and `measure` (both must outlive the rows' use).
std::vector<vl_option> option_rows(Settings& settings, MeasureSettings& measure);

// Log hook: writes the formatted message to standard error, nothing added.
void log_to_stderr(void* context, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Prints the statistics report of the run (`settings`, `state`) and the
// running time on standard output, as one block.
void print_statistics(const Settings& settings, const RunState& state);

// True when the command line asks for help: "-h" or "--help" in the place of
// an option. Option arguments are skipped as the parser skips them, so in
// "-x -h" the "-h" is a header text, not a request for help.
bool help_requested(int argc, char** argv, const vl_option* table);

// Prints the help on standard output: one line saying what the program
// does, the usage with every option of `table` and its default (read from
// `defaults`, the settings before the command line is applied), and a
// pointer to the manual page.
void print_help(const char* progname, const vl_option* table, const Settings& defaults);

// Option action of -p: a whole number (as vl_cfg_set_int takes it) from 1
// to 65535, stored in the `int` at `setdata`. Anything else is refused with
// a message at level 1 and leaves the target unchanged.
int cfg_set_port(const char* name, const char** argv, void* setdata);

// The line that says what input an accepted parse still lacks: the URL list
// in REQMOD mode (`reqmod` true), a file in RESPMOD mode. No newline.
const char* missing_input_message(bool reqmod);

// Tries to open each distinct path of `files` for reading, now, and logs at
// level 1 "warning: cannot read PATH: REASON" for each one that cannot be
// (a directory counts as unreadable), then one more line when none can.
// Opens with O_NONBLOCK, so a FIFO never blocks the check. Returns the
// number of distinct paths that can be read.
size_t warn_unreadable_files(const std::vector<std::string>& files);

// Descriptors a run of `workers` may hold at once beyond the workers' own:
// standard streams, the URL list, the measurement files, the stop's and the
// signals' descriptors, the resolver's files.
inline constexpr int kDescriptorMargin = 32;
// Descriptors a run of `workers` may hold at once: a socket per worker, one
// per distinct file sent (each is opened once for all workers), plus
// kDescriptorMargin.
long descriptors_needed(int workers, size_t files);
// Threads of a run beyond its workers: the main thread, the measurement
// writers and room for the libraries'.
inline constexpr int kThreadMargin = 8;
// Makes room for the run's workers in the process's limits before any
// starts. The workers plus kThreadMargin must fit under threads-max and
// pid_max (/proc/sys/kernel) and, but for root, under the hard RLIMIT_NPROC;
// descriptors_needed must fit under the hard RLIMIT_NOFILE. A soft limit
// below the need is raised to it (a note at level 2; a warning at level 1
// when the raise fails, and the run goes on). -1 when the run can go on;
// 255 after one message at level 1 with the numbers (needed, available and
// which limit) when it cannot.
int fit_workers_in_limits(const Settings& settings);
