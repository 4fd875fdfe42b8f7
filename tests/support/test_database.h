// A database of its own for one test, on the MariaDB server named by
// FILEDOCK_TEST_MYSQL_DSN (scripts/test starts one and exports it), dropped
// when the test ends. Without the variable the test is skipped.
#ifndef TESTS_SUPPORT_TEST_DATABASE_H_
#define TESTS_SUPPORT_TEST_DATABASE_H_

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "filedock/model/dsn.h"
#include "filedock/model/internal/connection.h"  // internal: the test drives the model internals

namespace testing_support {

using Row = filedock::model::internal::Row;

class TestDatabase {
 public:
  // Call from SetUp; returns false when no database could be made (the
  // test is then skipped, or failed). `server` is the data source name of
  // the server to make it on.
  bool Create(const char* server = std::getenv("FILEDOCK_TEST_MYSQL_DSN")) {
    if (!server || !*server) {
      Skip();
      return false;
    }
    static std::atomic<int> counter = 0;
    name_ = fmt::format("filedock_test_{}_{}", ::getpid(), counter++);
    const std::string text = server;
    const std::size_t slash = text.rfind('/');
    auto dsn = filedock::model::ParseDsn(text);
    if (slash == std::string::npos || !dsn) {
      Fail("bad server data source name: " + text);
      return false;
    }
    dsn->dbname.clear();
    auto admin = filedock::model::internal::Connection::Open(*dsn);
    if (!admin) {
      Fail(admin.error().message());
      return false;
    }
    admin_ = std::move(*admin);
    // The name holds this process's id: a database of that name is left over
    // from an earlier process with the same id that was killed.
    Exec(fmt::format("DROP DATABASE IF EXISTS `{}`", name_));
    Exec(fmt::format("CREATE DATABASE `{}` CHARACTER SET utf8mb4", name_));
    dsn->dbname = name_;
    admin = filedock::model::internal::Connection::Open(*dsn);
    if (!admin) {
      Fail(admin.error().message());
      return false;
    }
    admin_ = std::move(*admin);
    dsn_ = text.substr(0, slash + 1) + name_ + text.substr(slash + 1);
    return true;
  }

  ~TestDatabase() {
    if (admin_) (void)admin_->Exec(fmt::format("DROP DATABASE IF EXISTS `{}`", name_), {});
  }

  // The data source name of the test's database.
  const std::string& dsn() const { return dsn_; }
  const std::string& name() const { return name_; }

  void Exec(const std::string& sql, std::vector<filedock::model::internal::Value> args = {}) {
    auto r = admin_->Exec(sql, args);
    ASSERT_TRUE(r) << sql << ": " << r.error().message();
  }
  std::vector<filedock::model::internal::Row> Query(
      const std::string& sql, std::vector<filedock::model::internal::Value> args = {}) {
    auto rows = admin_->Query(sql, args);
    EXPECT_TRUE(rows) << sql << ": " << rows.error().message();
    return rows ? *rows : std::vector<filedock::model::internal::Row>{};
  }

 private:
  // A fatal failure, so that the test body does not run after its SetUp.
  static void Fail(const std::string& message) { FAIL() << message; }
  static void Skip() {
    GTEST_SKIP() << "FILEDOCK_TEST_MYSQL_DSN is not set; start a server with "
                    "`bash scripts/mariadb start DIR` and export its DSN";
  }

  std::string name_;
  std::string dsn_;
  std::unique_ptr<filedock::model::internal::Connection> admin_;
};

}  // namespace testing_support

#endif  // TESTS_SUPPORT_TEST_DATABASE_H_
