// Two filedock programs on a Galera cluster of three nodes of their own,
// each beside a node of its own, observing the same tag through one
// norv-mq, under a steady rate while a node is killed and joins again and
// one program is killed and started again. Needs scripts/galera to work on
// this machine: runs when FILEDOCK_TEST_GALERA_DSNS is set (scripts/test
// sets it once its own cluster started), skipped otherwise.
//
// FILEDOCK_GALERA_FAULT_SECONDS lengthens the run (default 45 s at 200
// instructions a second; scripts/soak runs a longer one).
#include <signal.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "tests/filedock/cmd/fault_fixture.h"

namespace filedock {
namespace {

// A Galera cluster of the test's own, through scripts/galera.
class PrivateGalera {
 public:
  explicit PrivateGalera(fs::path dir) : dir_(std::move(dir)) {}
  ~PrivateGalera() { Run({"stop"}); }

  // Starts `nodes` nodes; their data source names (none when it failed).
  std::vector<std::string> Start(int nodes) {
    if (Run({"start", std::to_string(nodes)}) != 0) return {};
    std::ifstream in(dir_ / "dsn");
    std::vector<std::string> dsns;
    for (std::string line; std::getline(in, line);) dsns.push_back(line);
    return dsns;
  }
  // Node `node`'s (1..N) pid; 0 when it is not running.
  pid_t Pid(int node) {
    std::string out;
    if (Run({"pid", std::to_string(node)}, &out) != 0) return 0;
    return static_cast<pid_t>(std::atol(out.c_str()));
  }
  // Starts node `node` again and waits until it is synced.
  bool Restart(int node) { return Run({"restart", std::to_string(node)}) == 0; }

 private:
  int Run(const std::vector<std::string>& args, std::string* out = nullptr) {
    fs::create_directories(dir_ / "run");
    std::vector<std::string> argv{"/bin/bash", FILEDOCK_SOURCE_DIR "/scripts/galera", args[0],
                                  dir_.string()};
    argv.insert(argv.end(), args.begin() + 1, args.end());
    Subprocess p(argv, dir_ / "run");
    auto status = p.Wait(180s);
    if (status != 0) std::cerr << p.Stderr();
    if (out) *out = p.Stdout();
    return status.value_or(-1);
  }

  fs::path dir_;
};

class GaleraFaultTest : public FaultTest {
 protected:
  void SetUp() override {
    if (!std::getenv("FILEDOCK_TEST_GALERA_DSNS")) {
      GTEST_SKIP() << "FILEDOCK_TEST_GALERA_DSNS is not set: Galera is not known to run here "
                      "(scripts/test sets it once scripts/galera started a cluster)";
    }
    StartConsul();
    StartServer("127.0.0.1:0");
    nodes_ = galera_.Start(3);
    ASSERT_EQ(nodes_.size(), 3u) << "the cluster did not start";
    ASSERT_TRUE(cluster_db_.Create(nodes_[0].c_str()));
  }

  // The test database on node `i` (0-based).
  std::string On(std::size_t i) const { return nodes_[i] + cluster_db_.name(); }

  // Row count and an order-independent checksum of the recorded tables on
  // node `i`, once it applied everything the cluster committed; "" when
  // the node does not answer.
  std::string Digest(std::size_t i) {
    auto conn = model::internal::Connection::Open(model::ParseDsn(On(i)).value());
    if (!conn) return "";
    if (!(*conn)->Exec("SET SESSION wsrep_sync_wait = 1", {})) return "";
    auto rows = (*conn)->Query(
        "SELECT (SELECT COUNT(*) FROM file_manager), (SELECT BIT_XOR(CRC32(CONCAT_WS('|', "
        "file_id, file_name, dataset_id, file_size, file_md5))) FROM file_manager), "
        "(SELECT COUNT(*) FROM filedock_received), (SELECT BIT_XOR(CRC32(transaction_id)) "
        "FROM filedock_received)",
        {});
    if (!rows || rows->empty()) return "";
    const auto& r = rows->front();
    return fmt::format("{} rows, {}; {} ids, {}", r[0].value_or("-"), r[1].value_or("-"),
                       r[2].value_or("-"), r[3].value_or("-"));
  }

