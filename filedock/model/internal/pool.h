// A pool of connections shared by many threads. Internal to the model
// library.
#ifndef FILEDOCK_MODEL_INTERNAL_POOL_H_
#define FILEDOCK_MODEL_INTERNAL_POOL_H_

#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "filedock/model/dsn.h"
#include "filedock/model/internal/connection.h"
#include "norv/base/error.h"

namespace filedock::model::internal {

class Pool {
 public:
  Pool(Dsn dsn, int max_open) : dsn_(std::move(dsn)), max_open_(max_open) {}

  // An idle connection, or a new one while fewer than max_open are open;
  // otherwise waits for a connection to come back.
  norv::base::Result<std::unique_ptr<Connection>> Acquire();

  // Returns a connection; a broken one is closed instead.
  void Release(std::unique_ptr<Connection> conn);

  int max_open() const { return max_open_; }
  int open_count() const;

 private:
  const Dsn dsn_;
  const int max_open_;
  mutable std::mutex mu_;
  std::condition_variable returned_;
  std::vector<std::unique_ptr<Connection>> idle_;  // guarded by mu_
  int open_ = 0;                                   // guarded by mu_
};

}  // namespace filedock::model::internal

#endif  // FILEDOCK_MODEL_INTERNAL_POOL_H_
