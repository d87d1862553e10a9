// Collects what debug_print hands to the log hook, so a test can assert on
// the exact messages of a call.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <string>

#include "base/base.h"

class LogCapture {
 public:
  // Installs the capturing hook and sets the log level; the previous hook and
  // level come back when the capture ends.
  explicit LogCapture(int level = 1) : saved_hook_(__log_error), saved_level_(VL_DEBUG_LEVEL) {
    text().clear();
    __log_error = &Hook;
    VL_DEBUG_LEVEL = level;
  }
  ~LogCapture() {
    __log_error = saved_hook_;
    VL_DEBUG_LEVEL = saved_level_;
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Everything logged since the capture began (or since the last Take).
  std::string Take() {
    std::string all;
    all.swap(text());
    return all;
  }

 private:
  static std::string& text() {
    static std::string t;
    return t;
  }
  static void Hook(void* /*context*/, const char* format, ...) {
    char buf[4096];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    text() += buf;
  }

  vl_log_hook saved_hook_;
  int saved_level_;
};
