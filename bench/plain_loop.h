// The plain Connector/C loop that the service's instruction path is measured
// against, shared by the handler and end-to-end benchmarks: per instruction,
// the handler's SELECT of the dataset's category and INSERT of one
// file_manager row, as prepared statements on one connection per task.
//
// A benchmark has nobody to hand its failures to: every call here prints
// the error and ends the program with status 1.
#ifndef BENCH_PLAIN_LOOP_H_
#define BENCH_PLAIN_LOOP_H_

#include <mysql.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "filedock/model/dsn.h"

namespace filedock::bench {

// The server named by FILEDOCK_BENCH_MYSQL_DSN; ends the program with
// status 2 when it is unset or not a data source name.
inline model::Dsn BenchServerDsn() {
  const char* text = std::getenv("FILEDOCK_BENCH_MYSQL_DSN");
  if (!text) {
    fmt::print(stderr, "set FILEDOCK_BENCH_MYSQL_DSN (see the comment at the top)\n");
    std::exit(2);
  }
  auto dsn = model::ParseDsn(text);
  if (!dsn) {
    fmt::print(stderr, "{}\n", dsn.error().message());
    std::exit(2);
  }
  return *dsn;
}

// The service's data source name for database `db` on `dsn`'s server.
inline std::string ServiceDsn(const model::Dsn& dsn, std::string_view db) {
  return fmt::format("{}:{}@tcp({}:{})/{}", dsn.user, dsn.password, dsn.host, dsn.port, db);
}

// A connection to `dsn`'s server, to database `db` (none when null).
inline MYSQL* Connect(const model::Dsn& dsn, const char* db) {
  MYSQL* m = mysql_init(nullptr);
  if (!mysql_real_connect(m, dsn.host.c_str(), dsn.user.c_str(), dsn.password.c_str(), db,
                          dsn.port, nullptr, 0)) {
    fmt::print(stderr, "connect: {}\n", mysql_error(m));
    std::exit(1);
  }
  return m;
}

// Runs `sql`, a statement without a result set.
inline void Must(MYSQL* m, const std::string& sql) {
  if (mysql_query(m, sql.c_str()) != 0) {
    fmt::print(stderr, "{}: {}\n", sql, mysql_error(m));
    std::exit(1);
  }
}

// The first column of the first row of `sql`, as an integer (0 for NULL).
inline long long QueryInt(MYSQL* m, const std::string& sql) {
  Must(m, sql);
  MYSQL_RES* res = mysql_store_result(m);
  MYSQL_ROW row = res ? mysql_fetch_row(res) : nullptr;
  const long long n = row && row[0] ? std::atoll(row[0]) : 0;
  if (res) mysql_free_result(res);
  return n;
}

inline MYSQL_STMT* Prepare(MYSQL* m, const char* sql) {
  MYSQL_STMT* s = mysql_stmt_init(m);
  if (mysql_stmt_prepare(s, sql, std::strlen(sql)) != 0) {
    fmt::print(stderr, "prepare: {}\n", mysql_stmt_error(s));
    std::exit(1);
  }
  return s;
}

// One connection to database dsn.dbname with the handler's two statements
// prepared: Record(name) SELECTs dataset 1's category and INSERTs a row
// `name` with it.
class PlainLoop {
 public:
  explicit PlainLoop(const model::Dsn& dsn) : mysql_(Connect(dsn, dsn.dbname.c_str())) {
    select_ = Prepare(mysql_, "SELECT category_id FROM dataset WHERE dataset_id = ?");
    insert_ = Prepare(mysql_,
        "INSERT INTO file_manager (file_name, access_url, scene, dataset_id, file_size, "
        "file_md5, creator, create_at, update_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)");
    MYSQL_BIND in{}, out{};
    in.buffer_type = MYSQL_TYPE_LONGLONG;
    in.buffer = &id_;
    out.buffer_type = MYSQL_TYPE_LONGLONG;
    out.buffer = &category_;
    mysql_stmt_bind_param(select_, &in);
    mysql_stmt_bind_result(select_, &out);
    auto text = [](MYSQL_BIND& b, const char* s, unsigned long* len) {
      b.buffer_type = MYSQL_TYPE_STRING;
      b.buffer = const_cast<char*>(s);
      b.length = len;
    };
    auto num = [](MYSQL_BIND& b, long long* v) {
      b.buffer_type = MYSQL_TYPE_LONGLONG;
      b.buffer = v;
    };
    text(params_[0], name_, &name_len_);
    text(params_[1], "", &url_len_);
    text(params_[2], scene_, &scene_len_);
    num(params_[3], &id_);
    num(params_[4], &size_);
    text(params_[5], kMd5, &md5_len_);
    num(params_[6], &creator_);
    num(params_[7], &now_);
    num(params_[8], &now_);
    mysql_stmt_bind_param(insert_, params_);
  }
  ~PlainLoop() {
    mysql_stmt_close(select_);
    mysql_stmt_close(insert_);
    mysql_close(mysql_);
  }
  PlainLoop(const PlainLoop&) = delete;
  PlainLoop& operator=(const PlainLoop&) = delete;

