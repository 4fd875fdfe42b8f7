// The running service with its spool, under the faults the spool is there
// for: SIGTERM with instructions still to record, MariaDB away for a while
// under load (FILEDOCK_OUTAGE_SECONDS sizes it; scripts/soak runs the long
// one), the program killed again and again under load, a spool damaged
// between two runs, a spool that fills up, a disk that fills before the
// spool does, and a "done" mark that cannot be right.
//
// The promise checked throughout: every instruction that reached the spool
// becomes one row, none twice; the spool's own figures (`filedock spool`)
// say how many reached it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/filedock/cmd/fault_fixture.h"
#include "tests/support/tmpfs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace filedock {
namespace {

// Instruction() with a note of `bytes` bytes, so that it takes room.
std::string BulkyInstruction(std::string_view file, std::size_t bytes) {
  std::string text = Instruction(file);
  text.insert(1, fmt::format(R"("note":"{}",)", std::string(bytes, 'n')));
  return text;
}

class SpoolFaultTest : public FaultTest {
 protected:
  fs::path SpoolDir() const { return dir_.path() / "spool"; }

  // What `filedock spool --json` says of the service's spool (or of the
  // spool in `dir`).
  nlohmann::json Inspect(const fs::path& dir = {}) const {
    const fs::path spool = dir.empty() ? SpoolDir() : dir;
    Subprocess p({FILEDOCK_BINARY, "spool", "--dir", spool.string(), "--json"}, dir_.path());
    EXPECT_EQ(p.Wait(30s), 0) << p.Stderr();
    return nlohmann::json::parse(p.Stdout(), nullptr, false);
  }

  // The instructions that ever reached the spool: its records are numbered
  // from 1 for the life of the directory.
  std::size_t SpooledInAll(const fs::path& dir = {}) const {
    const nlohmann::json got = Inspect(dir);
    std::size_t last = got.value("doneSeq", std::size_t{0});
    for (const auto& s : got["segments"]) last = std::max(last, s.value("lastSeq", std::size_t{0}));
    return last;
  }

