#include "filedock/model/db.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <limits>
#include <list>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>

#include "filedock/model/dsn.h"
#include "filedock/model/internal/connection.h"
#include "filedock/model/internal/mariadb_errors.h"
#include "filedock/model/internal/pool.h"
#include "filedock/model/internal/schema.h"
#include "norv/base/format.h"

namespace filedock::model {

using internal::Connection;
using internal::ExecResult;
using internal::IsClientError;
using internal::MariaDbCodeOf;
using internal::MariaDbError;
using internal::Row;
using internal::Value;

namespace {

constexpr int kMaxAttempts = 3;

// The model's own errors, beside MariaDB's: an unknown dataset.
constexpr norv::base::ErrorDomain kModelErrors{"model"};
constexpr std::uint64_t kDatasetNotFoundCode = 1;

// `error`, marked kUnavailable when `not_run` (the statement never ran, so a
// caller may try it again later).
norv::base::Error Unavailable(const norv::base::Error& error, bool not_run) {
  if (!not_run) return error;
  return error.WithKind(norv::base::ErrorKind::kUnavailable);
}

std::string ArgText(const Value& v) {
  if (const auto* n = std::get_if<std::int64_t>(&v)) return std::to_string(*n);
  // Values come from outside (a file name in an instruction): abridged.
  if (const auto* s = std::get_if<std::string>(&v))
    return fmt::format("{:?}", norv::base::Abridged(*s));
  return "NULL";
}

std::int64_t ToInt(const std::optional<std::string>& cell) {
  std::int64_t n = 0;
  if (cell) std::from_chars(cell->data(), cell->data() + cell->size(), n);
  return n;
}

constexpr char kDatasetColumns[] =
    "SELECT `dataset_id`, `dataset_name`, `dataset_desc`, `store_name`, `category_id`, "
    "`project_id`, `owner_id`, `creator`, `status`, `create_at`, `update_at` FROM `dataset` ";

Dataset ToDataset(const Row& r) {
  Dataset d;
  d.DatasetId = ToInt(r[0]);
  d.DatasetName = r[1].value_or("");
  d.DatasetDesc = r[2].value_or("");
  d.StoreName = r[3].value_or("");
  d.CategoryId = ToInt(r[4]);
  d.ProjectId = ToInt(r[5]);
  d.OwnerId = ToInt(r[6]);
  d.Creator = ToInt(r[7]);
  d.Status = ToInt(r[8]);
  d.CreateAt = ToInt(r[9]);
  d.UpdateAt = ToInt(r[10]);
  return d;
}

// `count` comma-separated copies of `group`.
std::string Repeated(std::string_view group, std::size_t count) {
  std::string out;
  out.reserve(count * (group.size() + 2));
  for (std::size_t i = 0; i < count; ++i) {
    if (i) out += ", ";
    out += group;
  }
  return out;
}

constexpr char kInsertFileManagers[] =
    "INSERT INTO `file_manager` (`file_name`, `access_url`, `scene`, `dataset_id`, "
    "`file_size`, `file_md5`, `creator`, `create_at`, `update_at`) VALUES ";
constexpr char kFileManagerValues[] = "(?, ?, ?, ?, ?, ?, ?, ?, ?)";

// Errors with which the server rolls back a transaction that raced another
// one: a duplicate key, a deadlock, a lock wait given up. On a Galera
// cluster a transaction that fails certification against one committed on
// another node, or that such a one aborts, gets the deadlock error too: it
// is rolled back everywhere.
bool RaceCode(std::uint64_t code) { return code == 1062 || code == 1213 || code == 1205; }

// Errors with which a Galera node refuses a statement before running it:
// it is not in the primary component or not yet synced with it (1047,
// "WSREP has not yet prepared node for application use"). Another node, or
// this one later, may run it.
bool NotReadyCode(std::uint64_t code) { return code == 1047; }

}  // namespace

DbErrorClass ClassOf(const norv::base::Error& error) {
  const std::uint64_t code = MariaDbCodeOf(error);
  if (error.Is(norv::base::ErrorKind::kUnavailable)) {
    return RaceCode(code) ? DbErrorClass::kLostRace : DbErrorClass::kNotRun;
  }
  if (IsDatasetNotFound(error)) return DbErrorClass::kNotFound;  // nothing ran
  if (NotReadyCode(code)) return DbErrorClass::kNotRun;
  // A single statement rolled back for a racing one (aborted by a
  // transaction that another Galera node committed first, say).
  if (code == 1213 || code == 1205) return DbErrorClass::kLostRace;
  // The connection lost (a client error, 2000-2999), killed, or closed
  // while idle, once the statement may have been sent.
  if (IsClientError(code) || code == 1927 || code == 4031) {
    return DbErrorClass::kMayHaveRun;
  }
  if (code == 0) return DbErrorClass::kOther;  // not the server's
  return DbErrorClass::kRefused;
}

norv::base::Error ErrorOfClass(DbErrorClass error_class, std::string message) {
  using norv::base::ErrorKind;
  switch (error_class) {
    case DbErrorClass::kNotRun:
      return MariaDbError(std::move(message), 2003, ErrorKind::kUnavailable);
    case DbErrorClass::kMayHaveRun:
      return MariaDbError(std::move(message), 2013);
    case DbErrorClass::kLostRace:
      return MariaDbError(std::move(message), 1213, ErrorKind::kUnavailable);
    case DbErrorClass::kRefused:
      return MariaDbError(std::move(message), 1406);
    case DbErrorClass::kNotFound:
      return norv::base::Error::New(std::move(message), ErrorKind::kOther, kModelErrors,
                                    kDatasetNotFoundCode);
    case DbErrorClass::kOther:
      break;
  }
  return norv::base::Error::New(std::move(message));
}

bool IsNodeNotReady(const norv::base::Error& error) { return NotReadyCode(MariaDbCodeOf(error)); }

bool IsDatasetNotFound(const norv::base::Error& error) {
  return error.Is(kModelErrors, kDatasetNotFoundCode);
}

norv::base::Error DatasetNotFoundError() {
  return ErrorOfClass(DbErrorClass::kNotFound, kDatasetNotFound);
}

// Datasets read from the database, each for `ttl` from the moment its read
// began, at most `max_entries` of them. Thread-safe.
class DatasetCache {
 public:
  using Clock = std::chrono::steady_clock;

