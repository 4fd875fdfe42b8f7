// The running service under faults of the parts around it: the message-queue
// server restarted, MariaDB restarted, the Consul stand-in down at start, a
// server sending broken or over-size frames, another observer of the
// service's tag that stops reading, a flood of invalid instructions, and a
// steady load for a while (the soak; FILEDOCK_SOAK_SECONDS and
// FILEDOCK_SOAK_RATE size it, scripts/soak runs the long one). Its probes
// and metrics are watched through it all: /ready while the message-queue
// server or MariaDB is down, the metrics of both programs checked by
// promtool, and a real Prometheus server scraping the service.
//
// Everything is real: the filedock program, MariaDB (FILEDOCK_TEST_MYSQL_DSN,
// plus a private server for the restart), the Consul stand-in and the
// development message-queue server, in this process.
#include "tests/filedock/cmd/fault_fixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/pids_cgroup.h"
#include "tests/support/slow_http_clients.h"

namespace filedock {
namespace {

TEST_F(FaultTest, MessageQueueServerRestartedTheServiceComesBackAndRecords) {
  ASSERT_NO_FATAL_FAILURE(StartService(db_.dsn()));
  ASSERT_TRUE(Send(Instruction("before")));
  ASSERT_TRUE(WaitForFiles(db_.dsn(), "before", 1));

  const std::string addr = server_->Addr();
  source_.reset();
  server_.reset();  // every client is sent away, the port is free
  const auto restarted = Clock::now();
  ASSERT_NO_FATAL_FAILURE(StartServer(addr));
  ASSERT_TRUE(WaitForRecorder(0, 5s)) << "the service did not come back";
  std::cout << "recorder back after " << (Clock::now() - restarted) / 1ms << " ms\n";

  for (int i = 0; i < 20; ++i) ASSERT_TRUE(Send(Instruction(fmt::format("after-{}", i))));
  EXPECT_TRUE(WaitForFiles(db_.dsn(), "after-", 20));
  EXPECT_EQ(Files(db_.dsn(), "after-").size(), 20u);
  StopService();
}

// SIGTERM stops the service from taking frames, and every instruction it
// had received is recorded before it ends; its signal record counts them.
// A transaction holding the table's insert gap makes the instructions wait
// inside the service until it is stopping.
// Without the spool, a signal waits for every instruction already received
// to be recorded (with it, see spool_fault_test.cc).
TEST_F(FaultTest, SigtermRecordsEveryInstructionAlreadyReceived) {
  ASSERT_NO_FATAL_FAILURE(StartService(db_.dsn(), {"--no-spool"}));
  auto blocker = model::internal::Connection::Open(model::ParseDsn(db_.dsn()).value());
  ASSERT_TRUE(blocker) << blocker.error().message();
  ASSERT_TRUE((*blocker)->Exec("SET autocommit = 0", {}));
  ASSERT_TRUE((*blocker)->Query("SELECT file_id FROM file_manager FOR UPDATE", {}));

  constexpr int kCount = 2000;
  for (int i = 0; i < kCount; ++i) ASSERT_TRUE(Send(Instruction(fmt::format("stop-{}", i))));
  std::this_thread::sleep_for(1s);  // taken off the wire; their inserts wait
  ::kill(service_->pid(), SIGTERM);
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE((*blocker)->Exec("COMMIT", {}));
  ASSERT_EQ(service_->Wait(30s), 255) << service_->Stderr();

  const nlohmann::json record = LastInfoRecord();
  ASSERT_EQ(record.value("msg", ""), "Terminated") << record.dump();
  const std::size_t received = record.value("received", std::size_t{0});
  RecordProperty("received", std::to_string(received));
  RecordProperty("handledWhileStopping",
                 record.value("handledWhileStopping", nlohmann::json()).dump());
  EXPECT_GT(received, 0u);
  EXPECT_LE(received, static_cast<std::size_t>(kCount));
  EXPECT_GT(record.value("handledWhileStopping", std::size_t{0}), 0u);
  EXPECT_EQ(record.value("dropped", std::size_t{99}), 0u);
  EXPECT_EQ(Files(db_.dsn(), "stop-").size(), received);
  EXPECT_TRUE(ErrorRecords().empty());
}

// When the wait runs out, the signal record counts the instructions left
// unrecorded (without the spool, lost), and the process still ends with 255
// soon after the wait.
TEST_F(FaultTest, SigtermWhoseWaitRunsOutCountsWhatWasDropped) {
  ASSERT_NO_FATAL_FAILURE(StartService(db_.dsn(), {"--stop-wait", "0.5", "--no-spool"}));
  auto blocker = model::internal::Connection::Open(model::ParseDsn(db_.dsn()).value());
  ASSERT_TRUE(blocker) << blocker.error().message();
  ASSERT_TRUE((*blocker)->Exec("SET autocommit = 0", {}));
  ASSERT_TRUE((*blocker)->Query("SELECT file_id FROM file_manager FOR UPDATE", {}));

  for (int i = 0; i < 200; ++i) ASSERT_TRUE(Send(Instruction(fmt::format("late-{}", i))));
  std::this_thread::sleep_for(1s);
  const auto signalled = Clock::now();
  ::kill(service_->pid(), SIGTERM);
  ASSERT_EQ(service_->Wait(30s), 255) << service_->Stderr();
  EXPECT_LT(Clock::now() - signalled, 5s);
  ASSERT_TRUE((*blocker)->Exec("COMMIT", {}));

  const nlohmann::json record = LastInfoRecord();
  ASSERT_EQ(record.value("msg", ""), "Terminated") << record.dump();
  const std::size_t received = record.value("received", std::size_t{0});
  EXPECT_EQ(received, 200u);
  EXPECT_EQ(record.value("dropped", std::size_t{0}), received);
  EXPECT_EQ(record.value("handledWhileStopping", std::size_t{99}), 0u);
}

TEST_F(FaultTest, BrokenFramesCloseWith0xC0AndTheServiceComesBack) {
  ASSERT_NO_FATAL_FAILURE(StartService(db_.dsn()));
  const struct {
    const char* name;
    std::vector<std::uint8_t> bytes;
    const char* reason;
  } cases[] = {
      {"pong frame", {0xBB, 0x00}, "unknown frame type, buf[0]=0xbb"},
      {"data frame with a child past its end",
       {0xBF, 0x03, 0x01, 0x02, 0x03},
       "beyond the boundary"},
      {"length field too long", {0xBF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}, "too long"},
      // 1 GiB declared, a few of its bytes sent: refused before it arrives.
      {"frame above the size limit",
       {0xBF, 0x84, 0x80, 0x80, 0x80, 0x00, 0x01, 0x02, 0x03},
       "packet of 1073741830 bytes exceeds the limit of 67108864 bytes"},
  };
  std::uint64_t recorder = WaitForRecorder(0, 5s).value_or(0);
  ASSERT_NE(recorder, 0u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The service may read the bytes and close before the harness sees them
    // written: what counts is how the connection ends.
    (void)server_->WriteRaw(recorder, c.bytes);
    auto end = server_->WaitForEnd(recorder, 10s);
    ASSERT_TRUE(end) << end.error().message();
    EXPECT_EQ(norv::network::quic::CloseCodeOf(*end), 0xC0u) << end->message();
    EXPECT_NE(end->message().find(c.reason), std::string::npos) << end->message();
    ASSERT_TRUE(ServiceRuns()) << service_->Stderr();
    auto next = WaitForRecorder(recorder, 5s);
    ASSERT_TRUE(next) << "the service did not come back";
    recorder = *next;
  }
  ASSERT_TRUE(Send(Instruction("after-broken-frames")));
  EXPECT_TRUE(WaitForFiles(db_.dsn(), "after-broken-frames", 1));
  StopService();
}

// Another stream function observes the service's tag and stops reading. The
// service still records every instruction, and the stalled observer is cut
// off once its queue at the server is full.
TEST_F(FaultTest, StalledObserverOnTheTagDoesNotHoldTheServiceUp) {
  norv_mq::Options options;
  options.max_queued_bytes = 1 << 20;
  server_.reset();
  ASSERT_NO_FATAL_FAILURE(StartServer("127.0.0.1:0", options));
  ASSERT_NO_FATAL_FAILURE(StartService(db_.dsn()));

  auto tls = norv::network::tls::CreateClientTLSConfig(/*dev=*/true);
  ASSERT_TRUE(tls);
  auto conn = norv::network::quic::Dial(server_->Addr(), **tls, {});
  ASSERT_TRUE(conn) << conn.error().message();
  auto stream = (*conn)->OpenStream();
  ASSERT_TRUE(stream);
  const std::uint8_t tags[] = {kTag};
  auto hello = norv::network::frame::NewHandshakeFrame(
      "stalled", "stalled-id", norv_mq::kClientTypeStreamFunction,
      norv::base::SharedBytes::Copy(tags), "none", "");
  ASSERT_FALSE((*stream)->Write(hello.Encode().value()).error);
  auto accepted = norv::network::ParseFrame(**stream);
  ASSERT_TRUE(accepted) << accepted.error().message();  // and then it never reads again
  std::uint64_t stalled = 0;
  auto peers = server_->WaitForPeers(0, 0ms);
  ASSERT_TRUE(peers) << peers.error().message();
  for (const norv_mq::Peer& p : *peers) {
    if (p.name == "stalled") stalled = p.id;
  }
  ASSERT_NE(stalled, 0u);

  // 8 MiB under the tag, far more than the stalled observer's stream and
  // queue hold, 16 instructions of 32 KiB at a time; each batch must be
  // recorded before the next goes out, so the service itself never lags far.
  constexpr int kCount = 256;
  constexpr int kBatch = 16;
  const std::string note(32 << 10, 'n');
  for (int i = 0; i < kCount; ++i) {
    std::string text = Instruction(fmt::format("beside-stalled-{}", i));
    text.insert(1, fmt::format(R"("note":"{}",)", note));
    ASSERT_TRUE(Send(text)) << i;
    if ((i + 1) % kBatch == 0) {
      ASSERT_TRUE(WaitForFiles(db_.dsn(), "beside-stalled-", i + 1, 20s))
          << Files(db_.dsn(), "beside-stalled-").size() << " of " << i + 1
          << " recorded: routing waits for the stalled observer";
    }
  }
  EXPECT_EQ(Files(db_.dsn(), "beside-stalled-").size(), static_cast<std::size_t>(kCount));

  auto end = server_->WaitForEnd(stalled, 10s);
  ASSERT_TRUE(end) << end.error().message();
  EXPECT_EQ(norv::network::quic::CloseCodeOf(*end), norv_mq::kCodeGoaway) << end->message();
  EXPECT_NE(end->message().find("fell behind"), std::string::npos) << end->message();
  StopService();
}

TEST_F(FaultTest, FloodOfInvalidInstructionsLeavesTheServiceServingWithFlatMemory) {
  ASSERT_NO_FATAL_FAILURE(StartService(db_.dsn()));
  const std::string invalid[] = {
      "not json at all",
      R"({"command":"10","payload":{}})",
      R"({"command":10.0,"payload":{}})",
      R"({"command":10,"payload":[1,2,3]})",
      R"({"command":10,"payload":{"datasetId":"1","fileName":7}})",
      R"({"command":10,"payload":{"datasetId":1,"fileName":"f","fileSize":1,"fileMd5":null}})",
      R"({"command":10,"payload":{"datasetId":424242,"fileName":"no-such-dataset",)"
      R"("fileSize":1,"fileMd5":"m"}})",
      std::string(4096, '{'),
  };
  constexpr int kRounds = 4;
  constexpr int kPerRound = 2000;
  std::vector<long> rss;
  for (int round = 0; round < kRounds; ++round) {
    for (int i = 0; i < kPerRound; ++i) {
      ASSERT_TRUE(Send(invalid[i % std::size(invalid)])) << "round " << round;
    }
    // A valid instruction behind the flood shows the service still serves.
    const std::string marker = fmt::format("marker-{}", round);
    ASSERT_TRUE(Send(Instruction(marker)));
    ASSERT_TRUE(WaitForFiles(db_.dsn(), marker, 1)) << "round " << round;
    std::this_thread::sleep_for(300ms);  // let the queued flood drain
    rss.push_back(ResidentKiB(service_->pid()));
  }
  ASSERT_TRUE(ServiceRuns()) << service_->Stderr();
  EXPECT_EQ(Files(db_.dsn(), "marker-").size(), static_cast<std::size_t>(kRounds));
  EXPECT_EQ(Files(db_.dsn(), "no-such-dataset").size(), 0u);
  EXPECT_FALSE(ErrorRecordFiles().empty());  // the wrong shapes were reported
  std::cout << "resident KiB after each round:";
  for (long kib : rss) std::cout << ' ' << kib;
  std::cout << '\n';
  if (!testing_cmd::kSanitized) {
    // The first round warms pools and buffers; later rounds add nothing.
    EXPECT_LT(rss.back() - rss[1], 8 * 1024) << "memory grew under the flood";
  }
  StopService();
}

// Text that once ended the service (a value nested 100,000 levels deep
// overflowed a handler thread's stack) or vanished without a trace: each is
// reported, and the service records the next instruction.
TEST_F(FaultTest, HostileInstructionsAreReportedAndTheServiceRecordsOn) {
  ASSERT_NO_FATAL_FAILURE(StartService(db_.dsn()));
  auto nested = [](const char* open, const char* close) {
    std::string text = R"({"command":10,"x":)";
    for (int i = 0; i < 100000; ++i) text += open;
    text += "0";
    for (int i = 0; i < 100000; ++i) text += close;
    return text + R"(,"payload":{}})";
  };
  const struct {
    const char* name;
    std::string instruction;
    const char* error_text;
  } cases[] = {
      {"arrays 100000 levels deep", nested("[", "]"), "instruction nests deeper than 256 levels"},
      {"objects 100000 levels deep", nested(R"({"k":)", "}"),
       "instruction nests deeper than 256 levels"},
      {"a file name that is not UTF-8", Instruction("bad-\xff-name"),
       "instruction is not valid UTF-8"},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = ErrorRecords().size();
    ASSERT_TRUE(Send(c.instruction));
    ASSERT_TRUE(Eventually([&] { return ErrorRecords().size() > before || !ServiceRuns(); }, 10s));
    ASSERT_TRUE(ServiceRuns()) << "exit status " << service_->Wait(0ms).value_or(0) << "\n"
                               << service_->Stderr();
    const std::vector<nlohmann::json> records = ErrorRecords();
    ASSERT_GT(records.size(), before);
    const nlohmann::json& record = records[before];
    EXPECT_EQ(record.value("msg", ""), c.error_text);
    EXPECT_EQ(record.value("应用名称", ""), "filedock-fault-test");
    EXPECT_LE(record.value("instruction", "").size(), 300u);
    const std::string marker = fmt::format("after-hostile-{}", round++);
    ASSERT_TRUE(Send(Instruction(marker)));
    ASSERT_TRUE(WaitForFiles(db_.dsn(), marker, 1)) << service_->Stderr();
  }
  EXPECT_EQ(Files(db_.dsn(), "bad-").size(), 0u);
  StopService();
}

// The message-queue server is to deliver only the tags the service
// observes; a frame under another tag is reported, not recorded.
TEST_F(FaultTest, FrameUnderATagNotObservedIsReportedNotRecorded) {
  ASSERT_NO_FATAL_FAILURE(StartService(db_.dsn()));
  const std::uint64_t recorder = WaitForRecorder(0, 5s).value_or(0);
  ASSERT_NE(recorder, 0u);
  norv::network::frame::DataFrame frame = norv::network::frame::NewDataFrame();
  const std::string text = Instruction("other-tag");
  frame.SetCarriage(kTag + 1, norv::base::SharedBytes::Copy(text));
  ASSERT_TRUE(server_->WriteRaw(recorder, frame.Encode().value().view()));
  auto record = WaitForErrorRecord(
      fmt::format("instruction under a data tag that is not observed: {}", kTag + 1));
  ASSERT_TRUE(record) << service_->Stderr();
  EXPECT_EQ(record->value("dataTag", 0), kTag + 1);
  EXPECT_EQ(record->value("instruction", ""), text);
  ASSERT_TRUE(Send(Instruction("same-tag")));
  ASSERT_TRUE(WaitForFiles(db_.dsn(), "same-tag", 1));
  EXPECT_EQ(Files(db_.dsn(), "other-tag").size(), 0u);
  StopService();
}

// A wrong node token: the server rejects every endpoint, which then stays
// down; the application log says so.
TEST_F(FaultTest, RejectedEndpointsAreRecordedInTheApplicationLog) {
  const std::string addr = server_->Addr();
  server_.reset();
  norv_mq::Options options;
  options.credential = "app:right";
  ASSERT_NO_FATAL_FAILURE(StartServer(addr, std::move(options)));
  config::FiledockConfig cfg = Config(db_.dsn());
  cfg.Node.Token = "app:wrong";
  cfg.Funcs.push_back({.Name = "writer", .DataTag = 9, .MqType = 1});
  ASSERT_NO_FATAL_FAILURE(StartProgram(cfg));
  for (const char* endpoint : {"recorder", "writer"}) {
    SCOPED_TRACE(endpoint);
    std::optional<nlohmann::json> found;
    ASSERT_TRUE(Eventually(
        [&] {
          for (const nlohmann::json& r : ErrorRecords()) {
            if (r.value("endpoint", "") == endpoint) found = r;
          }
          return found.has_value();
        },
        10s))
        << service_->Stderr();
    EXPECT_EQ(found->value("msg", ""), "消息队列服务端拒绝或断开了连接");
    EXPECT_EQ(found->value("mqAddr", ""), addr);
    EXPECT_EQ(found->value("message", ""),
              fmt::format("norv-mq: authentication failed for client {}", endpoint));
  }
  StopService();
}

TEST_F(FaultTest, ConsulStandInDownAtStartEndsWithStatus1AndTheError) {
  const int port = kv_->port();
  kv_.reset();  // nothing listens on its port any more

  // File branch: the configuration is read, pushing it to Consul fails.
  config::FiledockConfig cfg = Config(db_.dsn());
  cfg.Consul.Port = port;
  ASSERT_TRUE(config::UpdateLocalConfig(cfg, (dir_.path() / "cfg.yaml").string()));
  Subprocess file_branch({FILEDOCK_BINARY, "start", "--c", "cfg.yaml"}, dir_.path());
  EXPECT_EQ(file_branch.Wait(30s), 1);
  EXPECT_NE(file_branch.Stderr().find(fmt::format(
                "consul: PUT http://127.0.0.1:{}/v1/kv/norv-corbelle/norv_filedock/test/"
                "filedock-fault-test: cannot connect to the Consul agent",
                port)),
            std::string::npos)
      << file_branch.Stderr();

  // Consul branch: the configuration cannot be fetched.
  Subprocess consul_branch({FILEDOCK_BINARY, "start", "--c", "x"}, dir_.path(),
                           {fmt::format("CONSUL_HTTP_ADDR=127.0.0.1:{}", port)});
  EXPECT_EQ(consul_branch.Wait(30s), 1);
  EXPECT_NE(consul_branch.Stderr().find(fmt::format(
                "consul: GET http://127.0.0.1:{}/v1/kv/norv-corbelle/norv_web/dev/filedock: "
                "cannot connect to the Consul agent",
                port)),
            std::string::npos)
      << consul_branch.Stderr();
  EXPECT_FALSE(fs::exists(dir_.path() / "logs"));  // no logger before the configuration
}

TEST_F(FaultTest, MariaDbRestartedInstructionsAreRetriedOrReportedAndNoneCrashes) {
  PrivateDatabase mariadb;
  ASSERT_TRUE(mariadb.Start()) << "the private MariaDB did not start";
  const std::string dsn = mariadb.dsn();
  ASSERT_NO_FATAL_FAILURE(StartService(dsn));

  for (int i = 0; i < 5; ++i) ASSERT_TRUE(Send(Instruction(fmt::format("before-{}", i))));
  ASSERT_TRUE(WaitForFiles(dsn, "before-", 5));

  ASSERT_TRUE(mariadb.Stop());
  constexpr int kWhileDown = 10;
  for (int i = 0; i < kWhileDown; ++i) ASSERT_TRUE(Send(Instruction(fmt::format("down-{}", i))));
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(mariadb.Restart()) << "MariaDB did not come back";

  for (int i = 0; i < 10; ++i) ASSERT_TRUE(Send(Instruction(fmt::format("after-{}", i))));
  EXPECT_TRUE(WaitForFiles(dsn, "after-", 10));
  // Each instruction that arrived meanwhile is recorded once after retries
  // (a restart takes a few seconds, less than the handler retries for), or,
  // should the server stay away longer, given up and reported; none is lost
  // without a trace.
  const auto [recorded, reported] = Outcomes(dsn, "down-", kWhileDown);
  std::set<std::string> all(recorded.begin(), recorded.end());
  all.insert(reported.begin(), reported.end());
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kWhileDown)) << "an instruction twice or lost";
  EXPECT_EQ(recorded.size() + reported.size(), static_cast<std::size_t>(kWhileDown));
  EXPECT_EQ(recorded.size(), static_cast<std::size_t>(kWhileDown)) << "given up during a restart";
  std::cout << "while MariaDB was down: " << recorded.size() << " recorded after retries, "
            << reported.size() << " reported\n";
  EXPECT_EQ(Files(dsn, "after-").size(), 10u);
  StopService();
}

