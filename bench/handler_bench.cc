// Instructions per second into MySQL: the service's handler (JSON decode,
// dataset look-up, insert through the model's pool) against a plain loop of
// the same SELECT + INSERT as prepared statements on MariaDB Connector/C,
// at 1, 16 and 64 concurrent tasks, interleaved in one run.
//
//   dsn=$(bash scripts/mariadb start build/mariadb-bench)
//   FILEDOCK_BENCH_MYSQL_DSN=$dsn build/bench/handler_bench [instructions per run]
//
// The database filedock_bench is made afresh on that server.
#include <mysql.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "global/global.h"
#include "logging/logger.h"
#include "model/db.h"
#include "model/dsn.h"
#include "mq/handler.h"

namespace {

using Clock = std::chrono::steady_clock;
using filedock::model::Dsn;

constexpr char kDatabase[] = "filedock_bench";
constexpr char kInstruction[] =
    R"({"command":10,"payload":{"datasetId":1,"fileName":"bench.bin","fileSize":4096,)"
    R"("fileMd5":"5d41402abc4b2a76b9719d911017c592"}})";

MYSQL* Connect(const Dsn& dsn, const char* db) {
  MYSQL* m = mysql_init(nullptr);
  if (!mysql_real_connect(m, dsn.host.c_str(), dsn.user.c_str(), dsn.password.c_str(), db,
                          dsn.port, nullptr, 0)) {
    fmt::print(stderr, "connect: {}\n", mysql_error(m));
    std::exit(1);
  }
  return m;
}

void Must(MYSQL* m, const std::string& sql) {
  if (mysql_query(m, sql.c_str()) != 0) {
    fmt::print(stderr, "{}: {}\n", sql, mysql_error(m));
    std::exit(1);
  }
}

MYSQL_STMT* Prepare(MYSQL* m, const char* sql) {
  MYSQL_STMT* s = mysql_stmt_init(m);
  if (mysql_stmt_prepare(s, sql, std::strlen(sql)) != 0) {
    fmt::print(stderr, "prepare: {}\n", mysql_stmt_error(s));
    std::exit(1);
  }
  return s;
}

// The plain loop: per instruction, SELECT the dataset's category and INSERT
// the row, as prepared statements on one connection per task.
void PlainTask(const Dsn& dsn, std::atomic<int>& left) {
  MYSQL* m = Connect(dsn, kDatabase);
  MYSQL_STMT* select = Prepare(m, "SELECT category_id FROM dataset WHERE dataset_id = ?");
  MYSQL_STMT* insert = Prepare(m,
      "INSERT INTO file_manager (file_name, access_url, scene, dataset_id, file_size, file_md5, "
      "creator, create_at, update_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)");
  long long id = 1, category = 0, size = 4096, creator = 0, now = 0;
  char scene[32];
  unsigned long scene_len = 0;
  std::string name = "bench.bin", url, md5 = "5d41402abc4b2a76b9719d911017c592";
  MYSQL_BIND in{}, out{};
  in.buffer_type = MYSQL_TYPE_LONGLONG;
  in.buffer = &id;
  out.buffer_type = MYSQL_TYPE_LONGLONG;
  out.buffer = &category;
  mysql_stmt_bind_param(select, &in);
  mysql_stmt_bind_result(select, &out);
  MYSQL_BIND p[9]{};
  auto text = [](MYSQL_BIND& b, const char* s, unsigned long* len) {
    b.buffer_type = MYSQL_TYPE_STRING;
    b.buffer = const_cast<char*>(s);
    b.length = len;
  };
  auto num = [](MYSQL_BIND& b, long long* v) {
    b.buffer_type = MYSQL_TYPE_LONGLONG;
    b.buffer = v;
  };
  unsigned long name_len = name.size(), url_len = 0, md5_len = md5.size();
  text(p[0], name.c_str(), &name_len);
  text(p[1], url.c_str(), &url_len);
  text(p[2], scene, &scene_len);
  num(p[3], &id);
  num(p[4], &size);
  text(p[5], md5.c_str(), &md5_len);
  num(p[6], &creator);
  num(p[7], &now);
  num(p[8], &now);
  mysql_stmt_bind_param(insert, p);
  while (left.fetch_sub(1) > 0) {
    if (mysql_stmt_execute(select) != 0 || mysql_stmt_store_result(select) != 0 ||
        mysql_stmt_fetch(select) != 0) {
      fmt::print(stderr, "select: {}\n", mysql_stmt_error(select));
      std::exit(1);
    }
    mysql_stmt_free_result(select);
    scene_len = static_cast<unsigned long>(fmt::format_to(scene, "{}", category) - scene);
    now = std::time(nullptr);
    if (mysql_stmt_execute(insert) != 0) {
      fmt::print(stderr, "insert: {}\n", mysql_stmt_error(insert));
      std::exit(1);
    }
  }
  mysql_stmt_close(select);
  mysql_stmt_close(insert);
  mysql_close(m);
}

void HandlerTask(std::atomic<int>& left) {
  while (left.fetch_sub(1) > 0) filedock::mq::handler(base::AsBytes(kInstruction));
}

// Instructions per second with `tasks` tasks sharing `count` instructions.
template <typename Task>
double Rate(int tasks, int count, Task task) {
  std::atomic<int> left = count;
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int i = 0; i < tasks; ++i) threads.emplace_back([&] { task(left); });
  for (auto& t : threads) t.join();
  return count / std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const char* text = std::getenv("FILEDOCK_BENCH_MYSQL_DSN");
  if (!text) {
    fmt::print(stderr, "set FILEDOCK_BENCH_MYSQL_DSN (see the comment at the top)\n");
    return 2;
  }
  const int count = argc > 1 ? std::atoi(argv[1]) : 4000;
  auto dsn = filedock::model::ParseDsn(text);
  if (!dsn) {
    fmt::print(stderr, "{}\n", dsn.error().message());
    return 2;
  }
  mysql_library_init(0, nullptr, nullptr);
  MYSQL* admin = Connect(*dsn, nullptr);
  Must(admin, fmt::format("DROP DATABASE IF EXISTS {}", kDatabase));
  Must(admin, fmt::format("CREATE DATABASE {} CHARACTER SET utf8mb4", kDatabase));
  dsn->dbname = kDatabase;
  const std::string service_dsn = fmt::format("{}:{}@tcp({}:{})/{}", dsn->user, dsn->password,
                                              dsn->host, dsn->port, kDatabase);
  auto engine = filedock::model::New("mysql", service_dsn, false);
  if (!engine) {
    fmt::print(stderr, "{}\n", engine.error().message());
    return 1;
  }
  Must(admin, fmt::format("INSERT INTO {}.dataset (dataset_id, dataset_name, category_id) "
                          "VALUES (1, 'bench', 3)", kDatabase));
  filedock::config::FiledockConfig cfg;
  cfg.Name = "handler-bench";
  filedock::global::SetCfg(cfg);
  filedock::global::SetLogger(logging::Logger());
  filedock::global::SetDB(*engine);

