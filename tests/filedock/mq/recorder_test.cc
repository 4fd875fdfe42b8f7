// The recorder's decisions on the store's errors, against a scripted store
// in memory (tests/support/fake_store.h): splitting, retries, lost answers
// and races. Its work against MariaDB itself is in handler_test.cc.
#include "filedock/mq/recorder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/fake_store.h"

namespace filedock::mq {
namespace {

using model::DbErrorClass;
using testing_support::FakeStore;

// The outcome of each request, by ticket.
class Collected final : public Recorder::Outcomes {
 public:
  // Stores the outcome under its ticket, which the test sets to the request's index, so outcomes
  // may arrive in any order and still line up with the expected list. A request left without an
  // outcome shows up as an empty string when a later ticket was answered, or as a shorter list
  // otherwise; both fail the comparison.
  void OnOutcome(const Finished& done) override {
    std::lock_guard lock(mu_);
    if (outcomes.size() <= done.ticket) outcomes.resize(done.ticket + 1);
    outcomes[done.ticket] = Name(done.outcome);
  }
  std::vector<std::string> outcomes;

 private:
  // Maps an outcome to a word so that a failed comparison prints readable lists. A value tells a
  // new row from a duplicate, and an error goes by its class alone, since the class is what the
  // recorder decides on.
  static std::string Name(const Outcome& o) {
    if (o) return *o == Recorded::kRow ? "row" : "duplicate";
    switch (model::ClassOf(o.error())) {
      case DbErrorClass::kNotRun:
        return "not_run";
      case DbErrorClass::kMayHaveRun:
        return "may_have_run";
      case DbErrorClass::kLostRace:
        return "lost_race";
      case DbErrorClass::kRefused:
        return "refused";
      case DbErrorClass::kNotFound:
        return "not_found";
      case DbErrorClass::kOther:
        break;
    }
    return "other";
  }
  // Guards outcomes while they are written. The test reads them without it, which holds because
  // the batch is worked off in the calling thread and has ended by then.
  std::mutex mu_;
};

struct Sent {
  std::int64_t dataset;
  std::string name;
  std::string id;  // transaction id; empty: none
};

// Runs each case on a fresh store and recorder: the script plants errors, one batch goes in, and
// the outcomes, the stored rows and the number of writes are compared. Outcomes and rows are
// separate columns because they can differ: after a lost answer the rows may be there while the
// requests still fail.
TEST(RecorderTest, DecidesOnTheClassOfTheStoresErrors) {
  const std::vector<Sent> plain = {{5, "a", ""}, {5, "b", ""}, {5, "c", ""}, {5, "d", ""}};
  const std::vector<Sent> keyed = {{5, "a", "t1"}, {5, "b", "t2"}, {5, "c", "t3"}, {5, "d", "t4"}};
  const std::vector<std::string> all_rows = {"row", "row", "row", "row"};
  const struct {
    const char* name;
    std::vector<Sent> sent;
    std::function<void(FakeStore&)> script;
    std::vector<std::string> outcomes;  // of each request, in order
    std::vector<std::string> rows;      // file names in the store, sorted
    int insert_calls;                   // writes tried
    // Counts repeated writes and not the smaller ones made by splitting: a split down to one row
    // makes 5 calls with 0 retries, while three failed attempts make 3 calls with 2 retries.
    std::uint64_t insert_retries;
  } cases[] = {
      {"a refused row splits its INSERT down to itself",
       plain,
       [](FakeStore& s) { s.refused_names = {"c"}; },
       {"row", "row", "refused", "row"},
       {"a", "b", "d"},
       5,  // abcd, ab, cd, c, d
       0},
      {"a refused row splits its transaction down to itself",
       keyed,
       [](FakeStore& s) { s.refused_names = {"b"}; },
       {"row", "refused", "row", "row"},
       {"a", "c", "d"},
       5,
       0},
      {"a write that did not run is tried again",
       plain,
       [](FakeStore& s) { s.inserts = {FakeStore::Fail(DbErrorClass::kNotRun)}; },
       all_rows,
       {"a", "b", "c", "d"},
       2,
       1},
      {"a transaction that did not run is tried again",
       keyed,
       [](FakeStore& s) { s.inserts = {FakeStore::Fail(DbErrorClass::kNotRun)}; },
       all_rows,
       {"a", "b", "c", "d"},
       2,
       1},
      {"a lost COMMIT answer that committed counts as recorded",
       keyed,
       [](FakeStore& s) { s.inserts = {FakeStore::LoseAnswer(true)}; },
       all_rows,
       {"a", "b", "c", "d"},
       1,
       0},
      {"a lost COMMIT answer that did not commit is tried again",
       keyed,
       [](FakeStore& s) { s.inserts = {FakeStore::LoseAnswer(false)}; },
       all_rows,
       {"a", "b", "c", "d"},
       2,
       1},
      {"a lost COMMIT answer that the look-up cannot resolve fails the group",
       keyed,
       [](FakeStore& s) {
         // The rows are committed, but the recorder has no proof of it. The three failed look-ups
         // below use up the 3 attempts, so the group is reported as may_have_run and is not
         // written again.
         s.inserts = {FakeStore::LoseAnswer(true)};
         s.received_lookups = {FakeStore::Fail(DbErrorClass::kNotRun),
                               FakeStore::Fail(DbErrorClass::kNotRun),
                               FakeStore::Fail(DbErrorClass::kNotRun)};
       },
       {"may_have_run", "may_have_run", "may_have_run", "may_have_run"},
       {"a", "b", "c", "d"},
       1,
       0},
      {"a lost answer of a plain INSERT is never repeated",
       plain,
       [](FakeStore& s) { s.inserts = {FakeStore::LoseAnswer(true)}; },
       {"may_have_run", "may_have_run", "may_have_run", "may_have_run"},
       {"a", "b", "c", "d"},
       1,
       0},
      {"a lost race is tried again at once and finds the ids",
       keyed,
       [](FakeStore& s) { s.inserts = {FakeStore::LoseRace()}; },
       {"duplicate", "duplicate", "duplicate", "duplicate"},
       {},
       2,
       1},
      {"an unknown dataset fails only its request",
       {{5, "a", ""}, {99, "b", "t2"}, {5, "c", "t3"}},
       [](FakeStore&) {},
       {"row", "not_found", "row"},
       {"a", "c"},
       2,  // one INSERT, one transaction
       0},
      {"a failed look-up fails only those left without a dataset",
       {{5, "a", ""}, {6, "b", ""}, {5, "c", "t3"}},
       [](FakeStore& s) {
         // Dataset 5 is known without a look-up, so the failures below touch dataset 6 alone.
         // Requests 1 and 3 are still written, one as a plain INSERT and one in a transaction,
         // hence 2 calls.
         s.cached = {5};
         s.lookups = {FakeStore::Fail(DbErrorClass::kMayHaveRun),
                      FakeStore::Fail(DbErrorClass::kMayHaveRun),
                      FakeStore::Fail(DbErrorClass::kMayHaveRun)};
       },
       {"row", "may_have_run", "row"},
       {"a", "c"},
       2,
       0},
      {"a look-up that lost its connection is tried again",
       {{6, "a", ""}, {6, "b", "t2"}},
       [](FakeStore& s) {
         // A look-up changes nothing, so it can be repeated even after an error that leaves open
         // whether it ran, unlike a plain INSERT. Two failures and one success fit in the 3
         // attempts, and insert_retries stays 0 because it leaves look-ups out.
         s.lookups = {FakeStore::Fail(DbErrorClass::kMayHaveRun),
                      FakeStore::Fail(DbErrorClass::kNotRun)};
       },
       {"row", "row"},
       {"a", "b"},
       2,
       0},
      {"a look-up refused is not tried again",
       {{6, "a", ""}, {6, "b", ""}},
       [](FakeStore& s) { s.lookups = {FakeStore::Fail(DbErrorClass::kRefused)}; },
       {"refused", "refused"},
       {},
       0,
       0},
      {"a write that never runs fails once the attempts are spent",
       keyed,
       [](FakeStore& s) {
         // As many failures as attempts: the first call and two retries fail, and the group then
         // ends as not_run with nothing stored.
         s.inserts = {FakeStore::Fail(DbErrorClass::kNotRun),
                      FakeStore::Fail(DbErrorClass::kNotRun),
                      FakeStore::Fail(DbErrorClass::kNotRun)};
       },
       {"not_run", "not_run", "not_run", "not_run"},
       {},
       3,
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto store = std::make_shared<FakeStore>();
    // Datasets 5 and 6 exist in each store. 99 is left out on purpose, for the unknown dataset
    // case.
    store->datasets[5].DatasetId = 5;
    store->datasets[6].DatasetId = 6;
    c.script(*store);
    auto collected = std::make_shared<Collected>();
    // Zero backoff lets retries follow without a wait. The recorder is new for each case so that
    // its retry metric starts from zero.
    Recorder recorder(GroupLimits{},
                      RetryPolicy{.attempts = 3, .first_backoff = std::chrono::milliseconds(0)},
                      collected);
    std::vector<Recorder::Request> batch;
    for (std::size_t i = 0; i < c.sent.size(); ++i) {
      DatasetRequestPayload req;
      req.DatasetId = c.sent[i].dataset;
      req.FileName = c.sent[i].name;
      // The index i becomes the ticket, which ties an outcome back to its place in c.sent.
      batch.push_back({std::move(req), c.sent[i].id, i});
    }
    ASSERT_TRUE(recorder.SubmitBatch(store, std::move(batch)));  // one group, led here
    EXPECT_EQ(collected->outcomes, c.outcomes);
    EXPECT_EQ(store->Rows(), c.rows);
    EXPECT_EQ(store->insert_calls(), c.insert_calls);
    EXPECT_EQ(recorder.metrics().insert_retries.value(), c.insert_retries);
  }
}

}  // namespace
}  // namespace filedock::mq