// The server goes away while groups of instructions are in flight: a group
// that could not reach it is sent again once it is back; one whose COMMIT
// went unanswered is looked up by its transaction ids and sent again only
// when it did not commit (reported, never sent again, when that cannot be
// told). Every instruction ends up recorded once or reported once, never
// both, never twice.
TEST_F(FaultTest, MariaDbStoppedMidGroupNoInstructionIsRecordedTwiceOrLost) {
  PrivateDatabase mariadb;
  ASSERT_TRUE(mariadb.Start()) << "the private MariaDB did not start";
  const std::string dsn = mariadb.dsn();
  ASSERT_NO_FATAL_FAILURE(StartService(dsn));

  constexpr int kBurst = 400;
  for (int i = 0; i < kBurst; ++i) ASSERT_TRUE(Send(Instruction(fmt::format("burst-{}", i))));
  ASSERT_TRUE(WaitForFiles(dsn, "burst-", 1));
  ASSERT_TRUE(mariadb.Stop());
  ASSERT_TRUE(mariadb.Restart()) << "MariaDB did not come back";

  const auto [recorded, reported] = Outcomes(dsn, "burst-", kBurst);
  const std::set<std::string> once(recorded.begin(), recorded.end());
  EXPECT_EQ(once.size(), recorded.size()) << "an instruction recorded twice";
  std::set<std::string> all = once;
  all.insert(reported.begin(), reported.end());
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kBurst)) << "an instruction lost";
  EXPECT_EQ(recorded.size() + reported.size(), static_cast<std::size_t>(kBurst))
      << "an instruction both recorded and reported";
  // Most are recorded once the server is back; a COMMIT that the stop cut
  // off is resolved by its ids once the server is back.
  EXPECT_GT(recorded.size(), reported.size());
  std::cout << "MariaDB stopped mid-burst: " << recorded.size() << " recorded, " << reported.size()
            << " reported\n";
  StopService();
}

