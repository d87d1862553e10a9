// Threads with their small stack, and the annotated mutex.
#include "base/base.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <memory>
#include <vector>

namespace {

// Starts 300 threads that each add 1 to a shared counter and joins them before reading it, so the
// sum is exact. Then it checks that a missing body is refused and that a scoped lock holds its
// mutex just until the block ends.
std::atomic<int> g_ran{0};
void* Body(void* arg) {
  g_ran += *static_cast<int*>(arg);
  char stack[32 * 1024];  // the stack has room for real work
  stack[0] = 1;
  return stack[0] ? nullptr : arg;
}

TEST(BaseThreads, ThreadsAndMutexes) {
  constexpr int kThreads = 300;
  int one = 1;
  std::vector<std::unique_ptr<vl_thread>> slots(kThreads);
  for (auto& slot : slots) ASSERT_EQ(vl_thread_create(&slot, Body, &one), 1);
  for (auto& slot : slots) EXPECT_EQ(vl_thread_join(*slot), 1);
  EXPECT_EQ(g_ran.load(), kThreads);
  std::unique_ptr<vl_thread> empty;
  EXPECT_EQ(vl_thread_create(&empty, nullptr, nullptr), 0);
  EXPECT_EQ(empty, nullptr);

  vl_mutex m;
  ASSERT_EQ(vl_thread_mutex_init(&m), 1);
  {
    vl_mutex_lock lock(m);
    EXPECT_NE(pthread_mutex_trylock(m.native()), 0);
  }
  EXPECT_EQ(pthread_mutex_trylock(m.native()), 0);
  // The successful trylock above took the mutex, and destroying a locked one is undefined.
  pthread_mutex_unlock(m.native());
  EXPECT_EQ(vl_thread_mutex_destroy(&m), 1);
}

}  // namespace
