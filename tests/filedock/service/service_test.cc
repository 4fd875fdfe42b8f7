// The service object step by step: failed steps come back as errors naming
// the step (the process goes on), and its handler records through the
// service's logger and database. The database cases need MariaDB
// (tests/support/test_database.h).
#include "filedock/service/service.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "norv/base/bytes.h"
#include "tests/support/test_database.h"

namespace filedock::service {
namespace {

namespace fs = std::filesystem;
using Step = StartError::Step;

class ServiceTest : public ::testing::Test {
 protected:
  ServiceTest() {
    static int next = 0;
    dir_ = fs::temp_directory_path() /
           ("filedock_service_test_" + std::to_string(::getpid()) + "_" + std::to_string(next++));
    cfg_.Name = "filedock-service-test";
    cfg_.Mode = "test";
    cfg_.Db.DriveName = "mysql";
    cfg_.Logging.Path = (dir_ / "logs").string();
    cfg_.Logging.Prefix = "app";
    cfg_.Logging.ErrorFileSuffix = "error.log";
    cfg_.Logging.InfoFileSuffix = "info.log";
    cfg_.Logging.WarnFileSuffix = "warn.log";
    cfg_.Logging.DebugFileSuffix = "debug.log";
  }
  ~ServiceTest() override { fs::remove_all(dir_); }

  // The error records `svc` has written.
  static std::vector<nlohmann::json> ErrorRecords(const Service& svc) {
    (void)svc.logger().Sync();
    std::vector<nlohmann::json> out;
    std::ifstream in(svc.logger().FileName(logging::kErrorLevel));
    for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
    return out;
  }

  fs::path dir_;
  config::FiledockConfig cfg_;
};

TEST_F(ServiceTest, AFailedStepIsAnErrorNamingIt) {
  const struct {
    const char* name;
    std::vector<config::FuncConfig> functions;
    const char* conn;
    Step step;
  } cases[] = {
      // Nothing listens on the discard port: the handshake never completes.
      {"endpoint not connected",
       {{.Name = "recorder", .DataTag = 0x21, .MqType = 2}},
       "",
       Step::kConnectEndpoints},
      {"bad data source name", {}, "not a data source name", Step::kCreateEngine},
      {"database unreachable", {}, "root@tcp(127.0.0.1:1)/nothing", Step::kSyncSchema},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cfg_.Node.Host = "127.0.0.1";
    cfg_.Node.Port = 9;
    cfg_.Funcs = c.functions;
    cfg_.Db.Conn = c.conn;
    Service svc(cfg_);
    auto failed = svc.ConnectEndpoints();
    if (failed) failed = svc.OpenDatabase();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().step, c.step) << failed.error().error.message();
    // The endpoint that failed is kept, with those before it.
    EXPECT_EQ(svc.endpoints().size(), c.functions.size());
    // The service reports nothing itself: the start command does.
    EXPECT_TRUE(ErrorRecords(svc).empty());
  }
}

TEST_F(ServiceTest, HandlerCallsBeforeTheDatabaseOpensWaitAndRecordThroughTheService) {
  testing_support::TestDatabase db;
  if (!db.Create()) return;
  {  // the tables and a dataset, before the service opens them again
    auto engine = model::New("mysql", db.dsn(), false);
    ASSERT_TRUE(engine) << engine.error().message();
  }
  db.Exec("INSERT INTO dataset (dataset_id, dataset_name, category_id) VALUES (3, 'd3', 2)");
  cfg_.Db.Conn = db.dsn();
  Service svc(cfg_, {.attempts = 1});
  ASSERT_TRUE(svc.ConnectEndpoints());  // no functions
  constexpr char kKnown[] =
      R"({"command":10,"payload":{"datasetId":3,"fileName":"a","fileSize":1,"fileMd5":"m"}})";
  constexpr char kUnknown[] =
      R"({"command":10,"payload":{"datasetId":99,"fileName":"b","fileSize":1,"fileMd5":"m"}})";
  std::thread early([&] {
    svc.handler().Handle(norv::base::AsBytes(kKnown));
    svc.handler().Handle(norv::base::AsBytes(kUnknown));
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(db.Query("SELECT file_name FROM file_manager").empty());
  ASSERT_TRUE(svc.OpenDatabase());
  early.join();
  EXPECT_EQ(db.Query("SELECT file_name, scene FROM file_manager"),
            (std::vector<testing_support::Row>{{"a", "2"}}));
  auto records = ErrorRecords(svc);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["msg"], "未能找到对应的数据集");
  EXPECT_EQ(records[0]["应用名称"], "filedock-service-test");
}

}  // namespace
}  // namespace filedock::service
