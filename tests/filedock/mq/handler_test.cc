// The instruction handler against a real MariaDB (see
// tests/support/test_database.h).
#include "filedock/mq/handler.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "filedock/logging/logger.h"
#include "filedock/model/db.h"
#include "filedock/model/dsn.h"
#include "filedock/model/internal/connection.h"  // internal: the test drives the model internals
#include "tests/support/test_database.h"

namespace filedock::mq {
namespace {

using testing_support::TestDatabase;

class HandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!db_.Create()) return;
    log_dir_ = std::filesystem::temp_directory_path() / ("handler_test_" + db_.name());
    log_ = logging::NewLogger(logging::SetPath(log_dir_.string()));
    auto engine = model::New("mysql", db_.dsn(), false);
    ASSERT_TRUE(engine) << engine.error().message();
    engine_ = *engine;
    db_.Exec("INSERT INTO dataset (dataset_id, dataset_name, category_id) VALUES (3, 'd3', 2)");
    std::promise<std::shared_ptr<model::Engine>> open;
    open.set_value(engine_);
    handler_.emplace(log_, open.get_future().share(), kSettings);
  }
  void TearDown() override { std::filesystem::remove_all(log_dir_); }

  // A handler on the open database that records one group at a time, so
  // that a locked table holds everything behind the group in flight.
  Handler OneGroupAtATime() const {
    std::promise<std::shared_ptr<model::Engine>> open;
    open.set_value(engine_);
    return Handler(
        log_, open.get_future().share(),
        {.app_name = "filedock-test", .retry = kSettings.retry, .group = {.max_in_flight = 1}});
  }

  // Handles one instruction and waits for its outcome.
  std::pair<std::uint8_t, norv::base::SharedBytes> Handle(std::string_view text) const {
    auto answer = handler_->Handle(norv::base::AsBytes(text));
    handler_->Flush();
    return answer;
  }

  // file_manager as "file_name|scene|dataset_id|file_size|file_md5|creator|access_url".
  std::vector<std::string> Rows() {
    std::vector<std::string> out;
    for (const auto& r : db_.Query("SELECT file_name, scene, dataset_id, file_size, file_md5, "
                                   "creator, IFNULL(access_url, ''), create_at > 0 AND "
                                   "update_at > 0 FROM file_manager ORDER BY file_id")) {
      std::string line;
      for (std::size_t i = 0; i < r.size(); ++i) line += (i ? "|" : "") + r[i].value_or("NULL");
      out.push_back(line);
    }
    return out;
  }

  // The error records written so far.
  std::vector<nlohmann::json> ErrorRecords() {
    (void)log_.Sync();
    std::vector<nlohmann::json> out;
    std::ifstream in(log_.FileName(logging::kErrorLevel));
    for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
    return out;
  }

  // A connection of the test's own to its database.
  std::unique_ptr<model::internal::Connection> Connect() {
    auto dsn = model::ParseDsn(db_.dsn());
    EXPECT_TRUE(dsn);
    auto conn = model::internal::Connection::Open(*dsn);
    EXPECT_TRUE(conn) << conn.error().message();
    return conn ? std::move(*conn) : nullptr;
  }

  // The ids of the connections whose statement waits for a table lock.
  std::vector<std::int64_t> WaitingForLock() {
    std::vector<std::int64_t> ids;
    for (const auto& r : db_.Query("SELECT id FROM information_schema.processlist WHERE db = ? "
                                   "AND state LIKE 'Waiting for table%'",
                                   {db_.name()})) {
      ids.push_back(std::stoll(r[0].value_or("0")));
    }
    return ids;
  }

  // Waits (up to ten seconds) until `done` holds.
  template <typename F>
  static bool Eventually(F done) {
    for (int i = 0; i < 1000; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
  }

  static inline const HandlerSettings kSettings = {
      .app_name = "filedock-test",
      .retry = {.attempts = 2,
                .first_backoff = std::chrono::milliseconds(1),
                .max_backoff = std::chrono::milliseconds(1)}};

  TestDatabase db_;
  std::filesystem::path log_dir_;
  logging::Logger log_;
  std::shared_ptr<model::Engine> engine_;
  std::optional<Handler> handler_;
};

