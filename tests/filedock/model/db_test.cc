// These tests need a MariaDB server: scripts/test starts one and exports
// FILEDOCK_TEST_MYSQL_DSN (root@tcp(127.0.0.1:PORT)/). Each test works in a
// database of its own, dropped at the end (tests/support/test_database.h).

#include "filedock/model/db.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "filedock/model/dsn.h"
#include "filedock/model/internal/connection.h"  // internal: the test drives the model internals
#include "filedock/model/internal/mariadb_errors.h"  // internal: errors by MariaDB's numbers
#include "filedock/model/internal/pool.h"        // internal: the test drives the model internals
#include "tests/support/test_database.h"

namespace filedock::model {
namespace {

using internal::Connection;
using internal::Row;
using internal::Value;

// Gives each test an engine over a database of its own. Exec and Query go through the test
// database and not the engine, so what the engine did is checked by another route.
class DbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // engine_ stays null on this way out, so a test body that used it could not run; GoogleTest
    // leaves the body out only after a skip or a fatal failure in SetUp.
    if (!db_.Create()) return;
    db_name_ = db_.name();
    dsn_ = db_.dsn();
    auto engine = NewDbConnection("mysql", dsn_);
    ASSERT_TRUE(engine) << engine.error().message();
    engine_ = *engine;
    // The sink keeps a pointer to the fixture, so the engine must not call it once warnings_ is
    // gone; TearDown lets go of the engine before that.
    engine_->SetWarningSink([this](const std::string& w) { warnings_.push_back(w); });
  }

  // Drops the fixture's hold on the engine while db_ still exists, so its connections need not
  // outlive the database they use.
  void TearDown() override { engine_.reset(); }

  void Exec(const std::string& sql, std::vector<Value> args = {}) {
    db_.Exec(sql, std::move(args));
  }
  std::vector<Row> Query(const std::string& sql, std::vector<Value> args = {}) {
    return db_.Query(sql, std::move(args));
  }

  // table.column -> "type NULL|NOT NULL default extra"
  std::map<std::string, std::string> Columns() {
    std::map<std::string, std::string> out;
    for (const Row& r : Query("SELECT TABLE_NAME, COLUMN_NAME, COLUMN_TYPE, IS_NULLABLE, "
                              "COLUMN_DEFAULT, EXTRA FROM INFORMATION_SCHEMA.COLUMNS "
                              "WHERE TABLE_SCHEMA = ?",
                              {db_name_})) {
      // A missing default, SQL NULL, prints as "-", while the server reports an explicit default
      // of NULL as the text "NULL". So a required name reads "varchar(200) NOT NULL - " and an
      // optional one "varchar(200) NULL NULL "; the space at the end precedes an empty extra.
      out[*r[0] + "." + *r[1]] =
          fmt::format("{} {} {} {}", *r[2], *r[3] == "YES" ? "NULL" : "NOT NULL",
                      r[4].value_or("-"), r[5].value_or(""));
    }
    return out;
  }

  // "table.index(columns)" for every non-primary index, "unique " first when unique.
  std::set<std::string> Indexes() {
    std::set<std::string> out;
    // One result row per index: the grouping covers table, name and uniqueness, and the columns
    // are joined in index order, so a two-column index would read "t.i(a,b)".
    for (const Row& r : Query("SELECT TABLE_NAME, INDEX_NAME, NON_UNIQUE, "
                              "GROUP_CONCAT(COLUMN_NAME ORDER BY SEQ_IN_INDEX) "
                              "FROM INFORMATION_SCHEMA.STATISTICS WHERE TABLE_SCHEMA = ? "
                              "AND INDEX_NAME <> 'PRIMARY' GROUP BY 1, 2, 3",
                              {db_name_})) {
      out.insert(fmt::format("{}{}.{}({})", *r[2] == "0" ? "unique " : "", *r[0], *r[1], *r[3]));
    }
    return out;
  }

  testing_support::TestDatabase db_;
  std::string db_name_;
  std::string dsn_;
  std::shared_ptr<Engine> engine_;
  std::vector<std::string> warnings_;
};

// The complete set of secondary indexes, none of them unique. Tests compare for equality, so an
// index too many fails as much as a missing one.
const std::set<std::string> kDeclaredIndexes = {
    "dataset.IDX_dataset_project_id(project_id)",
    "dataset.IDX_dataset_owner_id(owner_id)",
    "dataset.IDX_dataset_creator(creator)",
    "dataset_detail.IDX_dataset_detail_dataset_id(dataset_id)",
    "file_manager.IDX_file_manager_dataset_id(dataset_id)",
    "file_manager.IDX_file_manager_creator(creator)",
    "filedock_received.IDX_filedock_received_received_at(received_at)",
};