// High availability: two instances observe the same tag on one norv-mq,
// which delivers every frame to both, and record into one database. One of
// them is killed (SIGKILL) at a random moment, mid-transaction as likely as
// not, and started again a second later. Every instruction sent is one
// row, none twice: the other instance records what the killed one did not
// commit, and each skips what the other recorded.
TEST_F(FaultTest, TwoInstancesOneKilledAndRestartedEveryInstructionIsOneRow) {
  TempDir a_dir, b_dir;
  std::optional<Subprocess> a, b;
  ASSERT_NO_FATAL_FAILURE(StartProgramIn(a_dir.path(), Config(db_.dsn(), a_dir.path()), {}, &a));
  ASSERT_NO_FATAL_FAILURE(StartProgramIn(b_dir.path(), Config(db_.dsn(), b_dir.path()), {}, &b));
  Exec(db_.dsn(), "INSERT INTO dataset (dataset_id, dataset_name, category_id) VALUES (1, 'd', 1)");
  ASSERT_EQ(WaitForRecorders(2, 10s).size(), 2u);

  constexpr int kRate = 200;
  constexpr int kTotal = 4 * kRate;  // four seconds
  std::mt19937 random(std::random_device{}());
  const auto kill_at = std::chrono::milliseconds(
      std::uniform_int_distribution<int>(300, 2000)(random));  // into the sending
  std::atomic<int> sent = 0;
  std::atomic<bool> send_failed = false;
  const auto start = Clock::now();
  std::thread sender = SendPaced("ha-", kTotal, kRate, start, sent, send_failed);
  std::this_thread::sleep_until(start + kill_at);
  ASSERT_EQ(::kill(a->pid(), SIGKILL), 0);
  EXPECT_TRUE(a->Wait(10s));
  const int sent_at_kill = sent;
  std::this_thread::sleep_for(1s);
  const int sent_at_restart = sent;
  ASSERT_NO_FATAL_FAILURE(StartProgramIn(a_dir.path(), Config(db_.dsn(), a_dir.path()), {}, &a));
  sender.join();
  EXPECT_FALSE(send_failed);
  std::cout << fmt::format(
      "killed one instance {} ms in, after {} instructions; restarted after {}; {} sent\n",
      kill_at.count(), sent_at_kill, sent_at_restart, kTotal);

  EXPECT_TRUE(WaitForFiles(db_.dsn(), "ha-", kTotal, 60s));
  std::this_thread::sleep_for(500ms);  // time for a second copy to show, were there one
  const std::vector<std::string> files = Files(db_.dsn(), "ha-");
  const std::set<std::string> once(files.begin(), files.end());
  EXPECT_EQ(once.size(), files.size()) << "an instruction recorded twice";
  EXPECT_EQ(once.size(), static_cast<std::size_t>(kTotal)) << "an instruction lost";
  ASSERT_NO_FATAL_FAILURE(StopRunning({&a, &b}));
  for (const TempDir* dir : {&a_dir, &b_dir}) {
    std::ifstream in(dir->path() / "logs" / "app-error.log");
    std::string line;
    EXPECT_FALSE(std::getline(in, line)) << "an error record: " << line;
  }
}

