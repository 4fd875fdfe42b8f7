// The service's database: a MySQL/MariaDB engine over a pool of at most 300
// connections that any number of threads may share.
//
//   auto db = model::New("mysql", "user:pw@tcp(127.0.0.1:3306)/filedock", true);
//   if (!db) ...;
//   auto dataset = (*db)->GetDatasetById(7);
//
// Every value travels as a prepared-statement argument, except in the one
// round trip of InsertFileManagersOnce, where it is a literal escaped by the
// connection's own mysql_real_escape_string (which follows its character
// set); identifiers are quoted. A connection lost while idle or before a statement reached the
// server is replaced and the statement retried; a statement that may have
// run is not retried, except a read. An error of a statement that certainly
// did not run because the server could not be reached (no connection could
// be made, or it broke before the statement was sent) has the kind
// norv::base::ErrorKind::kUnavailable: the caller may try it again later.
// Every error leaving the engine has its class (model/store.h, ClassOf): on
// a Galera cluster a transaction that failed certification is a lost race,
// and a node that is not ready (error 1047) ran nothing.
#ifndef FILEDOCK_MODEL_DB_H_
#define FILEDOCK_MODEL_DB_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "filedock/model/records.h"
#include "filedock/model/store.h"
#include "norv/base/error.h"

namespace filedock::model {

inline constexpr int kMaxOpenConnections = 300;

// How long, by default, a dataset read from the database is taken from the
// engine's cache instead (Engine::GetCachedDatasets), and how many it keeps.
inline constexpr std::chrono::milliseconds kDatasetCacheTtl{5000};
inline constexpr std::size_t kDatasetCacheEntries = 10000;

class Engine final : public Store {
 public:
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // With echo on, every statement is printed on standard output with its
  // arguments before it runs; text arguments are quoted and abridged (at
  // most norv::base::kShownValueLimit bytes of each, see base/format.h).
  void ShowSql(bool on);

  // Where the schema synchroniser's warnings go (standard error by default).
  void SetWarningSink(std::function<void(const std::string&)> sink);

  // Brings the tables of Dataset, DatasetDetail and FileManager (in this
  // order) up to date: creates a missing table with its indexes; on an
  // existing one adds missing columns, widens VARCHAR columns shorter than
  // declared, creates missing indexes and recreates those of another kind
  // or on other columns, drops indexes that the record does not declare
  // (IDX_<table>_<column>), and warns about other type or NULL differences.
  // Then creates the service's own table of received transaction ids,
  // filedock_received (transaction_id VARBINARY(255) primary key,
  // received_at DATETIME(3) in UTC with an index), when it is missing.
  // Engines that synchronise at once (on one server or on nodes of a
  // Galera cluster, where DDL runs in total order) may collide: a sync that
  // fails for a race or for a table, column or index made or dropped
  // meanwhile looks again, up to five times.
  norv::base::Status Sync();

  // The dataset with `id`; the error kDatasetNotFound (DatasetNotFoundError)
  // when there is none.
  norv::base::Result<Dataset> GetDatasetById(std::int64_t id);

  // Inserts `row` (its FileId is ignored), stamps CreateAt and UpdateAt with
  // the current time and stores the new FileId back into it.
  norv::base::Status InsertFileManager(FileManager& row);

  // The datasets whose ids are among `ids`, by id, read with one statement
  // (repeated ids are asked for once); an id with no row is absent from the
  // result. No ids, no statement. What it finds goes into the dataset cache
  // (GetCachedDatasets).
  norv::base::Result<std::map<std::int64_t, Dataset>> GetDatasetsByIds(
      std::span<const std::int64_t> ids) override;

  // The datasets among `ids` that GetDatasetsByIds found less than the
  // dataset cache's time to live ago (kDatasetCacheTtl unless
  // SetDatasetCache says otherwise), by id, without a statement. An id
  // not found, or found longer ago, is absent: GetDatasetsByIds reads it
  // again. A miss is never kept, so a dataset created after one is found by
  // the next read; a dataset changed or deleted may be seen as it was for
  // up to the time to live.
  std::map<std::int64_t, Dataset> GetCachedDatasets(std::span<const std::int64_t> ids) override;

  // Sets the dataset cache's time to live (zero or less: nothing is kept)
  // and its size in datasets (the oldest kept goes first when it is full),
  // and empties it.
  void SetDatasetCache(std::chrono::milliseconds ttl, std::size_t max_entries);

  // Inserts `rows` (their FileIds are ignored) with one multi-row statement,
  // so that either all of them are inserted or none, and stamps their
  // CreateAt and UpdateAt with the current time. FileIds are not stored
  // back. No rows, no statement.
  norv::base::Status InsertFileManagers(std::span<FileManager> rows) override;

