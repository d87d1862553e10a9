// modes: what pellidor-report does besides the page: --merge (merge.h),
// --csv and --percentiles (exports.h). Their options join the command-line
// spec; run_mode does the work and hands the text to `write`.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/cli.h"

enum class Mode { kPage, kMerge, kCsv, kPercentiles };

struct ModeArgs {
  Mode mode = Mode::kPage;
  std::string timing = "exchange";  // --timing, for --percentiles
  int modes_given = 0;              // more than one: refused
};

// Adds --merge, --csv, --percentiles and --timing to `spec`, setting `args`.
void add_mode_options(cli::Spec& spec, ModeArgs& args);

// Runs the mode on the input files; the exit status (0, 1 on a refused or
// unreadable input, named on standard error, 2 on a misuse).
int run_mode(const ModeArgs& args, const std::vector<std::string>& inputs,
             const std::function<bool(const std::string&)>& write);