// A steady rate for a while: every instruction recorded, resident memory
// flat once warm.
TEST_F(FaultTest, SoakAtASteadyRateRecordsEverythingWithFlatMemory) {
  const char* seconds_text = std::getenv("FILEDOCK_SOAK_SECONDS");
  const char* rate_text = std::getenv("FILEDOCK_SOAK_RATE");
  const int seconds = seconds_text ? std::atoi(seconds_text) : 15;
  const int rate = rate_text ? std::atoi(rate_text) : 200;
  ASSERT_GT(seconds, 3);
  ASSERT_GT(rate, 0);
  ASSERT_NO_FATAL_FAILURE(StartService(db_.dsn()));

  std::vector<long> rss;  // one sample a second
  const auto start = Clock::now();
  auto next_sample = start;
  const int total = seconds * rate;
  for (int i = 0; i < total; ++i) {
    std::this_thread::sleep_until(start + i * std::chrono::microseconds(1000000 / rate));
    ASSERT_TRUE(Send(Instruction(fmt::format("soak-{}", i))));
    if (Clock::now() >= next_sample) {
      rss.push_back(ResidentKiB(service_->pid()));
      next_sample += 1s;
    }
  }
  EXPECT_TRUE(WaitForFiles(db_.dsn(), "soak-", total, 60s));
  const std::vector<std::string> files = Files(db_.dsn(), "soak-");
  EXPECT_EQ(files.size(), static_cast<std::size_t>(total));
  EXPECT_EQ(std::set<std::string>(files.begin(), files.end()).size(), files.size());
  EXPECT_TRUE(ErrorRecordFiles().empty());
  ASSERT_TRUE(ServiceRuns()) << service_->Stderr();

  // Warm after a quarter of the run; the largest sample of the second half
  // may not be much above it.
  const long warm = rss[rss.size() / 4];
  const long late = *std::max_element(rss.begin() + rss.size() / 2, rss.end());
  std::cout << fmt::format("soak: {} instructions in {} s, resident {} KiB warm, {} KiB max late\n",
                           total, seconds, warm, late);
  if (!testing_cmd::kSanitized) {
    EXPECT_LT(late - warm, 8 * 1024) << "resident memory grew during the soak";
  }
  StopService();
}

