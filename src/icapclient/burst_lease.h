// BurstLease: a 64 KiB buffer of the BurstPool lent to an exchange for one
// receive that does not wait. Internal to src/icapclient.
//
// Lifetime and threads: a local of the receive on the exchange's thread;
// the pool it takes from is that thread's.
#pragma once

#include <memory>

#include "icapclient/internal.h"
#include "icapclient/scratch_buffer.h"

namespace icapclient_internal {

// A buffer of the BurstPool lent for one receive that does not wait: taken
// before it, given back (with the extent the receive used) once what came
// has been parsed; or the input buffer of the pair the exchange holds for its
// body, which is not given back.
class BurstLease {
 public:
  // `held`: a pair the exchange holds already (its input buffer is used, and
  // nothing is taken), or null.
  explicit BurstLease(ScratchPair* held) : pool_(BurstPool::ForThisThread()), held_(held) {
    if (held_ == nullptr) {
      taken_ = pool_.TakeOrBorrow();
      held_ = taken_.get();
    }
    held_->in.Reserve(kBurstInput);
  }
  BurstLease(const BurstLease&) = delete;
  BurstLease& operator=(const BurstLease&) = delete;
  ~BurstLease() {
    held_->in.Done(used_);
    if (taken_) pool_.Give(std::move(taken_), Clock::now());
  }
  char* data() const { return held_->in.data(); }
  void Used(size_t n) { used_ = n; }

 private:
  BurstPool& pool_;
  ScratchPair* held_;
  std::unique_ptr<ScratchPair> taken_;
  size_t used_ = 0;
};

}  // namespace icapclient_internal
