/*
 * A fixed number of workers is shared out under one mutex, and every count changes under it too.
 * Acquire takes a free worker or queues the caller; Release serves the queue before it lets a
 * worker go idle, so newcomers cannot overtake those waiting.
 */
#include "workers.h"

#include <algorithm>
#include <chrono>

namespace echo {

int64_t SteadyMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

WorkerAnswer WorkerPool::Acquire(GrantSink* sink, uint64_t ticket) {
  vl_mutex_lock lock(mu_);
  if (busy_ < workers_) {
    ++busy_;
    ++figures_.granted;
    figures_.busy_max = std::max(figures_.busy_max, busy_);
    return WorkerAnswer::kGranted;
  }
  // With a queue limit of 0, an exchange that finds every worker busy is refused at once.
  if (static_cast<int64_t>(queue_.size()) >= queue_max_) {
    ++figures_.overloaded;
    return WorkerAnswer::kOverloaded;
  }
  queue_.push_back({sink, ticket, now_us_()});
  figures_.queued_max = std::max(figures_.queued_max, static_cast<int64_t>(queue_.size()));
  return WorkerAnswer::kQueued;
}

void WorkerPool::Release() {
  vl_mutex_lock lock(mu_);
  if (queue_.empty()) {
    --busy_;
    return;
  }
  // busy_ stays unchanged because the worker only changes hands: with one worker, A's Release
  // leaves it at 1 for B, and B's own Release brings it to 0.
  Waiter next = queue_.front();
  queue_.pop_front();
  ++figures_.granted;
  ++figures_.queued;
  const int64_t waited = std::max<int64_t>(0, now_us_() - next.since_us);
  // A wait equal to a bound counts under that bound; one above them all yields end(), the index of
  // the extra last slot.
  const auto* bound = std::lower_bound(base::kPromBoundsUs.begin(), base::kPromBoundsUs.end(),
                                       static_cast<uint64_t>(waited));
  ++waits_[static_cast<size_t>(bound - base::kPromBoundsUs.begin())];
  wait_sum_us_ += static_cast<uint64_t>(waited);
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

WorkerState WorkerPool::state() const {
  WorkerState s;
  s.workers = workers_;
  vl_mutex_lock lock(mu_);
  s.busy = busy_;
  s.waiting = static_cast<int64_t>(queue_.size());
  s.figures = figures_;
  // Slot counts 2, 0, 3 become 2, 2, 5.
  uint64_t below = 0;
  for (size_t k = 0; k < s.wait_at_or_below.size(); ++k) {
    below += waits_[k];
    s.wait_at_or_below[k] = below;
  }
  s.wait_count = below + waits_.back();
  s.wait_sum_us = wait_sum_us_;
  return s;
}

}  // namespace echo
