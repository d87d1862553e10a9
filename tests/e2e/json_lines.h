// Reading a pellidor --json file in the end-to-end tests: json_lines.py reads
// it with Python's json module, as another program would, checks its layout
// and prints "name=value" lines of what the tests compare.
#pragma once

#include <chrono>
#include <map>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "support/paths.h"
#include "support/process.h"

namespace pellidor::test {

// What json_lines.py printed: name -> value text. Empty, after a test
// failure, when the script rejected the file.
inline std::map<std::string, std::string> ReadJsonLines(const std::string& path) {
  const RunResult r =
      Run("/usr/bin/env", {"python3", source_dir() + "/tests/e2e/json_lines.py", path},
          std::chrono::seconds(30));
  EXPECT_EQ(r.status.code, 0) << r.err;
  std::map<std::string, std::string> out;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) {
    const size_t eq = line.find('=');
    if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return out;
}

// The value of `key` as a number; a test failure and -1 when it is missing.
inline int64_t Num(const std::map<std::string, std::string>& m, const std::string& key) {
  auto it = m.find(key);
  if (it == m.end()) {
    ADD_FAILURE() << "no " << key;
    return -1;
  }
  return std::stoll(it->second);
}

}  // namespace pellidor::test