  // Records `rows` at most once per transaction id: in one transaction,
  // inserts `ids` (the id of each row, in the same place) into
  // filedock_received with one statement, then the rows whose id was not
  // there (the first of those that share an id) with another, and commits.
  // These statements go together as one text, in one round trip (with the
  // isolation level, the first time on a connection). When an id was there,
  // the insert fails whole and is undone, the server runs nothing after it,
  // and the transaction goes on a statement at a time: the ids are read,
  // locking them, those not found are inserted, then the rows and COMMIT.
  //
  // On a Galera node (wsrep_on) the statements go one at a time (a
  // transaction aborted there between two statements of one text would
  // leave the server running the rest outside it), and none of them may
  // fail with the transaction going on to commit: when an id was there,
  // the whole transaction is rolled back and a new one reads the ids
  // first, inserts those not found, then the rows and COMMIT; an id
  // inserted meanwhile by a transaction on the same node (a duplicate key,
  // 1062) rolls that one back too, class kLostRace.
  //
  // An empty id is never looked up: its row is always inserted. For each
  // row: whether it was inserted, or skipped because its id was recorded
  // before. CreateAt and UpdateAt of the inserted rows are stamped; FileIds
  // are not stored back.
  //
  // Two engines that record the same id at once, on one database or on
  // two: the primary key decides. The insert of an id that a racing
  // transaction inserted waits for it and, once it committed, fails with a
  // duplicate key (undoing that statement alone), upon which the ids are
  // looked up. The look-up takes shared locks, so it waits for a racing
  // transaction that inserted one of the ids to end.
  // The transaction runs at READ COMMITTED, so that absent ids take no gap
  // locks: groups of different ids never block each other.
  //
  // Errors: of kind kUnavailable when it certainly did not commit and may
  // be tried again: no connection, the transaction not sent, a connection
  // lost before the COMMIT was sent (a statement at a time) or reported by
  // the server as killed before it reached the COMMIT (class kNotRun), the
  // server rolling it back for a racing transaction (a deadlock: 1213, a
  // lock wait given up: 1205, a duplicate id on a Galera node: 1062; class
  // kLostRace); class kRefused when a row is
  // refused (rolled back, nothing recorded); class kMayHaveRun when the
  // connection was lost after the COMMIT was sent, which in one round trip
  // is as soon as the text was sent: whether it committed is unknown, and
  // GetReceivedIds tells (all of its ids present: committed). Ids longer than
  // kMaxTransactionIdBytes are refused (kInvalidArgument) before anything is sent.
  norv::base::Result<std::vector<bool>> InsertFileManagersOnce(
      std::span<const std::string> ids, std::span<FileManager> rows) override;

  // Which of `ids` are in filedock_received, read with one statement.
  // Empty ids are ignored; none, no statement.
  norv::base::Result<std::set<std::string>> GetReceivedIds(
      std::span<const std::string> ids) override;

  // Deletes at most `limit` ids of filedock_received recorded more than
  // `older_than` ago; the number deleted. Called in a loop, off the data
  // path, until it deletes fewer than `limit`.
  norv::base::Result<std::uint64_t> PruneReceived(std::chrono::seconds older_than,
                                                  std::uint64_t limit);

  // About how many ids filedock_received holds: the server's own estimate
  // of the table's rows (InnoDB's statistics, off by up to tens of per
  // cent), read without counting them. For a metric, off the data path.
  norv::base::Result<std::uint64_t> EstimateReceivedIds();

  // Whether the server answers and takes statements: a pooled connection
  // (a new one when none is idle) reads the server's wsrep status with one
  // query, which is never echoed. A Galera node that answers but takes no
  // statements fails it with an error of class kNotRun for which
  // IsNodeNotReady holds: one not ready (out of the primary component, not
  // synced; the error names its wsrep_local_state_comment), or one set to
  // refuse queries (wsrep_reject_queries, read with a second query on
  // Galera nodes only). Waits like any statement when every connection is
  // in use; the connection's timeouts (see model/dsn.h) bound it.
  norv::base::Status Ping();

  int max_open_connections() const;
  // Connections open right now (idle or in use).
  int open_connections() const;

 private:
  friend norv::base::Result<std::shared_ptr<Engine>> NewDbConnection(std::string_view,
                                                                     std::string_view);
  struct Impl;
  explicit Engine(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Makes the engine for `driver` ("mysql" is the only one) and the data
// source name `dsn` (see model/dsn.h) with the limit of 300 open
// connections. Connects lazily: only a bad driver name or DSN fails here.
norv::base::Result<std::shared_ptr<Engine>> NewDbConnection(std::string_view driver,
                                                            std::string_view dsn);

// NewDbConnection, then ShowSql(show_sql), then Sync. Callers that treat a
// failed engine creation and a failed synchronisation differently call the
// three steps themselves.
norv::base::Result<std::shared_ptr<Engine>> New(std::string_view driver, std::string_view dsn,
                                                bool show_sql);

}  // namespace filedock::model

#endif  // FILEDOCK_MODEL_DB_H_
