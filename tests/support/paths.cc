/*
 * Gives the tests the places of the two programs and the source tree, the programs' from the
 * environment first and otherwise from the build.
 */
#include "paths.h"

#include <cstdlib>

#ifndef PELLIDOR_BIN_PATH
#define PELLIDOR_BIN_PATH ""
#endif
#ifndef PELLIDOR_ECHO_BIN_PATH
#define PELLIDOR_ECHO_BIN_PATH ""
#endif
#ifndef PELLIDOR_SOURCE_DIR
#define PELLIDOR_SOURCE_DIR ""
#endif

namespace pellidor::test {
namespace {

std::string FromEnv(const char* name, const char* fallback) {
  // A variable set to nothing counts as unset, so the compiled-in path still applies.
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::string(v) : std::string(fallback);
}

}  // namespace

std::string pellidor_path() {
  return FromEnv("PELLIDOR_BIN", PELLIDOR_BIN_PATH);
}
std::string echo_path() {
  return FromEnv("PELLIDOR_ECHO_BIN", PELLIDOR_ECHO_BIN_PATH);
}
std::string source_dir() {
  return PELLIDOR_SOURCE_DIR;
}

}  // namespace pellidor::test