constexpr char kExample[] =
    R"({"command":10,"payload":{"datasetId":3,"fileName":"a.bin","fileSize":1024,"fileMd5":"x"}})";

// The observations of a histogram.
std::uint64_t Total(const metrics::Histogram& h) {
  std::uint64_t n = 0;
  for (std::uint64_t c : h.counts()) n += c;
  return n;
}

std::string Request(std::string_view dataset_id, std::string_view name,
                    std::string_view md5 = "m") {
  return fmt::format(R"({{"command":10,"payload":{{"datasetId":{},"fileName":"{}","fileSize":7,)"
                     R"("fileMd5":"{}"}}}})",
                     dataset_id, name, md5);
}

TEST_F(HandlerTest, DatasetRequestRecordsOneRowAndAnswersNothing) {
  auto [tag, bytes] = Handle(kExample);
  EXPECT_EQ(tag, 0x12);
  EXPECT_TRUE(bytes.empty());
  EXPECT_EQ(Rows(), std::vector<std::string>{"a.bin|2|3|1024|x|0||1"});
  EXPECT_TRUE(ErrorRecords().empty());
}

TEST_F(HandlerTest, InputsThatRecordNothingOrOneRow) {
  const struct {
    const char* name;
    std::string instruction;
    const char* row;         // the row recorded, or nullptr
    const char* error_text;  // the error record's message, or nullptr
  } cases[] = {
      {"numbers truncated",
       R"({"command":10,"payload":{"datasetId":3.9,"fileName":"b","fileSize":1024.7,"fileMd5":"m"}})",
       "b|2|3|1024|m|0||1", nullptr},
      {"keys in any case, last one wins",
       R"({"Command":0,"COMMAND":10,"PayLoad":{"datasetId":3,"fileName":"c","fileSize":1,"fileMd5":""}})",
       "c|2|3|1||0||1", nullptr},
      {"command 11", R"({"command":11,"payload":{}})", nullptr, nullptr},
      {"command 0", R"({"command":0})", nullptr, nullptr},
      {"command as text", R"({"command":"10","payload":{"datasetId":3}})", nullptr, nullptr},
      {"command 10.0", R"({"command":10.0,"payload":{"datasetId":3}})", nullptr, nullptr},
      {"not JSON", "{command: 10", nullptr, nullptr},
      {"an array", "[10]", nullptr, nullptr},
      {"payload not an object", R"({"command":10,"payload":[1]})", nullptr,
       "DatasetRequest payload is not a JSON object"},
      {"datasetId missing", R"({"command":10,"payload":{"fileName":"f"}})", nullptr,
       "DatasetRequest payload: \"datasetId\" is missing or not a number"},
      {"fileSize as text",
       R"({"command":10,"payload":{"datasetId":3,"fileName":"f","fileSize":"1","fileMd5":"m"}})",
       nullptr, "DatasetRequest payload: \"fileSize\" is missing or not a number"},
      {"fileMd5 null",
       R"({"command":10,"payload":{"datasetId":3,"fileName":"f","fileSize":1,"fileMd5":null}})",
       nullptr, "DatasetRequest payload: \"fileMd5\" is missing or not a string"},
      {"unknown dataset",
       R"({"command":10,"payload":{"datasetId":99,"fileName":"f","fileSize":1,"fileMd5":"m"}})",
       nullptr, "未能找到对应的数据集"},
  };
  std::vector<std::string> rows;
  std::size_t errors = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Handle(c.instruction);
    if (c.row) rows.push_back(c.row);
    EXPECT_EQ(Rows(), rows);
    auto records = ErrorRecords();
    if (c.error_text) {
      ASSERT_EQ(records.size(), ++errors);
      const auto& r = records.back();
      EXPECT_EQ(r["msg"], c.error_text);
      EXPECT_EQ(r["应用名称"], "filedock-test");
      EXPECT_TRUE(r.contains("datasetId"));
      EXPECT_TRUE(r.contains("fileName"));
    } else {
      EXPECT_EQ(records.size(), errors);
    }
  }
}

