// modes: --merge, --csv, --percentiles.
#include "modes.h"

#include <iostream>

#include "exports.h"
#include "merge.h"

namespace {

// Each action holds `args` by reference, so the ModeArgs must outlive the parsing. The last mode
// given wins in `args.mode`, but `modes_given` counts each occurrence, which lets run_mode refuse
// `--merge --csv` instead of quietly running one of them.
cli::Action set_mode(ModeArgs& args, Mode m) {
  return [&args, m](const cli::Occurrence&) {
    args.mode = m;
    ++args.modes_given;
    return cli::Verdict::kAccept;
  };
}

}  // namespace

void add_mode_options(cli::Spec& spec, ModeArgs& args) {
  spec.options.push_back({"--merge", nullptr, "", set_mode(args, Mode::kMerge), ""});
  spec.options.push_back({"--csv", nullptr, "", set_mode(args, Mode::kCsv), ""});
  spec.options.push_back({"--percentiles", nullptr, "", set_mode(args, Mode::kPercentiles), ""});
  spec.options.push_back({"--timing", "NAME", "",
                          [&args](const cli::Occurrence& o) {
                            args.timing = o.value;
                            return cli::Verdict::kAccept;
                          },
                          ""});
}

int run_mode(const ModeArgs& args, const std::vector<std::string>& inputs,
             const std::function<bool(const std::string&)>& write) {
  if (args.modes_given > 1) {
    std::cerr << "pellidor-report: --merge, --csv and --percentiles go alone\n";
    return 2;
  }
  // Inputs are counted before the branches below, because the exports read `inputs[0]`; only a
  // merge may take another number of files.
  if (args.mode != Mode::kMerge && inputs.size() != 1) {
    std::cerr << "pellidor-report: --csv and --percentiles read one run file\n";
    return 2;
  }
  std::optional<std::string> text;
  std::string error;
  if (args.mode == Mode::kMerge) {
    auto r = pellidor::report::merge_shards(inputs);
    // Warnings are printed before the result is looked at, so they reach the user even when the
    // merge then yields no text.
    for (const std::string& w : r.warnings) std::cerr << "pellidor-report: warning: " << w << "\n";
    text = std::move(r.text);
    error = std::move(r.error);
  } else {
    // Any mode but kMerge and kCsv lands in the percentiles branch, so run_mode expects a mode
    // other than kPage.
    auto r = args.mode == Mode::kCsv ? pellidor::report::csv_of_run(inputs[0])
                                     : pellidor::report::percentiles_of_run(inputs[0], args.timing);
    text = std::move(r.text);
    error = std::move(r.error);
  }
  if (!text) {
    std::cerr << "pellidor-report: " << error << "\n";
    return 1;
  }
  return write(*text) ? 0 : 1;
}
