// The filedock program as a user runs it: command line, exit statuses, the
// two configuration sources, the database at start and the end on SIGTERM.
// Needs MariaDB (tests/support/test_database.h); the Consul stand-in runs in
// the test.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "filedock/config/config.h"
#include "filedock/config/consul/client.h"
#include "norv/norv_node/access_point.h"
#include "tests/filedock/cmd/service.h"
#include "tests/support/subprocess.h"
#include "tests/support/test_database.h"
#include "tools/consul_kv/kv_server.h"
#include "tools/norv_mq/server.h"

namespace filedock {
namespace {

namespace fs = std::filesystem;
using testing_support::Subprocess;
using namespace std::chrono_literals;

using testing_cmd::TempDir;
using testing_cmd::WaitServing;

TEST(CommandLineTest, HelpVersionAndBadInput) {
  const struct {
    std::vector<std::string> args;
    int status;
    const char* out;  // expected in standard output
    const char* err;  // expected in standard error
  } cases[] = {
      {{}, 0, "filedock is a data to minio & database tool", ""},
      {{"--version"}, 0, "filedock version v 1.0", ""},
      {{"start", "--help"}, 0, "Start folder monitor", ""},
      {{"bogus"}, 1, "", "bogus"},
      {{"start", "--x", "1"}, 1, "", "--x"},
      // Bounds of the group commit out of range or not numbers.
      {{"start", "--groups-in-flight", "0"}, 1, "", "--groups-in-flight"},
      {{"start", "--group-rows", "7001"}, 1, "", "--group-rows"},
      {{"start", "--group-bytes", "a lot"}, 1, "", "--group-bytes"},
      // An HTTP address that is not host:port.
      {{"start", "--http", "9464"}, 1, "", "--http"},
      {{"start", "--http", "::1:9464"}, 1, "", "brackets"},
      {{"start", "--c", "missing.yaml"}, 1, "", "missing.yaml"},
      // Not configuration files: refused without reading them.
      {{"start", "--c", "/dev/zero"}, 1, "", "/dev/zero: is a character device"},
      {{"start", "--c", ".."}, 1, "", "..: is a directory"},
      // The Consul branch with no agent to ask.
      {{"start", "--c", "x"}, 1, "", "norv-corbelle/norv_web/dev/filedock"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    std::vector<std::string> argv = {FILEDOCK_BINARY};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    Subprocess p(argv, dir.path(), {"CONSUL_HTTP_ADDR=127.0.0.1:1"});
    SCOPED_TRACE(argv.size() > 1 ? argv[1] : "no arguments");
    EXPECT_EQ(p.Wait(20s), c.status);
    EXPECT_NE(p.Stdout().find(c.out), std::string::npos) << p.Stdout();
    EXPECT_NE(p.Stderr().find(c.err), std::string::npos) << p.Stderr();
    EXPECT_FALSE(fs::exists(dir.path() / "logs"));  // no logger before the configuration
  }
}

// Values that would fail only when the endpoints connect or a frame is
// sent end the start at once, with the key on standard error.
TEST(CommandLineTest, RefusesUnusableConfigurationValuesAtLoad) {
  const struct {
    const char* doc;
    const char* err;
  } cases[] = {
      {"node: {host: 127.0.0.1, port: 0}\nfunctions: [{name: f, dataTag: 5, mqType: 2}]",
       "node.port 0"},
      {"node: {host: 127.0.0.1, port: 70000}\nfunctions: [{name: f, dataTag: 5, mqType: 2}]",
       "node.port 70000"},
      {"node: {host: 127.0.0.1, port: 9000}\n"
       "functions: [{name: f, dataTag: 5, mqType: 2}, {name: g, dataTag: 200}]",
       "functions[1] (name \"g\"): dataTag 200"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc);
    TempDir dir;
    std::ofstream(dir.path() / "cfg.yaml") << c.doc;
    Subprocess p({FILEDOCK_BINARY, "start", "--c", "cfg.yaml"}, dir.path());
    EXPECT_EQ(p.Wait(20s), 1);
    EXPECT_NE(p.Stderr().find(c.err), std::string::npos) << p.Stderr();
  }
}

// Sets a resource limit of this process for as long as it lives, so that
// the programs it starts meanwhile inherit it.
class ScopedLimit {
 public:
  ScopedLimit(int resource, rlim_t soft) : resource_(resource) {
    ok_ = ::getrlimit(resource, &old_) == 0 &&
          (old_.rlim_max == RLIM_INFINITY || soft <= old_.rlim_max);
    if (!ok_) return;
    struct rlimit now = old_;
    now.rlim_cur = soft;
    ok_ = ::setrlimit(resource, &now) == 0;
  }
  ~ScopedLimit() {
    if (ok_) ::setrlimit(resource_, &old_);
  }
  bool ok() const { return ok_; }

 private:
  int resource_;
  struct rlimit old_ {};
  bool ok_ = false;
};

class StartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!db_.Create()) return;
    auto kv = tools::consul_kv::KvServer::Start({});
    ASSERT_TRUE(kv) << kv.error().message();
    kv_ = std::move(*kv);
    auto consul = config::consul::Client::New(kv_->address());
    ASSERT_TRUE(consul);
    consul_.emplace(std::move(*consul));
    cfg_.Name = "filedock-start-test";
    cfg_.Mode = "dev";
    cfg_.Consul.Host = "127.0.0.1";
    cfg_.Consul.Port = kv_->port();
    cfg_.Db.DriveName = "mysql";
    cfg_.Db.Conn = db_.dsn();
    cfg_.Logging.Path = (dir_.path() / "logs").string();
    cfg_.Logging.Prefix = "app";
    cfg_.Logging.ErrorFileSuffix = "error.log";
    cfg_.Logging.InfoFileSuffix = "info.log";
  }