// Each instruction is counted as received, then as recorded or as failed
// for exactly one reason.
TEST_F(HandlerTest, EveryInstructionIsCountedRecordedOrFailedForOneReason) {
  const std::string long_name(201, 'n');
  const struct {
    const char* name;
    std::string instruction;
    std::optional<Failure> failure;  // none: recorded
  } cases[] = {
      {"recorded", kExample, std::nullopt},
      {"not JSON", "{command: 10", Failure::kBadJson},
      {"command as text", R"({"command":"10","payload":{}})", Failure::kBadJson},
      {"nested too deep", std::string(300, '[') + std::string(300, ']'), Failure::kBadJson},
      {"command 11", R"({"command":11,"payload":{}})", Failure::kUnknownCommand},
      {"payload not an object", R"({"command":10,"payload":[1]})", Failure::kBadPayload},
      {"unknown dataset", Request("99", "f"), Failure::kUnknownDataset},
      {"value too long", Request("3", long_name), Failure::kRefusedValue},
  };
  const HandlerMetrics& m = handler_->metrics();
  std::uint64_t received = 0, recorded = 0;
  std::array<std::uint64_t, kFailureCount> failed{};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Handle(c.instruction);
    ++received;
    if (c.failure) {
      ++failed[static_cast<std::size_t>(*c.failure)];
    } else {
      ++recorded;
    }
    EXPECT_EQ(m.received.value(), received);
    EXPECT_EQ(m.recorded.value(), recorded);
    for (std::size_t f = 0; f < kFailureCount; ++f) {
      EXPECT_EQ(m.failed[f].value(), failed[f]) << FailureName(static_cast<Failure>(f));
    }
    EXPECT_EQ(m.in_progress.value(), 0);
  }
  EXPECT_EQ(Total(m.record_seconds), recorded) << "only recorded rows are timed";

  handler_->RefuseUnobserved(norv::base::Error::New("not observed"), norv::base::AsBytes(kExample),
                             9);
  EXPECT_EQ(m.received.value(), received + 1);
  EXPECT_EQ(m.failures(Failure::kUnobservedTag).value(), 1u);
  EXPECT_EQ(ErrorRecords().back()["dataTag"], 9);
}

// A database that cannot be reached: the look-up is retried by the policy,
// each attempt timed and counted as an error, and the instruction fails as
// database_unavailable; so does one whose database is never opened.
TEST_F(HandlerTest, UnreachableDatabaseCountsRetriesAndFailsTheInstruction) {
  auto nowhere = model::NewDbConnection("mysql", "root@tcp(127.0.0.1:1)/db?timeout=2s");
  ASSERT_TRUE(nowhere);
  std::promise<std::shared_ptr<model::Engine>> open;
  open.set_value(*nowhere);
  const Handler handler(log_, open.get_future().share(), kSettings);
  handler.Handle(norv::base::AsBytes(kExample));
  const RecorderMetrics& r = handler.recorder().metrics();
  EXPECT_EQ(r.lookup_retries.value(), 1u);  // kSettings: two attempts
  EXPECT_EQ(r.lookup_errors.value(), 2u);
  EXPECT_EQ(Total(r.lookup_seconds), 2u) << "each attempt timed";
  EXPECT_EQ(Total(r.insert_seconds), 0u);
  EXPECT_EQ(handler.metrics().failures(Failure::kDatabaseUnavailable).value(), 1u);

  std::optional<std::promise<std::shared_ptr<model::Engine>>> never(std::in_place);
  const Handler waiting(log_, never->get_future().share(), kSettings);
  never.reset();
  waiting.Handle(norv::base::AsBytes(kExample));
  EXPECT_EQ(waiting.metrics().failures(Failure::kDatabaseUnavailable).value(), 1u);
}