TEST_F(DbTest, SyncCreatesTheTablesOnAnEmptyDatabase) {
  ASSERT_TRUE(engine_->Sync());
  std::map<std::string, std::string> expected = {
      {"dataset.dataset_id", "int(11) NOT NULL - auto_increment"},
      {"dataset.dataset_name", "varchar(200) NOT NULL - "},
      {"dataset.dataset_desc", "varchar(200) NULL NULL "},
      {"dataset.store_name", "varchar(200) NULL NULL "},
      {"dataset.category_id", "smallint(6) NOT NULL 1 "},
      {"dataset.project_id", "int(11) NOT NULL 0 "},
      {"dataset.owner_id", "int(11) NOT NULL 0 "},
      {"dataset.creator", "int(11) NOT NULL 0 "},
      {"dataset.status", "smallint(6) NOT NULL 1 "},
      {"dataset.create_at", "bigint(20) NULL NULL "},
      {"dataset.update_at", "bigint(20) NULL NULL "},
      {"dataset_detail.detail_id", "int(11) NOT NULL - auto_increment"},
      {"dataset_detail.dataset_id", "int(11) NOT NULL 0 "},
      {"dataset_detail.access_url", "varchar(200) NULL NULL "},
      {"dataset_detail.file_size", "bigint(20) NULL NULL "},
      {"dataset_detail.file_md5", "varchar(64) NULL NULL "},
      {"dataset_detail.create_at", "bigint(20) NULL NULL "},
      {"dataset_detail.update_at", "bigint(20) NULL NULL "},
      {"file_manager.file_id", "int(11) NOT NULL - auto_increment"},
      {"file_manager.file_name", "varchar(200) NULL NULL "},
      {"file_manager.access_url", "varchar(400) NULL NULL "},
      {"file_manager.scene", "varchar(40) NULL NULL "},
      {"file_manager.dataset_id", "int(11) NULL 0 "},
      {"file_manager.file_size", "bigint(20) NULL NULL "},
      {"file_manager.file_md5", "varchar(64) NULL NULL "},
      {"file_manager.creator", "int(11) NULL NULL "},
      {"file_manager.create_at", "bigint(20) NULL NULL "},
      {"file_manager.update_at", "bigint(20) NULL NULL "},
      {"filedock_received.transaction_id", "varbinary(255) NOT NULL - "},
      {"filedock_received.received_at", "datetime(3) NOT NULL - "},
  };
  // Compares the whole map, so an unexpected table or column fails here too.
  EXPECT_EQ(Columns(), expected);
  EXPECT_EQ(Indexes(), kDeclaredIndexes);
  std::map<std::string, std::string> primary;
  for (const Row& r : Query("SELECT TABLE_NAME, COLUMN_NAME FROM INFORMATION_SCHEMA.STATISTICS "
                            "WHERE TABLE_SCHEMA = ? AND INDEX_NAME = 'PRIMARY'",
                            {db_name_})) {
    // The key is the table alone, which fits since each primary key has one column; a further
    // column would overwrite the first.
    primary[*r[0]] = *r[1];
  }
  EXPECT_EQ(primary, (std::map<std::string, std::string>{
                         {"dataset", "dataset_id"},
                         {"dataset_detail", "detail_id"},
                         {"file_manager", "file_id"},
                         {"filedock_received", "transaction_id"},
                     }));

  // A second run changes nothing and warns about nothing.
  ASSERT_TRUE(engine_->Sync());
  EXPECT_EQ(Columns(), expected);
  EXPECT_EQ(Indexes(), kDeclaredIndexes);
  EXPECT_TRUE(warnings_.empty());
}

