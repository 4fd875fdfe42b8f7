#include "filedock/model/internal/pool.h"

namespace filedock::model::internal {

norv::base::Result<std::unique_ptr<Connection>> Pool::Acquire() {
  for (;;) {
    std::unique_ptr<Connection> conn;
    {
      std::unique_lock lock(mu_);
      returned_.wait(lock, [&] { return !idle_.empty() || open_ < max_open_; });
      if (idle_.empty()) {
        ++open_;  // reserved; opened below without the lock
        break;
      }
      conn = std::move(idle_.back());
      idle_.pop_back();
    }
    // Checked and, when the server closed it while idle, closed without the
    // lock: other tasks go on taking and returning connections meanwhile.
    if (conn->Alive()) return conn;
    conn.reset();
    std::lock_guard lock(mu_);
    --open_;
    returned_.notify_one();
  }
  auto conn = Connection::Open(dsn_);
  if (!conn) {
    std::lock_guard lock(mu_);
    --open_;
    returned_.notify_one();
  }
  return conn;
}

void Pool::Release(std::unique_ptr<Connection> conn) {
  bool broken = conn->broken();
  if (broken) conn.reset();
  std::lock_guard lock(mu_);
  if (broken) {
    --open_;
  } else {
    idle_.push_back(std::move(conn));
  }
  returned_.notify_one();
}

int Pool::open_count() const {
  std::lock_guard lock(mu_);
  return open_;
}

}  // namespace filedock::model::internal