  // One instruction: the SELECT, then the INSERT of a row `name` (cut to
  // 255 bytes).
  void Record(std::string_view name) {
    name_len_ = std::min(name.size(), sizeof(name_));
    std::memcpy(name_, name.data(), name_len_);
    if (mysql_stmt_execute(select_) != 0 || mysql_stmt_store_result(select_) != 0 ||
        mysql_stmt_fetch(select_) != 0) {
      fmt::print(stderr, "select: {}\n", mysql_stmt_error(select_));
      std::exit(1);
    }
    mysql_stmt_free_result(select_);
    scene_len_ = static_cast<unsigned long>(fmt::format_to(scene_, "{}", category_) - scene_);
    now_ = std::time(nullptr);
    if (mysql_stmt_execute(insert_) != 0) {
      fmt::print(stderr, "insert: {}\n", mysql_stmt_error(insert_));
      std::exit(1);
    }
  }

 private:
  static constexpr char kMd5[] = "5d41402abc4b2a76b9719d911017c592";

  MYSQL* mysql_;
  MYSQL_STMT* select_ = nullptr;
  MYSQL_STMT* insert_ = nullptr;
  MYSQL_BIND params_[9]{};
  long long id_ = 1, category_ = 0, size_ = 4096, creator_ = 0, now_ = 0;
  char name_[255];
  char scene_[32];
  unsigned long name_len_ = 0, url_len_ = 0, scene_len_ = 0, md5_len_ = sizeof(kMd5) - 1;
};

// Takes instructions from `left` until none are left, recording a row
// "bench.bin" for each on a PlainLoop of its own.
inline void PlainTask(const model::Dsn& dsn, std::atomic<int>& left) {
  PlainLoop loop(dsn);
  while (left.fetch_sub(1) > 0) loop.Record("bench.bin");
}

// Instructions per second with `tasks` threads running task(left) on
// `count` shared instructions, from their start to the last one's end.
template <typename Task>
double Rate(int tasks, int count, Task task) {
  std::atomic<int> left = count;
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int i = 0; i < tasks; ++i) threads.emplace_back([&] { task(left); });
  for (auto& t : threads) t.join();
  return count / std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// MariaDB's own load generator, mariadb-slap, running the service's
// statement shape on database dsn.dbname (with the service's tables): one
// connection (the service records one group at a time), `transactions`
// transactions of START TRANSACTION, one INSERT of `rows` transaction ids
// into filedock_received, one INSERT of `rows` file_manager rows, COMMIT,
// values as literals. Rows per second by mariadb-slap's own timing. Ids
// are new on every call.
inline double SlapRowsPerSecond(const model::Dsn& dsn, int transactions, int rows) {
  static int calls = 0;
  const std::string run = fmt::format("slap-{}-{}-{}", ::getpid(), std::time(nullptr), ++calls);
  const std::filesystem::path file = std::filesystem::temp_directory_path() / (run + ".sql");
  {
    std::ofstream out(file);
    const long long now = std::time(nullptr);
    for (int t = 0; t < transactions; ++t) {
      out << "START TRANSACTION;INSERT INTO `filedock_received` (`transaction_id`, "
             "`received_at`) VALUES ";
      for (int i = 0; i < rows; ++i) {
        out << (i ? ", " : "") << fmt::format("('{}-{}-{}', UTC_TIMESTAMP(3))", run, t, i);
      }
      out << ";INSERT INTO `file_manager` (`file_name`, `access_url`, `scene`, `dataset_id`, "
             "`file_size`, `file_md5`, `creator`, `create_at`, `update_at`) VALUES ";
      for (int i = 0; i < rows; ++i) {
        out << (i ? ", " : "")
            << fmt::format("('e2e-{}.bin', '', '3', 1, 4096, "
                           "'5d41402abc4b2a76b9719d911017c592', 0, {}, {})",
                           t * rows + i, now, now);
      }
      out << ";COMMIT;";
    }
  }
  // The password goes through the environment, not the command line.
  if (!dsn.password.empty()) ::setenv("MYSQL_PWD", dsn.password.c_str(), 1);
  const std::string cmd = fmt::format(
      "mariadb-slap --host={} --port={} --user={} --create-schema={} --query={} "
      "--delimiter=';' --concurrency=1 --iterations=1 2>&1",
      dsn.host, dsn.port, dsn.user, dsn.dbname, file.string());
  std::string output;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[512];
    while (std::fgets(buf, sizeof buf, p)) output += buf;
    ::pclose(p);
  }
  std::filesystem::remove(file);
  constexpr std::string_view kMark = "Average number of seconds to run all queries: ";
  const auto at = output.find(kMark);
  const double seconds = at == std::string::npos ? 0 : std::atof(output.c_str() + at + kMark.size());
  if (seconds <= 0) {
    fmt::print(stderr, "mariadb-slap: {}\n", output);
    std::exit(1);
  }
  return static_cast<double>(transactions) * rows / seconds;
}

}  // namespace filedock::bench

#endif  // BENCH_PLAIN_LOOP_H_
