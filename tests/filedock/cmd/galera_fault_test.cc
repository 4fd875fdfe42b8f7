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

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <optional>
#include <set>
#include <sstream>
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
  // Stops every node (the last started first).
  bool Stop() { return Run({"stop"}) == 0; }
  // The lines of any node's log in which a node voted on an inconsistency
  // or left the cluster for one: a write set that some nodes could not
  // apply as its origin did.
  std::vector<std::string> InconsistencyLines(int nodes) const {
    std::vector<std::string> found;
    for (int i = 1; i <= nodes; ++i) {
      std::ifstream in(dir_ / fmt::format("node{}", i) / "server.log");
      for (std::string line; std::getline(in, line);) {
        if (line.find("initiates vote") != std::string::npos ||
            line.find("inconsistent with group") != std::string::npos ||
            line.find("Could not execute") != std::string::npos) {
          found.push_back(fmt::format("node{}: {}", i, line));
        }
      }
    }
    return found;
  }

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

  // Every node holds the same rows and ids as node 2, which holds `total`
  // instructions under `prefix`, each once, and no node ever voted on an
  // inconsistency.
  void ExpectEveryNodeAgrees(const std::string& prefix, int total) {
    EXPECT_TRUE(WaitForFiles(On(1), prefix, total, 180s));
    std::this_thread::sleep_for(500ms);  // time for a second copy to show, were there one
    const std::vector<std::string> files = Files(On(1), prefix);
    const std::set<std::string> once(files.begin(), files.end());
    EXPECT_EQ(once.size(), files.size()) << "an instruction recorded twice";
    EXPECT_EQ(once.size(), static_cast<std::size_t>(total)) << "an instruction lost";
    const std::string digest = Digest(1);
    EXPECT_NE(digest, "");
    for (std::size_t i : {0u, 2u}) EXPECT_EQ(Digest(i), digest) << "node " << i + 1;
    std::cout << "every node: " << digest << "\n";
    for (const std::string& line : galera_.InconsistencyLines(3)) ADD_FAILURE() << line;
  }

  // Starts one filedock beside each of `nodes` (0-based), all at once.
  void StartInstances(const std::vector<std::size_t>& nodes) {
    instances_.resize(nodes.size());
    std::vector<std::thread> starting;
    for (std::size_t k = 0; k < nodes.size(); ++k) {
      instance_dirs_.emplace_back(std::make_unique<TempDir>());
    }
    for (std::size_t k = 0; k < nodes.size(); ++k) {
      starting.emplace_back([&, k] {
        const fs::path dir = instance_dirs_[k]->path();
        StartProgramIn(dir, Config(On(nodes[k]), dir), {}, &instances_[k]);
      });
    }
    for (std::thread& t : starting) t.join();
    for (std::size_t k = 0; k < nodes.size(); ++k) {
      std::ifstream in(instance_dirs_[k]->path() / "logs" / "app-error.log");
      std::stringstream log;
      log << in.rdbuf();
      ASSERT_TRUE(instances_[k] && !instances_[k]->Wait(0ms))
          << "the instance beside node " << nodes[k] + 1 << " did not start: " << log.str();
    }
    Exec(On(0), "INSERT INTO dataset (dataset_id, dataset_name, category_id) VALUES (1, 'd', 1)");
    ASSERT_EQ(WaitForRecorders(nodes.size(), 10s).size(), nodes.size());
  }

  // Each instance still runs, SIGTERM ends it, and none reported an
  // instruction failed.
  void StopInstances() {
    for (std::size_t k = 0; k < instances_.size(); ++k) {
      ASSERT_NO_FATAL_FAILURE(StopRunning({&instances_[k]}));
      std::ifstream in(instance_dirs_[k]->path() / "logs" / "app-error.log");
      for (std::string line; std::getline(in, line);) {
        EXPECT_EQ(line.find("\"fileName\""), std::string::npos) << "reported failed: " << line;
      }
    }
  }

  TempDir galera_dir_;
  PrivateGalera galera_{galera_dir_.path() / "galera"};
  std::vector<std::unique_ptr<TempDir>> instance_dirs_;
  std::vector<std::optional<Subprocess>> instances_;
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
  ExpectEveryNodeAgrees("gf-", total);

  ASSERT_NO_FATAL_FAILURE(StopRunning({&a, &b}));
  for (const TempDir* dir : {&a_dir, &b_dir}) {
    std::ifstream in(dir->path() / "logs" / "app-error.log");
    for (std::string line; std::getline(in, line);) {
      EXPECT_EQ(line.find("\"fileName\""), std::string::npos) << "reported failed: " << line;
    }
  }
}

