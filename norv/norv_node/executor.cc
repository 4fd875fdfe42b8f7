#include "norv/norv_node/executor.h"

#include <algorithm>

#include "norv/base/thread.h"

namespace norv::norv_node {

Executor::Executor(std::size_t workers, std::size_t queue_limit)
    : max_workers_(std::max<std::size_t>(workers, 1)),
      queue_limit_(std::max<std::size_t>(queue_limit, 1)) {}

Executor::~Executor() { Shutdown(); }

base::Status Executor::Submit(std::function<void()> task) {
  std::unique_lock lock(mu_);
  has_room_.wait(lock, [&] { return stopping_ || queue_.size() < queue_limit_; });
  if (stopping_) return base::Fail("executor is shut down");
  queue_.push_back(std::move(task));
  if (queue_.size() > idle_ && workers_.size() < max_workers_) {
    auto worker = base::StartThread([this] { Work(); });
    if (worker) {
      workers_.push_back(std::move(*worker));
    } else if (workers_.empty()) {
      queue_.pop_back();  // nobody would ever run it
      return base::Fail(worker.error());
    }
  }
  has_task_.notify_one();
  return {};
}

void Executor::Work() {
  std::unique_lock lock(mu_);
  for (;;) {
    ++idle_;
    has_task_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    --idle_;
    if (queue_.empty()) return;  // stopping, nothing left
    std::function<void()> task = std::move(queue_.front());
    queue_.pop_front();
    ++running_;
    has_room_.notify_one();
    lock.unlock();
    task();
    task = nullptr;  // what the task holds goes before it counts as finished
    lock.lock();
    --running_;
    ++finished_;
    if (running_ == 0 && queue_.empty()) drained_.notify_all();
  }
}

Executor::DrainResult Executor::Drain(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  stopping_ = true;
  has_task_.notify_all();  // idle workers take what is queued, then end
  has_room_.notify_all();  // producers waiting for room are refused
  const std::size_t finished_before = finished_;
  // Nobody runs what is queued when no worker is left.
  drained_.wait_until(lock, deadline,
                      [&] { return running_ == 0 && (queue_.empty() || workers_.empty()); });
  DrainResult result{finished_ - finished_before, running_ + queue_.size()};
  queue_.clear();
  return result;
}

void Executor::Shutdown() {
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    workers.swap(workers_);
  }
  has_task_.notify_all();
  has_room_.notify_all();
  for (std::thread& t : workers) t.join();
}

}  // namespace norv::norv_node
