// The process-wide OPTIONS cache: one entry per host, port and service,
// fetched by a single thread while the others wait.
#include <pthread.h>
#include <time.h>

#include <unordered_map>

#include "icapclient/internal.h"

namespace icapclient_internal {
namespace {

struct Entry {
  CachedOptions value;
  bool ready = false;     // value holds options
  bool fetching = false;  // a thread runs the OPTIONS exchange now
};

class Cache {
 public:
  Cache() {
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(&changed_, &attr);
    pthread_condattr_destroy(&attr);
  }

  OptionsCache::Lookup Get(const std::string& key, Clock::time_point deadline, CachedOptions* out) {
    // The steady clock counts from the same origin as CLOCK_MONOTONIC.
    const int64_t ns = SteadyNs(deadline);
    const timespec until = {static_cast<time_t>(ns / 1000000000),
                            static_cast<long>(ns % 1000000000)};
    vl_mutex_lock lock(mu_);
    for (;;) {
      Entry& e = map_[key];
      if (e.ready && Clock::now() < e.value.expires) {
        *out = e.value;
        return OptionsCache::Lookup::kFound;
      }
      if (!e.fetching) {
        e.fetching = true;
        return OptionsCache::Lookup::kFetch;
      }
      if (Wait(&until) == ETIMEDOUT) {
        // One last look: the fetch may have ended just now.
        Entry& again = map_[key];
        if (again.ready && Clock::now() < again.value.expires) {
          *out = again.value;
          return OptionsCache::Lookup::kFound;
        }
        return OptionsCache::Lookup::kTimedOut;
      }
    }
  }

  void Store(const std::string& key, const CachedOptions& value) {
    {
      vl_mutex_lock lock(mu_);
      Entry& e = map_[key];
      e.value = value;
      e.ready = true;
      e.fetching = false;
    }
    pthread_cond_broadcast(&changed_);
  }

  void Abandon(const std::string& key) {
    {
      vl_mutex_lock lock(mu_);
      map_[key].fetching = false;
    }
    pthread_cond_broadcast(&changed_);
  }

  void Clear() {
    vl_mutex_lock lock(mu_);
    map_.clear();
  }

 private:
  int Wait(const timespec* until) VL_REQUIRES(mu_) {
    return pthread_cond_timedwait(&changed_, mu_.native(), until);
  }

  vl_mutex mu_;
  pthread_cond_t changed_;
  std::unordered_map<std::string, Entry> map_ VL_GUARDED_BY(mu_);
};

Cache& TheCache() {
  static Cache* cache = new Cache();  // never destroyed: threads may outlive exit()
  return *cache;
}

}  // namespace

OptionsCache::Lookup OptionsCache::Get(const std::string& key, Clock::time_point until,
                                       CachedOptions* out) {
  return TheCache().Get(key, until, out);
}
void OptionsCache::Store(const std::string& key, const CachedOptions& value) {
  TheCache().Store(key, value);
}
void OptionsCache::Abandon(const std::string& key) {
  TheCache().Abandon(key);
}
void OptionsCache::Clear() {
  TheCache().Clear();
}

}  // namespace icapclient_internal