TEST_F(DbTest, SyncRepairsADriftedSchema) {
  ASSERT_TRUE(engine_->Sync());
  // Stored before the schema is damaged, to show at the end that the repair altered the table in
  // place and did not recreate it.
  Exec("INSERT INTO file_manager (file_name, creator) VALUES ('kept', 7)");
  // Nobody declared this index, and Sync must remove it: the later comparison allows declared ones
  // only.
  Exec("CREATE INDEX IDX_by_hand ON file_manager (scene)");
  // Narrower than the declared 200, so Sync has to widen it again.
  Exec("ALTER TABLE file_manager MODIFY file_name VARCHAR(20) NULL");
  Exec("ALTER TABLE file_manager DROP COLUMN file_md5");
  Exec("DROP INDEX IDX_file_manager_dataset_id ON file_manager");
  // The right name over the wrong column: comparing names alone would miss it, so Sync must
  // rebuild the index on dataset_id.
  Exec("CREATE INDEX IDX_file_manager_dataset_id ON file_manager (scene)");
  Exec("DROP INDEX IDX_dataset_creator ON dataset");
  // Right name and column but unique, which would refuse a second row by the same creator. Sync
  // must replace it with a plain index.
  Exec("CREATE UNIQUE INDEX IDX_dataset_creator ON dataset (creator)");
  Exec("ALTER TABLE dataset_detail MODIFY access_url VARCHAR(300) NULL");
  // A different type, int where bigint is declared, and not just another length. Sync leaves it
  // and reports it.
  Exec("ALTER TABLE dataset_detail MODIFY file_size INT NULL");

  ASSERT_TRUE(engine_->Sync());
  EXPECT_EQ(Indexes(), kDeclaredIndexes);
  auto columns = Columns();
  EXPECT_EQ(columns["file_manager.file_name"], "varchar(200) NULL NULL ");
  EXPECT_EQ(columns["file_manager.file_md5"], "varchar(64) NULL NULL ");
  EXPECT_EQ(columns["dataset_detail.access_url"], "varchar(300) NULL NULL ");  // not narrowed
  EXPECT_EQ(columns["dataset_detail.file_size"], "int(11) NULL NULL ");        // only warned
  // Just one warning, for the changed type: the column left at 300 characters holds everything the
  // declared 200 would and is passed over in silence.
  ASSERT_EQ(warnings_.size(), 1u);
  EXPECT_NE(warnings_[0].find("file_size"), std::string::npos);
  auto rows = Query("SELECT file_name, creator FROM file_manager");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(*rows[0][0], "kept");
}

TEST_F(DbTest, SyncFailsWithoutAServer) {
  // Building the engine succeeds with nothing listening at that address, so it does not connect
  // yet; the failure comes with the first real work.
  auto engine = NewDbConnection("mysql", "root@tcp(127.0.0.1:1)/db?timeout=2s");
  ASSERT_TRUE(engine);
  EXPECT_FALSE((*engine)->Sync());
}

TEST_F(DbTest, GetDatasetByIdFindsTheRowOrReportsItMissing) {
  ASSERT_TRUE(engine_->Sync());
  Exec(
      "INSERT INTO dataset (dataset_name, dataset_desc, project_id, owner_id, create_at) "
      "VALUES (?, ?, ?, ?, ?)",
      {std::string("images"), std::string("多语言 'quoted'"), std::int64_t{3}, std::int64_t{4},
       std::int64_t{1700000000}});
  auto id = std::stoll(*Query("SELECT MAX(dataset_id) FROM dataset")[0][0]);

  auto found = engine_->GetDatasetById(id);
  ASSERT_TRUE(found) << found.error().message();
  // Fields not set here keep the defaults of Dataset, which must agree with what the table fills
  // in for the columns the INSERT left out.
  Dataset expected;
  expected.DatasetId = id;
  expected.DatasetName = "images";
  expected.DatasetDesc = "多语言 'quoted'";
  expected.ProjectId = 3;
  expected.OwnerId = 4;
  expected.CreateAt = 1700000000;
  EXPECT_EQ(*found, expected);  // NULLs read as empty or zero, defaults applied

  // id was the highest in the table, so the next one cannot exist.
  auto missing = engine_->GetDatasetById(id + 1);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), kDatasetNotFound);
  EXPECT_TRUE(IsDatasetNotFound(missing.error()));
  EXPECT_EQ(ClassOf(missing.error()), DbErrorClass::kNotFound);
}

// Stores other than the engine make their errors with ErrorOfClass; the
// engine's own are classed in the tests around.
TEST(DbErrorClassTest, ErrorOfClassIsOfThatClass) {
  // Sends each class through construction and back, so a class that ErrorOfClass could not express
  // would come out as another one.
  for (DbErrorClass c : {DbErrorClass::kNotRun, DbErrorClass::kMayHaveRun, DbErrorClass::kLostRace,
                         DbErrorClass::kRefused, DbErrorClass::kNotFound, DbErrorClass::kOther}) {
    EXPECT_EQ(ClassOf(ErrorOfClass(c, "x")), c) << static_cast<int>(c);
  }
  EXPECT_EQ(DatasetNotFoundError().message(), kDatasetNotFound);
}

