// option_args: what the program's option actions share: the argument of an
// option, refused with the usual message when it is missing, and the run's
// Settings behind a `void*` target.
//
// Thread safety: main thread only, while the command line is parsed.
#pragma once

#include "base/base.h"
#include "run/settings.h"

// The argument of option `name`, or null after "Missing argument for
// option NAME" at level 1.
inline const char* argument_of(const char* name, const char** argv) {
  if (argv == nullptr || argv[0] == nullptr) {
    debug_print(1, "Missing argument for option %s\n", name);
    return nullptr;
  }
  return argv[0];
}

// The Settings an action's target points to (the target must be one).
inline Settings& settings_of(void* setdata) {
  return *static_cast<Settings*>(setdata);
}