  // Waits until the service waits for its signal, then ends it with SIGTERM.
  void Terminate(Subprocess& p) {
    ASSERT_TRUE(WaitServing(p)) << p.Stderr();
    ::kill(p.pid(), SIGTERM);
    EXPECT_EQ(p.Wait(20s), 255);
    std::ifstream info(dir_.path() / "logs" / "app-info.log");
    std::string line, last;
    while (std::getline(info, line)) last = line;
    ASSERT_FALSE(last.empty());
    auto record = nlohmann::json::parse(last);
    EXPECT_EQ(record["level"], "info");
    EXPECT_EQ(record["msg"], "Terminated");
    EXPECT_EQ(record[cfg_.Name], "服务退出");
  }

  testing_support::TestDatabase db_;
  TempDir dir_;
  std::unique_ptr<tools::consul_kv::KvServer> kv_;
  std::optional<config::consul::Client> consul_;
  config::FiledockConfig cfg_;
};

TEST_F(StartTest, FileBranchPushesToConsulOpensTheDatabaseAndEndsOnSigterm) {
  ASSERT_TRUE(config::UpdateLocalConfig(cfg_, (dir_.path() / "cfg.yaml").string()));
  Subprocess p({FILEDOCK_BINARY, "start", "--c", "cfg.yaml"}, dir_.path());
  Terminate(p);
  auto pushed = consul_->Get("norv-corbelle/norv_filedock/dev/filedock-start-test");
  ASSERT_TRUE(pushed && *pushed);
  EXPECT_EQ(config::Load(**pushed).value(), cfg_);
  // The three tables and the service's own table of received ids.
  EXPECT_EQ(db_.Query("SHOW TABLES").size(), 4u);
  EXPECT_NE(p.Stdout().find("CREATE TABLE"), std::string::npos);  // mode dev echoes SQL
}

