// The model and the recorder on a MariaDB Galera cluster: engines on two
// nodes that synchronise the schema at once, recorders on two nodes racing
// on the same transaction ids (certification failures), and a node that is
// not ready. These tests need the cluster: scripts/test starts one with
// scripts/galera and exports FILEDOCK_TEST_GALERA_DSNS (one data source name
// per node, newline- or comma-separated); without it they are skipped.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "filedock/model/db.h"
#include "filedock/model/dsn.h"
#include "filedock/mq/recorder.h"
#include "tests/support/test_database.h"

namespace filedock::mq {
namespace {

using model::ClassOf;
using model::DbErrorClass;

// The cluster's nodes, from FILEDOCK_TEST_GALERA_DSNS.
std::vector<std::string> GaleraNodes() {
  std::vector<std::string> nodes;
  const char* env = std::getenv("FILEDOCK_TEST_GALERA_DSNS");
  std::string text = env ? env : "";
  std::string current;
  for (char ch : text + "\n") {
    if (ch == '\n' || ch == ',') {
      if (!current.empty()) nodes.push_back(current);
      current.clear();
    } else if (ch != ' ' && ch != '\r') {
      current += ch;
    }
  }
  return nodes;
}

// Cuts a node off from the others (1) or lets it join them again (0).
std::string Isolate(int on) {
  return fmt::format("SET GLOBAL wsrep_provider_options = 'gmcast.isolate={}'", on);
}

// `node` (a server's DSN, ending in '/') naming database `name`.
std::string OnNode(const std::string& node, const std::string& name) { return node + name; }

class GaleraTest : public ::testing::Test {
 protected:
  void SetUp() override {
    nodes_ = GaleraNodes();
    if (nodes_.size() < 2) {
      GTEST_SKIP() << "FILEDOCK_TEST_GALERA_DSNS is not set; start a cluster with "
                      "`bash scripts/galera start DIR` and export its DSNs";
    }
    if (!db_.Create(nodes_[0].c_str())) return;
    // The database is made on the first node; the others see it once they
    // applied that.
    for (std::size_t i = 1; i < nodes_.size(); ++i) {
      for (int tries = 0;; ++tries) {
        auto dsn = model::ParseDsn(OnNode(nodes_[i], db_.name()));
        ASSERT_TRUE(dsn);
        if (model::internal::Connection::Open(*dsn)) break;
        ASSERT_LT(tries, 100) << "node " << i + 1 << " never saw " << db_.name();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
  }

  // Helpers the tests' own local classes call too.
 public:
  std::shared_ptr<model::Engine> EngineOn(std::size_t node) {
    auto engine = model::NewDbConnection("mysql", OnNode(nodes_[node], db_.name()));
    EXPECT_TRUE(engine) << engine.error().message();
    return engine ? *engine : nullptr;
  }

  // A status variable of `node`; empty when the node does not answer.
  std::string StatusText(std::size_t node, const char* name) {
    auto dsn = model::ParseDsn(nodes_[node]);
    auto c = model::internal::Connection::Open(*dsn);
    if (!c) return "";
    auto rows = (*c)->Query(fmt::format("SHOW STATUS LIKE '{}'", name), {});
    if (!rows || rows->empty() || !(*rows)[0][1]) return "";
    return *(*rows)[0][1];
  }
  // The same as a number; -1 when the node does not answer.
  std::int64_t Status(std::size_t node, const char* name) {
    const std::string text = StatusText(node, name);
    return text.empty() ? -1 : std::stoll(text);
  }
  // Whether `node` is in the whole cluster again and has caught up with it.
  bool Synced(std::size_t node) {
    return Status(node, "wsrep_cluster_size") == Size() &&
           StatusText(node, "wsrep_local_state_comment") == "Synced";
  }

  std::int64_t Size() const { return static_cast<std::int64_t>(nodes_.size()); }

 protected:
  std::vector<std::string> nodes_;
  testing_support::TestDatabase db_;
};

// Two instances that start at once on two nodes create and update the same
// tables: neither fails the other's synchronisation.
TEST_F(GaleraTest, SchemaSyncAtOnceOnTwoNodesBothSucceed) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    if (round > 0) {
      // An older schema: a column and a table to add again.
      db_.Exec("ALTER TABLE file_manager DROP COLUMN file_md5");
      db_.Exec("DROP TABLE dataset_detail");
    }
    auto a = EngineOn(0);
    auto b = EngineOn(1);
    ASSERT_TRUE(a && b);
    std::atomic<bool> go = false;
    norv::base::Status sa, sb;
    std::jthread ta([&] {
      while (!go) std::this_thread::yield();
      sa = a->Sync();
    });
    std::jthread tb([&] {
      while (!go) std::this_thread::yield();
      sb = b->Sync();
    });
    go = true;
    ta.join();
    tb.join();
    EXPECT_TRUE(sa) << sa.error().message();
    EXPECT_TRUE(sb) << sb.error().message();
  }
}

// Two recorders on two nodes record the same transaction ids at once: each
// id ends as one row on every node, and no request is reported failed; the
// nodes' certification failed transactions on the way.
TEST_F(GaleraTest, RecordersOnTwoNodesRacingOnTheSameIdsRecordEachOnce) {
  auto a = EngineOn(0);
  auto b = EngineOn(1);
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(a->Sync());
  db_.Exec("INSERT INTO dataset (dataset_id, dataset_name) VALUES (7, 'images')");
  // Node 2 applies it a moment later.
  const std::vector<std::int64_t> dataset = {7};
  for (int i = 0; i < 100; ++i) {
    auto seen = b->GetDatasetsByIds(dataset);
    if (seen && !seen->empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  struct Tally final : Recorder::Outcomes {
    void OnOutcome(const Finished& done) override {
      if (!done.outcome) {
        ++failed;
        std::lock_guard lock(mu);
        errors.insert(done.outcome.error().message());
      } else if (*done.outcome == Recorded::kRow) {
        ++rows;
      } else {
        ++duplicates;
      }
    }
    std::atomic<int> rows = 0, duplicates = 0, failed = 0;
    std::mutex mu;
    std::set<std::string> errors;
  };
  constexpr int kBatches = 100, kBatchSize = 10;
  auto tally = std::make_shared<Tally>();
  const std::int64_t conflicts_before =
      Status(0, "wsrep_local_cert_failures") + Status(0, "wsrep_local_bf_aborts") +
      Status(1, "wsrep_local_cert_failures") + Status(1, "wsrep_local_bf_aborts");
  auto run = [&](std::shared_ptr<model::Engine> engine) {
    Recorder recorder(GroupLimits{}, RetryPolicy{.first_backoff = std::chrono::milliseconds(10)},
                      tally);
    for (int i = 0; i < kBatches; ++i) {
      std::vector<Recorder::Request> batch;
      for (int j = 0; j < kBatchSize; ++j) {
        const int n = i * kBatchSize + j;
        DatasetRequestPayload req;
        req.DatasetId = 7;
        req.FileName = fmt::format("f{}", n);
        batch.push_back({std::move(req), fmt::format("t{}", n), static_cast<std::uint64_t>(n)});
      }
      EXPECT_TRUE(recorder.SubmitBatch(engine, std::move(batch)));
    }
    (void)recorder.Drain(std::chrono::steady_clock::now() + std::chrono::seconds(30));
  };
  {
    std::jthread ta(run, a);
    std::jthread tb(run, b);
  }
  constexpr int kIds = kBatches * kBatchSize;
  EXPECT_EQ(tally->failed.load(), 0) << fmt::format("{}", fmt::join(tally->errors, "\n"));
  EXPECT_EQ(tally->rows.load(), kIds);
  EXPECT_EQ(tally->duplicates.load(), kIds);
  for (std::size_t node = 0; node < nodes_.size(); ++node) {
    auto dsn = model::ParseDsn(OnNode(nodes_[node], db_.name()));
    auto c = model::internal::Connection::Open(*dsn);
    ASSERT_TRUE(c);
    // Reads wait until the node applied what the cluster committed.
    ASSERT_TRUE((*c)->Exec("SET SESSION wsrep_sync_wait = 1", {}));
    auto rows = (*c)->Query(
        "SELECT COUNT(*), COUNT(DISTINCT file_name), "
        "(SELECT COUNT(*) FROM filedock_received) FROM file_manager",
        {});
    ASSERT_TRUE(rows) << rows.error().message();
    EXPECT_EQ(*(*rows)[0][0], std::to_string(kIds)) << "node " << node + 1;
    EXPECT_EQ(*(*rows)[0][1], std::to_string(kIds)) << "node " << node + 1;
    EXPECT_EQ(*(*rows)[0][2], std::to_string(kIds)) << "node " << node + 1;
  }
  const std::int64_t conflicts = Status(0, "wsrep_local_cert_failures") +
                                 Status(0, "wsrep_local_bf_aborts") +
                                 Status(1, "wsrep_local_cert_failures") +
                                 Status(1, "wsrep_local_bf_aborts") - conflicts_before;
  EXPECT_GT(conflicts, 0) << "the writers never conflicted: the test raced nothing";
}

// A group whose ids were partly recorded on another node: the transaction
// that found one of them is rolled back whole and a new one records the
// others, so every node applies the same rows and ids (a statement undone
// inside a committed transaction would make the others disagree).
TEST_F(GaleraTest, AGroupPartlyRecordedOnAnotherNodeIsRecordedAlikeOnEveryNode) {
  auto a = EngineOn(0);
  auto b = EngineOn(1);
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(a->Sync());
  const auto rows = [](int n) {
    std::vector<model::FileManager> out(n);
    for (int i = 0; i < n; ++i) out[i].FileName = fmt::format("f{}", i);
    return out;
  };
  const std::vector<std::string> earlier = {"id-1", "id-3"};
  auto first = rows(2);
  ASSERT_TRUE(b->InsertFileManagersOnce(earlier, first));
  const std::vector<std::string> group = {"id-0", "id-1", "id-2", "id-3", "id-4"};
  auto second = rows(5);
  // Node 1 may not have applied node 2's ids yet: the insert of all five
  // then races them (1213) or finds them (1062); tried again, it finds them.
  norv::base::Result<std::vector<bool>> inserted;
  for (int attempt = 0; attempt < 20; ++attempt) {
    inserted = a->InsertFileManagersOnce(group, second);
    if (inserted || ClassOf(inserted.error()) != DbErrorClass::kLostRace) break;
  }
  ASSERT_TRUE(inserted) << inserted.error().message();
  EXPECT_EQ(*inserted, (std::vector<bool>{true, false, true, false, true}));
  for (std::size_t node = 0; node < nodes_.size(); ++node) {
    auto c = model::internal::Connection::Open(*model::ParseDsn(OnNode(nodes_[node], db_.name())));
    ASSERT_TRUE(c);
    ASSERT_TRUE((*c)->Exec("SET SESSION wsrep_sync_wait = 1", {}));
    auto got = (*c)->Query(
        "SELECT (SELECT GROUP_CONCAT(transaction_id ORDER BY 1) FROM filedock_received), "
        "(SELECT COUNT(*) FROM file_manager)",
        {});
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ((*got)[0][0].value_or(""), "id-0,id-1,id-2,id-3,id-4") << "node " << node + 1;
    EXPECT_EQ((*got)[0][1].value_or(""), "5") << "node " << node + 1;
  }
}

// A node cut off from the others (out of the primary component) refuses
// statements (1047): writes are of class kNotRun, to be tried again, never
// refused, and a ping fails naming the node's state. The node joins again
// at the end.
TEST_F(GaleraTest, ANodeOutOfThePrimaryComponentRanNothing) {
  if (nodes_.size() < 3) GTEST_SKIP() << "needs three nodes: two keep the primary component";
  const std::size_t last = nodes_.size() - 1;
  auto engine = EngineOn(last);
  ASSERT_TRUE(engine);
  ASSERT_TRUE(engine->Sync());
  ASSERT_TRUE(engine->Ping());
  auto admin_dsn = model::ParseDsn(nodes_[last]);
  auto admin = model::internal::Connection::Open(*admin_dsn);
  ASSERT_TRUE(admin);
  ASSERT_TRUE((*admin)->Exec(Isolate(1), {}));
  struct Rejoin {
    GaleraTest& t;
    model::internal::Connection& c;
    std::size_t node;
    ~Rejoin() {
      (void)c.Exec(Isolate(0), {});
      // Usually about 10 s; much longer on a loaded machine, where the node
      // may take a state transfer and answer nothing meanwhile. The tests
      // after this one need it back.
      for (int i = 0; i < 1200 && !t.Synced(node); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      EXPECT_TRUE(t.Synced(node)) << "the node did not join again";
    }
  } rejoin{*this, **admin, last};
  for (int i = 0; i < 100 && Status(last, "wsrep_cluster_size") != 1; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }

  model::FileManager row;
  row.FileName = "a";
  row.DatasetId = 7;
  std::vector<model::FileManager> rows = {row};
  const std::vector<std::string> ids = {"t1"};
  auto once = engine->InsertFileManagersOnce(ids, rows);
  ASSERT_FALSE(once);
  EXPECT_EQ(ClassOf(once.error()), DbErrorClass::kNotRun) << once.error().message();
  auto plain = engine->InsertFileManagers(rows);
  ASSERT_FALSE(plain);
  EXPECT_EQ(ClassOf(plain.error()), DbErrorClass::kNotRun) << plain.error().message();
  auto ping = engine->Ping();
  ASSERT_FALSE(ping);
  EXPECT_EQ(ClassOf(ping.error()), DbErrorClass::kNotRun);
  EXPECT_TRUE(model::IsNodeNotReady(ping.error()));
  EXPECT_NE(ping.error().message().find("wsrep_local_state_comment: Initialized"),
            std::string::npos)
      << ping.error().message();
}

// A dataset committed on one node is found at once through another, even
// before that node has applied it: a miss there is read again after the
// node has caught up. Each round reads an id the engine never saw.
TEST_F(GaleraTest, ADatasetCommittedOnAnotherNodeIsFoundAtOnce) {
  auto engine = EngineOn(1);
  ASSERT_TRUE(engine);
  ASSERT_TRUE(engine->Sync());
  int missed = 0;
  for (std::int64_t id = 1000; id < 1200; ++id) {
    db_.Exec(fmt::format("INSERT INTO dataset (dataset_id, dataset_name) VALUES ({}, 'd')", id));
    const std::vector<std::int64_t> ids = {id};
    auto found = engine->GetDatasetsByIds(ids);
    ASSERT_TRUE(found) << found.error().message();
    missed += !found->contains(id);
  }
  EXPECT_EQ(missed, 0) << "datasets taken for unknown ones";
  // An id no node has stays unknown, after the wait.
  const std::vector<std::int64_t> none = {999};
  auto unknown = engine->GetDatasetsByIds(none);
  ASSERT_TRUE(unknown) << unknown.error().message();
  EXPECT_TRUE(unknown->empty());
}

// A node told to refuse queries (wsrep_reject_queries) stays ready and
// still answers SHOW; the ping reads the setting and fails with an error
// of a node that takes no statements.
TEST_F(GaleraTest, ANodeRefusingQueriesFailsThePing) {
  const std::size_t last = nodes_.size() - 1;
  auto engine = EngineOn(last);
  ASSERT_TRUE(engine);
  ASSERT_TRUE(engine->Ping());
  auto admin_dsn = model::ParseDsn(nodes_[last]);
  auto admin = model::internal::Connection::Open(*admin_dsn);
  ASSERT_TRUE(admin);
  ASSERT_TRUE((*admin)->Exec("SET GLOBAL wsrep_reject_queries = ALL", {}));
  struct Accept {
    model::internal::Connection& c;
    ~Accept() { EXPECT_TRUE(c.Exec("SET GLOBAL wsrep_reject_queries = NONE", {})); }
  } accept{**admin};
  auto ping = engine->Ping();
  ASSERT_FALSE(ping);
  EXPECT_TRUE(model::IsNodeNotReady(ping.error())) << ping.error().message();
  EXPECT_EQ(ClassOf(ping.error()), DbErrorClass::kNotRun);
  EXPECT_EQ(ping.error().message(), "the Galera node refuses queries (wsrep_reject_queries: ALL)");
}

}  // namespace
}  // namespace filedock::mq
