// The declared tables and the schema synchroniser. Internal to the model
// library.
#ifndef FILEDOCK_MODEL_INTERNAL_SCHEMA_H_
#define FILEDOCK_MODEL_INTERNAL_SCHEMA_H_

#include <string>
#include <vector>

#include "filedock/model/internal/connection.h"
#include "norv/base/error.h"

namespace filedock::model::internal {

struct ColumnDef {
  const char* name;
  const char* type;  // SQL type as declared, e.g. "VARCHAR(200)"
  bool nullable;
  const char* default_value;  // SQL literal, or nullptr for none
  bool primary_auto = false;  // primary key, auto-increment
  bool index = false;         // its own IDX_<table>_<column> index
};

struct TableDef {
  const char* name;
  std::vector<ColumnDef> columns;
};

// dataset, dataset_detail, file_manager.
const std::vector<TableDef>& DeclaredTables();

// What the synchroniser needs from the engine.
class SqlRunner {
 public:
  virtual ~SqlRunner() = default;
  virtual norv::base::Result<ExecResult> Exec(const std::string& sql, std::vector<Value> args) = 0;
  virtual norv::base::Result<std::vector<Row>> Query(const std::string& sql,
                                                     std::vector<Value> args) = 0;
  virtual void Warn(const std::string& text) = 0;
};

norv::base::Status SyncTable(SqlRunner& sql, const TableDef& table);

// The service's own bookkeeping of the transaction ids it has recorded,
// apart from the declared tables: created when missing, never altered.
// Its key is as wide as model::kMaxTransactionIdBytes.
inline constexpr char kReceivedTable[] = "filedock_received";
norv::base::Status CreateReceivedTable(SqlRunner& sql);

// `name` in backquotes, inner backquotes doubled.
std::string Quote(std::string_view name);

}  // namespace filedock::model::internal

#endif  // FILEDOCK_MODEL_INTERNAL_SCHEMA_H_