  TempDir galera_dir_;
  PrivateGalera galera_{galera_dir_.path() / "galera"};
  std::vector<std::string> nodes_;
  testing_support::TestDatabase cluster_db_;
};

// Node 1 is killed a quarter into the run and started again later (it
// joins by state transfer); the filedock beside node 2 is killed and
// started again between. Every instruction sent is one row, no instruction
// is reported failed, and the three nodes hold the same rows.
TEST_F(GaleraFaultTest, NodeAndInstanceKilledEveryInstructionIsOneRowOnEveryNode) {
  const char* seconds_text = std::getenv("FILEDOCK_GALERA_FAULT_SECONDS");
  const int seconds = seconds_text ? std::atoi(seconds_text) : 45;
  ASSERT_GE(seconds, 20);
  constexpr int kRate = 200;
  const int total = seconds * kRate;

  TempDir a_dir, b_dir;
  std::optional<Subprocess> a, b;
  // Both at once: each synchronises the schema on its own node.
  std::thread start_b([&] { StartProgramIn(b_dir.path(), Config(On(1), b_dir.path()), {}, &b); });
  ASSERT_NO_FATAL_FAILURE(StartProgramIn(a_dir.path(), Config(On(0), a_dir.path()), {}, &a));
  start_b.join();
  ASSERT_TRUE(b && !b->Wait(0ms));
  Exec(On(0), "INSERT INTO dataset (dataset_id, dataset_name, category_id) VALUES (1, 'd', 1)");
  ASSERT_EQ(WaitForRecorders(2, 10s).size(), 2u);

  std::atomic<int> sent = 0;
  std::atomic<bool> send_failed = false;
  const auto start = Clock::now();
  std::thread sender = SendPaced("gf-", total, kRate, start, sent, send_failed);
  const auto at = [&](double fraction) {
    return start + std::chrono::milliseconds(static_cast<int>(seconds * 1000 * fraction));
  };

  std::this_thread::sleep_until(at(0.2));
  const pid_t node1 = galera_.Pid(1);
  ASSERT_GT(node1, 0);
  ASSERT_EQ(::kill(node1, SIGKILL), 0);
  const int sent_at_node_kill = sent;

  std::this_thread::sleep_until(at(0.35));
  ASSERT_EQ(::kill(b->pid(), SIGKILL), 0);
  EXPECT_TRUE(b->Wait(10s));
  const int sent_at_instance_kill = sent;
  std::this_thread::sleep_for(1s);
  ASSERT_NO_FATAL_FAILURE(StartProgramIn(b_dir.path(), Config(On(1), b_dir.path()), {}, &b));

  std::this_thread::sleep_until(at(0.5));
  const int sent_at_node_restart = sent;
  const auto restart_began = Clock::now();
  ASSERT_TRUE(galera_.Restart(1)) << "node 1 did not join again";
  const double rejoin_s = std::chrono::duration<double>(Clock::now() - restart_began).count();
  sender.join();
  EXPECT_FALSE(send_failed);
  std::cout << fmt::format(
      "node 1 killed after {} instructions, started again after {} (synced in {:.1f} s); "
      "the instance on node 2 killed after {}; {} sent\n",
      sent_at_node_kill, sent_at_node_restart, rejoin_s, sent_at_instance_kill, total);

  // Instance a waited (its spool) while its node was away.
  EXPECT_TRUE(WaitForFiles(On(1), "gf-", total, 120s));
  std::this_thread::sleep_for(500ms);  // time for a second copy to show, were there one
  const std::vector<std::string> files = Files(On(1), "gf-");
  const std::set<std::string> once(files.begin(), files.end());
  EXPECT_EQ(once.size(), files.size()) << "an instruction recorded twice";
  EXPECT_EQ(once.size(), static_cast<std::size_t>(total)) << "an instruction lost";

  const std::string digest = Digest(1);
  EXPECT_NE(digest, "");
  for (std::size_t i : {0u, 2u}) EXPECT_EQ(Digest(i), digest) << "node " << i + 1;
  std::cout << "every node: " << digest << "\n";

  ASSERT_NO_FATAL_FAILURE(StopRunning({&a, &b}));
  for (const TempDir* dir : {&a_dir, &b_dir}) {
    std::ifstream in(dir->path() / "logs" / "app-error.log");
    for (std::string line; std::getline(in, line);) {
      EXPECT_EQ(line.find("\"fileName\""), std::string::npos) << "reported failed: " << line;
    }
  }
}

}  // namespace
}  // namespace filedock