  void Configure(Clock::duration ttl, std::size_t max_entries) {
    std::lock_guard lock(mu_);
    ttl_ = ttl;
    max_entries_ = max_entries;
    entries_.clear();
    order_.clear();
  }

  // Those of `ids` kept and still fresh at `now`.
  std::map<std::int64_t, Dataset> Get(std::span<const std::int64_t> ids, Clock::time_point now) {
    std::map<std::int64_t, Dataset> found;
    std::lock_guard lock(mu_);
    for (std::int64_t id : ids) {
      auto it = entries_.find(id);
      if (it != entries_.end() && now - it->second.read_at < ttl_) {
        found.emplace(id, it->second.dataset);
      }
    }
    return found;
  }

  // Keeps `found`, read from `read_at` on, in place of what was kept of them.
  void Put(const std::map<std::int64_t, Dataset>& found, Clock::time_point read_at) {
    std::lock_guard lock(mu_);
    if (ttl_ <= Clock::duration::zero() || max_entries_ == 0) return;
    for (const auto& [id, dataset] : found) {
      if (auto it = entries_.find(id); it != entries_.end()) {
        order_.erase(it->second.place);
        entries_.erase(it);
      }
      order_.push_back(id);
      entries_.emplace(id, Entry{dataset, read_at, std::prev(order_.end())});
    }
    // Oldest first: the expired, then whatever exceeds the bound.
    while (!order_.empty() && (entries_.size() > max_entries_ ||
                               Clock::now() - entries_.at(order_.front()).read_at >= ttl_)) {
      entries_.erase(order_.front());
      order_.pop_front();
    }
  }

