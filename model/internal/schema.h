// The declared tables and the schema synchroniser. Internal to the model
// library.
#ifndef MODEL_INTERNAL_SCHEMA_H_
#define MODEL_INTERNAL_SCHEMA_H_

#include <string>
#include <vector>

#include "base/error.h"
#include "model/internal/connection.h"

namespace filedock::model::internal {

struct ColumnDef {
  const char* name;
  const char* type;           // SQL type as declared, e.g. "VARCHAR(200)"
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
  virtual base::Result<ExecResult> Exec(const std::string& sql, std::vector<Value> args) = 0;
  virtual base::Result<std::vector<Row>> Query(const std::string& sql,
                                               std::vector<Value> args) = 0;
  virtual void Warn(const std::string& text) = 0;
};

base::Status SyncTable(SqlRunner& sql, const TableDef& table);

// `name` in backquotes, inner backquotes doubled.
std::string Quote(std::string_view name);

}  // namespace filedock::model::internal

#endif  // MODEL_INTERNAL_SCHEMA_H_