// A process that can have no more threads once it runs (a thread limit
// for its user, a pids cgroup) loses no frame: every thread of the data
// path is there from the start. A reconnect, which needs new threads, then
// fails with an error record and /ready naming why, and succeeds once
// threads can be had again.
TEST_F(FaultTest, NoThreadToBeHadAfterTheStartLosesNoFrameAndIsReported) {
  for (const bool spool : {true, false}) {
    SCOPED_TRACE(spool ? "spool" : "no spool");
    testing_support::PidsCgroup cgroup;
    if (std::string why = cgroup.Create(); !why.empty()) GTEST_SKIP() << why;
    const std::string prefix = spool ? "threads-spool-" : "threads-direct-";
    std::vector<std::string> flags{"--http", "127.0.0.1:0"};
    if (!spool) flags.push_back("--no-spool");
    if (service_) StopService();
    std::filesystem::remove_all(dir_.path() / "logs");
    std::filesystem::remove_all(dir_.path() / "spool");
    if (spool) {
      ASSERT_NO_FATAL_FAILURE(StartService(db_.dsn(), flags));
    } else {
      ASSERT_NO_FATAL_FAILURE(StartProgram(Config(db_.dsn()), flags));
      ASSERT_TRUE(WaitForRecorder(0, 10s));
    }
    WaitForReady(200);
    ASSERT_TRUE(cgroup.Move(service_->pid()));
    ASSERT_TRUE(cgroup.Limit(std::to_string(cgroup.Current())));

    constexpr int kCount = 1000;
    for (int i = 0; i < kCount; ++i) ASSERT_TRUE(Send(Instruction(fmt::format("{}{}", prefix, i))));
    EXPECT_TRUE(WaitForFiles(db_.dsn(), prefix, kCount));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(Files(db_.dsn(), prefix).size(), std::size_t{kCount});
    EXPECT_TRUE(ErrorRecords().empty()) << ErrorRecords().front().dump();

    // The server restarts: the new connection's threads cannot be had (not
    // even those that the old connection's end gives back).
    ASSERT_TRUE(cgroup.Limit("1"));
    const std::string addr = server_->Addr();
    source_.reset();
    server_.reset();
    ASSERT_NO_FATAL_FAILURE(StartServer(addr));
    nlohmann::json body;
    EXPECT_TRUE(Eventually(
        [&] {
          auto [status, json] = Ready();
          body = std::move(json);
          return status == 503 && body.dump().find("cannot start a thread") != std::string::npos;
        },
        15s))
        << "/ready does not name the cause: " << body.dump();
    const auto reported = WaitForErrorRecord("消息队列连接失败");
    ASSERT_TRUE(reported.has_value());
    EXPECT_EQ(reported->value("endpoint", ""), "recorder");
    EXPECT_THAT(reported->value("error", ""), testing::HasSubstr("cannot start a thread"));

    ASSERT_TRUE(cgroup.Limit("max"));
    WaitForReady(200);
    ASSERT_TRUE(Send(Instruction(prefix + "after")));
    EXPECT_TRUE(WaitForFiles(db_.dsn(), prefix + "after", 1));
  }
  StopService();
}