  // The segment files of the spool, oldest first.
  std::vector<fs::path> Segments() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(SpoolDir())) {
      if (e.path().extension() == ".seg") out.push_back(e.path());
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  // The records of every log file of the service whose message is `msg`.
  std::vector<nlohmann::json> LogRecords(const std::string& msg) const {
    std::vector<nlohmann::json> found;
    for (const auto& e : fs::directory_iterator(dir_.path() / "logs")) {
      for (nlohmann::json& record : RecordsIn(e.path().filename().string())) {
        if (record.value("msg", "") == msg) found.push_back(std::move(record));
      }
    }
    return found;
  }

  // A connection that holds a lock on file_manager, so that every INSERT
  // waits, until Release.
  void HoldInserts(const std::string& dsn) {
    auto conn = model::internal::Connection::Open(model::ParseDsn(dsn).value());
    ASSERT_TRUE(conn) << conn.error().message();
    ASSERT_TRUE((*conn)->Exec("SET autocommit = 0", {}));
    ASSERT_TRUE((*conn)->Query("SELECT file_id FROM file_manager FOR UPDATE", {}));
    blocker_ = std::move(*conn);
  }
  void Release() {
    ASSERT_TRUE(blocker_);
    ASSERT_TRUE(blocker_->Exec("COMMIT", {}));
  }
  // Ends what a service that has exited left running on the database: its
  // group in flight went out with its COMMIT in one round trip, so the
  // server would still run it to the end once the lock is released. Killed,
  // it is rolled back, as a database restart would roll it back.
  void KillLeftoverStatements() {
    ASSERT_TRUE(blocker_);
    auto ids = blocker_->Query(
        "SELECT ID FROM information_schema.PROCESSLIST WHERE DB = DATABASE() AND "
        "ID <> CONNECTION_ID()",
        {});
    ASSERT_TRUE(ids) << ids.error().message();
    for (const auto& row : *ids) {
      (void)blocker_->Exec(fmt::format("KILL {}", row[0].value_or("0")), {});
    }
  }

  // Expects the rows under `prefix` to be `count` different files.
  void ExpectOnceEach(const std::string& dsn, const std::string& prefix, std::size_t count) {
    const std::vector<std::string> files = Files(dsn, prefix);
    const std::set<std::string> once(files.begin(), files.end());
    EXPECT_EQ(once.size(), files.size()) << "an instruction recorded twice";
    EXPECT_EQ(files.size(), count);
  }

  std::unique_ptr<model::internal::Connection> blocker_;
};

// SIGTERM finishes the group in flight and leaves the rest in the spool;
// the next start records the rest, each once. Groups are kept small: on a
// busy machine the feeder may first read after every instruction is in the
// spool, and a group of the default size would then take them all.
TEST_F(SpoolFaultTest, SigtermFinishesTheGroupInFlightAndTheNextStartRecordsTheRest) {
  constexpr std::size_t kGroupRows = 50;
  ASSERT_NO_FATAL_FAILURE(StartService(db_.dsn(), {"--group-rows", std::to_string(kGroupRows)}));
  ASSERT_NO_FATAL_FAILURE(HoldInserts(db_.dsn()));
  constexpr int kCount = 500;
  for (int i = 0; i < kCount; ++i) ASSERT_TRUE(Send(Instruction(fmt::format("term-{}", i))));
  ASSERT_TRUE(Eventually([&] { return SpooledInAll() == kCount; }, 10s));
  ::kill(service_->pid(), SIGTERM);
  std::this_thread::sleep_for(300ms);
  ASSERT_NO_FATAL_FAILURE(Release());
  ASSERT_EQ(service_->Wait(30s), 255) << service_->Stderr();

  const nlohmann::json record = LastInfoRecord();
  ASSERT_EQ(record.value("msg", ""), "Terminated") << record.dump();
  EXPECT_EQ(record.value("received", 0), kCount);
  EXPECT_EQ(record.value("dropped", 99), 0);
  const std::size_t recorded = Files(db_.dsn(), "term-").size();
  EXPECT_LE(recorded, kGroupRows) << "the stop waited for more than a group";
  EXPECT_EQ(record.value("spooled", std::size_t{0}), kCount - recorded);
  EXPECT_EQ(Inspect().value("pending", std::size_t{0}), kCount - recorded);

  ASSERT_NO_FATAL_FAILURE(StartProgram(Config(db_.dsn())));
  EXPECT_TRUE(WaitForFiles(db_.dsn(), "term-", kCount));
  std::this_thread::sleep_for(300ms);  // time for a second copy to show, were there one
  ExpectOnceEach(db_.dsn(), "term-", kCount);
  EXPECT_TRUE(ErrorRecords().empty());
  StopService();
  EXPECT_EQ(Inspect().value("pending", 99), 0);
}

// Started with --wait-for-database while MariaDB is down: the service takes
// frames into its spool and says on /ready that it waits; SIGTERM then
// leaves them all in the spool. Started so again, it records both starts'
// instructions once each as soon as MariaDB is back. Without the flag the
// same start ends (BadDataSourceNameEndsWith255AndSchemaFailureWith1).
TEST_F(SpoolFaultTest, StartWithoutTheDatabaseWaitsForItAndRecordsEverythingOnce) {
  constexpr int kEach = 500;
  PrivateDatabase mariadb;
  ASSERT_TRUE(mariadb.Start()) << "the private MariaDB did not start";
  const std::string dsn = mariadb.dsn();
  // The schema and dataset 1 exist before the outage, as they would in use.
  ASSERT_NO_FATAL_FAILURE(StartService(dsn));
  ASSERT_NO_FATAL_FAILURE(StopService());
  ASSERT_TRUE(mariadb.Stop());

  const std::vector<std::string> flags{"--wait-for-database", "--http", "127.0.0.1:0"};
  const auto start_waiting = [&](const std::string& prefix) {
    ASSERT_NO_FATAL_FAILURE(StartProgram(Config(dsn), flags));
    ASSERT_TRUE(WaitForRecorder(0, 10s));
    const nlohmann::json body = WaitForReady(503);
    EXPECT_EQ(body["database"].value("state", ""), "waiting") << body.dump();
    EXPECT_THAT(body["why"].dump(), testing::HasSubstr("waiting for the database")) << body.dump();
    for (int i = 0; i < kEach; ++i) ASSERT_TRUE(Send(Instruction(fmt::format("{}{}", prefix, i))));
  };
  ASSERT_NO_FATAL_FAILURE(start_waiting("early-"));
  ASSERT_TRUE(Eventually([&] { return Inspect().value("pending", 0) == kEach; }, 10s))
      << Inspect().dump();
  ::kill(service_->pid(), SIGTERM);
  ASSERT_EQ(service_->Wait(30s), 255) << service_->Stderr();
  EXPECT_EQ(Inspect().value("pending", 0), kEach) << "SIGTERM while waiting lost the spool";

  ASSERT_NO_FATAL_FAILURE(start_waiting("late-"));
  std::this_thread::sleep_for(500ms);
  ASSERT_TRUE(ServiceRuns()) << service_->Stderr();
  ASSERT_TRUE(mariadb.Restart()) << "MariaDB did not come back";
  EXPECT_TRUE(WaitForFiles(dsn, "early-", kEach, 60s));
  EXPECT_TRUE(WaitForFiles(dsn, "late-", kEach, 60s));
  std::this_thread::sleep_for(300ms);  // time for a second copy to show, were there one
  ExpectOnceEach(dsn, "early-", kEach);
  ExpectOnceEach(dsn, "late-", kEach);
  EXPECT_TRUE(ErrorRecordFiles().empty()) << "an instruction was given up";
  WaitForReady(200);
  EXPECT_FALSE(LogRecords("等待数据库可用").empty());
  StopService();
}

// MariaDB away for a while under a steady load: the instructions wait in
// the spool, not in memory, and every one is recorded once when it is back.
TEST_F(SpoolFaultTest, MariaDbDownUnderLoadEveryInstructionIsRecordedOnceWithFlatMemory) {
  const char* seconds_text = std::getenv("FILEDOCK_OUTAGE_SECONDS");
  const int outage = seconds_text ? std::atoi(seconds_text) : 12;
  ASSERT_GT(outage, 3);
  constexpr int kRate = 200;
  PrivateDatabase mariadb;
  ASSERT_TRUE(mariadb.Start()) << "the private MariaDB did not start";
  const std::string dsn = mariadb.dsn();
  ASSERT_NO_FATAL_FAILURE(StartService(dsn));

  int sent = 0;
  const auto send_for = [&](std::chrono::seconds span, std::vector<long>* rss) {
    const auto start = Clock::now();
    auto next_sample = start;
    const int count = static_cast<int>(span.count()) * kRate;
    for (int i = 0; i < count; ++i) {
      std::this_thread::sleep_until(start + i * std::chrono::microseconds(1000000 / kRate));
      ASSERT_TRUE(Send(Instruction(fmt::format("outage-{}", sent++))));
      if (rss != nullptr && Clock::now() >= next_sample) {
        rss->push_back(ResidentKiB(service_->pid()));
        next_sample += 1s;
      }
    }
  };
  ASSERT_NO_FATAL_FAILURE(send_for(2s, nullptr));
  ASSERT_TRUE(mariadb.Stop());
  std::vector<long> rss;  // one sample a second while MariaDB is away
  ASSERT_NO_FATAL_FAILURE(send_for(std::chrono::seconds(outage), &rss));
  const std::size_t backlog = Inspect().value("pending", std::size_t{0});
  ASSERT_TRUE(mariadb.Restart()) << "MariaDB did not come back";
  ASSERT_NO_FATAL_FAILURE(send_for(2s, nullptr));

  EXPECT_TRUE(WaitForFiles(dsn, "outage-", sent, 60s + std::chrono::seconds(outage)));
  std::this_thread::sleep_for(300ms);
  ExpectOnceEach(dsn, "outage-", sent);
  EXPECT_TRUE(ErrorRecordFiles().empty()) << "an instruction was given up";
  ASSERT_TRUE(ServiceRuns()) << service_->Stderr();
  const long warm = rss[rss.size() / 4];
  const long late = *std::max_element(rss.begin() + rss.size() / 2, rss.end());
  std::cout << fmt::format(
      "MariaDB away {} s under {}/s: {} sent, {} in the spool at the end of the outage; resident "
      "{} KiB a quarter in, {} KiB at most in the second half\n",
      outage, kRate, sent, backlog, warm, late);
  EXPECT_GT(backlog, static_cast<std::size_t>(kRate * outage / 2)) << "the outage was not one";
  if (!testing_cmd::kSanitized) {
    EXPECT_LT(late - warm, 8 * 1024) << "the backlog grew in memory";
  }
  StopService();
}

// Killed (SIGKILL) ten times at random moments under 500 instructions a
// second and started again each time: the rows are exactly the
// instructions that reached the spool. Frames still on the wire at a kill
// never reached it: they are the message-queue server's to lose.
TEST_F(SpoolFaultTest, KilledTenTimesUnderLoadEveryInstructionSpooledIsOneRow) {
  ASSERT_NO_FATAL_FAILURE(StartService(db_.dsn()));
  constexpr int kRate = 500;
  std::atomic<bool> sending = true;
  std::atomic<int> sent = 0;
  std::thread sender([&] {
    const auto start = Clock::now();
    for (int i = 0; sending; ++i) {
      std::this_thread::sleep_until(start + i * std::chrono::microseconds(1000000 / kRate));
      (void)Send(Instruction(fmt::format("killed-{}", i)));  // lost frames are the server's
      sent = i + 1;
    }
  });
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> pause_ms(200, 1500);
  for (int kill = 0; kill < 10; ++kill) {
    std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms(random)));
    ASSERT_EQ(::kill(service_->pid(), SIGKILL), 0);
    ASSERT_TRUE(service_->Wait(10s));
    ASSERT_NO_FATAL_FAILURE(StartProgram(Config(db_.dsn())));
  }
  std::this_thread::sleep_for(1s);
  sending = false;
  sender.join();

  std::size_t spooled = 0;
  EXPECT_TRUE(Eventually(
      [&] {
        spooled = SpooledInAll();
        return Inspect().value("pending", 1) == 0 && Files(db_.dsn(), "killed-").size() == spooled;
      },
      60s))
      << Files(db_.dsn(), "killed-").size() << " rows for " << spooled << " spooled";
  StopService();
  std::cout << fmt::format("killed ten times: {} sent, {} reached the spool\n", sent.load(),
                           SpooledInAll());
  EXPECT_EQ(SpooledInAll(), spooled);
  ExpectOnceEach(db_.dsn(), "killed-", spooled);
  EXPECT_GT(spooled, static_cast<std::size_t>(kRate));
  EXPECT_TRUE(ErrorRecords().empty()) << ErrorRecords().front().dump();
}

