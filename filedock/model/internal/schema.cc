/*
 * Brings the tables of the current MySQL or MariaDB database into line with a declared list,
 * through whatever SqlRunner the caller passes. SyncTable looks a table up: a missing one is
 * created whole, an existing one has its columns compared first and its indexes second, both
 * against INFORMATION_SCHEMA. Columns are added or widened but never dropped, and other
 * differences are only warned about; indexes are made to match exactly. No state is kept between
 * calls, and the first failing statement ends the run with its error. The table of received ids is
 * created separately and is not compared.
 */
#include "filedock/model/internal/schema.h"

#include <algorithm>
#include <charconv>
#include <map>
#include <optional>

#include <fmt/format.h>

#include "filedock/model/db.h"

namespace filedock::model::internal {
namespace {

// Column and type names are compared in lower case on both sides. The unsigned char parameter
// matters: std::tolower is undefined for negative values other than EOF.
std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// SyncIndexes finds an index again by this name, so changing the format makes it drop and rebuild
// the declared indexes. Column owner_id of dataset gives IDX_dataset_owner_id.
std::string IndexName(const TableDef& t, const ColumnDef& c) {
  return fmt::format("IDX_{}_{}", t.name, c.name);
}

std::string ColumnSql(const ColumnDef& c) {
  std::string sql =
      fmt::format("{} {} {}", Quote(c.name), c.type, c.nullable ? "NULL" : "NOT NULL");
  // Spliced in as it stands, so a text default would have to bring its own SQL quotes. category_id
  // becomes `category_id` SMALLINT NOT NULL DEFAULT 1.
  if (c.default_value) sql += fmt::format(" DEFAULT {}", c.default_value);
  if (c.primary_auto) sql += " AUTO_INCREMENT";
  return sql;
}

// "VARCHAR(200)" -> {"varchar", 200}; "BIGINT" -> {"bigint", none}.
struct SqlType {
  std::string name;
  std::optional<long> length;
};
// With no parenthesis, find gives npos and substr keeps the whole text. from_chars stops at the
// first non-digit, so "DECIMAL(10,2)" would yield length 10.
SqlType ParseType(std::string_view type) {
  SqlType t{Lower(type.substr(0, type.find('('))), std::nullopt};
  if (auto open = type.find('('); open != std::string_view::npos) {
    long n = 0;
    std::string_view digits = type.substr(open + 1);
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (ec == std::errc()) t.length = n;
  }
  return t;
}

norv::base::Status CreateIndex(SqlRunner& sql, const TableDef& t, const ColumnDef& c) {
  auto r = sql.Exec(fmt::format("CREATE INDEX {} ON {} ({})", Quote(IndexName(t, c)), Quote(t.name),
                                Quote(c.name)),
                    {});
  if (!r) return norv::base::Fail(r.error());
  return {};
}

norv::base::Status DropIndex(SqlRunner& sql, const TableDef& t, const std::string& index) {
  auto r = sql.Exec(fmt::format("DROP INDEX {} ON {}", Quote(index), Quote(t.name)), {});
  if (!r) return norv::base::Fail(r.error());
  return {};
}

// If an index fails after the table was made, the table stays; the next SyncTable then takes the
// comparing path and adds the missing indexes.
norv::base::Status CreateTable(SqlRunner& sql, const TableDef& t) {
  std::string body;
  const char* primary = nullptr;
  for (const ColumnDef& c : t.columns) {
    if (!body.empty()) body += ", ";
    body += ColumnSql(c);
    if (c.primary_auto) primary = c.name;
  }
  // The key has to be in the same statement, because the server refuses an AUTO_INCREMENT column
  // that is not a key. Only one column per table can be primary_auto.
  if (primary) body += fmt::format(", PRIMARY KEY ({})", Quote(primary));
  auto r = sql.Exec(fmt::format("CREATE TABLE IF NOT EXISTS {} ({}) ENGINE=InnoDB "
                                "DEFAULT CHARSET=utf8mb4",
                                Quote(t.name), body),
                    {});
  if (!r) return norv::base::Fail(r.error());
  for (const ColumnDef& c : t.columns) {
    if (!c.index) continue;
    if (auto st = CreateIndex(sql, t, c); !st) return st;
  }
  return {};
}

norv::base::Status SyncColumns(SqlRunner& sql, const TableDef& t) {
  auto rows = sql.Query(
      "SELECT COLUMN_NAME, DATA_TYPE, CHARACTER_MAXIMUM_LENGTH, IS_NULLABLE "
      "FROM INFORMATION_SCHEMA.COLUMNS WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = ?",
      {std::string(t.name)});
  if (!rows) return norv::base::Fail(rows.error());
  // Points into rows, which must stay alive and unchanged while the map is used.
  std::map<std::string, const Row*> existing;
  for (const Row& row : *rows) existing[Lower(row[0].value_or(""))] = &row;

  for (const ColumnDef& c : t.columns) {
    auto it = existing.find(Lower(c.name));
    if (it == existing.end()) {
      // Adds the column without its index; SyncIndexes creates that afterwards.
      auto r = sql.Exec(fmt::format("ALTER TABLE {} ADD {}", Quote(t.name), ColumnSql(c)), {});
      if (!r) return norv::base::Fail(r.error());
      continue;
    }
    const Row& row = *it->second;
    SqlType declared = ParseType(c.type);
    std::string type = Lower(row[1].value_or(""));
    // The length is NULL for non-character types and reads as 0, which is harmless because only
    // varchar looks at it.
    long length = row[2] ? std::atol(row[2]->c_str()) : 0;
    if (type != declared.name) {
      // A different type is left for an operator, since converting could lose data.
      sql.Warn(
          fmt::format("table {} column {} has type {}, declared {}", t.name, c.name, type, c.type));
    } else if (type == "varchar" && declared.length && length < *declared.length) {
      // Widens only: an existing VARCHAR(200) declared as VARCHAR(400) is modified, while a longer
      // one is kept so that no value is cut. MODIFY replaces the whole definition, so ColumnSql
      // restates the default too, which would otherwise be lost.
      auto r =
          sql.Exec(fmt::format("ALTER TABLE {} MODIFY COLUMN {}", Quote(t.name), ColumnSql(c)), {});
      if (!r) return norv::base::Fail(r.error());
    }
    bool nullable = row[3].value_or("") == "YES";
    if (nullable != c.nullable && !c.primary_auto) {
      sql.Warn(fmt::format("table {} column {} is {}, declared {}", t.name, c.name,
                           nullable ? "NULL" : "NOT NULL", c.nullable ? "NULL" : "NOT NULL"));
    }
  }
  return {};
}

// Drops every index except the primary key that is not declared, including ones added by hand. An
// index to be kept must be declared in the table's columns.
norv::base::Status SyncIndexes(SqlRunner& sql, const TableDef& t) {
  auto rows = sql.Query(
      "SELECT INDEX_NAME, NON_UNIQUE, COLUMN_NAME FROM INFORMATION_SCHEMA.STATISTICS "
      "WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = ? ORDER BY INDEX_NAME, SEQ_IN_INDEX",
      {std::string(t.name)});
  if (!rows) return norv::base::Fail(rows.error());
  struct Found {
    bool unique = false;
    std::vector<std::string> columns;
  };
  std::map<std::string, Found> found;
  // One row comes per indexed column, so an index over two columns fills its entry in two passes,
  // in key order thanks to SEQ_IN_INDEX.
  for (const Row& row : *rows) {
    std::string name = row[0].value_or("");
    if (name == "PRIMARY") continue;
    Found& f = found[name];
    f.unique = row[1].value_or("1") == "0";
    f.columns.push_back(Lower(row[2].value_or("")));
  }
  std::map<std::string, const ColumnDef*> declared;
  for (const ColumnDef& c : t.columns) {
    if (c.index) declared[IndexName(t, c)] = &c;
  }
  // Drops come before creations because a wrong index may hold a declared name.
  // IDX_dataset_owner_id over (owner_id, status) is dropped here and created again below over
  // owner_id alone.
  for (const auto& [name, f] : found) {
    auto it = declared.find(name);
    bool matches = it != declared.end() && !f.unique &&
                   f.columns == std::vector<std::string>{Lower(it->second->name)};
    if (matches) continue;
    if (auto st = DropIndex(sql, t, name); !st) return st;
  }
  // found still describes the state before the drops, so the same test is repeated: a name being
  // present is not enough to skip it.
  for (const auto& [name, c] : declared) {
    auto it = found.find(name);
    if (it != found.end() && !it->second.unique &&
        it->second.columns == std::vector<std::string>{Lower(c->name)}) {
      continue;
    }
    if (auto st = CreateIndex(sql, t, *c); !st) return st;
  }
  return {};
}

}  // namespace

std::string Quote(std::string_view name) {
  std::string out = "`";
  for (char c : name) {
    if (c == '`') out += '`';
    out += c;
  }
  return out + "`";
}

// Built once, on first use. Editing an entry changes live databases at the next sync: clearing
// index drops that index, while removing a column leaves it in place.
const std::vector<TableDef>& DeclaredTables() {
  static const std::vector<TableDef> tables = {
      {"dataset",
       {
           {"dataset_id", "INT(11)", false, nullptr, true},
           {"dataset_name", "VARCHAR(200)", false, nullptr},
           {"dataset_desc", "VARCHAR(200)", true, nullptr},
           {"store_name", "VARCHAR(200)", true, nullptr},
           {"category_id", "SMALLINT", false, "1"},
           {"project_id", "INT(11)", false, "0", false, true},
           {"owner_id", "INT(11)", false, "0", false, true},
           {"creator", "INT(11)", false, "0", false, true},
           {"status", "SMALLINT", false, "1"},
           {"create_at", "BIGINT", true, nullptr},
           {"update_at", "BIGINT", true, nullptr},
       }},
      {"dataset_detail",
       {
           {"detail_id", "INT(11)", false, nullptr, true},
           {"dataset_id", "INT(11)", false, "0", false, true},
           {"access_url", "VARCHAR(200)", true, nullptr},
           {"file_size", "BIGINT", true, nullptr},
           {"file_md5", "VARCHAR(64)", true, nullptr},
           {"create_at", "BIGINT", true, nullptr},
           {"update_at", "BIGINT", true, nullptr},
       }},
      {"file_manager",
       {
           {"file_id", "INT(11)", false, nullptr, true},
           {"file_name", "VARCHAR(200)", true, nullptr},
           {"access_url", "VARCHAR(400)", true, nullptr},
           {"scene", "VARCHAR(40)", true, nullptr},
           {"dataset_id", "INT(11)", true, "0", false, true},
           {"file_size", "BIGINT", true, nullptr},
           {"file_md5", "VARCHAR(64)", true, nullptr},
           {"creator", "INT(11)", true, nullptr, false, true},
           {"create_at", "BIGINT", true, nullptr},
           {"update_at", "BIGINT", true, nullptr},
       }},
  };
  return tables;
}

norv::base::Status CreateReceivedTable(SqlRunner& sql) {
  // Binary: ids are compared byte for byte, never by a collation.
  auto r =
      sql.Exec(fmt::format("CREATE TABLE IF NOT EXISTS {} ("
                           "`transaction_id` VARBINARY({}) NOT NULL, "
                           "`received_at` DATETIME(3) NOT NULL, "
                           "PRIMARY KEY (`transaction_id`), "
                           "KEY `IDX_{}_received_at` (`received_at`)) ENGINE=InnoDB",
                           Quote(kReceivedTable), model::kMaxTransactionIdBytes, kReceivedTable),
               {});
  if (!r) return norv::base::Fail(r.error());
  return {};
}

// Columns go before indexes, as a new index may need a column just added. Schema statements commit
// by themselves, so a failure keeps the earlier changes, and a later call carries on from what it
// finds.
norv::base::Status SyncTable(SqlRunner& sql, const TableDef& t) {
  auto exists = sql.Query(
      "SELECT TABLE_NAME FROM INFORMATION_SCHEMA.TABLES "
      "WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = ?",
      {std::string(t.name)});
  if (!exists) return norv::base::Fail(exists.error());
  if (exists->empty()) return CreateTable(sql, t);
  if (auto st = SyncColumns(sql, t); !st) return st;
  return SyncIndexes(sql, t);
}

}  // namespace filedock::model::internal