// One instruction at a time: a group of one each, one look-up and one
// INSERT each, every statement timed.
TEST_F(HandlerTest, RecorderCountsStatementsRowsAndGroups) {
  for (int i = 0; i < 3; ++i) Handle(kExample);
  Handle(Request("3", std::string(201, 'n')));  // refused by the table
  const RecorderMetrics& r = handler_->recorder().metrics();
  EXPECT_EQ(r.rows_inserted.value(), 3u);
  EXPECT_EQ(Total(r.lookup_seconds), 4u);
  EXPECT_EQ(Total(r.insert_seconds), 4u);
  EXPECT_EQ(r.insert_errors.value(), 1u);
  EXPECT_EQ(r.lookup_errors.value(), 0u);
  EXPECT_EQ(r.insert_retries.value(), 0u) << "a refused INSERT is not retried";
  EXPECT_EQ(r.group_rows.counts()[0], 4u);  // le="1"
  EXPECT_EQ(r.group_rows.sum(), 4.0);
  EXPECT_EQ(r.waiting.value(), 0);
}

TEST_F(HandlerTest, ValuesTheTableRefusesAreLoggedAndSkipped) {
  const std::string long_name(201, 'n');
  Handle(R"({"command":10,"payload":{"datasetId":3,"fileName":")" + long_name +
         R"(","fileSize":1,"fileMd5":"m"}})");
  EXPECT_TRUE(Rows().empty());
  auto records = ErrorRecords();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["datasetId"], 3);
  EXPECT_EQ(records[0]["fileName"], long_name);
  Handle(kExample);  // and the service goes on
  EXPECT_EQ(Rows().size(), 1u);
}

TEST_F(HandlerTest, MalformedInstructionsAreReportedWithTheirTextAbridged) {
  const std::string deep = R"({"command":10,"x":)" + std::string(100000, '[') +
                           std::string(100000, ']') + R"(,"payload":{}})";
  const std::string not_utf8 =
      "{\"command\":10,\"payload\":{\"datasetId\":3,\"fileName\":\"bad\xff\",\"fileSize\":1,"
      "\"fileMd5\":\"m\"}}";
  const struct {
    const char* name;
    const std::string& instruction;
    const char* error_text;
    std::string shown;  // the record's "instruction"
  } cases[] = {
      {"nested 100000 levels", deep, "instruction nests deeper than 256 levels",
       deep.substr(0, 256) + "\u2026(200032 bytes)"},
      {"not UTF-8", not_utf8, "instruction is not valid UTF-8",
       // The logger writes the byte that is no character as U+FFFD.
       "{\"command\":10,\"payload\":{\"datasetId\":3,\"fileName\":\"bad\ufffd\",\"fileSize\":1,"
       "\"fileMd5\":\"m\"}}"},
  };
  std::size_t errors = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [tag, bytes] = Handle(c.instruction);
    EXPECT_EQ(tag, 0x12);
    EXPECT_TRUE(bytes.empty());
    auto records = ErrorRecords();
    ASSERT_EQ(records.size(), ++errors);
    const auto& r = records.back();
    EXPECT_EQ(r["msg"], c.error_text);
    EXPECT_EQ(r["应用名称"], "filedock-test");
    EXPECT_EQ(r["instruction"], c.shown);
    Handle(kExample);  // and the next instruction is recorded
    EXPECT_EQ(Rows().size(), errors);
  }
}

