// program: what main is made of, above the workers: the option table, the
// log hook and the statistics report.
//
// Thread safety: the option table is applied on the main thread before any
// worker exists. print_statistics may run beside the workers: it reads the
// counters relaxed and prints one block under the standard output's lock.
#pragma once

#include "icapclient/icapclient.h"

// The option rows followed by an all-null row.
extern const vl_option options_table[];

// Log hook: writes the formatted message to standard error, nothing added.
void log_to_stderr(void* context, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Prints the statistics report and the running time on standard output, as
// one block.
void print_statistics();