// The server's answers by number, as a Galera cluster gives them too: a
// node not ready (1047) ran nothing; a statement or transaction aborted for
// a racing one (certification: 1213) lost a race, whatever path it took.
TEST(DbErrorClassTest, ServerAnswersByNumber) {
  using norv::base::ErrorKind;
  // Codes 1047 and 1213 appear with two kinds each and give the same class, so the number wins
  // over the kind. A lock wait timeout (1205) counts as a lost race and a value too long (1406) as
  // refused. After a connection lost during the query (2013) nobody knows whether it ran.
  const struct {
    std::uint64_t code;
    ErrorKind kind;
    DbErrorClass expected;
  } cases[] = {
      {1047, ErrorKind::kOther, DbErrorClass::kNotRun},
      {1047, ErrorKind::kUnavailable, DbErrorClass::kNotRun},
      {1213, ErrorKind::kOther, DbErrorClass::kLostRace},
      {1213, ErrorKind::kUnavailable, DbErrorClass::kLostRace},
      {1205, ErrorKind::kOther, DbErrorClass::kLostRace},
      {1406, ErrorKind::kOther, DbErrorClass::kRefused},
      {2013, ErrorKind::kOther, DbErrorClass::kMayHaveRun},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ClassOf(internal::MariaDbError("x", c.code, c.kind)), c.expected)
        << c.code << " " << static_cast<int>(c.kind);
  }
}

TEST_F(DbTest, GetDatasetByIdWithoutTheTableReturnsTheDriverError) {
  // Sync was not called, so the table does not exist and the server answers 1146. That must reach
  // the caller and not be mistaken for a missing row.
  auto missing = engine_->GetDatasetById(1);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("1146"), std::string::npos);
}

// GetDatasetsByIds keeps what it finds for GetCachedDatasets, within the
// cache's time to live and size; a miss is never kept.
TEST_F(DbTest, DatasetCacheKeepsWhatWasFoundForItsTimeToLive) {
  using namespace std::chrono_literals;
  ASSERT_TRUE(engine_->Sync());
  engine_->SetDatasetCache(500ms, 2);
  // Reduces a result to id and category, the one column that the test changes, so that old and new
  // readings can be told apart.
  auto category = [](const std::map<std::int64_t, Dataset>& found) {
    std::map<std::int64_t, std::int64_t> out;
    for (const auto& [id, d] : found) out[id] = d.CategoryId;
    return out;
  };
  using Categories = std::map<std::int64_t, std::int64_t>;
  const std::vector<std::int64_t> all = {1, 2, 3};
  Exec(
      "INSERT INTO dataset (dataset_id, dataset_name, category_id) VALUES (1, 'a', 10), (2, 'b', "
      "20)");
  // Rows 1 and 2 are in the table but were not read through the engine yet, so the cache lookup
  // must not go to the database itself.
  EXPECT_EQ(category(engine_->GetCachedDatasets(all)), Categories{});

  const std::vector<std::int64_t> first = {1, 3};
  ASSERT_TRUE(engine_->GetDatasetsByIds(first));
  // Of the ids asked for, 1 was found and 3 was not. Row 2 exists but was not asked for, so 1
  // alone is kept.
  EXPECT_EQ(category(engine_->GetCachedDatasets(all)), (Categories{{1, 10}}));

  // 3, missed before, is read again and found once created.
  Exec("INSERT INTO dataset (dataset_id, dataset_name, category_id) VALUES (3, 'c', 30)");
  Exec("UPDATE dataset SET category_id = 11 WHERE dataset_id = 1");
  EXPECT_EQ(category(engine_->GetCachedDatasets(all)), (Categories{{1, 10}})) << "as read";
  const std::vector<std::int64_t> missed = {3};
  auto read = engine_->GetDatasetsByIds(missed);
  ASSERT_TRUE(read);
  EXPECT_EQ(category(*read), (Categories{{3, 30}}));
  // The cache now holds its limit of two. The lookups up to the sleep count on being done within
  // 500 ms of the reads they rely on.
  EXPECT_EQ(category(engine_->GetCachedDatasets(all)), (Categories{{1, 10}, {3, 30}}));

  // Full: the oldest kept goes.
  const std::vector<std::int64_t> second = {2};
  ASSERT_TRUE(engine_->GetDatasetsByIds(second));
  // Adding 2 to a full cache pushes out 1, which was read first, and keeps 3.
  EXPECT_EQ(category(engine_->GetCachedDatasets(all)), (Categories{{2, 20}, {3, 30}}));

  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(category(engine_->GetCachedDatasets(all)), Categories{}) << "expired";

  // A time to live of zero turns the cache off: the read below finds all three rows and still none
  // is kept.
  engine_->SetDatasetCache(0ms, 2);
  ASSERT_TRUE(engine_->GetDatasetsByIds(all));
  EXPECT_EQ(category(engine_->GetCachedDatasets(all)), Categories{}) << "off";
}

