// pellidor-report: turns the --json files of pellidor runs into one HTML page.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include "base/cli.h"
#include "modes.h"
#include "output.h"
#include "page.h"
#include "run_file.h"

namespace {

const char* kUsage =
    "usage: pellidor-report RUN.json [MORE.json ...] -o FILE\n"
    "Writes one self-contained HTML page for the runs, the first as the baseline.\n"
    "  -o FILE, --output FILE  the page to write (required; - for standard output)\n"
    "  --title TEXT            the page's title (default: the runs' file names)\n"
    "  --merge                 merge the shards' files (A.json B.json ...) into the run file -o\n"
    "  --csv                   write RUN.json's per-second lines as CSV to -o\n"
    "  --percentiles           print RUN.json's percentile distribution (HdrHistogram layout)\n"
    "  --timing NAME           the timing of --percentiles (default exchange)\n"
    "  -h, --help              this text\n"
    "  -V, --version           the version\n";

// The option actions write straight into these fields through references, so the object must stay
// in place while the command line is parsed.
struct Args {
  std::vector<std::string> inputs;
  std::string output;
  std::string title;
  ModeArgs mode;  // --merge, --csv, --percentiles (modes.h)
};

// An action that prints `text` on standard output and ends the parse.
cli::Action print_and_stop(std::string text) {
  // The text is moved into the action, which therefore does not depend on the caller's string.
  // Stopping makes parse_args return 0, so help and version count as success.
  return [text = std::move(text)](const cli::Occurrence&) {
    std::cout << text;
    return cli::Verdict::kStop;
  };
}

// The action keeps a reference to out, which must outlive the parse. It assigns, so a later call
// overwrites an earlier value.
cli::Action set_text(std::string& out) {
  return [&out](const cli::Occurrence& o) {
    out = o.value;
    return cli::Verdict::kAccept;
  };
}

// Parses the command line; returns the exit status to stop with, or -1 to go on.
int parse_args(int argc, char** argv, Args& a) {
  const std::string version = std::string("pellidor-report ") + PROJECT_VERSION + "\n";
  cli::Spec spec;
  spec.options = {
      {"-h", nullptr, "", print_and_stop(kUsage), ""},
      {"--help", nullptr, "", print_and_stop(kUsage), ""},
      {"-V", nullptr, "", print_and_stop(version), ""},
      {"--version", nullptr, "", print_and_stop(version), ""},
      {"-o", "FILE", "", set_text(a.output), ""},
      {"--output", "FILE", "", set_text(a.output), ""},
      {"--title", "TEXT", "", set_text(a.title), ""},
  };
  // The assignment above replaces the whole option list, so the mode options have to be added
  // after it.
  add_mode_options(spec, a.mode);
  // Words that are not options are collected in the order given, which matters because the first
  // run is the baseline of the page.
  spec.positional = cli::Option{"RUN.json", nullptr, "",
                                [&a](const cli::Occurrence& o) {
                                  a.inputs.push_back(o.value);
                                  return cli::Verdict::kAccept;
                                },
                                ""};
  spec.messages.unknown_option = "unknown option {word}";
  spec.messages.missing_value = "{word} needs a value";
  const cli::Result parsed = cli::Parse(argc, argv, spec);
  // A stop is not a failure: the text has been printed, and the run ends with status 0 before the
  // checks for missing arguments.
  if (parsed.state == cli::State::kStopped) return 0;
  if (!parsed.ok()) {
    std::cerr << "pellidor-report: " << parsed.message << "\n" << kUsage;
    return 2;
  }
  // Must come before the check below: it lets --percentiles run without -o and print to standard
  // output, while the other modes still require -o.
  if (a.mode.mode == Mode::kPercentiles && a.output.empty()) a.output = "-";
  // When both are missing, only the missing run file is reported.
  if (a.inputs.empty() || a.output.empty()) {
    std::cerr << "pellidor-report: "
              << (a.inputs.empty() ? "no run file given" : "no -o FILE given") << "\n"
              << kUsage;
    return 2;
  }
  // No real exit status is negative here, so main can tell going on from stopping with 0.
  return -1;
}

}  // namespace

// Exits with 2 for a wrong command line, and on the page path with 1 when a run cannot be loaded
// or the page cannot be written, else 0.
int main(int argc, char** argv) {
  Args args;
  if (int status = parse_args(argc, argv, args); status >= 0) return status;
  if (args.mode.mode != Mode::kPage) {
    // The mode produces the text and this callback writes it, so args must stay alive until
    // run_mode returns. Its result becomes the exit status.
    return run_mode(args.mode, args.inputs, [&](const std::string& text) {
      return pellidor::report::write_page(args.output, text, args.inputs);
    });
  }
  std::vector<pellidor::report::Run> runs;
  for (const std::string& path : args.inputs) {
    auto loaded = pellidor::report::load_run(path);
    // One unreadable run ends the program before anything is written, so no page appears with a
    // run left out.
    if (!loaded.run) {
      std::cerr << "pellidor-report: " << loaded.error << "\n";
      return 1;
    }
    // Warnings go to standard error and do not stop the report, which keeps them out of a page
    // written to standard output. They are printed before the run is moved away below.
    for (const std::string& w : loaded.run->warnings)
      std::cerr << "pellidor-report: warning: " << w << "\n";
    runs.push_back(std::move(*loaded.run));
  }
  pellidor::report::ReportOptions options;
  options.title = args.title;
  // The whole page is rendered in memory before write_page is called.
  return pellidor::report::write_page(args.output, pellidor::report::render_report(runs, options),
                                      args.inputs)
             ? 0
             : 1;
}