 private:
  struct Entry {
    Dataset dataset;
    Clock::time_point read_at;
    std::list<std::int64_t>::iterator place;  // in order_
  };
  std::mutex mu_;
  Clock::duration ttl_ = kDatasetCacheTtl;
  std::size_t max_entries_ = kDatasetCacheEntries;
  std::unordered_map<std::int64_t, Entry> entries_;  // guarded by mu_
  std::list<std::int64_t> order_;  // ids in the order they were kept, oldest first; guarded by mu_
};

struct Engine::Impl : internal::SqlRunner {
  explicit Impl(Dsn dsn) : pool(std::move(dsn), kMaxOpenConnections) {}

  DatasetCache datasets;
  internal::Pool pool;
  std::atomic<bool> show_sql = false;
  std::mutex warn_mu;
  std::function<void(const std::string&)> warn_sink;  // guarded by warn_mu
  std::atomic<int> galera = -1;  // whether the server is a Galera node; -1: not known yet

  // Whether the server is a Galera node (wsrep_on), asked once on `c`; a
  // failed question counts as yes, and is asked again next time.
  bool Galera(Connection& c) {
    const int known = galera.load(std::memory_order_relaxed);
    if (known >= 0) return known == 1;
    auto rows = c.Query("SHOW VARIABLES LIKE 'wsrep_on'", {});
    if (!rows) return true;
    const bool on = !rows->empty() && rows->front().size() > 1 && rows->front()[1] == "ON";
    galera.store(on ? 1 : 0, std::memory_order_relaxed);
    return on;
  }

  void Echo(const std::string& sql, const std::vector<Value>& args) {
    if (!show_sql) return;
    std::string line = "[SQL] " + sql;
    if (!args.empty()) {
      line += " [";
      for (std::size_t i = 0; i < args.size(); ++i) {
        if (i) line += ", ";
        line += ArgText(args[i]);
      }
      line += "]";
    }
    line += "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);  // one write: lines never interleave
    std::fflush(stdout);
  }

  // Runs op on a pooled connection. A connection that broke is replaced and
  // op retried when that cannot run the statement twice (or it only reads).
  template <typename R, typename Op>
  norv::base::Result<R> Run(const std::string& sql, const std::vector<Value>& args, bool read_only,
                            Op op) {
    Echo(sql, args);
    for (int attempt = 1;; ++attempt) {
      auto conn = pool.Acquire();
      if (!conn) {
        // A server that could not be reached (a client error, 2000-2999)
        // ran nothing.
        return norv::base::Fail(
            Unavailable(conn.error(), IsClientError(MariaDbCodeOf(conn.error()))));
      }
      norv::base::Result<R> result = op(**conn);
      const bool not_run = !result && (*conn)->broken() && (*conn)->safe_to_retry();
      const bool retry =
          !result && (*conn)->broken() && (not_run || read_only) && attempt < kMaxAttempts;
      pool.Release(std::move(*conn));
      if (!retry) return result ? result : norv::base::Fail(Unavailable(result.error(), not_run));
    }
  }