TEST_F(DbTest, InsertStoresEveryFieldAndStampsTimes) {
  ASSERT_TRUE(engine_->Sync());
  FileManager row;
  row.FileId = 999;  // ignored
  row.FileName = "a'b\"; DROP TABLE file_manager; --";
  // Exactly the width of the column, so the longest permitted value must go in uncut.
  row.AccessUrl = std::string(400, 'u');
  row.Scene = "scene";
  row.DatasetId = 5;
  // 2 to the power of 40 does not fit in 32 bits, so it would be damaged if it passed through an
  // int anywhere on the way.
  row.FileSize = 1ll << 40;
  row.FileMd5 = "d41d8cd98f00b204e9800998ecf8427e";
  row.Creator = 9;
  std::int64_t before = std::time(nullptr);
  ASSERT_TRUE(engine_->InsertFileManager(row));
  // The insert writes the generated id and the times back into the caller's row, which the
  // comparison with the stored row below relies on.
  EXPECT_GT(row.FileId, 0);
  EXPECT_NE(row.FileId, 999);
  EXPECT_GE(row.CreateAt, before);
  EXPECT_EQ(row.UpdateAt, row.CreateAt);

  auto rows = Query(
      "SELECT file_id, file_name, access_url, scene, dataset_id, file_size, "
      "file_md5, creator, create_at, update_at FROM file_manager");
  ASSERT_EQ(rows.size(), 1u);
  const Row& r = rows[0];
  EXPECT_EQ(std::stoll(*r[0]), row.FileId);
  EXPECT_EQ(*r[1], row.FileName);
  EXPECT_EQ(*r[2], row.AccessUrl);
  EXPECT_EQ(*r[3], row.Scene);
  EXPECT_EQ(*r[4], "5");
  EXPECT_EQ(*r[5], std::to_string(row.FileSize));
  EXPECT_EQ(*r[6], row.FileMd5);
  EXPECT_EQ(*r[7], "9");
  EXPECT_EQ(std::stoll(*r[8]), row.CreateAt);
  EXPECT_EQ(std::stoll(*r[9]), row.UpdateAt);

  row.Scene = std::string(41, 's');  // longer than the column
  // The value must be refused and not cut to 40 characters and stored.
  EXPECT_FALSE(engine_->InsertFileManager(row));
}

// Each call records its rows once per transaction id: the rows whose id
// is new (the first of those that share one) and every row without an id.
TEST_F(DbTest, InsertFileManagersOnceInsertsEachIdOnce) {
  ASSERT_TRUE(engine_->Sync());
  // The calls share one database and run in order, so each builds on the ids recorded before it.
  // In the second, "a" is known, "c" is new, the repeated "c" is a duplicate, and both rows
  // without an id go in: false, true, true, false, true.
  const struct {
    const char* name;
    std::vector<std::string> ids;  // one row each, named "<name>-<place>"
    std::vector<bool> inserted;
  } calls[] = {
      {"new", {"a", "b"}, {true, true}},
      {"repeated and without", {"a", "c", "", "c", ""}, {false, true, true, false, true}},
      {"told apart by bytes", {"A", "a ", "b"}, {true, true, false}},
      {"none new", {"a", "b", "c"}, {false, false, false}},
  };
  std::vector<std::string> want;
  for (const auto& c : calls) {
    SCOPED_TRACE(c.name);
    std::vector<FileManager> rows(c.ids.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
      rows[i].FileName = fmt::format("{}-{}", c.name, i);
      // Collects the expected names in insertion order, which the query by file_id below must
      // reproduce.
      if (c.inserted[i]) want.push_back(rows[i].FileName);
    }
    const std::int64_t before = std::time(nullptr);
    auto got = engine_->InsertFileManagersOnce(c.ids, rows);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.inserted);
    for (std::size_t i = 0; i < rows.size(); ++i) {
      // Only inserted rows are stamped. A skipped one keeps the CreateAt it was built with, which
      // lies before the start of the call.
      EXPECT_EQ(rows[i].CreateAt >= before, c.inserted[i]) << i;
    }
  }
  std::vector<std::string> names;
  for (const Row& r : Query("SELECT file_name FROM file_manager ORDER BY file_id")) {
    names.push_back(*r[0]);
  }
  EXPECT_EQ(names, want);
  // The window of one minute is in UTC, so an arrival time recorded in local time would fall
  // outside it wherever the two differ.
  auto ids = Query(
      "SELECT transaction_id FROM filedock_received WHERE received_at > UTC_TIMESTAMP(3) - "
      "INTERVAL 1 MINUTE AND received_at <= UTC_TIMESTAMP(3) ORDER BY transaction_id");
  std::vector<std::string> recorded;
  for (const Row& r : ids) recorded.push_back(*r[0]);
  // Byte order puts capitals before small letters and a shorter id before its own extension. The
  // empty id was not recorded.
  EXPECT_EQ(recorded, (std::vector<std::string>{"A", "a", "a ", "b", "c"}));

  // "x" was never stored and the empty string stands for no id, so neither may come back.
  const std::vector<std::string> asked = {"a", "x", "", "A"};
  auto present = engine_->GetReceivedIds(asked);
  ASSERT_TRUE(present) << present.error().message();
  EXPECT_EQ(*present, (std::set<std::string>{"a", "A"}));
}

