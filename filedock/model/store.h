// What the recorder (mq/recorder.h) needs of a database: the dataset
// look-ups, the multi-row INSERT of file_manager rows, the transaction that
// records rows once per transaction id, and the look-up of ids recorded.
// model::Engine (model/db.h) is the MySQL/MariaDB one; tests use fakes.
//
// Errors leaving a Store carry a DbErrorClass (ClassOf), which is all that
// callers decide on: the numbers of the database's own errors stay inside
// the model. A Store's members may be called from any number of threads.
#ifndef FILEDOCK_MODEL_STORE_H_
#define FILEDOCK_MODEL_STORE_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "filedock/model/records.h"
#include "norv/base/error.h"

namespace filedock::model {

// The text of the error for an unknown dataset id.
inline constexpr char kDatasetNotFound[] = "未能找到对应的数据集";

// The longest transaction id that Store::InsertFileManagersOnce takes.
inline constexpr std::size_t kMaxTransactionIdBytes = 255;

// What an error of a Store tells its caller to do.
enum class DbErrorClass {
  kNotRun,      // it certainly did not take effect: it may be tried again later
  kMayHaveRun,  // the answer was lost after the statement (or COMMIT) was sent
  kLostRace,    // rolled back for a racing transaction: tried again at once, it
                // finds what the other one recorded
  kRefused,     // the server refused a value or a row on a connection still fine:
                // nothing ran, and the same rows in another grouping may pass
  kNotFound,    // an unknown dataset (kDatasetNotFound)
  kOther,       // anything else: the client's own errors, bad arguments
};

// The class of `error`, from a Store.
DbErrorClass ClassOf(const norv::base::Error& error);

// An error with `message` that ClassOf puts in `error_class`: for stores
// other than the database's own.
norv::base::Error ErrorOfClass(DbErrorClass error_class, std::string message);

// The error for an unknown dataset: kDatasetNotFound, of class kNotFound.
norv::base::Error DatasetNotFoundError();
// Whether `error` is one for an unknown dataset (DatasetNotFoundError).
bool IsDatasetNotFound(const norv::base::Error& error);
// Whether `error` comes from a server that answers but takes no
// statements (a Galera node not ready, or refusing queries).
bool IsNodeNotReady(const norv::base::Error& error);

class Store {
 public:
  virtual ~Store() = default;

  // The datasets among `ids` read less than a time to live ago, by id,
  // without a statement; the others are absent.
  virtual std::map<std::int64_t, Dataset> GetCachedDatasets(std::span<const std::int64_t> ids) = 0;

  // The datasets whose ids are among `ids`, by id, read with one statement;
  // an id with no row is absent. What it finds is kept for
  // GetCachedDatasets.
  virtual norv::base::Result<std::map<std::int64_t, Dataset>> GetDatasetsByIds(
      std::span<const std::int64_t> ids) = 0;

  // Inserts `rows` with one multi-row statement: all of them or none.
  virtual norv::base::Status InsertFileManagers(std::span<FileManager> rows) = 0;

  // Records `rows` at most once per transaction id (`ids`, one per row, in
  // the same place) in one transaction; for each row, whether it was
  // inserted or skipped because its id was recorded before. An empty id is
  // never looked up. kMayHaveRun: whether it committed is unknown, and
  // GetReceivedIds tells (all of its ids present: committed).
  virtual norv::base::Result<std::vector<bool>> InsertFileManagersOnce(
      std::span<const std::string> ids, std::span<FileManager> rows) = 0;

  // Which of `ids` are recorded. Empty ids are ignored.
  virtual norv::base::Result<std::set<std::string>> GetReceivedIds(
      std::span<const std::string> ids) = 0;
};

}  // namespace filedock::model

#endif  // FILEDOCK_MODEL_STORE_H_
