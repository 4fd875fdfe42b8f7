// The fixture of the fault tests of the running service: the filedock
// program started on a scratch directory, with MariaDB, the Consul stand-in
// and the development message-queue server around it, and the helpers
// that send instructions and read back rows, log records and probes.
#ifndef TESTS_FILEDOCK_CMD_FAULT_FIXTURE_H_
#define TESTS_FILEDOCK_CMD_FAULT_FIXTURE_H_

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "filedock/config/config.h"
#include "filedock/model/dsn.h"
#include "filedock/model/internal/connection.h"  // internal: the test drives the model internals
#include "norv/network/frame/control_frames.h"
#include "norv/network/frame/data_frame.h"
#include "norv/network/frame_stream.h"
#include "norv/network/quic/quic.h"
#include "norv/network/tls/tls.h"
#include "norv/norv_node/access_point.h"
#include "tests/filedock/cmd/service.h"
#include "tests/support/subprocess.h"
#include "tests/support/test_database.h"
#include "tests/tools/norv_mq/harness.h"
#include "tools/consul_kv/kv_server.h"

namespace filedock {
namespace {

namespace fs = std::filesystem;
namespace norv_mq = tools::norv_mq;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing_cmd::ResidentKiB;
using testing_cmd::TempDir;
using testing_cmd::WaitServing;
using testing_support::Subprocess;

constexpr std::uint8_t kTag = 0x21;

inline std::string Instruction(std::string_view file) {
  return fmt::format(R"({{"command":10,"payload":{{"datasetId":1,"fileName":"{}",)"
                     R"("fileSize":1,"fileMd5":"m"}}}})",
                     file);
}

// A loopback port that nothing listens on (just released): TCP, or UDP with
// SOCK_DGRAM.
inline int FreePort(int type = SOCK_STREAM) {
  const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0) {
    port = ntohs(sa.sin_port);
  }
  ::close(fd);
  return port;
}

// GET `path` from "host:port": the status and the body (status 0 when
// nothing answered).
std::pair<int, std::string> HttpGet(const std::string& addr, const std::string& path,
                                    const httplib::Params& params = {}) {
  httplib::Client http(addr.substr(0, addr.rfind(':')),
                       std::stoi(addr.substr(addr.rfind(':') + 1)));
  http.set_connection_timeout(2);
  http.set_read_timeout(5);
  auto res = http.Get(path, params, httplib::Headers{});
  if (!res) return {0, httplib::to_string(res.error())};
  return {res->status, res->body};
}

// The path of `program` found on PATH; "" when it is not installed.
inline std::string Which(const char* program) {
  std::string path;
  if (FILE* p = ::popen(fmt::format("command -v {}", program).c_str(), "r")) {
    char line[512];
    if (std::fgets(line, sizeof line, p)) path = line;
    ::pclose(p);
  }
  while (!path.empty() && (path.back() == '\n' || path.back() == '\r')) path.pop_back();
  return path;
}

// Polls `done` every 20 ms until it holds or `within` passes.
template <typename F>
bool Eventually(F done, std::chrono::milliseconds within) {
  const auto deadline = Clock::now() + within;
  for (;;) {
    if (done()) return true;
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
}

// The value of the unlabelled series `name` in a Prometheus text page; -1
// when it is missing.
inline double Series(const std::string& page, const std::string& name) {
  const std::string mark = "\n" + name + " ";
  const auto at = page.find(mark);
  if (at == std::string::npos) return -1;
  return std::stod(page.substr(at + mark.size()));
}

// The address that norv-mq, started with --http, serves its probes and
// metrics on, from the line it writes at start; "" when none came in 10 s.
inline std::string MqHttpAddr(const Subprocess& mq) {
  std::string addr;
  Eventually(
      [&] {
        const std::string err = mq.Stderr();
        const std::string mark = "norv-mq: http on ";
        const auto at = err.find(mark);
        if (at == std::string::npos) return false;
        addr = err.substr(at + mark.size(), err.find('\n', at) - at - mark.size());
        return true;
      },
      10s);
  return addr;
}

class FaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!db_.Create()) return;
    StartConsul();
    StartServer("127.0.0.1:0");
  }

  void StartConsul() {
    auto kv = tools::consul_kv::KvServer::Start({});
    ASSERT_TRUE(kv) << kv.error().message();
    kv_ = std::move(*kv);
  }

  void StartServer(const std::string& addr, norv_mq::Options options = {}) {
    options.addr = addr;
    auto server = norv_mq::Harness::Start(std::move(options));
    ASSERT_TRUE(server) << server.error().message();
    server_ = std::move(*server);
  }

  // The configuration of a service with one recording stream function,
  // logging under `dir` (the test's scratch directory by default).
  config::FiledockConfig Config(const std::string& dsn) const { return Config(dsn, dir_.path()); }
  config::FiledockConfig Config(const std::string& dsn, const fs::path& dir) const {
    config::FiledockConfig cfg;
    cfg.Name = "filedock-fault-test";
    cfg.Mode = "test";
    cfg.Consul.Host = "127.0.0.1";
    cfg.Consul.Port = kv_ ? kv_->port() : 1;
    cfg.Db.DriveName = "mysql";
    cfg.Db.Conn = dsn;
    cfg.Logging.Path = (dir / "logs").string();
    cfg.Logging.Prefix = "app";
    cfg.Logging.ErrorFileSuffix = "error.log";
    cfg.Logging.InfoFileSuffix = "info.log";
    const std::string addr = server_->Addr();
    cfg.Node.Host = addr.substr(0, addr.rfind(':'));
    cfg.Node.Port = std::stoll(addr.substr(addr.rfind(':') + 1));
    cfg.Funcs = {{.Name = "recorder", .DataTag = kTag, .MqType = 2}};
    return cfg;
  }

  // Starts filedock on `dsn`, with `flags` after the usual ones, waits until
  // it serves and gives it dataset 1.
  void StartService(const std::string& dsn, const std::vector<std::string>& flags = {}) {
    ASSERT_NO_FATAL_FAILURE(StartProgram(Config(dsn), flags));
    Exec(dsn, "INSERT INTO dataset (dataset_id, dataset_name, category_id) VALUES (1, 'd', 1)");
    ASSERT_TRUE(WaitForRecorder(0, 10s));
  }

  // Starts filedock with `cfg` and `flags` and waits until it serves.
  void StartProgram(const config::FiledockConfig& cfg, const std::vector<std::string>& flags = {}) {
    StartProgramIn(dir_.path(), cfg, flags, &service_);
  }
  // The same in `dir`, as `*p`.
  static void StartProgramIn(const fs::path& dir, const config::FiledockConfig& cfg,
                             const std::vector<std::string>& flags, std::optional<Subprocess>* p) {
    ASSERT_TRUE(config::UpdateLocalConfig(cfg, (dir / "cfg.yaml").string()));
    std::vector<std::string> argv{FILEDOCK_BINARY, "start", "--c", "cfg.yaml"};
    argv.insert(argv.end(), flags.begin(), flags.end());
    p->emplace(std::move(argv), dir);
    ASSERT_TRUE(WaitServing(**p)) << (*p)->Stderr();
  }

  bool ServiceRuns() { return service_ && !service_->Wait(0ms); }

  // Ends the service with SIGTERM, as an operator would; it must not have
  // ended before.
  void StopService() {
    ASSERT_TRUE(ServiceRuns()) << service_->Stderr();
    ::kill(service_->pid(), SIGTERM);
    EXPECT_EQ(service_->Wait(30s), 255);
  }

  // The address of the service's probes (--http), from the info record
  // that names it (which reaches the file within about 100 ms); "" when
  // there is none after 5 s.
  std::string HttpAddr() const {
    std::string addr;
    Eventually(
        [&] {
          for (const nlohmann::json& record : RecordsIn("app-info.log")) {
            if (record.value("msg", "") == "监控接口已开启") addr = record.value("addr", "");
          }
          return !addr.empty();
        },
        5s);
    return addr;
  }

  // /ready of the service: its status and its body (null when it is not JSON).
  std::pair<int, nlohmann::json> Ready() const {
    auto [status, body] = HttpGet(HttpAddr(), "/ready");
    return {status, nlohmann::json::parse(body, nullptr, false)};
  }

  // Waits until /ready answers `status`; the body it last answered.
  nlohmann::json WaitForReady(int status, std::chrono::milliseconds within = 15s) const {
    nlohmann::json body;
    EXPECT_TRUE(Eventually(
        [&] {
          auto [got, json] = Ready();
          body = std::move(json);
          return got == status;
        },
        within))
        << "/ready did not answer " << status << ": " << body.dump();
    return body;
  }

  // Sends one instruction under the recorder's tag from a source made on
  // first use.
  norv::base::Status Send(std::string_view text) {
    if (!source_) {
      source_ =
          norv::norv_node::NewAccessPoint("source", {norv::norv_node::WithMqAddr(server_->Addr())});
      if (auto s = source_->Connect(); !s) {
        source_.reset();
        return s;
      }
    }
    return source_->WriteWithTag(kTag, norv::base::AsBytes(text));
  }

  // Each of `programs` still runs, and SIGTERM ends it with 255.
  static void StopRunning(std::initializer_list<std::optional<Subprocess>*> programs) {
    for (std::optional<Subprocess>* p : programs) {
      ASSERT_TRUE(!(*p)->Wait(0ms)) << (*p)->Stderr();
      ::kill((*p)->pid(), SIGTERM);
      EXPECT_EQ((*p)->Wait(30s), 255);
    }
  }

  // Sends instructions named <prefix>0 to <prefix>(total - 1), `rate` a
  // second from `start`, on a thread of its own: `sent` counts them, and
  // `failed` turns true when a send fails. Join the thread returned.
  std::thread SendPaced(std::string prefix, int total, int rate, Clock::time_point start,
                        std::atomic<int>& sent, std::atomic<bool>& failed) {
    return std::thread([this, prefix = std::move(prefix), total, rate, start, &sent, &failed] {
      for (int i = 0; i < total; ++i) {
        std::this_thread::sleep_until(start + i * std::chrono::microseconds(1000000 / rate));
        if (!Send(Instruction(fmt::format("{}{}", prefix, i)))) failed = true;
        ++sent;
      }
    });
  }

  // The ids of the accepted, connected stream functions (the services'
  // recorders), once there are at least `count`; fewer after `within`.
  std::set<std::uint64_t> WaitForRecorders(std::size_t count, std::chrono::milliseconds within) {
    std::set<std::uint64_t> found;
    Eventually(
        [&] {
          found.clear();
          auto peers = server_->WaitForPeers(0, 0ms);
          if (!peers) return false;
          for (const norv_mq::Peer& p : *peers) {
            if (p.client_type == norv_mq::kClientTypeStreamFunction && p.accepted && p.connected) {
              found.insert(p.id);
            }
          }
          return found.size() >= count;
        },
        within);
    return found;
  }

  // The id of an accepted, connected stream function (the service's
  // recorder) with an id above `after`, once there is one.
  std::optional<std::uint64_t> WaitForRecorder(std::uint64_t after,
                                               std::chrono::milliseconds within) {
    std::optional<std::uint64_t> found;
    Eventually(
        [&] {
          auto peers = server_->WaitForPeers(0, 0ms);
          if (!peers) return false;
          for (const norv_mq::Peer& p : *peers) {
            if (p.id > after && p.client_type == norv_mq::kClientTypeStreamFunction && p.accepted &&
                p.connected) {
              found = p.id;
              return true;
            }
          }
          return false;
        },
        within);
    return found;
  }

  static void Exec(const std::string& dsn, const std::string& sql) {
    auto conn = model::internal::Connection::Open(model::ParseDsn(dsn).value());
    ASSERT_TRUE(conn) << conn.error().message();
    auto r = (*conn)->Exec(sql, {});
    ASSERT_TRUE(r) << sql << ": " << r.error().message();
  }

  // The file names recorded under `dsn` that start with `prefix`; a fresh
  // connection each time, since the server may have restarted.
  static std::vector<std::string> Files(const std::string& dsn, const std::string& prefix) {
    auto conn = model::internal::Connection::Open(model::ParseDsn(dsn).value());
    if (!conn) return {};
    const model::internal::Value pattern[] = {prefix + "%"};
    auto rows =
        (*conn)->Query("SELECT file_name FROM file_manager WHERE file_name LIKE ?", pattern);
    std::vector<std::string> names;
    if (rows) {
      for (const auto& row : *rows) names.push_back(row.at(0).value_or(""));
    }
    return names;
  }

  bool WaitForFiles(const std::string& dsn, const std::string& prefix, std::size_t count,
                    std::chrono::milliseconds within = 30s) {
    return Eventually([&] { return Files(dsn, prefix).size() >= count; }, within);
  }

  // The instructions under `prefix` recorded under `dsn` and those reported
  // in the error log, once they number at least `count` together (or after
  // 30 s).
  std::pair<std::vector<std::string>, std::vector<std::string>> Outcomes(const std::string& dsn,
                                                                         const std::string& prefix,
                                                                         std::size_t count) const {
    std::vector<std::string> recorded, reported;
    EXPECT_TRUE(Eventually(
        [&] {
          recorded = Files(dsn, prefix);
          reported.clear();
          for (const std::string& f : ErrorRecordFiles()) {
            if (f.starts_with(prefix)) reported.push_back(f);
          }
          return recorded.size() + reported.size() >= count;
        },
        30s));
    return {recorded, reported};
  }

  // The records of the service's log file `name`, in order; a line that is
  // not a whole JSON object (one being written) is left out.
  std::vector<nlohmann::json> RecordsIn(const std::string& name) const {
    std::ifstream in(dir_.path() / "logs" / name);
    std::vector<nlohmann::json> records;
    for (std::string line; std::getline(in, line);) {
      auto record = nlohmann::json::parse(line, nullptr, false);
      if (record.is_object()) records.push_back(std::move(record));
    }
    return records;
  }

  // The last record of the service's info log (null when there is none).
  nlohmann::json LastInfoRecord() const {
    std::vector<nlohmann::json> records = RecordsIn("app-info.log");
    return records.empty() ? nlohmann::json() : std::move(records.back());
  }

  // The error records of the service, in order.
  std::vector<nlohmann::json> ErrorRecords() const { return RecordsIn("app-error.log"); }

  // Waits for an error record whose message is `msg`; that record.
  std::optional<nlohmann::json> WaitForErrorRecord(const std::string& msg,
                                                   std::chrono::milliseconds within = 10s) {
    std::optional<nlohmann::json> found;
    Eventually(
        [&] {
          for (nlohmann::json& r : ErrorRecords()) {
            if (r.value("msg", "") == msg) found = std::move(r);
          }
          return found.has_value();
        },
        within);
    return found;
  }

  // The "fileName" of each error record of the service, in order.
  std::vector<std::string> ErrorRecordFiles() const {
    std::vector<std::string> names;
    for (const nlohmann::json& record : ErrorRecords()) {
      if (record.contains("fileName")) names.push_back(record["fileName"].get<std::string>());
    }
    return names;
  }

  testing_support::TestDatabase db_;
  TempDir dir_;
  std::unique_ptr<tools::consul_kv::KvServer> kv_;
  std::unique_ptr<norv_mq::Harness> server_;
  std::optional<Subprocess> service_;
  std::unique_ptr<norv::norv_node::AccessPoint> source_;
};