TEST_F(StartTest, ConsulBranchReadsTheKeyOfTheFlagsAndWritesTheLocalCopy) {
  cfg_.Mode = "test";  // no SQL echo
  ASSERT_TRUE(consul_->Put("norv-corbelle/norv_web/prod/node7", config::Encode(cfg_).value()));
  Subprocess p({FILEDOCK_BINARY, "start", "--c", "x", "--m", "prod", "--n", "node7"}, dir_.path(),
               {"CONSUL_HTTP_ADDR=" + kv_->address()});
  Terminate(p);
  EXPECT_EQ(config::ParseConfigByFile((dir_.path() / "x").string()).value(), cfg_);
  struct stat st {};
  ASSERT_EQ(::stat((dir_.path() / "x").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(p.Stdout().find("CREATE TABLE"), std::string::npos);
}

// The local copy holds the database password: a link or a readable file
// already at its path does not decide where it goes or who may read it.
TEST_F(StartTest, ConsulBranchReplacesALinkAtTheLocalPathWithA0600File) {
  cfg_.Mode = "test";
  ASSERT_TRUE(consul_->Put("norv-corbelle/norv_web/dev/filedock", config::Encode(cfg_).value()));
  const fs::path victim = dir_.path() / "victim";
  std::ofstream(victim) << "keep";
  ::chmod(victim.c_str(), 0666);
  fs::create_symlink(victim, dir_.path() / "x");
  Subprocess p({FILEDOCK_BINARY, "start", "--c", "x"}, dir_.path(),
               {"CONSUL_HTTP_ADDR=" + kv_->address()});
  Terminate(p);
  struct stat st {};
  ASSERT_EQ(::lstat((dir_.path() / "x").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(config::ParseConfigByFile((dir_.path() / "x").string()).value(), cfg_);
  std::ifstream in(victim);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), "keep");
}

TEST_F(StartTest, BadDataSourceNameEndsWith255AndSchemaFailureWith1) {
  cfg_.Db.Conn = "not a data source name";
  ASSERT_TRUE(config::UpdateLocalConfig(cfg_, (dir_.path() / "cfg.yaml").string()));
  Subprocess bad({FILEDOCK_BINARY, "start", "--c", "cfg.yaml"}, dir_.path());
  EXPECT_EQ(bad.Wait(20s), 255);

  cfg_.Db.Conn = "root@tcp(127.0.0.1:1)/nothing";  // nothing listens there
  ASSERT_TRUE(config::UpdateLocalConfig(cfg_, (dir_.path() / "cfg.yaml").string()));
  Subprocess unreachable({FILEDOCK_BINARY, "start", "--c", "cfg.yaml"}, dir_.path());
  EXPECT_EQ(unreachable.Wait(60s), 1);
  std::ifstream error(dir_.path() / "logs" / "app-error.log");
  std::string all((std::istreambuf_iterator<char>(error)), {});
  EXPECT_NE(all.find("创建数据库连接"), std::string::npos);
  EXPECT_NE(all.find("同步数据库表结构"), std::string::npos);
}

// A service that gets no thread (its limits leave no room for one) ends
// its start with an error record and status 1, not an abort. The default
// stack of a new thread is the stack limit at program start: one larger
// than the address space makes every thread creation fail, and only that.
// The first step that starts one fails: the spool's, or without it the
// endpoints'.
TEST_F(StartTest, NoThreadToBeHadFailsTheStartWithARecord) {
  if (testing_cmd::kSanitized) GTEST_SKIP() << "the sanitizers reserve their own memory layout";
  cfg_.Node.Host = "127.0.0.1";
  cfg_.Node.Port = 9;  // never reached: the endpoint's tasks cannot start
  cfg_.Funcs = {{.Name = "recorder", .DataTag = 0x21, .MqType = 2}};
  ASSERT_TRUE(config::UpdateLocalConfig(cfg_, (dir_.path() / "cfg.yaml").string()));
  const struct {
    std::vector<std::string> flags;
    std::string record;
    bool on_stderr;  // the client library's logger says so too
  } cases[] = {{{}, "打开落地缓存", false}, {{"--no-spool"}, "启动错误", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.record);
    std::filesystem::remove_all(dir_.path() / "logs");
    std::optional<Subprocess> p;
    {
      ScopedLimit stack(RLIMIT_STACK, rlim_t{1} << 50);
      if (!stack.ok()) GTEST_SKIP() << "cannot raise the stack limit";
      std::vector<std::string> argv{FILEDOCK_BINARY, "start", "--c", "cfg.yaml"};
      argv.insert(argv.end(), c.flags.begin(), c.flags.end());
      p.emplace(std::move(argv), dir_.path());
    }
    EXPECT_EQ(p->Wait(20s), 1) << p->Stderr();
    if (c.on_stderr) {
      EXPECT_NE(p->Stderr().find("cannot start a thread"), std::string::npos) << p->Stderr();
    }
    std::ifstream error(dir_.path() / "logs" / "app-error.log");
    std::string line;
    ASSERT_TRUE(std::getline(error, line)) << p->Stderr();
    auto record = nlohmann::json::parse(line);
    EXPECT_EQ(record["msg"], c.record);
    EXPECT_NE(record["error"].get<std::string>().find("cannot start a thread"), std::string::npos)
        << line;
  }
}

// The road of one instruction: a source sends a DatasetRequest through the
// message-queue server to the running service, which records the file.
TEST_F(StartTest, DatasetRequestThroughTheServerBecomesARow) {
  tools::norv_mq::Options options;
  options.addr = "127.0.0.1:0";
  auto server = tools::norv_mq::Server::Start(std::move(options));
  ASSERT_TRUE(server) << server.error().message();
  const std::string addr = (*server)->Addr();
  const auto colon = addr.rfind(':');
  cfg_.Node.Host = addr.substr(0, colon);
  cfg_.Node.Port = std::stoll(addr.substr(colon + 1));
  cfg_.Funcs = {{.Name = "recorder", .DataTag = 0x21, .MqType = 2},
                {.Name = "sender", .DataTag = 9, .MqType = 0}};
  cfg_.Mode = "test";
  ASSERT_TRUE(config::UpdateLocalConfig(cfg_, (dir_.path() / "cfg.yaml").string()));
  Subprocess p({FILEDOCK_BINARY, "start", "--c", "cfg.yaml"}, dir_.path());
  ASSERT_TRUE(WaitServing(p)) << p.Stderr();
  db_.Exec("INSERT INTO dataset (dataset_id, dataset_name, category_id) VALUES (3, 'd3', 2)");

  auto source = norv::norv_node::NewAccessPoint("source", {norv::norv_node::WithMqAddr(addr)});
  ASSERT_TRUE(source->Connect());
  ASSERT_TRUE(
      source->WriteWithTag(0x21, norv::base::AsBytes(R"({"command":10,"payload":{)"
                                                     R"("datasetId":3,"fileName":"e2e.bin",)"
                                                     R"("fileSize":77,"fileMd5":"abc"}})")));
  std::vector<testing_support::Row> rows;
  for (int i = 0; i < 1000 && rows.empty(); ++i) {
    std::this_thread::sleep_for(10ms);
    rows = db_.Query("SELECT file_name, scene, file_size, file_md5 FROM file_manager");
  }
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0], (testing_support::Row{"e2e.bin", "2", "77", "abc"}));
  (void)source->Close();
  Terminate(p);
}

