// pellidor/output_files: the files --json and --log write, opened by the
// rules of base/output_file.h (--overwrite lets them replace a regular
// file), after checking that neither is also an input of the run (the -urls
// list, a file to send) and that they are not one file, by device and
// inode (a file not there yet by its directory's and its name). Character
// devices such as /dev/null are never the same file as anything.
//
// Thread safety: main thread, before any worker starts.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/output_file.h"

// What to open and what it must not be.
struct OutputRequest {
  const char* json_path = nullptr;  // --json; null: none
  const char* log_path = nullptr;   // --log; null: none
  bool overwrite = false;           // --overwrite
  struct Input {
    std::string path;
    const char* what;  // "the -urls list", "the file to send"
  };
  std::vector<Input> inputs;
};

// The outputs, opened, or why not.
struct OpenedOutputs {
  std::unique_ptr<vl_output_file> json;  // null without --json
  std::unique_ptr<vl_output_file> log;   // null without --log
  // -1: both opened as asked; else the exit status: 255 when an output is
  // an input or both outputs are one file, 1 when a file cannot be opened.
  int status = -1;
  std::string error;  // the message when status is not -1 (no newline)
};

OpenedOutputs open_outputs(const OutputRequest& request);