// A MariaDB server of the test's own, so that restarting it disturbs no
// other test.
class PrivateMariaDb {
 public:
  explicit PrivateMariaDb(fs::path dir) : dir_(std::move(dir)) {}
  ~PrivateMariaDb() { Run("stop", {}); }

  // Starts the server (on `port` when given); its data source name.
  std::optional<std::string> Start(std::optional<int> port = {}) {
    std::vector<std::string> env;
    if (port) env.push_back(fmt::format("MARIADB_PORT={}", *port));
    if (Run("start", env) != 0) return {};
    std::ifstream in(dir_ / "dsn");
    std::string dsn;
    std::getline(in, dsn);
    return dsn;
  }
  bool Stop() { return Run("stop", {}) == 0; }

 private:
  int Run(const char* what, const std::vector<std::string>& env) {
    fs::create_directories(dir_ / "run");
    Subprocess p({"/bin/bash", FILEDOCK_SOURCE_DIR "/scripts/mariadb", what, dir_.string()},
                 dir_ / "run", env);
    auto status = p.Wait(120s);
    if (status != 0) std::cerr << p.Stderr();
    return status.value_or(-1);
  }

  fs::path dir_;
};

inline int PortOf(const std::string& dsn) {
  const auto colon = dsn.rfind(':');
  return std::stoi(dsn.substr(colon + 1, dsn.find(')', colon) - colon - 1));
}

// A private MariaDB, which a test may stop and start again on its port,
// with an empty test database on it.
class PrivateDatabase {
 public:
  // Starts the server and creates the database; false when either fails.
  bool Start() {
    auto started = mariadb_.Start();
    if (!started) return false;
    server_ = *started;
    return db_.Create(server_.c_str());
  }
  bool Stop() { return mariadb_.Stop(); }
  bool Restart() { return mariadb_.Start(PortOf(server_)).has_value(); }
  // The test database's data source name.
  std::string dsn() const { return db_.dsn(); }

 private:
  TempDir dir_;
  PrivateMariaDb mariadb_{dir_.path() / "mariadb"};
  std::string server_;                // the server's data source name, without a database
  testing_support::TestDatabase db_;  // dropped before the server stops
};

}  // namespace
}  // namespace filedock

#endif  // TESTS_FILEDOCK_CMD_FAULT_FIXTURE_H_
