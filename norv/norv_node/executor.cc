#include "norv/norv_node/executor.h"

#include <algorithm>

#include "norv/base/thread.h"

namespace norv::norv_node {

Executor::Executor(std::size_t workers, std::size_t queue_limit)
    : max_workers_(std::max<std::size_t>(workers, 1)),
      queue_limit_(std::max<std::size_t>(queue_limit, 1)) {}

Executor::~Executor() { Shutdown(); }

base::Status Executor::Start() {
  base::MutexLock lock(mu_);
  if (stopping_) return base::Fail("executor is shut down");
  while (workers_.size() < max_workers_) {
    auto worker = base::StartThread([this] { Work(); });
    if (!worker) return base::Fail(worker.error());
    workers_.push_back(std::move(*worker));
    ++waking_;  // it settles this before it first sleeps
  }
  return {};
}

// A sleeping worker is woken only for a task that no worker already woken
// will take, and outside the lock, so that it does not wake only to wait for
// the lock; a worker that ends a task takes the next one without sleeping.
base::Status Executor::Submit(std::function<void()> task) {
  std::size_t wakes = 0;
  base::Status why;
  {
    base::MutexLock lock(mu_);
    if (!QueueLocked(task, &wakes, &why)) return why;
  }
  if (wakes > 0) has_task_.Signal();
  return {};
}

std::size_t Executor::SubmitAll(std::span<std::function<void()>> tasks) {
  std::size_t wakes = 0;
  std::size_t queued = 0;
  {
    base::MutexLock lock(mu_);
    base::Status why;
    for (std::function<void()>& task : tasks) {
      if (!QueueLocked(task, &wakes, &why)) break;
      ++queued;
    }
  }
  for (std::size_t i = 0; i < wakes; ++i) has_task_.Signal();
  return queued;
}

bool Executor::QueueLocked(std::function<void()>& task, std::size_t* wakes, base::Status* why) {
  if (!stopping_ && queue_.size() >= queue_limit_) {
    // The workers counted for the tasks queued so far must run to make room.
    for (; *wakes > 0; --*wakes) has_task_.Signal();
    ++producers_waiting_;
    has_room_.Wait(mu_,
                   [&]() NORV_REQUIRES(mu_) { return stopping_ || queue_.size() < queue_limit_; });
    --producers_waiting_;
  }
  if (stopping_) {
    *why = base::Fail("executor is shut down");
    return false;
  }
  queue_.push_back(std::move(task));
  queued_.store(queue_.size(), std::memory_order_relaxed);
  if (queue_.size() > waking_) {
    if (idle_ > waking_) {
      ++waking_;
      ++*wakes;
    } else if (workers_.size() < max_workers_) {
      auto worker = base::StartThread([this] { Work(); });
      if (worker) {
        workers_.push_back(std::move(*worker));
        ++waking_;  // it takes a task before it first sleeps
      } else if (workers_.empty()) {
        queue_.pop_back();  // nobody would ever run it
        queued_.store(queue_.size(), std::memory_order_relaxed);
        *why = base::Fail(worker.error());
        return false;
      }
    }
  }
  return true;
}

void Executor::Work() {
  base::MutexLock lock(mu_);
  // Starting, and every return from a wait, settles one wake-up: a worker
  // woken for a task that another worker took first goes back to sleep, and
  // the count of those on their way never stays too high.
  if (waking_ > 0) --waking_;
  for (;;) {
    while (!stopping_ && queue_.empty()) {
      ++idle_;
      has_task_.Wait(mu_);
      --idle_;
      if (waking_ > 0) --waking_;
    }
    if (queue_.empty()) return;  // stopping, nothing left
    std::function<void()> task = std::move(queue_.front());
    queue_.pop_front();
    queued_.store(queue_.size(), std::memory_order_relaxed);
    ++running_;
    const bool room = producers_waiting_ > 0;
    lock.Unlock();
    if (room) has_room_.Signal();
    task();
    task = nullptr;  // what the task holds goes before it counts as finished
    lock.Lock();
    --running_;
    ++finished_;
    if (running_ == 0 && queue_.empty()) drained_.SignalAll();
  }
}

Executor::DrainResult Executor::Drain(std::chrono::steady_clock::time_point deadline) {
  base::MutexLock lock(mu_);
  stopping_ = true;
  has_task_.SignalAll();  // idle workers take what is queued, then end
  has_room_.SignalAll();  // producers waiting for room are refused
  const std::size_t finished_before = finished_;
  // Nobody runs what is queued when no worker is left.
  drained_.WaitUntil(mu_, deadline, [&]() NORV_REQUIRES(mu_) {
    return running_ == 0 && (queue_.empty() || workers_.empty());
  });
  DrainResult result{finished_ - finished_before, running_ + queue_.size()};
  queue_.clear();
  queued_.store(0, std::memory_order_relaxed);
  return result;
}

void Executor::Shutdown() {
  std::vector<std::thread> workers;
  {
    base::MutexLock lock(mu_);
    stopping_ = true;
    workers.swap(workers_);
  }
  has_task_.SignalAll();
  has_room_.SignalAll();
  for (std::thread& t : workers) t.join();
}

}  // namespace norv::norv_node