// The address of the service's probes, from the info record that names it
// (in the file within about 100 ms); "" when there is none after 5 s.
std::string HttpAddrOf(const fs::path& dir) {
  for (int i = 0; i < 100; ++i) {
    std::ifstream info(dir / "logs" / "app-info.log");
    for (std::string line; std::getline(info, line);) {
      auto record = nlohmann::json::parse(line, nullptr, false);
      if (record.is_object() && record.value("msg", "") == "监控接口已开启") {
        return record.value("addr", "");
      }
    }
    std::this_thread::sleep_for(50ms);
  }
  return "";
}

// FILEDOCK_HTTP (as the systemd unit sets it) turns the probes on; an
// address in use fails the start with the address on standard error and
// in the error log.
TEST_F(StartTest, HttpFromTheEnvironmentServesProbesAndAPortInUseFailsTheStart) {
  cfg_.Mode = "test";
  ASSERT_TRUE(config::UpdateLocalConfig(cfg_, (dir_.path() / "cfg.yaml").string()));
  Subprocess p({FILEDOCK_BINARY, "start", "--c", "cfg.yaml"}, dir_.path(),
               {"FILEDOCK_HTTP=127.0.0.1:0"});
  ASSERT_TRUE(WaitServing(p)) << p.Stderr();
  const std::string addr = HttpAddrOf(dir_.path());
  ASSERT_FALSE(addr.empty());
  httplib::Client http("127.0.0.1", std::stoi(addr.substr(addr.rfind(':') + 1)));
  for (const char* path : {"/ping", "/ready", "/metrics"}) {
    auto res = http.Get(path);
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->status, 200) << path << ": " << res->body;
  }

  TempDir second;
  ASSERT_TRUE(config::UpdateLocalConfig(cfg_, (second.path() / "cfg.yaml").string()));
  Subprocess taken({FILEDOCK_BINARY, "start", "--c", "cfg.yaml", "--http", addr}, second.path());
  EXPECT_EQ(taken.Wait(20s), 1);
  const std::string says = "http: cannot listen on " + addr + ": Address already in use";
  EXPECT_NE(taken.Stderr().find(says), std::string::npos) << taken.Stderr();
  std::ifstream error(dir_.path() / "logs" / "app-error.log");  // the configured path
  std::string all((std::istreambuf_iterator<char>(error)), {});
  EXPECT_NE(all.find(says), std::string::npos) << all;
  EXPECT_EQ(db_.Query("SHOW TABLES").size(), 4u) << "the first one made them";
  Terminate(p);
}

}  // namespace
}  // namespace filedock
