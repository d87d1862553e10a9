// pellidor-report: turns the --json files of pellidor runs into one HTML page.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "output.h"
#include "page.h"
#include "run_file.h"

namespace {

const char* kUsage =
    "usage: pellidor-report RUN.json [MORE.json ...] -o FILE\n"
    "Writes one self-contained HTML page for the runs, the first as the baseline.\n"
    "  -o FILE, --output FILE  the page to write (required; - for standard output)\n"
    "  --title TEXT            the page's title (default: the runs' file names)\n"
    "  -h, --help              this text\n"
    "  -V, --version           the version\n";

struct Args {
  std::vector<std::string> inputs;
  std::string output;
  std::string title;
};

// Parses the command line; returns the exit status to stop with, or -1 to go on.
int parse_args(int argc, char** argv, Args& a) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&](std::string& out) {
      if (i + 1 >= argc) {
        std::cerr << "pellidor-report: " << arg << " needs a value\n" << kUsage;
        return false;
      }
      out = argv[++i];
      return true;
    };
    if (arg == "-h" || arg == "--help") {
      std::cout << kUsage;
      return 0;
    } else if (arg == "-V" || arg == "--version") {
      std::cout << "pellidor-report " << PROJECT_VERSION << "\n";
      return 0;
    } else if (arg == "-o" || arg == "--output") {
      if (!value(a.output)) return 2;
    } else if (arg == "--title") {
      if (!value(a.title)) return 2;
    } else if (arg.size() > 1 && arg[0] == '-') {
      std::cerr << "pellidor-report: unknown option " << arg << "\n" << kUsage;
      return 2;
    } else {
      a.inputs.push_back(arg);
    }
  }
  if (a.inputs.empty() || a.output.empty()) {
    std::cerr << "pellidor-report: "
              << (a.inputs.empty() ? "no run file given" : "no -o FILE given") << "\n"
              << kUsage;
    return 2;
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  Args args;
  if (int status = parse_args(argc, argv, args); status >= 0) return status;
  std::vector<pellidor::report::Run> runs;
  for (const std::string& path : args.inputs) {
    auto loaded = pellidor::report::load_run(path);
    if (!loaded.run) {
      std::cerr << "pellidor-report: " << loaded.error << "\n";
      return 1;
    }
    for (const std::string& w : loaded.run->warnings)
      std::cerr << "pellidor-report: warning: " << w << "\n";
    runs.push_back(std::move(*loaded.run));
  }
  pellidor::report::ReportOptions options;
  options.title = args.title;
  return pellidor::report::write_page(args.output, pellidor::report::render_report(runs, options),
                                      args.inputs)
             ? 0
             : 1;
}
