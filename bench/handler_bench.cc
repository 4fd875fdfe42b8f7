// Rows committed per second into MySQL: the service's handler (JSON decode,
// group commit of dataset look-ups and inserts through the model's pool)
// against a plain loop of the same SELECT + INSERT per row as prepared
// statements on MariaDB Connector/C, at 1, 16 and 64 concurrent tasks,
// interleaved in one run. The handler runs twice: without transaction ids
// (a plain multi-row INSERT per group) and with a fresh id per instruction
// (a transaction per group that records the ids too, as the service does
// with every frame); "ids/none" is what exactly once costs. A run's clock
// stops when the last of its rows is in the table (counted by a separate
// connection), not when the last call returns.
//
//   dsn=$(bash scripts/mariadb start build/mariadb-bench)
//   FILEDOCK_BENCH_MYSQL_DSN=$dsn build/bench/handler_bench [instructions per run]
//       [groups in flight, default as `filedock start`]
//
// The database filedock_bench is made afresh on that server.
#include <mysql.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>

#include "bench/plain_loop.h"
#include "filedock/logging/logger.h"
#include "filedock/model/db.h"
#include "filedock/model/dsn.h"
#include "filedock/mq/handler.h"

namespace {

using filedock::bench::Connect;
using filedock::bench::Must;
using filedock::bench::Rate;

constexpr char kDatabase[] = "filedock_bench";
constexpr char kInstruction[] =
    R"({"command":10,"payload":{"datasetId":1,"fileName":"bench.bin","fileSize":4096,)"
    R"("fileMd5":"5d41402abc4b2a76b9719d911017c592"}})";

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 4000;
  filedock::mq::GroupLimits group;
  if (argc > 2) group.max_in_flight = std::atoi(argv[2]);
  filedock::model::Dsn dsn = filedock::bench::BenchServerDsn();
  mysql_library_init(0, nullptr, nullptr);
  MYSQL* admin = Connect(dsn, nullptr);
  Must(admin, fmt::format("DROP DATABASE IF EXISTS {}", kDatabase));
  Must(admin, fmt::format("CREATE DATABASE {} CHARACTER SET utf8mb4", kDatabase));
  dsn.dbname = kDatabase;
  const std::string service_dsn = filedock::bench::ServiceDsn(dsn, kDatabase);
  auto engine = filedock::model::New("mysql", service_dsn, false);
  if (!engine) {
    fmt::print(stderr, "{}\n", engine.error().message());
    return 1;
  }
  Must(admin, fmt::format("INSERT INTO {}.dataset (dataset_id, dataset_name, category_id) "
                          "VALUES (1, 'bench', 3)", kDatabase));
  std::promise<std::shared_ptr<filedock::model::Engine>> open;
  open.set_value(*engine);
  const filedock::mq::Handler service_handler(filedock::logging::Logger(),
                                              open.get_future().share(),
                                              {.app_name = "handler-bench", .group = group});
  auto handler_task = [&service_handler](std::atomic<int>& left) {
    while (left.fetch_sub(1) > 0)
      service_handler.intake().Handle(norv::base::AsBytes(kInstruction));
  };
  std::atomic<long long> next_id = 0;
  auto handler_ids_task = [&service_handler, &next_id](std::atomic<int>& left) {
    while (left.fetch_sub(1) > 0) {
      service_handler.intake().Handle(norv::base::AsBytes(kInstruction),
                                      fmt::format("tx-{}", next_id++));
    }
  };

  // Every instruction must have become a row, or the figures mean nothing.
  auto rows = [&] {
    return filedock::bench::QueryInt(admin,
                                     fmt::format("SELECT COUNT(*) FROM {}.file_manager", kDatabase));
  };
  long long expected = 0;
  // Rows per second of `task` on `tasks` threads, until all `count` rows
  // are committed (at most ten seconds after the last call returned).
  auto committed_rate = [&](int tasks, auto task) {
    const auto start = std::chrono::steady_clock::now();
    (void)Rate(tasks, count, task);
    expected += count;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (rows() < expected && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const auto end = std::chrono::steady_clock::now();
    if (const long long n = rows(); n != expected) {
      fmt::print(stderr, "{} rows, {} expected\n", n, expected);
      std::exit(1);
    }
    return count / std::chrono::duration<double>(end - start).count();
  };

  fmt::print("{:>6} {:>14} {:>14} {:>7} {:>14} {:>8}\n", "tasks", "plain rows/s", "handler rows/s",
             "ratio", "with ids", "ids/none");
  for (int tasks : {1, 16, 64}) {
    // Interleaved, best of two each, so that all see the same machine.
    double plain = 0, handler = 0, with_ids = 0;
    for (int round = 0; round < 2; ++round) {
      plain = std::max(plain, committed_rate(tasks, [&](std::atomic<int>& left) {
                         filedock::bench::PlainTask(dsn, left);
                       }));
      handler = std::max(handler, committed_rate(tasks, handler_task));
      with_ids = std::max(with_ids, committed_rate(tasks, handler_ids_task));
    }
    fmt::print("{:>6} {:>14.0f} {:>14.0f} {:>7.2f} {:>14.0f} {:>8.2f}\n", tasks, plain, handler,
               handler / plain, with_ids, with_ids / handler);
  }
  fmt::print("target: handler >= 3x plain at 16 and 64 tasks\n");
  Must(admin, fmt::format("DROP DATABASE {}", kDatabase));
  mysql_close(admin);
  return 0;
}