  norv::base::Result<ExecResult> Exec(const std::string& sql, std::vector<Value> args) override {
    return Run<ExecResult>(sql, args, false, [&](Connection& c) { return c.Exec(sql, args); });
  }
  norv::base::Result<std::vector<Row>> Query(const std::string& sql,
                                             std::vector<Value> args) override {
    return Run<std::vector<Row>>(sql, args, true,
                                 [&](Connection& c) { return c.Query(sql, args); });
  }
  void Warn(const std::string& text) override {
    std::lock_guard lock(warn_mu);
    if (warn_sink) {
      warn_sink(text);
    } else {
      std::fprintf(stderr, "[model] warning: %s\n", text.c_str());
    }
  }
};

Engine::Engine(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Engine::~Engine() = default;

void Engine::ShowSql(bool on) { impl_->show_sql = on; }

void Engine::SetWarningSink(std::function<void(const std::string&)> sink) {
  std::lock_guard lock(impl_->warn_mu);
  impl_->warn_sink = std::move(sink);
}

norv::base::Status Engine::Ping() {
  auto conn = impl_->pool.Acquire();
  if (!conn) return norv::base::Fail(conn.error());
  // A Galera node out of the primary component still answers a query that
  // reads no table: its status says whether it takes statements. Other
  // servers show no such status.
  auto answered = (*conn)->Query(
      "SHOW STATUS WHERE Variable_name IN ('wsrep_ready', 'wsrep_local_state_comment')", {});
  std::string ready, state;
  if (answered) {
    for (const Row& r : *answered) {
      if (r.size() < 2 || !r[0] || !r[1]) continue;
      (*r[0] == "wsrep_ready" ? ready : state) = *r[1];
    }
  }
  // A node told to refuse queries stays ready, and still answers SHOW.
  std::string reject;
  if (answered && !state.empty() && ready == "ON") {
    auto variable = (*conn)->Query("SHOW VARIABLES LIKE 'wsrep_reject_queries'", {});
    if (!variable) {
      answered = norv::base::Fail(variable.error());
    } else if (!variable->empty() && variable->front().size() > 1 && variable->front()[1]) {
      reject = *variable->front()[1];
    }
  }
  impl_->pool.Release(std::move(*conn));
  if (!answered) return norv::base::Fail(answered.error());
  if (!state.empty() && ready != "ON") {
    return norv::base::Fail(internal::MariaDbError(
        fmt::format("the Galera node is not ready (wsrep_local_state_comment: {})", state), 1047,
        norv::base::ErrorKind::kUnavailable));
  }
  if (!reject.empty() && reject != "NONE") {
    return norv::base::Fail(internal::MariaDbError(
        fmt::format("the Galera node refuses queries (wsrep_reject_queries: {})", reject), 1047,
        norv::base::ErrorKind::kUnavailable));
  }
  return {};
}

int Engine::max_open_connections() const { return impl_->pool.max_open(); }
int Engine::open_connections() const { return impl_->pool.open_count(); }

namespace {

// Errors of a schema change that collided with the same change by another
// engine at once (on a Galera cluster, each node's DDL runs in total order
// and aborts what it conflicts with): a race lost, a table, column or index
// created or dropped meanwhile. The synchroniser looks again.
bool SchemaCollision(std::uint64_t code) {
  return RaceCode(code) || code == 1050 || code == 1060 || code == 1061 || code == 1091;
}

constexpr int kSyncAttempts = 5;

}  // namespace

norv::base::Status Engine::Sync() {
  auto once = [&]() -> norv::base::Status {
    for (const internal::TableDef& table : internal::DeclaredTables()) {
      if (auto st = internal::SyncTable(*impl_, table); !st) return st;
    }
    return internal::CreateReceivedTable(*impl_);
  };
  for (int attempt = 1;; ++attempt) {
    norv::base::Status st = once();
    if (st || attempt == kSyncAttempts || !SchemaCollision(MariaDbCodeOf(st.error()))) return st;
    std::this_thread::sleep_for(std::chrono::milliseconds(50 * attempt));
  }
}

norv::base::Result<Dataset> Engine::GetDatasetById(std::int64_t id) {
  auto rows = impl_->Query(std::string(kDatasetColumns) + "WHERE `dataset_id` = ? LIMIT 1", {id});
  if (!rows) return norv::base::Fail(rows.error());
  if (rows->empty()) {
    return norv::base::Fail(DatasetNotFoundError());
  }
  return ToDataset(rows->front());
}

norv::base::Result<std::map<std::int64_t, Dataset>> Engine::GetDatasetsByIds(
    std::span<const std::int64_t> ids) {
  using Found = std::map<std::int64_t, Dataset>;
  const std::set<std::int64_t> distinct(ids.begin(), ids.end());
  if (distinct.empty()) return Found{};
  const std::vector<Value> args(distinct.begin(), distinct.end());
  const auto select = [](std::size_t n) {
    return std::string(kDatasetColumns) + "WHERE `dataset_id` IN (" + Repeated("?", n) + ")";
  };
  const auto add = [](const std::vector<Row>& rows, Found& found) {
    for (const Row& r : rows) {
      Dataset d = ToDataset(r);
      found.emplace(d.DatasetId, std::move(d));
    }
  };
  const std::string sql = select(args.size());
  const auto read_at = DatasetCache::Clock::now();
  auto found = impl_->Run<Found>(sql, args, true, [&](Connection& c) -> norv::base::Result<Found> {
    auto rows = c.Query(sql, args);
    if (!rows) return norv::base::Fail(rows.error());
    Found got;
    add(*rows, got);
    if (got.size() == distinct.size() || !impl_->Galera(c)) return got;
    // A Galera node may not have applied yet a dataset that another node
    // committed a moment ago. The ids not found are read again once this
    // node has applied every write set the cluster had committed when the
    // read began, so that such a dataset is not taken for an unknown one.
    // Only misses pay for the wait.
    std::vector<Value> missing;
    for (std::int64_t id : distinct) {
      if (!got.contains(id)) missing.emplace_back(id);
    }
    const std::string again = "SET STATEMENT wsrep_sync_wait=1 FOR " + select(missing.size());
    impl_->Echo(again, missing);
    auto more = c.Query(again, missing);
    if (!more) return norv::base::Fail(more.error());
    add(*more, got);
    return got;
  });
  if (!found) return norv::base::Fail(found.error());
  impl_->datasets.Put(*found, read_at);
  return found;
}

std::map<std::int64_t, Dataset> Engine::GetCachedDatasets(std::span<const std::int64_t> ids) {
  return impl_->datasets.Get(ids, DatasetCache::Clock::now());
}

void Engine::SetDatasetCache(std::chrono::milliseconds ttl, std::size_t max_entries) {
  impl_->datasets.Configure(ttl, max_entries);
}

norv::base::Status Engine::InsertFileManager(FileManager& row) {
  std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
  auto result = impl_->Exec(
      "INSERT INTO `file_manager` (`file_name`, `access_url`, `scene`, `dataset_id`, "
      "`file_size`, `file_md5`, `creator`, `create_at`, `update_at`) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
      {row.FileName, row.AccessUrl, row.Scene, row.DatasetId, row.FileSize, row.FileMd5,
       row.Creator, now, now});
  if (!result) return norv::base::Fail(result.error());
  row.FileId = static_cast<std::int64_t>(result->insert_id);
  row.CreateAt = row.UpdateAt = now;
  return {};
}

norv::base::Status Engine::InsertFileManagers(std::span<FileManager> rows) {
  if (rows.empty()) return {};
  const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
  std::vector<Value> args;
  args.reserve(rows.size() * 9);
  for (const FileManager& row : rows) {
    args.insert(args.end(), {row.FileName, row.AccessUrl, row.Scene, row.DatasetId, row.FileSize,
                             row.FileMd5, row.Creator, now, now});
  }
  auto result =
      impl_->Exec(kInsertFileManagers + Repeated(kFileManagerValues, rows.size()), std::move(args));
  if (!result) return norv::base::Fail(result.error());
  for (FileManager& row : rows) row.CreateAt = row.UpdateAt = now;
  return {};
}

norv::base::Result<std::vector<bool>> Engine::InsertFileManagersOnce(
    std::span<const std::string> ids, std::span<FileManager> rows) {
  if (ids.size() != rows.size()) {
    return norv::base::Fail("InsertFileManagersOnce: one id per row",
                            norv::base::ErrorKind::kInvalidArgument);
  }
  std::vector<bool> inserted(rows.size(), true);
  if (rows.empty()) return inserted;
  std::set<std::string> keys;  // sorted: racing transactions lock them in one order
  for (const std::string& id : ids) {
    if (id.size() > kMaxTransactionIdBytes) {
      return norv::base::Fail(
          fmt::format("transaction id longer than {} bytes", kMaxTransactionIdBytes),
          norv::base::ErrorKind::kInvalidArgument);
    }
    if (!id.empty()) keys.insert(id);
  }

  auto conn = impl_->pool.Acquire();
  if (!conn) {
    return norv::base::Fail(Unavailable(conn.error(), IsClientError(MariaDbCodeOf(conn.error()))));
  }
  Connection& c = **conn;
  bool begun = false;
  // A failure before the COMMIT: rolled back, here or by the server.
  auto abandon = [&](const norv::base::Error& e) -> std::unexpected<norv::base::Error> {
    const bool not_committed = c.broken() || RaceCode(MariaDbCodeOf(e));
    if (begun && !c.broken()) {
      impl_->Echo("ROLLBACK", {});
      (void)c.Command("ROLLBACK");  // a connection lost now is rolled back by the server
    }
    impl_->pool.Release(std::move(*conn));
    return norv::base::Fail(Unavailable(e, not_committed));
  };
  // The COMMIT's answer: committed, refused (rolled back) or lost.
  const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
  auto committed = [&](const norv::base::Status& answer) -> norv::base::Result<std::vector<bool>> {
    if (!answer && !c.broken()) {
      // The server answered: it did not commit.
      return norv::base::Fail(Unavailable(abandon(answer.error()).error(), true));
    }
    impl_->pool.Release(std::move(*conn));
    if (!answer) return norv::base::Fail(answer.error());  // lost: kMayHaveRun
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if (inserted[i]) rows[i].CreateAt = rows[i].UpdateAt = now;
    }
    return inserted;
  };
  // The values of the rows to insert once the ids in `present` are known to
  // be recorded before; marks in `inserted` the rows that go in.
  auto row_values = [&](const std::set<std::string>& present) {
    std::vector<Value> values;
    std::set<std::string_view> taken;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      inserted[i] = ids[i].empty() || (!present.contains(ids[i]) && taken.insert(ids[i]).second);
      if (!inserted[i]) continue;
      const FileManager& row = rows[i];
      values.insert(values.end(), {row.FileName, row.AccessUrl, row.Scene, row.DatasetId,
                                   row.FileSize, row.FileMd5, row.Creator, now, now});
    }
    return values;
  };
  const std::string insert_ids =
      fmt::format("INSERT INTO {} (`transaction_id`, `received_at`) VALUES ",
                  internal::Quote(internal::kReceivedTable));
  constexpr char kReceivedValues[] = "(?, UTC_TIMESTAMP(3))";
  constexpr std::size_t kRowValues = 9;

