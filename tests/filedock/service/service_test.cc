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

#include <httplib.h>

#include "norv/base/bytes.h"
#include "tests/support/test_database.h"
#include "tools/norv_mq/server.h"

namespace filedock::service {
namespace {

namespace fs = std::filesystem;
using Step = StartError::Step;

// Polls `done` every 20 ms until it holds, for up to ten seconds.
template <typename F>
bool Eventually(F done) {
  // Sleeps after a failed check, so 500 rounds make ten seconds plus the time `done` itself takes.
  for (int i = 0; i < 500; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // One more check, for a condition that came true during the last sleep.
  return done();
}

// Gives each test its own log directory and a configuration without functions, node or data source
// name; a test fills in what its case needs before it builds a Service.
class ServiceTest : public ::testing::Test {
 protected:
  ServiceTest() {
    static int next = 0;
    // The process id keeps test processes that run at the same time apart, and the counter does so
    // for tests within one process. Without both, ErrorRecords could pick up another test's
    // records.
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
  // Runs after the test body has ended, when the Service objects local to it are gone and have
  // stopped using the log files.
  ~ServiceTest() override { fs::remove_all(dir_); }

  // The error records `svc` has written.
  static std::vector<nlohmann::json> ErrorRecords(const Service& svc) {
    (void)svc.logger().Sync();
    // The sync above comes first so that records still buffered are in the file. A file that does
    // not exist leaves the stream failed and the result empty, which reads as no errors.
    std::vector<nlohmann::json> out;
    std::ifstream in(svc.logger().FileName(logging::kErrorLevel));
    // One JSON document a line; a line that does not parse throws and fails the test.
    for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
    return out;
  }

  fs::path dir_;
  config::FiledockConfig cfg_;
};

// Each case lets the steps before the one under test succeed: an empty function list gets past
// ConnectEndpoints, so that the data source name decides how OpenDatabase fails.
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
    // Despite its name, `failed` is true when the step worked. OpenDatabase therefore runs only
    // after the endpoints succeeded, and the assertion below demands that one of the two steps
    // returned an error.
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
  // The category 2 given here is what comes back as scene "2" in the recorded row; dataset 99 is
  // not inserted, so the second instruction has nothing to refer to.
  db.Exec("INSERT INTO dataset (dataset_id, dataset_name, category_id) VALUES (3, 'd3', 2)");
  cfg_.Db.Conn = db.dsn();
  Service svc(cfg_, {.attempts = 1});
  ASSERT_TRUE(svc.ConnectEndpoints());  // no functions
  constexpr char kKnown[] =
      R"({"command":10,"payload":{"datasetId":3,"fileName":"a","fileSize":1,"fileMd5":"m"}})";
  constexpr char kUnknown[] =
      R"({"command":10,"payload":{"datasetId":99,"fileName":"b","fileSize":1,"fileMd5":"m"}})";
  // Needs a thread of its own because the first call does not get to record before OpenDatabase,
  // which the main thread calls below.
  std::thread early([&] {
    svc.handler().intake().Handle(norv::base::AsBytes(kKnown));
    svc.handler().intake().Handle(norv::base::AsBytes(kUnknown));
  });
  // Gives the thread time to reach the wait. If it is slower than that, the table is empty all the
  // same, so the check does not fail through timing.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(db.Query("SELECT file_name FROM file_manager").empty());
  ASSERT_TRUE(svc.OpenDatabase());
  early.join();
  EXPECT_EQ(db.Query("SELECT file_name, scene FROM file_manager"),
            (std::vector<testing_support::Row>{{"a", "2"}}));
  auto records = ErrorRecords(svc);
  // The one record belongs to dataset 99; the instruction that was recorded leaves no error
  // behind.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["msg"], "未能找到对应的数据集");
  EXPECT_EQ(records[0]["应用名称"], "filedock-service-test");
}

// The service's probes over HTTP, through the start: /ping always, /ready
// only once every endpoint is accepted and the database answers, each
// state named in its JSON; /metrics with the service's series.
TEST_F(ServiceTest, ProbesFollowTheStartAndMetricsShowTheEndpoints) {
  testing_support::TestDatabase db;
  if (!db.Create()) return;
  // Port 0 lets the system choose a free port, so the real one has to be read back from Addr.
  auto mq = tools::norv_mq::Server::Start({.addr = "127.0.0.1:0"});
  ASSERT_TRUE(mq) << mq.error().message();
  const std::string mq_addr = (*mq)->Addr();
  cfg_.Node.Host = "127.0.0.1";
  cfg_.Node.Port = std::stoi(mq_addr.substr(mq_addr.rfind(':') + 1));
  cfg_.Funcs = {{.Name = "recorder", .DataTag = 0x21, .MqType = 2},
                {.Name = "writer", .DataTag = 0x22, .MqType = 1}};
  cfg_.Db.Conn = db.dsn();
  Service svc(cfg_);
  EXPECT_EQ(svc.http_addr(), "");
  ASSERT_TRUE(svc.ServeHttp("127.0.0.1:0"));
  const std::string addr = svc.http_addr();
  httplib::Client http("127.0.0.1", std::stoi(addr.substr(addr.rfind(':') + 1)));

  // Returns the status and the parsed body. Without an answer it gives status 0 and a null
  // document, so that the comparisons fail instead of a missing response being read.
  auto ready = [&] {
    auto res = http.Get("/ready");
    EXPECT_TRUE(res) << httplib::to_string(res.error());
    if (!res) return std::make_pair(0, nlohmann::json());
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
    return std::make_pair(res->status, nlohmann::json::parse(res->body));
  };
  auto [status, body] = ready();
  EXPECT_EQ(status, 503);
  EXPECT_EQ(body["ready"], false);
  EXPECT_EQ(body["database"]["state"], "not open");
  auto ping = http.Get("/ping");
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->status, 200);

  ASSERT_TRUE(svc.ConnectEndpoints());
  // ConnectEndpoints can return before the server has accepted the endpoints, so the state is
  // polled. The size is tested first, which keeps the indexing within the array.
  ASSERT_TRUE(Eventually([&] {
    auto [s, b] = ready();
    return b["endpoints"].size() == 2 && b["endpoints"][0]["connected"] == true &&
           b["endpoints"][1]["connected"] == true;
  }));
  std::tie(status, body) = ready();
  EXPECT_EQ(status, 503) << "the database is not open yet";
  EXPECT_EQ(body["endpoints"][0]["name"], "recorder");
  EXPECT_EQ(body["endpoints"][0]["kind"], "stream_function");
  EXPECT_EQ(body["endpoints"][1]["name"], "writer");
  EXPECT_EQ(body["endpoints"][1]["kind"], "access_point");
  EXPECT_EQ(body["endpoints"][1]["state"], "Accepted");

  ASSERT_TRUE(svc.OpenDatabase());
  std::tie(status, body) = ready();
  EXPECT_EQ(status, 200) << body.dump();
  EXPECT_EQ(body["database"]["state"], "up");
  EXPECT_TRUE(body["why"].empty());

  auto scraped = http.Get("/metrics");
  ASSERT_TRUE(scraped);
  EXPECT_EQ(scraped->get_header_value("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  // The newline after a value makes the match exact, since "1" alone would also match "10".
  // process_open_fds ends at the space because its value varies from run to run.
  for (const char* series : {
           "filedock_ready 1\n",
           "filedock_database_up 1\n",
           "filedock_endpoint_connected{endpoint=\"recorder\"} 1\n",
           "filedock_endpoint_state{endpoint=\"writer\",state=\"Accepted\"} 1\n",
           "filedock_endpoint_state{endpoint=\"writer\",state=\"Rejected\"} 0\n",
           "filedock_endpoint_frames_received_total{endpoint=\"recorder\"} 1\n",  // accepted
           "filedock_endpoint_frames_written_total{endpoint=\"writer\"} 1\n",  // handshake
           "filedock_endpoint_cut_offs_total{endpoint=\"recorder\"} 0\n",
           "filedock_endpoint_handler_queue_depth{endpoint=\"recorder\"} 0\n",
           "filedock_instructions_failed_total{reason=\"unknown_dataset\"} 0\n",
           "filedock_log_records_total{level=\"error\"} 0\n",
           "filedock_instructions_waiting 0\n",
           "process_open_fds ",
       }) {
    EXPECT_NE(scraped->body.find(series), std::string::npos) << series << "\n" << scraped->body;
  }

  // The message-queue server goes: the endpoints are no longer accepted.
  (*mq)->Shutdown();
  ASSERT_TRUE(Eventually([&] { return ready().first == 503; }));
  std::tie(status, body) = ready();
  // The database is still up, so the 503 comes from the endpoints alone.
  EXPECT_EQ(body["endpoints"][0]["connected"], false);
  EXPECT_EQ(body["database"]["state"], "up");
}

// Needs no database: `first` stays alive and holds the port while `second` asks for the same
// address.
TEST_F(ServiceTest, ServeHttpOnAnAddressInUseIsAFailedStep) {
  Service first(cfg_);
  ASSERT_TRUE(first.ServeHttp("127.0.0.1:0"));
  Service second(cfg_);
  auto failed = second.ServeHttp(first.http_addr());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().step, Step::kServeHttp);
  EXPECT_NE(failed.error().error.message().find(first.http_addr()), std::string::npos);
}

}  // namespace
}  // namespace filedock::service
