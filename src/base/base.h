// base: what every layer of pellidor and pellidor-echo may use, and nothing of
// ICAP: the debug log, threads with a small stack, and an annotated mutex
// (output files in base/output_file.h, owned descriptors in base/unique_fd.h).
// The command-line parser all three programs share is base/cli.h; the --slo
// grammar pellidor and pellidor-report share is base/slo_expr.h.
//
// Thread safety: `debug_print` may be called from any thread; the log globals
// are written before threads start and only read afterwards. A vl_mutex is
// shared by design; vl_thread handles belong to the thread that started them.
#pragma once

#include <pthread.h>

#include <memory>

#include "base/thread_annotations.h"

// ---------------------------------------------------------------------------
// Logging

// Current log level: `debug_print(level, ...)` writes when level <= this.
// Default 1. Written before workers start (command line), only read afterwards.
extern int VL_DEBUG_LEVEL;
// Nonzero: `debug_print` also prints each message to standard output.
// Default 0; programs only read it.
extern int VL_DEBUG_STDOUT;

// Log hook: called with a null context, a printf format and its arguments.
using vl_log_hook = void (*)(void* context, const char* format, ...);
// The installed hook, or null (messages then go nowhere). Programs install one
// before starting threads.
extern vl_log_hook __log_error;

// Writes the formatted message through `__log_error` (and to standard output
// when VL_DEBUG_STDOUT is set) when VL_DEBUG_LEVEL >= level. The format must
// be a literal: texts from outside go in as "%s" arguments. Thread-safe; a
// message is formatted once and handed over whole.
void debug_print(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// ---------------------------------------------------------------------------
// Threads and mutexes

// Handle of a started thread.
struct vl_thread {
  pthread_t id;
};
using vl_thread_body = void* (*)(void*);

// Starts body(arg) on a new thread with a 128 KiB stack (the load runs
// thousands). On success stores the handle in *slot and returns 1; on failure
// leaves *slot empty and returns 0 (the reason at level 3).
int vl_thread_create(std::unique_ptr<vl_thread>* slot, vl_thread_body body, void* arg);
// Waits until the thread has ended. Returns 1, or 0 when it cannot be joined.
int vl_thread_join(const vl_thread& thread);

// A POSIX mutex, ready from its construction (static initialiser, so a
// global one is usable before main). Neither copied nor moved: threads hold
// its address. vl_thread_mutex_destroy ends it; vl_thread_mutex_init makes a
// destroyed one usable again and does nothing to a live one.
class VL_CAPABILITY("mutex") vl_mutex {
 public:
  vl_mutex() = default;
  vl_mutex(const vl_mutex&) = delete;
  vl_mutex& operator=(const vl_mutex&) = delete;

  void lock() VL_ACQUIRE() { pthread_mutex_lock(&native_); }
  void unlock() VL_RELEASE() { pthread_mutex_unlock(&native_); }
  // For pthread_cond_wait and its kin, with the mutex held.
  pthread_mutex_t* native() { return &native_; }

 private:
  friend int vl_thread_mutex_init(vl_mutex* m);
  friend int vl_thread_mutex_destroy(vl_mutex* m);
  pthread_mutex_t native_ = PTHREAD_MUTEX_INITIALIZER;
  bool live_ = true;
};

// Scoped lock of a vl_mutex.
class VL_SCOPED_CAPABILITY vl_mutex_lock {
 public:
  explicit vl_mutex_lock(vl_mutex& m) VL_ACQUIRE(m) : m_(m) { m_.lock(); }
  ~vl_mutex_lock() VL_RELEASE() { m_.unlock(); }
  vl_mutex_lock(const vl_mutex_lock&) = delete;
  vl_mutex_lock& operator=(const vl_mutex_lock&) = delete;

 private:
  vl_mutex& m_;
};

int vl_thread_mutex_init(vl_mutex* m);     // 1 on success (also when already live)
int vl_thread_mutex_destroy(vl_mutex* m);  // 1 on success; 0 when null or not live
