// The debug log, threads and mutexes.
#include "base/base.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

int VL_DEBUG_LEVEL = 1;
int VL_DEBUG_STDOUT = 0;
vl_log_hook __log_error = nullptr;

void debug_print(int level, const char* format, ...) {
  if (VL_DEBUG_LEVEL < level) return;
  // One read into a local lets the test and the call below use the same pointer.
  vl_log_hook hook = __log_error;
  if (hook == nullptr && !VL_DEBUG_STDOUT) return;
  char small[1024];
  va_list ap;
  va_start(ap, format);
  int n = std::vsnprintf(small, sizeof small, format, ap);
  va_end(ap);
  if (n < 0) return;
  std::string large;
  const char* text = small;
  // vsnprintf returns the length without the closing NUL: 1023 bytes still fit in `small`, while
  // 1024 need the heap copy of 1025.
  if (static_cast<size_t>(n) >= sizeof small) {
    large.resize(static_cast<size_t>(n) + 1);
    // The first pass used up `ap`, so the argument list has to be started again.
    va_start(ap, format);
    std::vsnprintf(large.data(), large.size(), format, ap);
    va_end(ap);
    text = large.c_str();
  }
  // Passed as an argument, so a percent sign in the finished text is not taken for a conversion.
  if (hook) hook(nullptr, "%s", text);
  if (VL_DEBUG_STDOUT) std::fwrite(text, 1, static_cast<size_t>(n), stdout);
}

namespace {
constexpr size_t kThreadStack = 128 * 1024;
}

int vl_thread_create(std::unique_ptr<vl_thread>* slot, vl_thread_body body, void* arg) {
  if (slot == nullptr || body == nullptr) return 0;
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return 0;
  pthread_attr_setstacksize(&attr, kThreadStack);
  auto t = std::make_unique<vl_thread>();
  int rc = pthread_create(&t->id, &attr, body, arg);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    // pthread_create returns its error code instead of setting errno, hence `rc` here.
    debug_print(3, "Cannot start a thread: %s\n", std::strerror(rc));
    slot->reset();
    return 0;
  }
  *slot = std::move(t);
  return 1;
}

int vl_thread_join(const vl_thread& thread) {
  return pthread_join(thread.id, nullptr) == 0;
}

int vl_thread_mutex_init(vl_mutex* m) {
  if (m == nullptr) return 0;
  if (m->live_) return 1;
  if (pthread_mutex_init(&m->native_, nullptr) != 0) return 0;
  m->live_ = true;
  return 1;
}

int vl_thread_mutex_destroy(vl_mutex* m) {
  if (m == nullptr || !m->live_) return 0;
  // A failed destroy leaves `live_` set, so the mutex still counts as usable and a later init does
  // not initialise it twice.
  if (pthread_mutex_destroy(&m->native_) != 0) return 0;
  m->live_ = false;
  return 1;
}
