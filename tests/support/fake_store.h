// A model::Store in memory, scripted per call, for tests of what decides on
// the store's errors (the recorder). It holds datasets, the rows inserted
// and the transaction ids recorded; each write or look-up takes the next
// step of its own script (none left: it succeeds), and a row whose file
// name is refused fails every statement that carries it (kRefused).
// Thread-safe.
#ifndef TESTS_SUPPORT_FAKE_STORE_H_
#define TESTS_SUPPORT_FAKE_STORE_H_

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "filedock/model/store.h"

namespace testing_support {

class FakeStore final : public filedock::model::Store {
 public:
  using DbErrorClass = filedock::model::DbErrorClass;

  // What one call does.
  struct Step {
    enum Kind {
      kSucceed,
      kFail,        // fails with `error_class`, having done nothing
      kLoseAnswer,  // does its work when `committed`, then fails as kMayHaveRun
      kLoseRace,    // (InsertFileManagersOnce) a racing transaction records the
                    // call's ids first: fails as kLostRace
    };
    Kind kind = kSucceed;
    DbErrorClass error_class = DbErrorClass::kNotRun;
    bool committed = false;
  };
  static Step Fail(DbErrorClass c) { return {Step::kFail, c, false}; }
  static Step LoseAnswer(bool committed) { return {Step::kLoseAnswer, {}, committed}; }
  static Step LoseRace() { return {Step::kLoseRace, {}, false}; }

  // Set up before the calls.
  std::map<std::int64_t, filedock::model::Dataset> datasets;  // the table
  std::set<std::int64_t> cached;        // ids that GetCachedDatasets finds (when in `datasets`)
  std::set<std::string> refused_names;  // rows with these file names are refused
  std::deque<Step> lookups;             // GetDatasetsByIds
  std::deque<Step> inserts;             // InsertFileManagers and InsertFileManagersOnce
  std::deque<Step> received_lookups;    // GetReceivedIds

  // What the calls did.
  std::vector<std::string> Rows() const {  // file names inserted, sorted
    std::lock_guard lock(mu_);
    std::multiset<std::string> sorted;
    for (const auto& r : rows_) sorted.insert(r.FileName);
    return {sorted.begin(), sorted.end()};
  }
  int insert_calls() const {
    std::lock_guard lock(mu_);
    return insert_calls_;
  }

  std::map<std::int64_t, filedock::model::Dataset> GetCachedDatasets(
      std::span<const std::int64_t> ids) override {
    std::lock_guard lock(mu_);
    std::map<std::int64_t, filedock::model::Dataset> found;
    for (std::int64_t id : ids) {
      if (cached.contains(id) && datasets.contains(id)) found.emplace(id, datasets.at(id));
    }
    return found;
  }

  norv::base::Result<std::map<std::int64_t, filedock::model::Dataset>> GetDatasetsByIds(
      std::span<const std::int64_t> ids) override {
    std::lock_guard lock(mu_);
    if (auto failed = Next(lookups)) return norv::base::Fail(*failed);
    std::map<std::int64_t, filedock::model::Dataset> found;
    for (std::int64_t id : ids) {
      if (datasets.contains(id)) found.emplace(id, datasets.at(id));
    }
    return found;
  }

  norv::base::Status InsertFileManagers(std::span<filedock::model::FileManager> rows) override {
    std::lock_guard lock(mu_);
    ++insert_calls_;
    const Step step = Take(inserts);
    if (auto failed = Failure(step)) return norv::base::Fail(*failed);
    if (Refused(rows)) return norv::base::Fail(Error(DbErrorClass::kRefused, "value refused"));
    rows_.insert(rows_.end(), rows.begin(), rows.end());
    if (step.kind == Step::kLoseAnswer) return norv::base::Fail(LostAnswer());
    return {};
  }

  norv::base::Result<std::vector<bool>> InsertFileManagersOnce(
      std::span<const std::string> ids, std::span<filedock::model::FileManager> rows) override {
    std::lock_guard lock(mu_);
    ++insert_calls_;
    const Step step = Take(inserts);
    if (auto failed = Failure(step)) return norv::base::Fail(*failed);
    if (step.kind == Step::kLoseRace) {
      received_.insert(ids.begin(), ids.end());
      return norv::base::Fail(Error(DbErrorClass::kLostRace, "deadlock"));
    }
    if (Refused(rows)) return norv::base::Fail(Error(DbErrorClass::kRefused, "value refused"));
    std::vector<bool> inserted(rows.size());
    std::set<std::string_view> taken;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      inserted[i] = ids[i].empty() || (!received_.contains(ids[i]) && taken.insert(ids[i]).second);
      if (inserted[i]) rows_.push_back(rows[i]);
    }
    received_.insert(ids.begin(), ids.end());
    if (step.kind == Step::kLoseAnswer) return norv::base::Fail(LostAnswer());
    return inserted;
  }

  norv::base::Result<std::set<std::string>> GetReceivedIds(
      std::span<const std::string> ids) override {
    std::lock_guard lock(mu_);
    if (auto failed = Next(received_lookups)) return norv::base::Fail(*failed);
    std::set<std::string> found;
    for (const std::string& id : ids) {
      if (received_.contains(id)) found.insert(id);
    }
    return found;
  }

 private:
  static norv::base::Error Error(DbErrorClass c, std::string text) {
    return filedock::model::ErrorOfClass(c, std::move(text));
  }
  static norv::base::Error LostAnswer() {
    return Error(DbErrorClass::kMayHaveRun, "lost connection during query");
  }
  static Step Take(std::deque<Step>& script) {
    if (script.empty()) return {};
    Step step = script.front();
    script.pop_front();
    return step;
  }
  // The error of a kFail step taken from `script`, if any.
  static std::optional<norv::base::Error> Next(std::deque<Step>& script) {
    if (script.empty()) return std::nullopt;
    return Failure(Take(script));
  }
  // The error that `step` fails with before any work, if any.
  static std::optional<norv::base::Error> Failure(const Step& step) {
    if (step.kind == Step::kLoseAnswer && !step.committed) return LostAnswer();
    if (step.kind != Step::kFail) return std::nullopt;
    return Error(step.error_class, "scripted failure");
  }
  bool Refused(std::span<const filedock::model::FileManager> rows) const {
    for (const auto& r : rows) {
      if (refused_names.contains(r.FileName)) return true;
    }
    return false;
  }

  mutable std::mutex mu_;
  std::vector<filedock::model::FileManager> rows_;
  std::set<std::string> received_;
  int insert_calls_ = 0;
};

}  // namespace testing_support

#endif  // TESTS_SUPPORT_FAKE_STORE_H_