// A spool damaged between two runs: a record cut short at its end (a power
// loss mid-write) or a byte flipped inside it. The next start reports the
// damaged record with its segment and offset and records every other one.
class DamagedSpoolTest : public SpoolFaultTest, public ::testing::WithParamInterface<bool> {};

TEST_P(DamagedSpoolTest, IsReportedAtItsOffsetAndEveryOtherRecordIsRecorded) {
  const bool torn = GetParam();
  ASSERT_NO_FATAL_FAILURE(StartService(db_.dsn(), {"--stop-wait", "0.3"}));
  ASSERT_NO_FATAL_FAILURE(HoldInserts(db_.dsn()));
  constexpr int kCount = 200;
  for (int i = 0; i < kCount; ++i) ASSERT_TRUE(Send(Instruction(fmt::format("damaged-{}", i))));
  ASSERT_TRUE(Eventually([&] { return SpooledInAll() == kCount; }, 10s));
  ::kill(service_->pid(), SIGTERM);
  ASSERT_EQ(service_->Wait(30s), 255) << service_->Stderr();
  ASSERT_NO_FATAL_FAILURE(KillLeftoverStatements());
  ASSERT_NO_FATAL_FAILURE(Release());
  ASSERT_EQ(Files(db_.dsn(), "damaged-").size(), 0u);

  const std::vector<fs::path> segments = Segments();
  ASSERT_EQ(segments.size(), 1u);
  const auto size = fs::file_size(segments[0]);
  std::mt19937 random(std::random_device{}());
  if (torn) {
    // Into the last record, which is longer than 60 bytes.
    fs::resize_file(segments[0], size - std::uniform_int_distribution<int>(1, 60)(random));
  } else {
    std::fstream f(segments[0], std::ios::in | std::ios::out | std::ios::binary);
    const auto at = static_cast<std::streamoff>(size / 2);
    f.seekg(at);
    const char byte = static_cast<char>(f.get() ^ 0x5a);
    f.seekp(at);
    f.put(byte);
  }
  const nlohmann::json seen = Inspect();
  ASSERT_EQ(seen["damages"].size(), 1u) << seen.dump();
  EXPECT_EQ(seen["damages"][0].value("tornTail", !torn), torn);
  EXPECT_EQ(seen.value("pending", 0), kCount - 1);

  ASSERT_NO_FATAL_FAILURE(StartProgram(Config(db_.dsn())));
  EXPECT_TRUE(WaitForFiles(db_.dsn(), "damaged-", kCount - 1));
  std::this_thread::sleep_for(300ms);
  ExpectOnceEach(db_.dsn(), "damaged-", kCount - 1);
  const std::vector<nlohmann::json> reported =
      LogRecords(torn ? "落地缓存末尾的残缺记录已截去" : "落地缓存中的损坏记录已跳过");
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_EQ(reported[0].value("segment", ""), segments[0].filename().string());
  EXPECT_EQ(reported[0].value("offset", 0), seen["damages"][0].value("offset", 1));
  StopService();
}

