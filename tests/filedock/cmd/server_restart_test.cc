// The service while the message-queue server is killed (SIGKILL) and started
// again on the same port, three times, as a deploy of the server would do
// it: once with the service idle, once under a steady load from norv-send.
// Everything is a real process: filedock, norv-mq (its stateless-reset key
// kept in a file across its runs) and norv-send; MariaDB is the tests'
// server (FILEDOCK_TEST_MYSQL_DSN).
//
// After each restart a probe instruction is sent every 200 ms (a norv-send
// each) until one is a row: that time is printed, and bounded loosely here;
// bench/server_restart measures it. Under load, norv-send must end with
// every frame acknowledged, no instruction may be a row twice, and at least
// 99% of them must be rows: what the killed server had acknowledged and not
// yet passed on is all that may be lost.
#include "tests/filedock/cmd/fault_fixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <list>
#include <regex>

namespace filedock {
namespace {

constexpr int kRestarts = 3;
// A bound far above what recovery takes (about 2 s); the figure itself is
// printed.
constexpr auto kRecordingAgainWithin = 15s;

class ServerRestartTest : public FaultTest {
 protected:
  void SetUp() override {
    FaultTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    mq_addr_ = fmt::format("127.0.0.1:{}", FreePort(SOCK_DGRAM));
    ASSERT_NO_FATAL_FAILURE(StartMq());
    config::FiledockConfig cfg = Config(db_.dsn());
    cfg.Node.Port = std::stoll(mq_addr_.substr(mq_addr_.rfind(':') + 1));
    ASSERT_NO_FATAL_FAILURE(StartProgram(cfg));
    Exec(db_.dsn(),
         "INSERT INTO dataset (dataset_id, dataset_name, category_id) VALUES (1, 'd', 1)");
  }

  // norv-mq on mq_addr_, with its metrics on a port of its choosing.
  void StartMq() {
    mq_.reset();
    mq_dir_.emplace();
    mq_.emplace(
        std::vector<std::string>{NORV_MQ_BINARY, "--addr", mq_addr_, "--reset-key-file",
                                 (dir_.path() / "reset.key").string(), "--http", "127.0.0.1:0"},
        mq_dir_->path());
    mq_http_ = MqHttpAddr(*mq_);
    ASSERT_NE(mq_http_, "") << mq_->Stderr();
  }

  void KillMq() {
    ::kill(mq_->pid(), SIGKILL);
    ASSERT_EQ(mq_->Wait(10s), -SIGKILL);
  }

  std::string MqMetrics() const { return HttpGet(mq_http_, "/metrics").second; }

  // Sends "<prefix><n>" through a new norv-send every 200 ms until one of
  // them is a row: the seconds from the call until then, or nothing after
  // `within`.
  std::optional<double> SecondsUntilRecorded(const std::string& prefix,
                                             std::chrono::milliseconds within) {
    const auto start = Clock::now();
    for (int n = 0; Clock::now() - start < within; ++n) {
      probe_dirs_.emplace_back();
      probes_.emplace_back(std::vector<std::string>{NORV_SEND_BINARY, "--addr", mq_addr_, "--tag",
                                                    std::to_string(kTag), "--ack-timeout", "3",
                                                    Instruction(fmt::format("{}{}", prefix, n))},
                           probe_dirs_.back().path());
      const auto next = Clock::now() + 200ms;
      while (Clock::now() < next) {
        if (!Files(db_.dsn(), prefix).empty()) {
          return std::chrono::duration<double>(Clock::now() - start).count();
        }
        std::this_thread::sleep_for(20ms);
      }
    }
    return std::nullopt;
  }

  // Kills norv-mq, starts it again a second later, and waits until a probe
  // under `prefix` is a row; prints how long that took.
  void RestartMqAndWaitForRecording(int round, const std::string& prefix) {
    ASSERT_NO_FATAL_FAILURE(KillMq());
    std::this_thread::sleep_for(1s);
    ASSERT_NO_FATAL_FAILURE(StartMq());
    const std::optional<double> after = SecondsUntilRecorded(prefix, kRecordingAgainWithin);
    ASSERT_TRUE(after) << "nothing recorded within " << kRecordingAgainWithin.count()
                       << " s of the restart";
    std::cout << "restart " << round << ": recording again " << *after
              << " s after norv-mq came back\n";
  }