  // Every instruction must have become a row, or the figures mean nothing.
  auto rows = [&] {
    Must(admin, fmt::format("SELECT COUNT(*) FROM {}.file_manager", kDatabase));
    MYSQL_RES* res = mysql_store_result(admin);
    const long long n = std::atoll(mysql_fetch_row(res)[0]);
    mysql_free_result(res);
    return n;
  };
  long long expected = 0;
  auto check = [&] {
    expected += count;
    if (rows() != expected) {
      fmt::print(stderr, "{} rows, {} expected\n", rows(), expected);
      std::exit(1);
    }
  };

  fmt::print("{:>6} {:>14} {:>14} {:>7}\n", "tasks", "plain rows/s", "handler rows/s", "ratio");
  for (int tasks : {1, 16, 64}) {
    // Interleaved, best of two each, so that both see the same machine.
    double plain = 0, handler = 0;
    for (int round = 0; round < 2; ++round) {
      plain = std::max(plain, Rate(tasks, count, [&](std::atomic<int>& left) {
                         PlainTask(*dsn, left);
                       }));
      check();
      handler = std::max(handler, Rate(tasks, count, HandlerTask));
      check();
    }
    fmt::print("{:>6} {:>14.0f} {:>14.0f} {:>7.2f}\n", tasks, plain, handler, handler / plain);
  }
  fmt::print("target: handler >= 0.8x plain at every concurrency\n");
  Must(admin, fmt::format("DROP DATABASE {}", kDatabase));
  mysql_close(admin);
  return 0;
}