// /ready answers 503 while the message-queue server is down and while
// MariaDB is, naming which, and 200 again once each is back.
TEST_F(FaultTest, ReadyIs503WhileTheMessageQueueServerOrMariaDbIsDown) {
  PrivateDatabase mariadb;
  ASSERT_TRUE(mariadb.Start()) << "the private MariaDB did not start";
  ASSERT_NO_FATAL_FAILURE(StartService(mariadb.dsn(), {"--http", "127.0.0.1:0"}));
  ASSERT_FALSE(HttpAddr().empty());
  nlohmann::json body = WaitForReady(200);
  EXPECT_EQ(body["endpoints"][0]["name"], "recorder");
  EXPECT_EQ(body["endpoints"][0]["connected"], true);
  EXPECT_EQ(body["database"]["state"], "up");

  const std::string addr = server_->Addr();
  source_.reset();
  server_.reset();
  body = WaitForReady(503);
  EXPECT_EQ(body["ready"], false);
  EXPECT_EQ(body["endpoints"][0]["connected"], false) << body.dump();
  EXPECT_EQ(body["database"]["state"], "up");
  ASSERT_FALSE(body["why"].empty());
  EXPECT_NE(body["why"][0].get<std::string>().find("endpoint recorder is "), std::string::npos)
      << body.dump();
  EXPECT_EQ(HttpGet(HttpAddr(), "/ping").first, 200) << "alive all the same";

  ASSERT_NO_FATAL_FAILURE(StartServer(addr));
  WaitForReady(200);

  ASSERT_TRUE(mariadb.Stop());
  body = WaitForReady(503);
  EXPECT_EQ(body["endpoints"][0]["connected"], true);
  EXPECT_EQ(body["database"]["state"], "down") << body.dump();
  EXPECT_FALSE(body["database"].value("error", "").empty()) << body.dump();
  ASSERT_TRUE(mariadb.Restart()) << "MariaDB did not come back";
  body = WaitForReady(200);
  EXPECT_EQ(body["database"]["state"], "up");
  StopService();
}