  // Every file name recorded under `prefix` is recorded once.
  void ExpectNoneTwice(const std::string& prefix) {
    const std::vector<std::string> rows = Files(db_.dsn(), prefix);
    const std::set<std::string> distinct(rows.begin(), rows.end());
    EXPECT_EQ(rows.size(), distinct.size()) << "instructions under " << prefix << " recorded twice";
  }

  std::string mq_addr_;
  std::string mq_http_;
  std::optional<TempDir> mq_dir_;
  std::optional<Subprocess> mq_;
  std::list<TempDir> probe_dirs_;
  std::list<Subprocess> probes_;
};

TEST_F(ServerRestartTest, IdleServiceRecordsAgainAfterEachRestartAndNothingTwice) {
  std::optional<double> first = SecondsUntilRecorded("before-", 10s);
  ASSERT_TRUE(first) << "nothing recorded before the restarts";
  for (int round = 1; round <= kRestarts; ++round) {
    SCOPED_TRACE(round);
    ASSERT_NO_FATAL_FAILURE(RestartMqAndWaitForRecording(round, fmt::format("idle-{}-", round)));
  }
  for (const char* prefix : {"before-", "idle-"}) ExpectNoneTwice(prefix);
  EXPECT_TRUE(ServiceRuns()) << service_->Stderr();
}

TEST_F(ServerRestartTest, UnderLoadEveryAcknowledgedInstructionIsARowOnce) {
  constexpr int kRate = 500;
  constexpr int kFrames = kRate * 12;
  {
    std::ofstream lines(dir_.path() / "load.txt");
    for (int i = 0; i < kFrames; ++i) lines << Instruction(fmt::format("load-{}", i)) << '\n';
  }
  TempDir send_dir;
  Subprocess send(
      {NORV_SEND_BINARY, "--addr", mq_addr_, "--tag", std::to_string(kTag), "--rate",
       std::to_string(kRate), "--ack-timeout", "20", "--file", (dir_.path() / "load.txt").string()},
      send_dir.path());
  ASSERT_TRUE(WaitForFiles(db_.dsn(), "load-", 1, 10s)) << send.Stderr();

  for (int round = 1; round <= kRestarts; ++round) {
    SCOPED_TRACE(round);
    std::this_thread::sleep_for(1500ms);
    const std::string figures = MqMetrics();
    std::cout << fmt::format(
        "restart {}: before the kill norv-mq had received {} frames and routed {}\n", round,
        Series(figures, "norv_mq_frames_received_total"),
        Series(figures, "norv_mq_frames_routed_total"));
    ASSERT_NO_FATAL_FAILURE(RestartMqAndWaitForRecording(round, fmt::format("busy-{}-", round)));
  }

  ASSERT_EQ(send.Wait(60s), 0) << "norv-send did not see every frame acknowledged: "
                               << send.Stderr();
  EXPECT_THAT(send.Stderr(),
              ::testing::HasSubstr(fmt::format("sent {0}, failed 0, acknowledged {0},", kFrames)));
  // What is still on its way settles; then nothing more arrives.
  WaitForFiles(db_.dsn(), "load-", kFrames, 10s);
  const std::vector<std::string> rows = Files(db_.dsn(), "load-");
  const std::set<std::string> distinct(rows.begin(), rows.end());
  EXPECT_EQ(rows.size(), distinct.size()) << "instructions recorded twice";
  std::string summary = send.Stderr();
  summary = summary.substr(summary.rfind('\n', summary.size() - 2) + 1);
  std::cout << fmt::format(
      "{} of {} acknowledged instructions are rows ({} missing); norv-send: {}", distinct.size(),
      kFrames, kFrames - distinct.size(), summary);
  EXPECT_GE(distinct.size() * 100, static_cast<std::size_t>(kFrames) * 99);
  ExpectNoneTwice("busy-");
  EXPECT_TRUE(ServiceRuns()) << service_->Stderr();
}

}  // namespace
}  // namespace filedock