  // Most groups hold only new ids, so the whole transaction goes as one
  // script, in one round trip: the isolation level (the first time on a
  // connection), START TRANSACTION, the ids, the rows, COMMIT; values as
  // literals escaped by the connection. The server runs nothing of it after
  // a statement that fails. Echoed as the statements that it holds.
  //
  // Not on a Galera node: there a transaction that one committed on
  // another node aborts between two statements of a script is rolled back
  // while the server goes on with the next statements, each a transaction
  // of its own, and answers them all as run: the rows would be committed
  // without their ids. So there the statements go one at a time, each
  // answered before the next is sent; an aborted transaction fails the
  // next one (1213).
  //
  // On a Galera node no statement of the transaction is let fail and the
  // transaction go on to commit: a statement undone inside a transaction
  // that then commits is what a write set must never carry on a cluster,
  // where every node applies it again. The ids are inserted first, as
  // anywhere; when one was there (1062) the whole transaction is rolled
  // back and a new one reads the ids first and inserts only those not
  // found. A duplicate key there (a transaction on this node recorded one
  // meanwhile) rolls that one back too, as a lost race, which the caller
  // tries again at once.
  std::vector<Value> new_ids(keys.begin(), keys.end());
  bool look_up = true;
  std::set<std::string> present;
  // Reads which of new_ids are recorded (`suffix` ends the statement: a
  // lock, or nothing), keeps them in `present` and drops them from new_ids.
  auto drop_recorded = [&](std::string_view suffix) -> norv::base::Status {
    const std::string sql =
        fmt::format("SELECT `transaction_id` FROM {} WHERE `transaction_id` IN ({}){}",
                    internal::Quote(internal::kReceivedTable), Repeated("?", new_ids.size()), suffix);
    impl_->Echo(sql, new_ids);
    auto found = c.Query(sql, new_ids);
    if (!found) return norv::base::Fail(found.error());
    for (const Row& r : *found) present.insert(r[0].value_or(""));
    std::erase_if(new_ids,
                  [&](const Value& v) { return present.contains(std::get<std::string>(v)); });
    return {};
  };
  if (impl_->Galera(c)) {
    if (const std::string_view isolation = c.ReadCommittedStatement(); !isolation.empty()) {
      impl_->Echo(std::string(isolation), {});
      if (auto r = c.Command(isolation); !r) return abandon(r.error());
      c.MarkReadCommitted();
    }
    look_up = false;
    for (bool read_first = false;; read_first = true) {
      impl_->Echo("START TRANSACTION", {});
      if (auto r = c.Command("START TRANSACTION"); !r) return abandon(r.error());
      begun = true;
      if (read_first) {
        if (auto read = drop_recorded(""); !read) return abandon(read.error());
      }
      if (new_ids.empty()) break;
      const std::string insert = insert_ids + Repeated(kReceivedValues, new_ids.size());
      impl_->Echo(insert, new_ids);
      auto r = c.Exec(insert, new_ids);
      if (r) break;
      if (read_first || MariaDbCodeOf(r.error()) != 1062 || c.broken()) {
        return abandon(r.error());
      }
      impl_->Echo("ROLLBACK", {});
      if (auto rolled = c.Command("ROLLBACK"); !rolled) return abandon(rolled.error());
      begun = false;
    }
  } else {
    const std::vector<Value> values = row_values({});
    std::string script;
    std::size_t statements = 0;
    auto add = [&](std::string_view sql) {
      if (statements++ > 0) script += ";\n";
      script += sql;
      return statements - 1;
    };
    // `flat` as parenthesised groups of `width` literals, each followed by `tail`.
    auto add_tuples = [&](std::span<const Value> flat, std::size_t width, bool binary,
                          std::string_view tail) {
      for (std::size_t i = 0; i < flat.size(); i += width) {
        script += i ? ", (" : "(";
        for (std::size_t j = 0; j < width; ++j) {
          if (j) script += ", ";
          script += c.Literal(flat[i + j], binary);
        }
        script += tail;
        script += ')';
      }
    };
    constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
    const std::string_view isolation = c.ReadCommittedStatement();
    const std::size_t isolation_at = isolation.empty() ? kNone : add(isolation);
    impl_->Echo("START TRANSACTION", {});
    const std::size_t start_at = add("START TRANSACTION");
    std::size_t ids_at = kNone;
    if (!new_ids.empty()) {
      impl_->Echo(insert_ids + Repeated(kReceivedValues, new_ids.size()), new_ids);
      ids_at = add(insert_ids);
      add_tuples(new_ids, 1, true, ", UTC_TIMESTAMP(3)");
    }
    if (!values.empty()) {
      impl_->Echo(kInsertFileManagers + Repeated(kFileManagerValues, values.size() / kRowValues),
                  values);
      add(kInsertFileManagers);
      add_tuples(values, kRowValues, false, "");
    }
    impl_->Echo("COMMIT", {});
    const std::size_t commit_at = add("COMMIT");

    Connection::ScriptProgress progress;
    const norv::base::Status ran = c.RunScript(script, &progress);
    if (isolation_at != kNone && progress.succeeded > isolation_at) c.MarkReadCommitted();
    if (ran) return committed(ran);
    const norv::base::Error& e = ran.error();
    const std::uint64_t code = MariaDbCodeOf(e);
    if (!progress.sent) {  // nothing reached the server
      impl_->pool.Release(std::move(*conn));
      return norv::base::Fail(Unavailable(e, true));
    }
    // A client-side error once the script was sent (the connection lost):
    // its COMMIT went with it, so whether it ran is unknown.
    if (IsClientError(code)) return committed(ran);
    // The server's answer to the statement that failed; it ran none after it.
    const std::size_t failed_at = progress.succeeded;
    begun = failed_at > start_at;
    if (failed_at == commit_at) return committed(ran);
    if (failed_at != ids_at || code != 1062 || c.broken()) return abandon(e);
  }

