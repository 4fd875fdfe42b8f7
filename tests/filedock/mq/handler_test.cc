// The instruction handler against a real MariaDB (see
// tests/support/test_database.h).
#include "filedock/mq/handler.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <span>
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

std::string Request(std::string_view dataset_id, std::string_view name,
                    std::string_view md5 = "m") {
  return fmt::format(R"({{"command":10,"payload":{{"datasetId":{},"fileName":"{}","fileSize":7,)"
                     R"("fileMd5":"{}"}}}})",
                     dataset_id, name, md5);
}

// A TCP relay between an engine and the MariaDB server that can break the
// connection that sends the next COMMIT, so that its answer never comes
// back: after passing the COMMIT on (the server commits) or instead of it
// (the server rolls back). Every other byte is passed on as it comes.
class CommitCutter {
 public:
  enum class Cut { kNone, kAfterCommit, kBeforeCommit };

  // Relays 127.0.0.1:port() to the server at 127.0.0.1:`server_port`.
  explicit CommitCutter(int server_port) : server_port_(server_port) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
      ADD_FAILURE() << "relay: " << std::strerror(errno);
      return;
    }
    port_ = ntohs(sa.sin_port);
    acceptor_ = std::thread([this] { Accept(); });
  }
  ~CommitCutter() {
    ::shutdown(listener_, SHUT_RDWR);  // ends Accept
    if (acceptor_.joinable()) acceptor_.join();
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    for (auto& t : threads_) t.join();
    for (int fd : fds_) ::close(fd);
    ::close(listener_);
  }

  int port() const { return port_; }
  // How the next COMMIT is cut.
  void Arm(Cut cut) { cut_ = cut; }
  // Whether the next COMMIT is still to be cut.
  bool armed() const { return cut_ != Cut::kNone; }

 private:
  void Accept() {
    for (;;) {
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;
      const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      sa.sin_port = htons(static_cast<std::uint16_t>(server_port_));
      if (::connect(server, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        ::close(client);
        ::close(server);
        continue;
      }
      fds_.push_back(client);
      fds_.push_back(server);
      auto mute = std::make_shared<std::atomic<bool>>(false);
      threads_.emplace_back(
          [this, client, server, mute] { ClientToServer(client, server, *mute); });
      threads_.emplace_back([client, server, mute] { Pump(server, client, *mute); });
    }
  }

  static bool WriteAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
      const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
      if (n <= 0) return false;
      data += n;
      size -= static_cast<std::size_t>(n);
    }
    return true;
  }

  // Passes the server's bytes on until the connection ends; drops them
  // once `mute`.
  static void Pump(int from, int to, const std::atomic<bool>& mute) {
    char buf[16384];
    for (;;) {
      const ssize_t n = ::recv(from, buf, sizeof buf, 0);
      if (n <= 0 || (!mute && !WriteAll(to, buf, static_cast<std::size_t>(n)))) break;
    }
    ::shutdown(from, SHUT_RDWR);
    ::shutdown(to, SHUT_RDWR);
  }

  // Passes the client's packets on one by one (a 3-byte length, a sequence
  // byte, the payload), looking for a COM_QUERY whose text ends with
  // "COMMIT" (alone, or the last statement of several).
  void ClientToServer(int client, int server, std::atomic<bool>& mute) {
    std::string pending;
    char buf[16384];
    for (;;) {
      const ssize_t n = ::recv(client, buf, sizeof buf, 0);
      if (n <= 0) break;
      pending.append(buf, static_cast<std::size_t>(n));
      while (pending.size() >= 4) {
        const std::size_t length = static_cast<unsigned char>(pending[0]) |
                                   static_cast<unsigned char>(pending[1]) << 8 |
                                   static_cast<unsigned char>(pending[2]) << 16;
        if (pending.size() < 4 + length) break;
        const std::string packet = pending.substr(0, 4 + length);
        pending.erase(0, 4 + length);
        const bool commit = packet.size() > 4 && packet[4] == '\x03' && packet.ends_with("COMMIT");
        const Cut cut = commit ? cut_.exchange(Cut::kNone) : Cut::kNone;
        if (cut != Cut::kNone) mute = true;  // the answer never reaches the client
        if (cut != Cut::kBeforeCommit && !WriteAll(server, packet.data(), packet.size())) break;
        if (cut != Cut::kNone) {
          // Long enough for the server to run the COMMIT it was sent.
          std::this_thread::sleep_for(std::chrono::milliseconds(200));
          ::shutdown(client, SHUT_RDWR);
          ::shutdown(server, SHUT_RDWR);
          return;
        }
      }
    }
    ::shutdown(client, SHUT_RDWR);
    ::shutdown(server, SHUT_RDWR);
  }

  const int server_port_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<Cut> cut_ = Cut::kNone;
  std::thread acceptor_;
  // Of the acceptor's, until it has been joined.
  std::vector<int> fds_;
  std::vector<std::thread> threads_;
};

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
    auto answer = handler_->intake().Handle(norv::base::AsBytes(text));
    handler_->feeder().Flush();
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

  // The file names of file_manager, sorted, without `except`.
  std::vector<std::string> Names(std::string_view except = "") {
    std::vector<std::string> out;
    for (const auto& r : db_.Query("SELECT file_name FROM file_manager ORDER BY file_name")) {
      if (r[0].value_or("") != except) out.push_back(r[0].value_or(""));
    }
    return out;
  }

  // Has `handler` handle each (instruction, transaction id) of `sent` in
  // one group: a first instruction ("blocker", no id) is held up by a lock
  // on file_manager until all of them are queued behind it.
  void HandleTogether(const Handler& handler,
                      const std::vector<std::pair<std::string, std::string>>& sent) {
    auto lock = Connect();
    ASSERT_TRUE(lock);
    ASSERT_TRUE(lock->Exec("LOCK TABLES file_manager WRITE", {}));
    std::thread blocker(
        [&] { handler.intake().Handle(norv::base::AsBytes(Request("3", "blocker"))); });
    ASSERT_TRUE(Eventually([&] { return WaitingForLock().size() == 1; }));
    std::vector<std::thread> tasks;
    for (const auto& [text, id] : sent) {
      tasks.emplace_back([&] { handler.intake().Handle(norv::base::AsBytes(text), id); });
    }
    ASSERT_TRUE(Eventually([&] { return handler.feeder().recorder().waiting() == sent.size(); }));
    ASSERT_TRUE(lock->Exec("UNLOCK TABLES", {}));
    blocker.join();
    for (auto& t : tasks) t.join();
    handler.feeder().Flush();
  }

  // A handler of the test's own on `engine`, with one group in flight.
  Handler NewHandler(std::shared_ptr<model::Engine> engine) {
    std::promise<std::shared_ptr<model::Engine>> open;
    open.set_value(std::move(engine));
    return Handler(
        log_, open.get_future().share(),
        {.app_name = "filedock-test", .retry = kSettings.retry, .group = {.max_in_flight = 1}});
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

  // The body of MixedGroupsGiveEveryInstructionItsOwnOutcome, whose error
  // records are those after the first `records_before`.
  void RunMixedGroup(bool with_ids, std::size_t records_before);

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
std::uint64_t Total(const common::metrics::Histogram& h) {
  std::uint64_t n = 0;
  for (std::uint64_t c : h.counts()) n += c;
  return n;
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

  handler_->intake().RefuseUnobserved(norv::base::Error::New("not observed"),
                                      norv::base::AsBytes(kExample), 9);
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
  handler.intake().Handle(norv::base::AsBytes(kExample));
  const RecorderMetrics& r = handler.feeder().recorder().metrics();
  EXPECT_EQ(r.lookup_retries.value(), 1u);  // kSettings: two attempts
  EXPECT_EQ(r.lookup_errors.value(), 2u);
  EXPECT_EQ(Total(r.lookup_seconds), 2u) << "each attempt timed";
  EXPECT_EQ(Total(r.insert_seconds), 0u);
  EXPECT_EQ(handler.metrics().failures(Failure::kDatabaseUnavailable).value(), 1u);

  std::optional<std::promise<std::shared_ptr<model::Engine>>> never(std::in_place);
  const Handler waiting(log_, never->get_future().share(), kSettings);
  never.reset();
  waiting.intake().Handle(norv::base::AsBytes(kExample));
  EXPECT_EQ(waiting.metrics().failures(Failure::kDatabaseUnavailable).value(), 1u);
}

// One instruction at a time: a group of one each, one INSERT each, one
// look-up of their dataset (kept by the engine after the first), every
// statement timed.
TEST_F(HandlerTest, RecorderCountsStatementsRowsAndGroups) {
  for (int i = 0; i < 3; ++i) Handle(kExample);
  Handle(Request("3", std::string(201, 'n')));  // refused by the table
  const RecorderMetrics& r = handler_->feeder().recorder().metrics();
  EXPECT_EQ(r.rows_inserted.value(), 3u);
  EXPECT_EQ(Total(r.lookup_seconds), 1u);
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

// A flood of instructions refused for their form writes the first records
// of each kind in full and one summary per kind; an instruction that was
// well formed but not recorded keeps a record of its own.
TEST_F(HandlerTest, RecordsOfRefusedInstructionsAreBoundedPerKindAndSummedUp) {
  std::optional<Handler> handler;
  std::promise<std::shared_ptr<model::Engine>> open;
  open.set_value(engine_);
  HandlerSettings settings = kSettings;
  settings.records = {.burst = 2, .interval = std::chrono::hours(1)};
  handler.emplace(log_, open.get_future().share(), settings);
  const std::string bad_payload = R"({"command":10,"payload":{"datasetId":"x"}})";
  const std::string deep = std::string(300, '[') + std::string(300, ']');
  for (int i = 0; i < 5; ++i) handler->intake().Handle(norv::base::AsBytes(bad_payload));
  for (int i = 0; i < 3; ++i) handler->intake().Handle(norv::base::AsBytes(deep));
  for (int i = 0; i < 3; ++i)
    handler->intake().Handle(norv::base::AsBytes(Request("99", "unknown")));
  handler->intake().RefuseUnobserved(norv::base::Error::New("not observed"),
                                     norv::base::AsBytes(kExample), 9);
  handler->feeder().Flush();
  const HandlerMetrics& m = handler->metrics();
  EXPECT_EQ(m.failures(Failure::kBadPayload).value(), 5u);
  EXPECT_EQ(m.suppressions(Failure::kBadPayload).value(), 3u);
  EXPECT_EQ(m.suppressions(Failure::kBadJson).value(), 1u);
  EXPECT_EQ(m.suppressions(Failure::kUnobservedTag).value(), 0u);
  EXPECT_EQ(m.suppressions(Failure::kUnknownDataset).value(), 0u);
  auto count = [](const std::vector<nlohmann::json>& records, std::string_view msg) {
    return std::ranges::count_if(records, [&](const auto& r) { return r["msg"] == msg; });
  };
  auto records = ErrorRecords();
  EXPECT_EQ(count(records, "DatasetRequest payload: \"datasetId\" is missing or not a number"), 2);
  EXPECT_EQ(count(records, "instruction nests deeper than 256 levels"), 2);
  EXPECT_EQ(count(records, "未能找到对应的数据集"), 3);
  EXPECT_EQ(count(records, "not observed"), 1);
  EXPECT_EQ(count(records, "同类错误记录已省略"), 0) << "the interval has not ended";

  handler.reset();  // the last copy writes the summaries still pending
  records = ErrorRecords();
  std::map<std::string, nlohmann::json> summaries;
  for (const auto& r : records) {
    if (r["msg"] == "同类错误记录已省略") summaries[r["kind"]] = r;
  }
  ASSERT_EQ(summaries.size(), 2u) << records.back().dump();
  EXPECT_EQ(summaries["bad_payload"]["suppressed"], 3);
  EXPECT_EQ(summaries["bad_payload"]["intervalSeconds"], 3600);
  EXPECT_EQ(summaries["bad_payload"]["应用名称"], "filedock-test");
  EXPECT_EQ(summaries["bad_json"]["suppressed"], 1);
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
  std::thread early([&] { handler.intake().Handle(norv::base::AsBytes(kExample)); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(Rows().empty());
  open.set_value(engine_);
  early.join();
  handler.feeder().Flush();
  EXPECT_EQ(Rows().size(), 1u);
}

// A database abandoned before it opened (the service gone first) does not
// leave the instruction waiting: it is reported and skipped.
TEST_F(HandlerTest, InstructionsWaitingForADatabaseNeverOpenedAreReported) {
  std::optional<std::promise<std::shared_ptr<model::Engine>>> open(std::in_place);
  const Handler handler(log_, open->get_future().share(), kSettings);
  std::thread early([&] { handler.intake().Handle(norv::base::AsBytes(kExample)); });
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
// the next group; each keeps the outcome it would have alone, whether they
// come with transaction ids (recorded once per id, in a transaction) or
// without. The group in flight is held up by a lock on file_manager, so
// that all of them queue.
TEST_F(HandlerTest, MixedGroupsGiveEveryInstructionItsOwnOutcome) {
  for (const bool with_ids : {false, true}) {
    SCOPED_TRACE(with_ids ? "with transaction ids" : "without");
    db_.Exec("DELETE FROM file_manager");
    db_.Exec("DELETE FROM dataset WHERE dataset_id = 5");
    const std::size_t records_before = ErrorRecords().size();
    ASSERT_NO_FATAL_FAILURE(RunMixedGroup(with_ids, records_before));
  }
}

void HandlerTest::RunMixedGroup(bool with_ids, std::size_t records_before) {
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
  // Each instruction with an id of its own when `with_ids`.
  auto handle = [&](const std::string& text) {
    static std::atomic<int> next_id = 0;
    const std::string id = with_ids ? fmt::format("tx-{}", next_id++) : std::string();
    handler.intake().Handle(norv::base::AsBytes(text), id);
  };
  std::thread first([&] { handle(Request("3", "first")); });
  ASSERT_TRUE(Eventually([&] { return WaitingForLock().size() == 1; }));

  db_.Exec("INSERT INTO dataset (dataset_id, dataset_name, category_id) VALUES (5, 'd5', 9)");
  std::vector<std::thread> tasks;
  std::size_t queued = 0;
  for (const auto& c : cases) {
    queued += c.queued;
    tasks.emplace_back([&] { handle(c.instruction); });
  }
  ASSERT_TRUE(Eventually([&] { return handler.feeder().recorder().waiting() == queued; }));
  ASSERT_TRUE(lock->Exec("UNLOCK TABLES", {}));
  first.join();
  for (auto& t : tasks) t.join();
  handler.feeder().Flush();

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
  const auto records = ErrorRecords();
  for (const auto& r : std::span(records).subspan(records_before)) {
    EXPECT_EQ(r["应用名称"], "filedock-test");
    EXPECT_TRUE(r.contains("datasetId"));
    reported.emplace_back(r["msg"], r["fileName"]);
  }
  std::ranges::sort(errors);
  std::ranges::sort(reported);
  EXPECT_EQ(reported, errors);
}

// An instruction whose transaction id was recorded before is skipped: no
// row, no error record, counted as a duplicate, whether the copy comes
// later or in the same group. Ids are told apart byte for byte; an empty id
// promises nothing; an instruction that failed left no id behind.
TEST_F(HandlerTest, AnIdRecordedBeforeIsSkippedAsADuplicate) {
  const struct {
    const char* name;
    std::vector<std::pair<std::string, std::string>> sent;  // (instruction, id)
    bool one_group;                 // all queued behind one group, else one by one
    std::vector<std::string> rows;  // the file names recorded, sorted
    std::uint64_t duplicates;
  } cases[] = {
      {"the same id again",
       {{Request("3", "a"), "id-a"}, {Request("3", "a"), "id-a"}},
       false,
       {"a"},
       1},
      {"the same id again, other contents",
       {{Request("3", "b1"), "id-b"}, {Request("3", "b2"), "id-b"}},
       false,
       {"b1"},
       1},
      {"the same id twice in one group",
       {{Request("3", "c"), "id-c"}, {Request("3", "c"), "id-c"}, {Request("3", "c2"), "id-c2"}},
       true,
       {"c", "c2"},
       1},
      {"an id recorded before, in a group",
       {{Request("3", "a"), "id-a"}, {Request("3", "d"), "id-d"}},
       true,
       {"d"},
       1},
      {"ids that differ in case or a trailing space",
       {{Request("3", "e1"), "id-e"}, {Request("3", "e2"), "ID-E"}, {Request("3", "e3"), "id-e "}},
       false,
       {"e1", "e2", "e3"},
       0},
      {"no id", {{Request("3", "f"), ""}, {Request("3", "f"), ""}}, false, {"f", "f"}, 0},
      {"a failed instruction leaves no id",
       {{Request("99", "g"), "id-g"}, {Request("3", "g"), "id-g"}},
       false,
       {"g"},
       0},
  };
  const Handler handler = NewHandler(engine_);
  std::uint64_t duplicates = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    db_.Exec("DELETE FROM file_manager");
    const std::size_t records_before = ErrorRecords().size();
    if (c.one_group) {
      ASSERT_NO_FATAL_FAILURE(HandleTogether(handler, c.sent));
    } else {
      for (const auto& [text, id] : c.sent) handler.intake().Handle(norv::base::AsBytes(text), id);
      handler.feeder().Flush();
    }
    EXPECT_EQ(Names("blocker"), c.rows);
    EXPECT_EQ(handler.metrics().duplicate.value(), duplicates += c.duplicates);
    const auto records = ErrorRecords();
    for (std::size_t i = records_before; i < records.size(); ++i) {
      EXPECT_EQ(records[i]["msg"], "未能找到对应的数据集") << "only the unknown dataset";
    }
  }
  EXPECT_EQ(handler.metrics().in_progress.value(), 0);
}

// Two recorders, each on an engine of its own (two instances of the
// service), get the same instructions with the same ids at the same time:
// every id is recorded once, the copies are counted as duplicates, and
// nothing is reported.
TEST_F(HandlerTest, TwoRecordersOnTwoEnginesRecordEachIdOnce) {
  auto other = model::NewDbConnection("mysql", db_.dsn());
  ASSERT_TRUE(other);
  const Handler a = NewHandler(engine_);
  const Handler b = NewHandler(*other);
  constexpr int kIds = 400;
  constexpr int kThreads = 4;  // per handler; thread t of each takes the same ids in the same order
  std::vector<std::thread> tasks;
  for (const Handler* h : {&a, &b}) {
    for (int t = 0; t < kThreads; ++t) {
      tasks.emplace_back([h, t] {
        for (int i = t; i < kIds; i += kThreads) {
          h->intake().Handle(norv::base::AsBytes(Request("3", fmt::format("f-{:03}", i))),
                             fmt::format("tx-{:03}", i));
        }
      });
    }
  }
  for (auto& t : tasks) t.join();
  a.feeder().Flush();
  b.feeder().Flush();

  std::vector<std::string> want;
  for (int i = 0; i < kIds; ++i) want.push_back(fmt::format("f-{:03}", i));
  EXPECT_EQ(Names(), want);
  const HandlerMetrics& ma = a.metrics();
  const HandlerMetrics& mb = b.metrics();
  EXPECT_EQ(ma.recorded.value() + mb.recorded.value(), static_cast<std::uint64_t>(kIds));
  EXPECT_EQ(ma.duplicate.value() + mb.duplicate.value(), static_cast<std::uint64_t>(kIds));
  const auto records = ErrorRecords();
  EXPECT_TRUE(records.empty()) << records.size()
                               << " error records, the first: " << records.front()["msg"];
  EXPECT_EQ(db_.Query("SELECT COUNT(*) FROM filedock_received")[0][0], std::to_string(kIds));
  std::cout << fmt::format(
      "two recorders: {} and {} recorded, {} and {} transactions tried again\n",
      ma.recorded.value(), mb.recorded.value(),
      a.feeder().recorder().metrics().insert_retries.value(),
      b.feeder().recorder().metrics().insert_retries.value());
}

// A transaction whose COMMIT goes unanswered (the connection breaks right
// after the COMMIT was sent, or while it was being sent) is looked up by its
// ids: committed, its instruction counts as recorded and is not sent again;
// not committed, it is sent again. Either way one row.
TEST_F(HandlerTest, ACommitWhoseAnswerIsLostIsLookedUpAndRecordedOnce) {
  const struct {
    const char* name;
    CommitCutter::Cut cut;
    std::uint64_t retries;  // transactions sent again
  } cases[] = {
      {"committed", CommitCutter::Cut::kAfterCommit, 0},
      {"not committed", CommitCutter::Cut::kBeforeCommit, 1},
  };
  auto dsn = model::ParseDsn(db_.dsn());
  ASSERT_TRUE(dsn);
  CommitCutter relay(dsn->port);
  const std::string relayed = fmt::format("root@tcp(127.0.0.1:{})/{}", relay.port(), db_.name());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    db_.Exec("DELETE FROM file_manager");
    auto engine = model::NewDbConnection("mysql", relayed);
    ASSERT_TRUE(engine);
    const Handler handler = NewHandler(*engine);
    relay.Arm(c.cut);
    handler.intake().Handle(norv::base::AsBytes(Request("3", c.name)),
                            fmt::format("tx-{}", c.name));
    handler.feeder().Flush();
    EXPECT_FALSE(relay.armed()) << "no COMMIT went through the relay";
    EXPECT_EQ(Names(), std::vector<std::string>{c.name});
    EXPECT_EQ(handler.metrics().recorded.value(), 1u);
    EXPECT_TRUE(ErrorRecords().empty());
    const RecorderMetrics& r = handler.feeder().recorder().metrics();
    EXPECT_EQ(r.insert_retries.value(), c.retries);
    EXPECT_EQ(r.insert_errors.value(), 1u);
    EXPECT_EQ(Total(r.lookup_seconds), 2u) << "the dataset, then the ids";
  }
}

// A dataset not found is never remembered: one created after an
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

// A group whose connection is lost while its transaction is in flight,
// before its COMMIT, did not commit: it is sent again and recorded exactly
// once, and the groups after it go out on new connections.
// Without transaction ids the lost INSERT may have run: it is reported,
// never sent again.
TEST_F(HandlerTest, AGroupLostInFlightIsRecordedOnceWithIdsAndReportedWithout) {
  const struct {
    const char* name;
    bool with_ids;
    std::vector<std::string> want_rows;
    std::vector<std::string> want_reported;  // file names
  } cases[] = {
      {"with transaction ids",
       true,
       {"lost|2|3|7|m|0||1", "next-1|2|3|7|m|0||1", "next-2|2|3|7|m|0||1", "next-3|2|3|7|m|0||1"},
       {}},
      {"without",
       false,
       {"next-1|2|3|7|m|0||1", "next-2|2|3|7|m|0||1", "next-3|2|3|7|m|0||1"},
       {"lost"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    db_.Exec("DELETE FROM file_manager");
    const std::size_t records_before = ErrorRecords().size();
    const Handler handler = OneGroupAtATime();
    auto handle = [&](const char* name) {
      const std::string id = c.with_ids ? fmt::format("{}-{}", c.name, name) : std::string();
      handler.intake().Handle(norv::base::AsBytes(Request("3", name)), id);
    };
    auto lock = Connect();
    ASSERT_TRUE(lock);
    ASSERT_TRUE(lock->Exec("LOCK TABLES file_manager WRITE", {}));
    std::thread lost([&] { handle("lost"); });
    std::vector<std::int64_t> waiting;
    ASSERT_TRUE(Eventually([&] { return (waiting = WaitingForLock()).size() == 1; }));
    std::vector<std::thread> next;
    for (const char* name : {"next-1", "next-2", "next-3"}) {
      next.emplace_back([&handle, name] { handle(name); });
    }
    ASSERT_TRUE(Eventually([&] { return handler.feeder().recorder().waiting() == 3; }));
    EXPECT_EQ(handler.feeder().recorder().metrics().waiting.value(), 3);
    db_.Exec(fmt::format("KILL CONNECTION {}", waiting[0]));
    ASSERT_TRUE(Eventually([&] {
      return db_.Query("SELECT id FROM information_schema.processlist WHERE id = ?", {waiting[0]})
          .empty();
    }));
    ASSERT_TRUE(lock->Exec("UNLOCK TABLES", {}));
    lost.join();
    for (auto& t : next) t.join();
    handler.feeder().Flush();

    auto recorded = Rows();
    std::ranges::sort(recorded);
    EXPECT_EQ(recorded, c.want_rows);
    std::vector<std::string> reported;
    const auto records = ErrorRecords();
    for (std::size_t i = records_before; i < records.size(); ++i) {
      reported.push_back(records[i]["fileName"]);
    }
    EXPECT_EQ(reported, c.want_reported);
    EXPECT_EQ(handler.metrics().recorded.value(), c.want_rows.size());
  }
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
    std::thread leader(
        [&] { handler.intake().Handle(norv::base::AsBytes(Request("3", "in-flight"))); });
    ASSERT_TRUE(Eventually([&] { return WaitingForLock().size() == 1; }));
    for (int i = 0; i < 4; ++i) {
      handler.intake().Handle(norv::base::AsBytes(Request("3", fmt::format("queued-{}", i))));
    }
    std::jthread unlocker;
    if (c.unlock_during_drain) {
      unlocker = std::jthread([&] {
        std::this_thread::sleep_for(200ms);  // Drain has begun by then
        (void)lock->Exec("UNLOCK TABLES", {});
      });
    }
    const Recorder::DrainResult got =
        handler.feeder().Drain(std::chrono::steady_clock::now() + c.wait);
    EXPECT_EQ(got.finished, c.want.finished);
    EXPECT_EQ(got.abandoned, c.want.abandoned);
    if (unlocker.joinable()) unlocker.join();
    ASSERT_TRUE(lock->Exec("UNLOCK TABLES", {}));
    leader.join();
    handler.intake().Handle(norv::base::AsBytes(Request("3", "after")));
    handler.feeder().Flush();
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
