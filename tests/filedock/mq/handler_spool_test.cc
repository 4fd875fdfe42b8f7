// The handler with a spool between it and the recorder: Handle appends,
// Feed records what the spool holds, in order, and marks it done.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "filedock/logging/logger.h"
#include "filedock/model/db.h"
#include "filedock/mq/handler.h"
#include "filedock/spool/spool.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_database.h"

namespace filedock::mq {
namespace {

using namespace std::chrono_literals;

std::string Request(std::string_view dataset_id, std::string_view name) {
  return fmt::format(R"({{"command":10,"payload":{{"datasetId":{},"fileName":"{}","fileSize":7,)"
                     R"("fileMd5":"m"}}}})",
                     dataset_id, name);
}

template <typename F>
bool Eventually(F done) {
  for (int i = 0; i < 1000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

class HandlerSpoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!db_.Create()) return;
    log_ = logging::NewLogger(logging::SetPath((dir_.path() / "logs").string()));
    auto engine = model::New("mysql", db_.dsn(), false);
    ASSERT_TRUE(engine) << engine.error().message();
    engine_ = *engine;
    db_.Exec("INSERT INTO dataset (dataset_id, dataset_name, category_id) VALUES (3, 'd3', 2)");
  }

  std::shared_ptr<spool::Spool> OpenSpool() const {
    auto opened = spool::Spool::Open({.dir = dir_.path() / "spool"});
    EXPECT_TRUE(opened) << opened.error().message();
    return opened ? std::shared_ptr<spool::Spool>(std::move(*opened)) : nullptr;
  }

  // A handler on `engine` (the test's database by default) that spools
  // into `spool`, retrying lost connections without limit.
  std::unique_ptr<Handler> NewHandler(std::shared_ptr<spool::Spool> spool,
                                      std::shared_ptr<model::Engine> engine = nullptr) const {
    std::promise<std::shared_ptr<model::Engine>> open;
    open.set_value(engine ? std::move(engine) : engine_);
    auto handler = std::make_unique<Handler>(
        log_, open.get_future().share(),
        HandlerSettings{.app_name = "filedock-test",
                        .retry = {.attempts = 0,
                                  .first_backoff = std::chrono::milliseconds(5),
                                  .max_backoff = std::chrono::milliseconds(20)}});
    handler->UseSpool(std::move(spool));
    return handler;
  }

  // Feeds until everything spooled is done.
  static void FeedUntilDone(const Handler& handler, const spool::Spool& spool) {
    std::jthread feeder([&](std::stop_token stop) { handler.feeder().Feed(stop); });
    EXPECT_TRUE(Eventually([&] { return spool.stats().backlog == 0; }));
  }

  std::vector<std::string> Names() {
    std::vector<std::string> out;
    for (const auto& r : db_.Query("SELECT file_name FROM file_manager ORDER BY file_id")) {
      out.push_back(r[0].value_or(""));
    }
    return out;
  }

  std::vector<nlohmann::json> ErrorRecords() {
    (void)log_.Sync();
    std::vector<nlohmann::json> out;
    std::ifstream in(log_.FileName(logging::kErrorLevel));
    for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
    return out;
  }