TEST_F(HandlerTest, LongValuesInRecordsAreAbridged) {
  // A long name, 33 times; the dataset is unknown, so each instruction
  // writes one error record.
  constexpr std::size_t kNameBytes = 1 << 20;
  const std::string name(kNameBytes, 'n');
  const std::string instruction = R"({"command":10,"payload":{"datasetId":99,"fileName":")" + name +
                                  R"(","fileSize":1,"fileMd5":"m"}})";
  for (int i = 0; i < 33; ++i) Handle(instruction);
  auto records = ErrorRecords();
  ASSERT_EQ(records.size(), 33u);
  EXPECT_EQ(records[0]["msg"], "未能找到对应的数据集");
  EXPECT_EQ(records[0]["fileName"],
            std::string(256, 'n') + fmt::format("\u2026({} bytes)", kNameBytes));
  // A record holds a stack trace besides: a few KiB at most.
  const auto bytes = std::filesystem::file_size(log_.FileName(logging::kErrorLevel));
  std::cout << fmt::format("error log for 33 instructions with names of {} bytes: {} bytes\n",
                           kNameBytes, bytes);
  EXPECT_LT(bytes, 33u * 4096) << records[0].dump();
}

TEST_F(HandlerTest, ConcurrentInstructionsAreAllRecorded) {
  std::vector<std::thread> tasks;
  for (int i = 0; i < 64; ++i) tasks.emplace_back([this] { Handle(kExample); });
  for (auto& t : tasks) t.join();
  EXPECT_EQ(Rows().size(), 64u);
}