// Values reach the one round trip as literals: quotes, backslashes, NUL
// bytes, multi-byte text and SQL of their own are stored byte for byte, ids
// (VARBINARY) even when they are not UTF-8.
TEST_F(DbTest, InsertFileManagersOnceStoresValuesByteForByte) {
  ASSERT_TRUE(engine_->Sync());
  using namespace std::string_literals;
  // The s suffix keeps the whole literal, NUL bytes included; a plain C string would end at the
  // first one.
  const std::vector<std::string> texts = {
      "it's \"quoted\"",          "back\\slash\\' and \\\\",         "nul\0inside\0"s,
      "多语言 文件名 🙂", "'); DROP TABLE file_manager; --", "\x1a\r\n\t%_`",
  };
  std::vector<std::string> ids = texts;
  ids.push_back("\xff\xfe\x5c\x27\x00\xbf"s);  // not UTF-8
  // One row more than there are texts, for the extra id. Taking the texts at offsets 0, 1 and 2
  // puts each of them into each of the three columns: row 6 gets texts 0, 1 and 2.
  std::vector<FileManager> rows(ids.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const std::string& text = texts[i % texts.size()];
    rows[i].FileName = text;
    rows[i].AccessUrl = texts[(i + 1) % texts.size()];
    rows[i].Scene = fmt::format("{}", i);
    rows[i].FileMd5 = texts[(i + 2) % texts.size()];
    // Runs from 0 down to -6, so the sign has to survive the trip as a literal too.
    rows[i].FileSize = -static_cast<std::int64_t>(i);
  }
  auto got = engine_->InsertFileManagersOnce(ids, rows);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, std::vector<bool>(ids.size(), true));

  auto stored = Query(
      "SELECT file_name, access_url, scene, file_md5, file_size FROM file_manager "
      "ORDER BY file_id");
  ASSERT_EQ(stored.size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(*stored[i][0], rows[i].FileName);
    EXPECT_EQ(*stored[i][1], rows[i].AccessUrl);
    EXPECT_EQ(*stored[i][2], rows[i].Scene);
    EXPECT_EQ(*stored[i][3], rows[i].FileMd5);
    EXPECT_EQ(*stored[i][4], std::to_string(rows[i].FileSize));
  }
  auto present = engine_->GetReceivedIds(ids);
  ASSERT_TRUE(present) << present.error().message();
  EXPECT_EQ(*present, std::set<std::string>(ids.begin(), ids.end()));
  // Counted apart from the lookup above, which would not notice rows stored beyond the ids it
  // asked about.
  EXPECT_EQ(Query("SELECT COUNT(*) FROM filedock_received")[0][0], std::to_string(ids.size()));
}