  // An id was there (a duplicate key, 1062, undoes the ids' statement alone,
  // in the transaction still open): one of them was recorded before, or by
  // a racing transaction that the insert waited for. The ids are looked up
  // (with a shared lock, which waits for a racing transaction that inserted
  // one of them to end) and those not found are inserted again. A racing
  // transaction may insert and commit one of those between the look-up and
  // the insert, which then fails the same way: each round finds at least
  // one more id recorded, so the rounds end. Then the rows and COMMIT, each
  // a statement of its own: this path is rare.
  while (look_up) {
    if (auto read = drop_recorded(" LOCK IN SHARE MODE"); !read) return abandon(read.error());
    if (new_ids.empty()) break;
    const std::string insert = insert_ids + Repeated(kReceivedValues, new_ids.size());
    impl_->Echo(insert, new_ids);
    auto r = c.Exec(insert, new_ids);
    if (r) break;
    if (MariaDbCodeOf(r.error()) != 1062 || c.broken()) return abandon(r.error());
  }

  const std::vector<Value> values = row_values(present);
  if (!values.empty()) {
    const std::string sql =
        kInsertFileManagers + Repeated(kFileManagerValues, values.size() / kRowValues);
    impl_->Echo(sql, values);
    if (auto r = c.Exec(sql, values); !r) return abandon(r.error());
  }
  impl_->Echo("COMMIT", {});
  return committed(c.Command("COMMIT"));
}

