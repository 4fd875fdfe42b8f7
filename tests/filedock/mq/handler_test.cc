// The instruction handler against a real MariaDB (see
// tests/support/test_database.h).
#include "filedock/mq/handler.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "filedock/logging/logger.h"
#include "filedock/model/db.h"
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

  std::pair<std::uint8_t, norv::base::SharedBytes> Handle(std::string_view text) const {
    return handler_->Handle(norv::base::AsBytes(text));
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

}  // namespace
}  // namespace filedock::mq
