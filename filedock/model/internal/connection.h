// One MariaDB Connector/C connection that runs prepared statements, and
// scripts of several statements sent as one text in one round trip (the
// connection is opened with CLIENT_MULTI_STATEMENTS; only RunScript sends
// more than one statement, and values reach a script only through Literal).
// Internal to the model library. A Connection is used by one thread at a
// time.
#ifndef FILEDOCK_MODEL_INTERNAL_CONNECTION_H_
#define FILEDOCK_MODEL_INTERNAL_CONNECTION_H_

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "filedock/model/dsn.h"
#include "norv/base/error.h"

struct st_mysql;
struct st_mysql_stmt;

namespace filedock::model::internal {

// A statement argument: NULL, an integer or text.
using Value = std::variant<std::nullptr_t, std::int64_t, std::string>;
// A result row, each cell as text (no value for NULL).
using Row = std::vector<std::optional<std::string>>;

struct ExecResult {
  std::uint64_t affected_rows = 0;
  std::uint64_t insert_id = 0;
};

class Connection {
 public:
  static norv::base::Result<std::unique_ptr<Connection>> Open(const Dsn& dsn);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // At most this many prepared statements are kept per connection; the one
  // least recently used makes room for a new one. Multi-row statements
  // differ by their number of rows, so their texts are not few.
  static constexpr std::size_t kMaxKeptStatements = 32;

  // Runs `sql` with `args` bound to its placeholders, as a prepared
  // statement kept for reuse on this connection.
  norv::base::Result<ExecResult> Exec(const std::string& sql, std::span<const Value> args);
  norv::base::Result<std::vector<Row>> Query(const std::string& sql, std::span<const Value> args);

  // Runs `sql`, a statement without arguments that drives a transaction
  // (START TRANSACTION, COMMIT, ROLLBACK), as plain text; values never
  // travel this way.
  norv::base::Status Command(std::string_view sql);

  // `value` as an SQL literal for a script: text quoted and escaped by
  // mysql_real_escape_string, which follows this connection's character
  // set and the server's NO_BACKSLASH_ESCAPES; with `binary`, text is
  // marked _binary so that it reaches a VARBINARY column byte for byte.
  // Integers in decimal, NULL as NULL.
  std::string Literal(const Value& value, bool binary = false);

  // How far a script got (RunScript).
  struct ScriptProgress {
    bool sent = false;          // false: nothing of it reached the server
    std::size_t succeeded = 0;  // statements answered with success, in order
  };
  // Sends `script`, statements separated by ';' and without arguments, as
  // one text in one round trip, and reads their answers in order. The
  // server runs them one after the other and none after the first that
  // fails. On failure the error is that statement's (the one after
  // `progress->succeeded`) when the server sent it (not 2000-2999), or the
  // client's: then, once sent, any statement of it may have run, and the
  // connection is broken.
  norv::base::Status RunScript(std::string_view script, ScriptProgress* progress);

  // The statement that makes the transactions of this connection run at
  // READ COMMITTED, for a script, while the connection has not run it
  // (empty after MarkReadCommitted).
  std::string_view ReadCommittedStatement() const;
  void MarkReadCommitted() { read_committed_ = true; }

  // Whether the server side is still there: false once the server closed
  // the connection or sent something unasked (such as a timeout notice).
  // Costs one non-blocking system call, no round trip.
  bool Alive() const;

  // Whether the last failure lost the connection; it must then be closed.
  bool broken() const { return broken_; }
  // Whether the last failure certainly happened before the server ran the
  // statement, so that running it again elsewhere cannot run it twice.
  bool safe_to_retry() const { return safe_to_retry_; }

 private:
  explicit Connection(st_mysql* mysql) : mysql_(mysql) {}
  norv::base::Result<st_mysql_stmt*> Prepare(const std::string& sql);
  norv::base::Result<st_mysql_stmt*> Run(const std::string& sql, std::span<const Value> args);
  std::unexpected<norv::base::Error> Failure(unsigned code, const char* state, const char* message,
                                             bool before_execution);
  std::unexpected<norv::base::Error> StmtFailure(st_mysql_stmt* stmt, bool before_execution);

  st_mysql* mysql_;
  struct Kept {
    st_mysql_stmt* stmt;
    std::uint64_t last_use;
  };
  std::map<std::string, Kept> statements_;
  std::uint64_t uses_ = 0;
  bool broken_ = false;
  bool safe_to_retry_ = false;
  bool read_committed_ = false;
};

}  // namespace filedock::model::internal

#endif  // FILEDOCK_MODEL_INTERNAL_CONNECTION_H_