// What InsertFileManagersOnce refuses records nothing: neither a row nor
// an id.
TEST_F(DbTest, InsertFileManagersOnceRefusedRecordsNothing) {
  ASSERT_TRUE(engine_->Sync());
  // In the first case the first row is valid and the second has a name of 201 characters for a
  // column of 200, so the refusal must undo the good row and its id too. The other two are not
  // classed as refused by the server.
  const struct {
    const char* name;
    std::vector<std::string> ids;
    std::string second_name;  // of the second of two rows
    bool refused_by_server;
  } cases[] = {
      {"a value too long", {"x", "y"}, std::string(201, 'n'), true},
      {"an id too long", {"x", std::string(kMaxTransactionIdBytes + 1, 'i')}, "ok", false},
      {"ids and rows in other numbers", {"x"}, "ok", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<FileManager> rows(2);
    rows[0].FileName = "ok";
    rows[1].FileName = c.second_name;
    auto got = engine_->InsertFileManagersOnce(c.ids, rows);
    ASSERT_FALSE(got);
    EXPECT_EQ(ClassOf(got.error()) == DbErrorClass::kRefused, c.refused_by_server)
        << got.error().message();
    // The caller must be able to rely on nothing having been stored, and this class would leave
    // that open.
    EXPECT_NE(ClassOf(got.error()), DbErrorClass::kMayHaveRun);
    EXPECT_EQ(Query("SELECT COUNT(*) FROM file_manager")[0][0], "0");
    EXPECT_EQ(Query("SELECT COUNT(*) FROM filedock_received")[0][0], "0");
  }
}

TEST_F(DbTest, PruneReceivedDeletesOnlyIdsOlderThanTheWindowInBatches) {
  ASSERT_TRUE(engine_->Sync());
  for (int i = 0; i < 5; ++i) {
    Exec("INSERT INTO filedock_received VALUES (?, UTC_TIMESTAMP(3) - INTERVAL 2 HOUR)",
         {fmt::format("old-{}", i)});
  }
  // Fifty minutes is just inside the window of one hour, so this id must survive; the five before
  // it are two hours old.
  Exec("INSERT INTO filedock_received VALUES ('almost', UTC_TIMESTAMP(3) - INTERVAL 50 MINUTE)");
  Exec("INSERT INTO filedock_received VALUES ('new', UTC_TIMESTAMP(3))");
  std::vector<std::uint64_t> batches;
  for (;;) {
    auto pruned = engine_->PruneReceived(std::chrono::hours(1), 2);
    ASSERT_TRUE(pruned) << pruned.error().message();
    batches.push_back(*pruned);
    // A batch below the limit means that nothing old is left. Five ids in batches of two give 2, 2
    // and 1, and the loop stops at the 1.
    if (*pruned < 2) break;
  }
  EXPECT_EQ(batches, (std::vector<std::uint64_t>{2, 2, 1}));
  std::vector<std::string> left;
  for (const Row& r : Query("SELECT transaction_id FROM filedock_received ORDER BY 1")) {
    left.push_back(*r[0]);
  }
  EXPECT_EQ(left, (std::vector<std::string>{"almost", "new"}));
  // Refreshes the server's statistics for the table, so that an estimate drawn from them reflects
  // the two ids left and not the deleted ones.
  Exec("ANALYZE TABLE filedock_received");
  auto estimate = engine_->EstimateReceivedIds();
  ASSERT_TRUE(estimate) << estimate.error().message();
  EXPECT_EQ(*estimate, 2u);
}

TEST_F(DbTest, ManyThreadsShareThePool) {
  ASSERT_TRUE(engine_->Sync());
  constexpr int kThreads = 64, kRowsEach = 10;
  std::atomic<int> failures = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRowsEach; ++i) {
        FileManager row;
        row.FileName = fmt::format("t{}-{}", t, i);
        row.DatasetId = t;
        // Failures are counted in an atomic and checked after the join, so that a thread goes on
        // with its other rows whatever happens to one.
        if (!engine_->InsertFileManager(row) || row.FileId <= 0) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, 0);
  EXPECT_LE(engine_->open_connections(), kThreads);
  auto rows = Query(
      "SELECT COUNT(*), COUNT(DISTINCT file_id), COUNT(DISTINCT file_name) "
      "FROM file_manager");
  ASSERT_EQ(rows.size(), 1u);
  std::string total = std::to_string(kThreads * kRowsEach);
  // 64 threads with 10 rows each make 640. The three equal counts show that no row was lost, no id
  // was given twice and no name was stored twice.
  EXPECT_EQ(rows[0], (Row{total, total, total}));
}

TEST_F(DbTest, PoolNeverOpensMoreThanItsLimit) {
  auto dsn = ParseDsn(dsn_);
  ASSERT_TRUE(dsn);
  // Twelve threads compete for three connections, so most of them have to wait in Acquire for one
  // to be released.
  internal::Pool pool(*dsn, 3);
  std::atomic<int> in_use = 0, most = 0, failures = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 12; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 5; ++i) {
        auto conn = pool.Acquire();
        if (!conn) {
          ++failures;
          continue;
        }
        // Counts a connection as used only between Acquire and Release. The decrement comes before
        // the release; the other way round, a waiting thread could take the connection first and
        // push the count to 4 with the pool at its limit.
        int now = ++in_use;
        // Raises the maximum without a lock: a failed exchange loads the current value into seen,
        // and the loop ends once the maximum is at least now.
        for (int seen = most; now > seen && !most.compare_exchange_weak(seen, now);) {
        }
        // Holds the connection for two milliseconds so that the threads truly overlap; with
        // instant queries the limit might never be reached.
        if (!(*conn)->Query("SELECT SLEEP(0.002)", {})) ++failures;
        --in_use;
        pool.Release(std::move(*conn));
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, 0);
  EXPECT_LE(most, 3);
  EXPECT_LE(pool.open_count(), 3);
}