norv::base::Result<std::set<std::string>> Engine::GetReceivedIds(std::span<const std::string> ids) {
  std::set<std::string> found;
  std::set<std::string> keys;
  for (const std::string& id : ids) {
    if (!id.empty()) keys.insert(id);
  }
  if (keys.empty()) return found;
  std::vector<Value> args(keys.begin(), keys.end());
  const std::string sql =
      fmt::format("SELECT `transaction_id` FROM {} WHERE `transaction_id` IN ({})",
                  internal::Quote(internal::kReceivedTable), Repeated("?", args.size()));
  auto rows = impl_->Query(sql, std::move(args));
  if (!rows) return norv::base::Fail(rows.error());
  for (const Row& r : *rows) found.insert(r[0].value_or(""));
  return found;
}

norv::base::Result<std::uint64_t> Engine::PruneReceived(std::chrono::seconds older_than,
                                                        std::uint64_t limit) {
  auto r = impl_->Exec(
      fmt::format("DELETE FROM {} WHERE `received_at` < UTC_TIMESTAMP(3) - INTERVAL ? SECOND "
                  "LIMIT ?",
                  internal::Quote(internal::kReceivedTable)),
      {static_cast<std::int64_t>(older_than.count()), static_cast<std::int64_t>(limit)});
  if (!r) return norv::base::Fail(r.error());
  return r->affected_rows;
}