TEST_F(HandlerTest, InstructionsBeforeTheDatabaseWaitForIt) {
  std::promise<std::shared_ptr<model::Engine>> open;
  const Handler handler(log_, open.get_future().share(), kSettings);
  std::thread early([&] { handler.Handle(norv::base::AsBytes(kExample)); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(Rows().empty());
  open.set_value(engine_);
  early.join();
  handler.Flush();
  EXPECT_EQ(Rows().size(), 1u);
}

// A database abandoned before it opened (the service gone first) does not
// leave the instruction waiting: it is reported and skipped.
TEST_F(HandlerTest, InstructionsWaitingForADatabaseNeverOpenedAreReported) {
  std::optional<std::promise<std::shared_ptr<model::Engine>>> open(std::in_place);
  const Handler handler(log_, open->get_future().share(), kSettings);
  std::thread early([&] { handler.Handle(norv::base::AsBytes(kExample)); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  open.reset();
  early.join();
  EXPECT_TRUE(Rows().empty());
  auto records = ErrorRecords();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["msg"], "the database was never opened");
  EXPECT_EQ(records[0]["datasetId"], 3);
}

// Instructions that arrive while a group is in flight go out together as
// the next group; each keeps the outcome it would have alone. The group in
// flight is held up by a lock on file_manager, so that all of them queue.
TEST_F(HandlerTest, MixedGroupsGiveEveryInstructionItsOwnOutcome) {
  const std::string too_long_name(201, 'n');
  const std::string too_long_md5(65, '5');
  const struct {
    const char* name;
    std::string instruction;
    const char* row;         // the row recorded, or nullptr
    const char* error_text;  // the error record's message, or nullptr
    bool queued;             // whether it reaches the group (a well-formed request)
  } cases[] = {
      {"valid", Request("3", "ok-1"), "ok-1|2|3|7|m|0||1", nullptr, true},
      {"dataset created just before", Request("5", "fresh"), "fresh|9|5|7|m|0||1", nullptr, true},
      {"unknown dataset", Request("99", "unknown"), nullptr, "未能找到对应的数据集", true},
      {"name too long", Request("3", too_long_name), nullptr,
       "Error 1406 (22001): Data too long for column 'file_name' at row 1", true},
      {"valid, truncated id", Request("3.9", "ok-2"), "ok-2|2|3|7|m|0||1", nullptr, true},
      {"checksum too long", Request("5", "long-md5", too_long_md5), nullptr,
       "Error 1406 (22001): Data too long for column 'file_md5' at row 1", true},
      {"datasetId missing", R"({"command":10,"payload":{"fileSize":1}})", nullptr,
       "DatasetRequest payload: \"datasetId\" is missing or not a number", false},
      {"fileSize as text",
       R"({"command":10,"payload":{"datasetId":3,"fileName":"text-size","fileSize":"1","fileMd5":"m"}})",
       nullptr, "DatasetRequest payload: \"fileSize\" is missing or not a number", false},
      {"valid, same dataset again", Request("3", "ok-3"), "ok-3|2|3|7|m|0||1", nullptr, true},
      {"another unknown dataset", Request("98", "unknown-2"), nullptr, "未能找到对应的数据集",
       true},
      {"valid, last", Request("5", "ok-4"), "ok-4|9|5|7|m|0||1", nullptr, true},
  };
  const Handler handler = OneGroupAtATime();

  // The first instruction goes out at once and waits for the lock.
  auto lock = Connect();
  ASSERT_TRUE(lock);
  ASSERT_TRUE(lock->Exec("LOCK TABLES file_manager WRITE", {}));
  std::thread first([&] { handler.Handle(norv::base::AsBytes(Request("3", "first"))); });
  ASSERT_TRUE(Eventually([&] { return WaitingForLock().size() == 1; }));

  db_.Exec("INSERT INTO dataset (dataset_id, dataset_name, category_id) VALUES (5, 'd5', 9)");
  std::vector<std::thread> tasks;
  std::size_t queued = 0;
  for (const auto& c : cases) {
    queued += c.queued;
    tasks.emplace_back([&] { handler.Handle(norv::base::AsBytes(c.instruction)); });
  }
  ASSERT_TRUE(Eventually([&] { return handler.recorder().waiting() == queued; }));
  ASSERT_TRUE(lock->Exec("UNLOCK TABLES", {}));
  first.join();
  for (auto& t : tasks) t.join();
  handler.Flush();

  std::vector<std::string> rows{"first|2|3|7|m|0||1"};
  std::vector<std::pair<std::string, std::string>> errors;  // message, fileName
  for (const auto& c : cases) {
    if (c.row) rows.push_back(c.row);
    const auto name = nlohmann::json::parse(c.instruction)["payload"].value("fileName", "");
    if (c.error_text) errors.emplace_back(c.error_text, name);
  }
  auto recorded = Rows();
  std::ranges::sort(rows);
  std::ranges::sort(recorded);
  EXPECT_EQ(recorded, rows);
  std::vector<std::pair<std::string, std::string>> reported;
  for (const auto& r : ErrorRecords()) {
    EXPECT_EQ(r["应用名称"], "filedock-test");
    EXPECT_TRUE(r.contains("datasetId"));
    reported.emplace_back(r["msg"], r["fileName"]);
  }
  std::ranges::sort(errors);
  std::ranges::sort(reported);
  EXPECT_EQ(reported, errors);
}

// No dataset is remembered between groups: a dataset created after an
// instruction found none is seen by the next one.
TEST_F(HandlerTest, ADatasetCreatedAfterALookUpIsSeenByTheNextInstruction) {
  Handle(Request("8", "early"));
  db_.Exec("INSERT INTO dataset (dataset_id, dataset_name, category_id) VALUES (8, 'd8', 4)");
  Handle(Request("8", "late"));
  EXPECT_EQ(Rows(), std::vector<std::string>{"late|4|8|7|m|0||1"});
  auto records = ErrorRecords();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["msg"], "未能找到对应的数据集");
  EXPECT_EQ(records[0]["fileName"], "early");
}

// A group whose connection is lost while its INSERT is in flight may have
// been recorded: it is reported, never sent again, and the next group goes
// out on a new connection.
TEST_F(HandlerTest, AGroupLostInFlightIsReportedNotRepeated) {
  const Handler handler = OneGroupAtATime();
  auto lock = Connect();
  ASSERT_TRUE(lock);
  ASSERT_TRUE(lock->Exec("LOCK TABLES file_manager WRITE", {}));
  std::thread lost([&] { handler.Handle(norv::base::AsBytes(Request("3", "lost"))); });
  std::vector<std::int64_t> waiting;
  ASSERT_TRUE(Eventually([&] { return (waiting = WaitingForLock()).size() == 1; }));
  std::vector<std::thread> next;
  for (const char* name : {"next-1", "next-2", "next-3"}) {
    next.emplace_back(
        [&handler, name] { handler.Handle(norv::base::AsBytes(Request("3", name))); });
  }
  ASSERT_TRUE(Eventually([&] { return handler.recorder().waiting() == 3; }));
  EXPECT_EQ(handler.recorder().metrics().waiting.value(), 3);
  db_.Exec(fmt::format("KILL CONNECTION {}", waiting[0]));
  ASSERT_TRUE(Eventually([&] {
    return db_.Query("SELECT id FROM information_schema.processlist WHERE id = ?", {waiting[0]})
        .empty();
  }));
  ASSERT_TRUE(lock->Exec("UNLOCK TABLES", {}));
  lost.join();
  for (auto& t : next) t.join();
  handler.Flush();

  auto recorded = Rows();
  std::ranges::sort(recorded);
  EXPECT_EQ(recorded, (std::vector<std::string>{"next-1|2|3|7|m|0||1", "next-2|2|3|7|m|0||1",
                                                "next-3|2|3|7|m|0||1"}));
  auto records = ErrorRecords();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["fileName"], "lost");
}

// Handle queues an instruction for its group. On stop, Drain records
// what is queued within its deadline and counts what it gives up; an
// instruction handled after that is reported, never silently lost.
TEST_F(HandlerTest, DrainRecordsWhatIsQueuedOrCountsWhatItGaveUp) {
  using namespace std::chrono_literals;
  const struct {
    const char* name;
    bool unlock_during_drain;
    std::chrono::milliseconds wait;
    Recorder::DrainResult want;
  } cases[] = {
      {"all recorded in time", true, 10s, {.finished = 5, .abandoned = 0}},
      {"time runs out: 1 in flight, 4 queued", false, 200ms, {.finished = 0, .abandoned = 5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    db_.Exec("DELETE FROM file_manager");
    const Handler handler = OneGroupAtATime();
    auto lock = Connect();
    ASSERT_TRUE(lock);
    ASSERT_TRUE(lock->Exec("LOCK TABLES file_manager WRITE", {}));
    // The first caller leads: it records groups until none is waiting.
    std::thread leader([&] { handler.Handle(norv::base::AsBytes(Request("3", "in-flight"))); });
    ASSERT_TRUE(Eventually([&] { return WaitingForLock().size() == 1; }));
    for (int i = 0; i < 4; ++i) {
      handler.Handle(norv::base::AsBytes(Request("3", fmt::format("queued-{}", i))));
    }
    std::jthread unlocker;
    if (c.unlock_during_drain) {
      unlocker = std::jthread([&] {
        std::this_thread::sleep_for(200ms);  // Drain has begun by then
        (void)lock->Exec("UNLOCK TABLES", {});
      });
    }
    const Recorder::DrainResult got = handler.Drain(std::chrono::steady_clock::now() + c.wait);
    EXPECT_EQ(got.finished, c.want.finished);
    EXPECT_EQ(got.abandoned, c.want.abandoned);
    if (unlocker.joinable()) unlocker.join();
    ASSERT_TRUE(lock->Exec("UNLOCK TABLES", {}));
    leader.join();
    handler.Handle(norv::base::AsBytes(Request("3", "after")));
    handler.Flush();
    // The group in flight when the time ran out still ends; the queued
    // ones were dropped.
    EXPECT_EQ(Rows().size(), c.unlock_during_drain ? 5u : 1u);
    auto records = ErrorRecords();
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.back()["msg"], "the recorder is stopping");
    EXPECT_EQ(records.back()["fileName"], "after");
  }
}

}  // namespace
}  // namespace filedock::mq
