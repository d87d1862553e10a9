// paths: where the binaries under test and the source tree are.
//
// The paths are compiled in from the build (CMake generator expressions).
// The environment variables PELLIDOR_BIN and PELLIDOR_ECHO_BIN override
// them, for running the tests against binaries built elsewhere.
#pragma once

#include <string>

namespace pellidor::test {

// The pellidor binary; empty when the build has none.
std::string pellidor_path();
// The pellidor-echo binary; empty when the build has none.
std::string echo_path();
// The top of the source tree (no trailing slash).
std::string source_dir();

}  // namespace pellidor::test