norv::base::Result<std::uint64_t> Engine::EstimateReceivedIds() {
  auto rows = impl_->Query(
      "SELECT `TABLE_ROWS` FROM information_schema.`TABLES` WHERE `TABLE_SCHEMA` = DATABASE() "
      "AND `TABLE_NAME` = ?",
      {std::string(internal::kReceivedTable)});
  if (!rows) return norv::base::Fail(rows.error());
  if (rows->empty()) return std::uint64_t{0};
  return static_cast<std::uint64_t>(ToInt(rows->front()[0]));
}

norv::base::Result<std::shared_ptr<Engine>> NewDbConnection(std::string_view driver,
                                                            std::string_view dsn) {
  if (driver != "mysql") {
    return norv::base::Fail(
        fmt::format("sql: unknown driver \"{}\": only \"mysql\" is provided", driver));
  }
  auto parsed = ParseDsn(dsn);
  if (!parsed) return norv::base::Fail(parsed.error());
  return std::shared_ptr<Engine>(new Engine(std::make_unique<Engine::Impl>(std::move(*parsed))));
}

norv::base::Result<std::shared_ptr<Engine>> New(std::string_view driver, std::string_view dsn,
                                                bool show_sql) {
  auto engine = NewDbConnection(driver, dsn);
  if (!engine) return engine;
  (*engine)->ShowSql(show_sql);
  if (auto st = (*engine)->Sync(); !st) return norv::base::Fail(st.error());
  return engine;
}

}  // namespace filedock::model
