#include "workers.h"

#include <algorithm>

namespace echo {

WorkerAnswer WorkerPool::Acquire(GrantSink* sink, uint64_t ticket) {
  vl_mutex_lock lock(mu_);
  if (busy_ < workers_) {
    ++busy_;
    ++figures_.granted;
    figures_.busy_max = std::max(figures_.busy_max, busy_);
    return WorkerAnswer::kGranted;
  }
  if (static_cast<int64_t>(queue_.size()) >= queue_max_) {
    ++figures_.overloaded;
    return WorkerAnswer::kOverloaded;
  }
  queue_.push_back({sink, ticket});
  figures_.queued_max = std::max(figures_.queued_max, static_cast<int64_t>(queue_.size()));
  return WorkerAnswer::kQueued;
}

void WorkerPool::Release() {
  vl_mutex_lock lock(mu_);
  if (queue_.empty()) {
    --busy_;
    return;
  }
  Waiter next = queue_.front();
  queue_.pop_front();
  ++figures_.granted;
  ++figures_.queued;
  next.sink->Grant(next.ticket);
}

bool WorkerPool::Cancel(uint64_t ticket) {
  vl_mutex_lock lock(mu_);
  auto it = std::find_if(queue_.begin(), queue_.end(),
                         [&](const Waiter& w) { return w.ticket == ticket; });
  if (it == queue_.end()) return false;
  queue_.erase(it);
  return true;
}

uint64_t WorkerPool::NewTicket() {
  vl_mutex_lock lock(mu_);
  return ++next_ticket_;
}

WorkerFigures WorkerPool::figures() const {
  vl_mutex_lock lock(mu_);
  return figures_;
}

}  // namespace echo