INSTANTIATE_TEST_SUITE_P(TornOrFlipped, DamagedSpoolTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Torn" : "Flipped"; });

// A spool that fills up stops the reading of frames, says so, and takes
// them again once recording frees room: nothing is dropped. The message-
// queue server holds the frames meanwhile.
TEST_F(SpoolFaultTest, FullSpoolStopsReadingSaysSoAndResumesDroppingNothing) {
  ASSERT_NO_FATAL_FAILURE(StartService(db_.dsn(), {"--spool-max", "1MiB"}));
  ASSERT_NO_FATAL_FAILURE(HoldInserts(db_.dsn()));
  constexpr int kCount = 1000;  // 2 MiB and more: twice the spool
  for (int i = 0; i < kCount; ++i) {
    ASSERT_TRUE(Send(BulkyInstruction(fmt::format("full-{}", i), 2048)));
  }
  ASSERT_TRUE(Eventually([&] { return !LogRecords("落地缓存已满，暂停读取消息").empty(); }, 10s))
      << "no record of a full spool";
  std::this_thread::sleep_for(500ms);
  const std::size_t held = SpooledInAll();
  EXPECT_LT(held, static_cast<std::size_t>(kCount)) << "the spool took more than its room";
  std::uintmax_t disk = 0;
  for (const fs::path& s : Segments()) disk += fs::file_size(s);
  EXPECT_LE(disk, 1u << 20);

  ASSERT_NO_FATAL_FAILURE(Release());
  EXPECT_TRUE(WaitForFiles(db_.dsn(), "full-", kCount));
  std::this_thread::sleep_for(300ms);
  ExpectOnceEach(db_.dsn(), "full-", kCount);
  EXPECT_FALSE(LogRecords("落地缓存已有空间，恢复读取消息").empty());
  EXPECT_TRUE(ErrorRecords().empty());
  std::cout << fmt::format("full spool: {} of {} instructions held at the cap, {} bytes\n", held,
                           kCount, disk);
  StopService();
}

// The disk under the spool fills long before the spool's own cap (a small
// volume, other tenants). Recorded instructions give their room back as
// they go; while none can be written, reading pauses, says so once, and
// goes on when the disk has room again: nothing is dropped.
TEST_F(SpoolFaultTest, FullDiskPausesReadingAndEveryInstructionIsRecordedOnce) {
  testing_support::Tmpfs disk;
  if (std::string why = disk.Mount(1 << 20); !why.empty()) GTEST_SKIP() << why;
  const std::string spool_dir = (disk.path() / "spool").string();
  ASSERT_NO_FATAL_FAILURE(StartService(db_.dsn(), {"--spool", spool_dir}));
  auto count_spooled = [&] { return SpooledInAll(spool_dir); };

  // Recorded as they come: about 2.5 MB through a disk of 1 MiB.
  constexpr int kFlowing = 4000;
  for (int i = 0; i < kFlowing; ++i) {
    ASSERT_TRUE(Send(BulkyInstruction(fmt::format("flowing-{}", i), 500)));
  }
  EXPECT_TRUE(WaitForFiles(db_.dsn(), "flowing-", kFlowing, 60s));

  // Nothing recorded meanwhile: the disk fills and reading pauses.
  ASSERT_NO_FATAL_FAILURE(HoldInserts(db_.dsn()));
  const std::size_t paused_before = LogRecords("落地缓存写入失败，暂停读取消息").size();
  constexpr int kHeld = 3000;
  for (int i = 0; i < kHeld; ++i) {
    ASSERT_TRUE(Send(BulkyInstruction(fmt::format("held-{}", i), 500)));
  }
  ASSERT_TRUE(Eventually(
      [&] { return LogRecords("落地缓存写入失败，暂停读取消息").size() > paused_before; }, 20s))
      << "no record of the full disk";
  std::this_thread::sleep_for(500ms);
  const std::size_t before = count_spooled();
  EXPECT_LT(before, static_cast<std::size_t>(kFlowing + kHeld));
  ASSERT_EQ(disk.Resize(16 << 20), "");  // room again
  ASSERT_TRUE(Eventually([&] { return count_spooled() == kFlowing + kHeld; }, 20s))
      << count_spooled() << " reached the spool";
  ASSERT_NO_FATAL_FAILURE(Release());
  EXPECT_TRUE(WaitForFiles(db_.dsn(), "held-", kHeld, 60s));
  std::this_thread::sleep_for(300ms);
  ExpectOnceEach(db_.dsn(), "flowing-", kFlowing);
  ExpectOnceEach(db_.dsn(), "held-", kHeld);
  const std::vector<nlohmann::json> paused = LogRecords("落地缓存写入失败，暂停读取消息");
  // Said once per pause, not per frame: a pause may end when the last
  // instructions recorded before the hold give their room back, and begin
  // again.
  EXPECT_GE(paused.size(), paused_before + 1);
  EXPECT_LE(paused.size(), paused_before + 5) << "the pause is said once, not per frame";
  EXPECT_THAT(paused.front().value("error", ""), testing::HasSubstr("No space left on device"));
  EXPECT_FALSE(LogRecords("落地缓存写入恢复，恢复读取消息").empty());
  EXPECT_TRUE(ErrorRecords().empty()) << ErrorRecords().front().dump();
  std::cout << fmt::format(
      "full disk: {} + {} instructions through a 1 MiB disk, {} in the spool "
      "when it was full, all recorded once\n",
      kFlowing, kHeld, before);
  StopService();
}

// A "done" mark past the last record (here one that would make the
// numbering wrap) is reported, and everything the spool holds is recorded,
// then what comes next.
TEST_F(SpoolFaultTest, ADoneMarkThatCannotBeRightIsReportedAndEverythingIsRecorded) {
  ASSERT_NO_FATAL_FAILURE(StartService(db_.dsn(), {"--stop-wait", "0.3"}));
  ASSERT_NO_FATAL_FAILURE(HoldInserts(db_.dsn()));
  constexpr int kCount = 50;
  for (int i = 0; i < kCount; ++i) ASSERT_TRUE(Send(Instruction(fmt::format("marked-{}", i))));
  ASSERT_TRUE(Eventually([&] { return SpooledInAll() == kCount; }, 10s));
  ::kill(service_->pid(), SIGTERM);
  ASSERT_EQ(service_->Wait(30s), 255) << service_->Stderr();
  ASSERT_NO_FATAL_FAILURE(KillLeftoverStatements());
  ASSERT_NO_FATAL_FAILURE(Release());
  ASSERT_EQ(Files(db_.dsn(), "marked-").size(), 0u);

  std::ofstream(SpoolDir() / "done", std::ios::trunc) << "18446744073709551615\n";
  const nlohmann::json seen = Inspect();
  ASSERT_TRUE(seen.contains("badMark")) << seen.dump();
  EXPECT_EQ(seen["badMark"].value("value", ""), "18446744073709551615");
  EXPECT_EQ(seen.value("pending", 0), kCount);

  ASSERT_NO_FATAL_FAILURE(StartProgram(Config(db_.dsn()), {"--http", "127.0.0.1:0"}));
  EXPECT_TRUE(WaitForFiles(db_.dsn(), "marked-", kCount));
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(Send(Instruction(fmt::format("after-mark-{}", i))));
  EXPECT_TRUE(WaitForFiles(db_.dsn(), "after-mark-", 20));
  std::this_thread::sleep_for(300ms);
  ExpectOnceEach(db_.dsn(), "marked-", kCount);
  ExpectOnceEach(db_.dsn(), "after-mark-", 20);
  const auto reported = WaitForErrorRecord("落地缓存的完成标记无效，重新读取全部记录");
  ASSERT_TRUE(reported.has_value());
  EXPECT_EQ(reported->value("value", ""), "18446744073709551615");
  EXPECT_EQ(reported->value("file", ""), "done");
  WaitForReady(200);
  StopService();
  EXPECT_EQ(Inspect().value("pending", 99), 0);
  EXPECT_FALSE(Inspect().contains("badMark"));
}

}  // namespace
}  // namespace filedock
