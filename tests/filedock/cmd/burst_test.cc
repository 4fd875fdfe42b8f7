// The running service with its spool under a burst: 16 sources send
// 100,000 small instructions through a norv-mq program as fast as they can,
// far faster than the service takes them in on a small machine. norv-mq's
// queue for the service (65,536 frames) fills, and the senders are held back
// instead of the service being cut off: every instruction becomes exactly
// one row. filedock and norv-mq are
// programs; the sources are access points of this process; MariaDB is the
// tests' server (FILEDOCK_TEST_MYSQL_DSN). The time the burst took to send
// and to record is printed.
#include "tests/filedock/cmd/fault_fixture.h"

#include <gtest/gtest.h>
#include <signal.h>

namespace filedock {
namespace {

constexpr int kSources = 16;
constexpr int kBurst = 100'000;

class BurstTest : public FaultTest {
 protected:
  void SetUp() override {
    FaultTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    mq_addr_ = fmt::format("127.0.0.1:{}", FreePort(SOCK_DGRAM));
    mq_.emplace(std::vector<std::string>{NORV_MQ_BINARY, "--addr", mq_addr_, "--reset-key-file",
                                         "none", "--http", "127.0.0.1:0"},
                mq_dir_.path());
    mq_http_ = MqHttpAddr(*mq_);
    ASSERT_NE(mq_http_, "") << mq_->Stderr();
    config::FiledockConfig cfg = Config(db_.dsn());
    cfg.Node.Port = std::stoll(mq_addr_.substr(mq_addr_.rfind(':') + 1));
    ASSERT_NO_FATAL_FAILURE(StartProgram(cfg));
    Exec(db_.dsn(),
         "INSERT INTO dataset (dataset_id, dataset_name, category_id) VALUES (1, 'd', 1)");
  }

  double MqSeries(const std::string& name) const {
    return Series(HttpGet(mq_http_, "/metrics").second, name);
  }

  // The rows under `prefix`, and how many different file names they have.
  std::pair<long long, long long> Rows(const std::string& prefix) const {
    auto conn = model::internal::Connection::Open(model::ParseDsn(db_.dsn()).value());
    if (!conn) return {-1, -1};
    const model::internal::Value pattern[] = {prefix + "%"};
    auto rows = (*conn)->Query(
        "SELECT COUNT(*), COUNT(DISTINCT file_name) FROM file_manager WHERE file_name LIKE ?",
        pattern);
    if (!rows || rows->empty()) return {-1, -1};
    return {std::stoll(rows->at(0).at(0).value_or("-1")),
            std::stoll(rows->at(0).at(1).value_or("-1"))};
  }

  std::string mq_addr_;
  std::string mq_http_;
  TempDir mq_dir_;
  std::optional<Subprocess> mq_;
};

TEST_F(BurstTest, EveryInstructionOfABurstIsOneRowAndTheServiceIsNeverCutOff) {
  std::vector<std::unique_ptr<norv::norv_node::AccessPoint>> sources;
  for (int s = 0; s < kSources; ++s) {
    sources.push_back(norv::norv_node::NewAccessPoint(fmt::format("burst-{}", s),
                                                      {norv::norv_node::WithMqAddr(mq_addr_)}));
    ASSERT_TRUE(sources.back()->SetDataTag(kTag));
    ASSERT_TRUE(sources.back()->Connect());
  }
  // Every source and the service's recorder accepted before the burst.
  ASSERT_TRUE(Eventually(
      [&] { return MqSeries("norv_mq_handshakes_total{result=\"accepted\"}") >= kSources + 1; },
      10s));

  const auto start = Clock::now();
  std::atomic<int> failed = 0;
  {
    std::vector<std::jthread> threads;
    for (int s = 0; s < kSources; ++s) {
      threads.emplace_back([&, s] {
        for (int i = s; i < kBurst; i += kSources) {
          const std::string text = Instruction(fmt::format("burst-{}", i));
          if (!sources[s]->WriteWithTag(kTag, norv::base::AsBytes(text))) ++failed;
        }
      });
    }
  }
  const double sent_in = std::chrono::duration<double>(Clock::now() - start).count();
  EXPECT_EQ(failed, 0);

  // Until every row is there, or none has come for 10 s (the rest is lost).
  std::pair<long long, long long> rows;
  auto progress = Clock::now();
  Eventually(
      [&] {
        const auto got = Rows("burst-");
        if (got.first != rows.first) progress = Clock::now();
        rows = got;
        return rows.first >= kBurst || Clock::now() - progress > 10s;
      },
      120s);
  const double recorded_in = std::chrono::duration<double>(Clock::now() - start).count();
  std::cout << fmt::format(
      "burst of {} from {} sources: sent in {:.1f} s, rows {} after {:.1f} s\n", kBurst, kSources,
      sent_in, rows.first, recorded_in);
  EXPECT_EQ(MqSeries("norv_mq_cut_offs_total"), 0) << "norv-mq cut the service off";
  EXPECT_EQ(rows.first, kBurst);
  EXPECT_EQ(rows.second, rows.first) << "an instruction recorded twice";
  EXPECT_TRUE(ServiceRuns()) << service_->Stderr();
}

}  // namespace
}  // namespace filedock