// Clients that drip a header a line at a time, and hundreds that send
// nothing, do not keep the service's /ping from answering; the dripping
// ones are closed when their request has not arrived whole in time.
TEST_F(FaultTest, PingIsAnsweredWhileSlowHttpClientsHoldConnections) {
  ASSERT_NO_FATAL_FAILURE(StartService(db_.dsn(), {"--http", "127.0.0.1:0"}));
  const std::string addr = HttpAddr();
  ASSERT_FALSE(addr.empty());
  {
    testing_support::SlowHttpClients hostile(addr, /*dripping=*/4, /*idle=*/300);
    ASSERT_EQ(hostile.dripping(), 4);
    int answered = 0;
    for (int i = 0; i < 5; ++i) {
      answered += testing_support::PingAnswered(addr);
      std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(answered, 5);
    EXPECT_TRUE(Eventually([&] { return hostile.dripping_closed() == 4; }, 4s))
        << "dripping clients outlived the request deadline";
  }
  StopService();
}

// The text of /metrics of both programs, with every kind of series in use,
// passes promtool's checks (format and naming conventions).
TEST_F(FaultTest, PromtoolAcceptsTheMetricsOfBothPrograms) {
  if (Which("promtool").empty()) GTEST_SKIP() << "promtool is not installed (scripts/setup)";
  ASSERT_NO_FATAL_FAILURE(StartService(db_.dsn(), {"--http", "127.0.0.1:0"}));
  ASSERT_TRUE(Send(Instruction("checked")));
  ASSERT_TRUE(Send("not json"));
  ASSERT_TRUE(WaitForFiles(db_.dsn(), "checked", 1));

  TempDir mq_dir;
  Subprocess mq({NORV_MQ_BINARY, "--addr", "127.0.0.1:0", "--http", "127.0.0.1:0"}, mq_dir.path());
  const std::string mq_http = MqHttpAddr(mq);
  ASSERT_NE(mq_http, "") << mq.Stderr();

  for (const auto& [program, addr] :
       {std::pair<std::string, std::string>{"filedock", HttpAddr()}, {"norv-mq", mq_http}}) {
    SCOPED_TRACE(program);
    auto [status, text] = HttpGet(addr, "/metrics");
    ASSERT_EQ(status, 200) << text;
    EXPECT_NE(text.find("\nprocess_resident_memory_bytes "), std::string::npos);
    TempDir check;
    std::ofstream(check.path() / "metrics.txt") << text;
    Subprocess promtool({"/bin/sh", "-c", "promtool check metrics < metrics.txt"}, check.path());
    EXPECT_EQ(promtool.Wait(30s), 0) << promtool.Stdout() << promtool.Stderr() << text;
    EXPECT_EQ(promtool.Stdout() + promtool.Stderr(), "") << text;
  }
  ::kill(mq.pid(), SIGTERM);
  EXPECT_EQ(mq.Wait(10s), 0);
  StopService();
}

// A Prometheus server of the test's own scrapes the service every second
// while good and bad instructions arrive; its totals come to what was sent.
class Prometheus {
 public:
  // Starts Prometheus on a free loopback port, scraping `target` every
  // second, with its data under `dir`.
  Prometheus(const fs::path& dir, const std::string& target) : port_(FreePort()) {
    std::ofstream(dir / "prometheus.yml") << fmt::format(
        "global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n"
        "scrape_configs:\n  - job_name: filedock\n    static_configs:\n"
        "      - targets: [\"{}\"]\n",
        target);
    process_.emplace(
        std::vector<std::string>{Which("prometheus"), "--config.file=prometheus.yml",
                                 "--storage.tsdb.path=data",
                                 fmt::format("--web.listen-address=127.0.0.1:{}", port_)},
        dir);
  }
  ~Prometheus() {
    if (process_ && !process_->Wait(0ms)) {
      ::kill(process_->pid(), SIGTERM);
      process_->Wait(20s);
    }
  }

  std::string addr() const { return fmt::format("127.0.0.1:{}", port_); }
  bool Ready() const { return HttpGet(addr(), "/-/ready").first == 200; }
  std::string Log() const { return process_->Stderr(); }

  // The samples of instant query `expr`, by the value of label `by`.
  std::map<std::string, double> Query(const std::string& expr, const std::string& by = "") const {
    std::map<std::string, double> out;
    auto [status, body] = HttpGet(addr(), "/api/v1/query", {{"query", expr}});
    if (status != 200) return out;
    auto json = nlohmann::json::parse(body, nullptr, false);
    if (!json.is_object() || json.value("status", "") != "success") return out;
    for (const auto& r : json["data"]["result"]) {
      const std::string key = by.empty() ? "" : r["metric"].value(by, "");
      out[key] = std::stod(r["value"][1].get<std::string>());
    }
    return out;
  }

 private:
  int port_;
  std::optional<Subprocess> process_;
};

TEST_F(FaultTest, RealPrometheusSeesTheTotalsThatWereSent) {
  if (Which("prometheus").empty()) GTEST_SKIP() << "prometheus is not installed (scripts/setup)";
  ASSERT_NO_FATAL_FAILURE(StartService(db_.dsn(), {"--http", "127.0.0.1:0"}));
  TempDir prometheus_dir;
  Prometheus prometheus(prometheus_dir.path(), HttpAddr());
  ASSERT_TRUE(Eventually([&] { return prometheus.Ready(); }, 30s)) << prometheus.Log();

  const struct {
    const char* reason;  // null: recorded
    std::string instruction;
    int count;
  } sent[] = {
      {nullptr, "", 40},
      {"bad_json", "not json at all", 5},
      {"unknown_command", R"({"command":11,"payload":{}})", 4},
      {"unknown_dataset",
       R"({"command":10,"payload":{"datasetId":424242,"fileName":"x","fileSize":1,"fileMd5":"m"}})",
       3},
      {"bad_payload", R"({"command":10,"payload":[1,2,3]})", 2},
  };
  std::map<std::string, double> failed;
  for (const auto& s : sent) {
    for (int i = 0; i < s.count; ++i) {
      ASSERT_TRUE(Send(s.reason ? s.instruction : Instruction(fmt::format("scraped-{}", i))));
    }
    if (s.reason) failed[s.reason] = s.count;
  }
  ASSERT_TRUE(WaitForFiles(db_.dsn(), "scraped-", 40));

  std::map<std::string, double> recorded, by_reason;
  const bool seen = Eventually(
      [&] {
        recorded = prometheus.Query("filedock_instructions_recorded_total");
        by_reason = prometheus.Query("filedock_instructions_failed_total > 0", "reason");
        return recorded[""] == 40 && by_reason == failed;
      },
      60s);
  EXPECT_TRUE(seen) << "recorded " << recorded[""] << ", failed "
                    << nlohmann::json(by_reason).dump() << "\n"
                    << prometheus.Log();
  EXPECT_EQ(prometheus.Query("filedock_instructions_received_total")[""], 54);
  EXPECT_EQ(prometheus.Query("filedock_rows_inserted_total")[""], 40);
  EXPECT_EQ(prometheus.Query("filedock_instructions_waiting")[""], 0);
  EXPECT_EQ(prometheus.Query("filedock_ready")[""], 1);
  EXPECT_EQ(prometheus.Query("up")[""], 1);
  EXPECT_EQ(prometheus.Query("filedock_endpoint_connected", "endpoint")["recorder"], 1);
  // One error record each for the unknown datasets and the bad payloads.
  EXPECT_EQ(prometheus.Query("filedock_log_records_total{level=\"error\"}")[""], 5);
  EXPECT_EQ(prometheus.Query("histogram_quantile(0.5, filedock_record_duration_seconds_bucket) > 0")
                .size(),
            1u);
  StopService();
}

}  // namespace
}  // namespace filedock
