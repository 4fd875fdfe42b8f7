// Executor: a fixed number of worker threads fed by a bounded queue.
//
// Workers are started as tasks arrive, up to the limit. Submit waits while
// the queue holds `queue_limit` tasks, so a producer faster than the workers
// is slowed down instead of filling memory. A worker that cannot be started
// (no thread to be had) is not an error while another worker runs: the
// task waits for that one.
#ifndef NORV_NORV_NODE_EXECUTOR_H_
#define NORV_NORV_NODE_EXECUTOR_H_

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "norv/base/error.h"

namespace norv::norv_node {

class Executor {
 public:
  Executor(std::size_t workers, std::size_t queue_limit);
  ~Executor();  // Shutdown()
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  // Queues `task`, waiting while the queue is full. Fails (and `task` is
  // dropped) once Shutdown has begun, and when no worker runs and none can
  // be started ("cannot start a thread: ...").
  base::Status Submit(std::function<void()> task);

  // Refuses new tasks, runs those already queued and joins the workers.
  // Idempotent; must not be called from a task.
  void Shutdown();

 private:
  void Work();

  const std::size_t max_workers_;
  const std::size_t queue_limit_;
  std::mutex mu_;
  std::condition_variable has_task_;
  std::condition_variable has_room_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> workers_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace norv::norv_node

#endif  // NORV_NORV_NODE_EXECUTOR_H_