  testing_support::TestDatabase db_;
  testing_support::TempDir dir_{"handler_spool_test"};
  logging::Logger log_;
  std::shared_ptr<model::Engine> engine_;
};

// Handle only appends; Feed then records in arrival order, reports what
// cannot be recorded, and marks every record done.
TEST_F(HandlerSpoolTest, SpooledInstructionsAreRecordedInArrivalOrderAndMarkedDone) {
  auto spool = OpenSpool();
  ASSERT_TRUE(spool);
  auto handler = NewHandler(spool);
  std::vector<std::string> expected;
  for (int i = 0; i < 50; ++i) {
    const std::string name = fmt::format("f{}", i);
    // Every third without a transaction id: the spool gives it one.
    handler->intake().Handle(norv::base::AsBytes(Request("3", name)),
                             i % 3 == 0 ? "" : fmt::format("id-{}", i));
    expected.push_back(name);
  }
  handler->intake().Handle(norv::base::AsBytes(Request("9", "unknown-dataset")), "id-x");
  handler->intake().Handle(norv::base::AsBytes(std::string_view("{\"command\":10,\"payload\":[]}")),
                           "id-y");
  EXPECT_TRUE(Names().empty()) << "recorded before Feed ran";
  EXPECT_EQ(spool->stats().backlog, 52u);

  FeedUntilDone(*handler, *spool);
  EXPECT_EQ(Names(), expected);
  EXPECT_EQ(handler->metrics().recorded.value(), 50u);
  EXPECT_EQ(handler->metrics().failures(Failure::kUnknownDataset).value(), 1u);
  EXPECT_EQ(handler->metrics().failures(Failure::kBadPayload).value(), 1u);
  EXPECT_EQ(handler->metrics().in_progress.value(), 0);
  EXPECT_EQ(ErrorRecords().size(), 2u);
  EXPECT_EQ(spool->stats().done_seq, 52u);
}

// The frames of one read go in together: every usable id kept, one made
// for those without, and one the spool refuses fails alone, in its place.
TEST_F(HandlerSpoolTest, ABatchKeepsItsOrderAndOneTheSpoolRefusesFailsAlone) {
  auto opened = spool::Spool::Open({.dir = dir_.path() / "spool", .max_bytes = 64 << 10});
  ASSERT_TRUE(opened) << opened.error().message();
  std::shared_ptr<spool::Spool> spool(std::move(*opened));
  auto handler = NewHandler(spool);
  const std::string too_long_id(300, 'i');
  const std::string too_large = Request("3", std::string(100 << 10, 'x'));
  const struct {
    std::string text;
    std::string id;
    const char* recorded;  // the file name recorded, or nullptr
  } batch[] = {
      {Request("3", "a"), "id-a", "a"},  {Request("3", "no-id"), "", "no-id"},
      {Request("3", "b"), "id-b", "b"},  {too_large, "id-large", nullptr},
      {Request("3", "long-id"), too_long_id, "long-id"},
      {Request("3", "c"), "id-c", "c"},
  };
  std::vector<spool::Record> records;
  std::vector<std::string> expected;
  for (const auto& b : batch) {
    records.push_back({b.id, norv::base::AsBytes(b.text)});
    if (b.recorded) expected.push_back(b.recorded);
  }
  handler->intake().HandleBatch(records);
  EXPECT_TRUE(Names().empty()) << "recorded before Feed ran";
  EXPECT_EQ(spool->stats().backlog, expected.size());

  FeedUntilDone(*handler, *spool);
  EXPECT_EQ(Names(), expected);
  EXPECT_EQ(handler->metrics().received.value(), std::size(batch));
  EXPECT_EQ(handler->metrics().recorded.value(), expected.size());
  EXPECT_EQ(handler->metrics().failures(Failure::kNotSpooled).value(), 1u);
  EXPECT_EQ(handler->metrics().in_progress.value(), 0);
  EXPECT_EQ(ErrorRecords().size(), 1u);
}

// After a crash that lost the "done" mark, the spool gives its records
// again; none is recorded twice, those without a frame's id included.
TEST_F(HandlerSpoolTest, RecordsReadAgainAfterACrashAreNotRecordedTwice) {
  {
    auto spool = OpenSpool();
    ASSERT_TRUE(spool);
    auto handler = NewHandler(spool);
    for (int i = 0; i < 20; ++i) {
      handler->intake().Handle(norv::base::AsBytes(Request("3", fmt::format("g{}", i))),
                               i % 2 ? "" : fmt::format("id-{}", i));
    }
    FeedUntilDone(*handler, *spool);
    spool->Close();
  }
  ASSERT_EQ(Names().size(), 20u);
  std::filesystem::remove(dir_.path() / "spool" / "done");

  auto spool = OpenSpool();
  ASSERT_TRUE(spool);
  EXPECT_EQ(spool->recovery().records, 20u);
  auto handler = NewHandler(spool);
  FeedUntilDone(*handler, *spool);
  EXPECT_EQ(Names().size(), 20u);
  EXPECT_EQ(handler->metrics().duplicate.value(), 20u);
  EXPECT_EQ(handler->metrics().in_progress.value(), 0);
  EXPECT_TRUE(ErrorRecords().empty());
}

// A power loss may take the tail of the spool after its records were
// recorded, and their numbers are then given again; instructions without a
// frame's id carry an id of their own, so the new ones are not taken for
// the recorded ones.
TEST_F(HandlerSpoolTest, NumbersGivenAgainAfterAPowerLossDoNotMakeDuplicates) {
  {
    auto spool = OpenSpool();
    ASSERT_TRUE(spool);
    auto handler = NewHandler(spool);
    for (int i = 0; i < 5; ++i)
      handler->intake().Handle(norv::base::AsBytes(Request("3", fmt::format("before-{}", i))));
    FeedUntilDone(*handler, *spool);
    spool->Close();
  }
  // What the disk kept: the segment's header, no record, no mark.
  const auto spool_dir = dir_.path() / "spool";
  std::filesystem::remove(spool_dir / "done");
  for (const auto& e : std::filesystem::directory_iterator(spool_dir)) {
    if (e.path().extension() == ".seg") std::filesystem::resize_file(e.path(), 44);
  }
  auto spool = OpenSpool();
  ASSERT_TRUE(spool);
  auto handler = NewHandler(spool);
  for (int i = 0; i < 5; ++i)
    handler->intake().Handle(norv::base::AsBytes(Request("3", fmt::format("after-{}", i))));
  ASSERT_EQ(spool->stats().last_seq, 5u) << "the numbers were not given again";
  FeedUntilDone(*handler, *spool);
  EXPECT_EQ(Names().size(), 10u);
  EXPECT_EQ(handler->metrics().duplicate.value(), 0u);
}

// An unreachable database is waited for, not given up on; a stop leaves
// what could not be recorded in the spool, unreported, for the next start.
TEST_F(HandlerSpoolTest, AnOutageIsWaitedOutAndAStopLeavesTheRestSpooled) {
  auto nowhere = model::NewDbConnection("mysql", "root@tcp(127.0.0.1:1)/db?timeout=2s");
  ASSERT_TRUE(nowhere);
  {
    auto spool = OpenSpool();
    ASSERT_TRUE(spool);
    auto handler = NewHandler(spool, *nowhere);
    for (int i = 0; i < 3; ++i) {
      handler->intake().Handle(norv::base::AsBytes(Request("3", fmt::format("w{}", i))), "");
    }
    std::jthread feeder([&](std::stop_token stop) { handler->feeder().Feed(stop); });
    EXPECT_TRUE(Eventually([&] {
      return handler->feeder().recorder().metrics().lookup_retries.value() > 20;
    })) << "gave up instead of waiting";
    feeder.request_stop();
    (void)handler->feeder().Drain(std::chrono::steady_clock::now() + 50ms);
    feeder.join();
    EXPECT_EQ(handler->metrics().failures(Failure::kDatabaseUnavailable).value(), 0u);
    EXPECT_EQ(spool->stats().backlog, 3u);
  }
  EXPECT_TRUE(ErrorRecords().empty());
  auto spool = OpenSpool();
  ASSERT_TRUE(spool);
  EXPECT_EQ(spool->recovery().records, 3u);
}

}  // namespace
}  // namespace filedock::mq