// One filedock beside each node, four sources sending at a high rate
// (2,000 instructions a second in all, more than the instances record
// when every one of them records every instruction), node 2 killed
// (SIGKILL) a third into the run and started again at two thirds: most
// transactions race others on other nodes. No node votes on an
// inconsistency or leaves, every instruction is one row, and the nodes
// agree. FILEDOCK_GALERA_FULL_RATE_SECONDS lengthens it (default 30 s).
TEST_F(GaleraFaultTest, OneInstancePerNodeAtFullRateWithANodeKilledNoNodeLeaves) {
  const char* seconds_text = std::getenv("FILEDOCK_GALERA_FULL_RATE_SECONDS");
  const int seconds = seconds_text ? std::atoi(seconds_text) : 30;
  ASSERT_GE(seconds, 15);
  constexpr int kSources = 4;
  constexpr int kRatePerSource = 500;
  ASSERT_NO_FATAL_FAILURE(StartInstances({0, 1, 2}));

  std::vector<std::unique_ptr<norv::norv_node::AccessPoint>> sources;
  for (int s = 0; s < kSources; ++s) {
    sources.push_back(norv::norv_node::NewAccessPoint(
        fmt::format("full-{}", s), {norv::norv_node::WithMqAddr(server_->Addr())}));
    ASSERT_TRUE(sources.back()->SetDataTag(kTag));
    ASSERT_TRUE(sources.back()->Connect());
  }
  const auto start = Clock::now();
  const int each = seconds * kRatePerSource;
  std::atomic<int> failed = 0;
  std::vector<std::thread> senders;
  for (int s = 0; s < kSources; ++s) {
    senders.emplace_back([&, s] {
      for (int i = 0; i < each; ++i) {
        std::this_thread::sleep_until(start + i * std::chrono::microseconds(1000000 / kRatePerSource));
        const std::string text = Instruction(fmt::format("full-{}-{}", s, i));
        if (!sources[s]->WriteWithTag(kTag, norv::base::AsBytes(text))) ++failed;
      }
    });
  }
  std::this_thread::sleep_until(start + std::chrono::seconds(seconds) / 3);
  const pid_t node2 = galera_.Pid(2);
  ASSERT_GT(node2, 0);
  ASSERT_EQ(::kill(node2, SIGKILL), 0);
  std::this_thread::sleep_until(start + std::chrono::seconds(seconds) * 2 / 3);
  EXPECT_TRUE(galera_.Restart(2)) << "node 2 did not join again";
  for (std::thread& t : senders) t.join();
  EXPECT_EQ(failed, 0);
  std::cout << fmt::format("{} instructions from {} sources in {:.1f} s\n", each * kSources,
                           kSources,
                           std::chrono::duration<double>(Clock::now() - start).count());

  ExpectEveryNodeAgrees("full-", each * kSources);
  ASSERT_NO_FATAL_FAILURE(StopInstances());
}

// A pair under 200 instructions a second while the whole cluster goes
// down twice: stopped for 20 s and started again with its data, then every
// node killed (SIGKILL) and started again, bootstrapping from the node
// with the latest state. The instances keep what arrives in their spools
// meanwhile; once the cluster is back every instruction is one row and the
// nodes agree.
TEST_F(GaleraFaultTest, PairThroughAWholeClusterStoppedAndKilledEveryInstructionIsOneRow) {
  constexpr int kRate = 200;
  constexpr int kSeconds = 60;
  ASSERT_NO_FATAL_FAILURE(StartInstances({0, 1}));
  std::atomic<int> sent = 0;
  std::atomic<bool> send_failed = false;
  const auto start = Clock::now();
  std::thread sender = SendPaced("whole-", kSeconds * kRate, kRate, start, sent, send_failed);

  std::this_thread::sleep_until(start + 5s);
  const int sent_at_stop = sent;
  ASSERT_TRUE(galera_.Stop());
  std::this_thread::sleep_for(20s);
  auto began = Clock::now();
  ASSERT_EQ(galera_.Start(3), nodes_) << "the stopped cluster did not start again as it was";
  const double stopped_back_s = std::chrono::duration<double>(Clock::now() - began).count();

  std::this_thread::sleep_for(5s);
  const int sent_at_kill = sent;
  std::vector<pid_t> pids;
  for (int node = 1; node <= 3; ++node) {
    pids.push_back(galera_.Pid(node));
    ASSERT_GT(pids.back(), 0);
    ASSERT_EQ(::kill(pids.back(), SIGKILL), 0);
  }
  // Gone, so that the start sees every node stopped.
  EXPECT_TRUE(Eventually(
      [&] { return std::all_of(pids.begin(), pids.end(), [](pid_t p) { return ::kill(p, 0) != 0; }); },
      10s));
  std::this_thread::sleep_for(2s);
  began = Clock::now();
  ASSERT_EQ(galera_.Start(3), nodes_) << "the killed cluster did not start again as it was";
  const double killed_back_s = std::chrono::duration<double>(Clock::now() - began).count();
  sender.join();
  EXPECT_FALSE(send_failed);
  std::cout << fmt::format(
      "cluster stopped after {} instructions, back in {:.1f} s; every node killed after {}, "
      "back in {:.1f} s; {} sent\n",
      sent_at_stop, stopped_back_s, sent_at_kill, killed_back_s, sent.load());

  ExpectEveryNodeAgrees("whole-", sent);
  ASSERT_NO_FATAL_FAILURE(StopInstances());
}

}  // namespace
}  // namespace filedock