TEST_F(DbTest, ReplacesConnectionsThatTheServerClosed) {
  ASSERT_TRUE(engine_->Sync());
  // Without an open connection in the pool there would be nothing to kill, and the test would pass
  // without showing anything.
  ASSERT_GT(engine_->open_connections(), 0);
  // Leaves out the connection that runs this query, which the test still needs for the KILL
  // statements.
  for (const Row& r : Query("SELECT ID FROM INFORMATION_SCHEMA.PROCESSLIST "
                            "WHERE DB = ? AND ID <> CONNECTION_ID()",
                            {db_name_})) {
    // The id is a number read from the server, not outside input.
    Exec(fmt::format("KILL CONNECTION {}", std::stoll(*r[0])));
  }
  // A killed connection may linger in the list for a moment, so this polls until none is left, for
  // up to 100 rounds of 20 ms, about two seconds.
  for (int i = 0; i < 100 && !Query("SELECT ID FROM INFORMATION_SCHEMA.PROCESSLIST "
                                    "WHERE DB = ? AND ID <> CONNECTION_ID()",
                                    {db_name_})
                                  .empty();
       ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  FileManager row;
  // The connection waiting in the pool is dead by now. The insert must get a working one without
  // the caller seeing an error.
  EXPECT_TRUE(engine_->InsertFileManager(row));
  EXPECT_FALSE(engine_->GetDatasetById(1));  // not found, but no connection error
  EXPECT_EQ(engine_->GetDatasetById(1).error().message(), kDatasetNotFound);
}

TEST_F(DbTest, EchoPrintsStatementsWithArgumentsOnlyWhenOn) {
  ASSERT_TRUE(engine_->Sync());
  // Nothing has turned the echo on yet, so this also pins down that it is off by default.
  testing::internal::CaptureStdout();
  (void)engine_->GetDatasetById(42);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

  engine_->ShowSql(true);
  testing::internal::CaptureStdout();
  (void)engine_->GetDatasetById(42);
  FileManager row;
  row.FileName = "echoed";
  (void)engine_->InsertFileManager(row);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("[SQL] SELECT"), std::string::npos) << out;
  // The arguments are printed apart from the statement, a number bare in brackets and text in
  // quotes, as the check for "echoed" shows.
  EXPECT_NE(out.find("[42]"), std::string::npos) << out;
  EXPECT_NE(out.find("[SQL] INSERT INTO `file_manager`"), std::string::npos) << out;
  EXPECT_NE(out.find("\"echoed\""), std::string::npos) << out;
}

// A ping asks the server without a table and is never echoed; without a
// server it fails.
TEST_F(DbTest, PingAnswersOnlyWhileTheServerIsThere) {
  // Turned on so that the empty output below means that the ping is left out of the echo, and not
  // that the echo was off.
  engine_->ShowSql(true);
  testing::internal::CaptureStdout();
  auto ping = engine_->Ping();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_TRUE(ping) << ping.error().message();
  // No Sync ran before, so the ping opened the engine's first connection; a count of one shows
  // that it is still open.
  EXPECT_EQ(engine_->open_connections(), 1) << "the ping's connection goes back to the pool";

  auto nowhere = NewDbConnection("mysql", "root@tcp(127.0.0.1:1)/db?timeout=2s");
  ASSERT_TRUE(nowhere);
  EXPECT_FALSE((*nowhere)->Ping());
}

TEST_F(DbTest, EchoAbridgesLongArguments) {
  ASSERT_TRUE(engine_->Sync());
  engine_->ShowSql(true);
  FileManager row;
  // 10 << 20 is 10485760 bytes, the number that the abridged echo has to name.
  row.FileName = std::string(10 << 20, 'n');  // the table refuses it; the echo comes first
  testing::internal::CaptureStdout();
  (void)engine_->InsertFileManager(row);
  const std::string out = testing::internal::GetCapturedStdout();
  // Bounds the whole output, statement included: the value may take up only its first 256
  // characters, an ellipsis and its size in bytes.
  EXPECT_LT(out.size(), 1024u);
  EXPECT_NE(out.find("\"" + std::string(256, 'n') + "\u2026(10485760 bytes)\""), std::string::npos)
      << out.substr(0, 1024);
}

}  // namespace
}  // namespace filedock::model
