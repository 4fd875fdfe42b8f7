// Executor: a fixed number of worker threads fed by a bounded queue.
//
// Workers are started as tasks arrive, up to the limit, or all at once by
// Start: after it, Submit never needs a thread, so that a process that
// reaches its limit of threads later loses no task. Submit waits while
// the queue holds `queue_limit` tasks, so a producer faster than the workers
// is slowed down instead of filling memory. A worker that cannot be started
// (no thread to be had) is not an error while another worker runs: the
// task waits for that one.
//
// Thread-safe: Submit may be called from any number of threads; Drain and
// Shutdown from one thread that is not a worker.
#ifndef NORV_NORV_NODE_EXECUTOR_H_
#define NORV_NORV_NODE_EXECUTOR_H_

#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <span>
#include <thread>
#include <vector>

#include "norv/base/error.h"
#include "norv/base/mutex.h"
#include "norv/base/thread_annotations.h"

namespace norv::norv_node {

class Executor {
 public:
  Executor(std::size_t workers, std::size_t queue_limit);
  ~Executor();  // Shutdown()
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  // Starts every worker not yet running. Fails when a thread cannot be
  // had ("cannot start a thread: ..."); the workers started stay. Before
  // Shutdown.
  base::Status Start() NORV_EXCLUDES(mu_);

  // Queues `task`, waiting while the queue is full. Fails (and `task` is
  // dropped) once Shutdown has begun, and when no worker runs and none can
  // be started ("cannot start a thread: ...").
  base::Status Submit(std::function<void()> task) NORV_EXCLUDES(mu_);

  // Queues `tasks` in order, as Submit would one after another, under one
  // lock, and wakes the workers they need once they are all in. Returns how
  // many were queued: all, or those before Shutdown began or before no
  // worker could be had (the rest are dropped).
  std::size_t SubmitAll(std::span<std::function<void()>> tasks) NORV_EXCLUDES(mu_);

  // What a Drain did: the tasks that ran to their end while it waited, and
  // those it gave up on when its time ran out (still queued, never to run,
  // or still running).
  struct DrainResult {
    std::size_t finished = 0;
    std::size_t abandoned = 0;
  };

  // Refuses new tasks and waits until every task queued or running has
  // finished, or until `deadline`. When the time runs out first, the tasks
  // still queued are dropped and the running ones are left to end on their
  // own. Shutdown may follow (it then joins the workers, waiting for the
  // running tasks). Must not be called from a task.
  DrainResult Drain(std::chrono::steady_clock::time_point deadline) NORV_EXCLUDES(mu_);

  // Refuses new tasks, runs those already queued and joins the workers.
  // Idempotent; must not be called from a task.
  void Shutdown() NORV_EXCLUDES(mu_);

  // The tasks waiting for a worker now; any thread, without the lock.
  std::size_t queued() const { return queued_.load(std::memory_order_relaxed); }

 private:
  void Work() NORV_EXCLUDES(mu_);
  // Queues `task`, waiting for room (mu_ is let go meanwhile); false when
  // it is refused. Counts into `*wakes` a sleeping worker to wake for it.
  bool QueueLocked(std::function<void()>& task, std::size_t* wakes, base::Status* why)
      NORV_REQUIRES(mu_);

  const std::size_t max_workers_;
  const std::size_t queue_limit_;
  base::Mutex mu_;
  base::CondVar has_task_;
  base::CondVar has_room_;
  base::CondVar drained_;  // a task ended and none is left
  std::deque<std::function<void()>> queue_ NORV_GUARDED_BY(mu_);
  std::vector<std::thread> workers_ NORV_GUARDED_BY(mu_);
  std::size_t idle_ NORV_GUARDED_BY(mu_) = 0;    // workers waiting for a task
  std::size_t waking_ NORV_GUARDED_BY(mu_) = 0;  // workers woken or started, not yet at a task
  std::size_t producers_waiting_ NORV_GUARDED_BY(mu_) = 0;  // Submit calls waiting for room
  std::size_t running_ NORV_GUARDED_BY(mu_) = 0;   // tasks taken off the queue and not yet ended
  std::size_t finished_ NORV_GUARDED_BY(mu_) = 0;  // tasks that ran to their end
  bool stopping_ NORV_GUARDED_BY(mu_) = false;
  std::atomic<std::size_t> queued_{0};  // queue_.size() as last changed
};

}  // namespace norv::norv_node

#endif  // NORV_NORV_NODE_EXECUTOR_H_
