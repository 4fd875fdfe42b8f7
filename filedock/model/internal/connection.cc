/*
 * Wraps one Connector/C handle: Open applies a Dsn's options and connects, and work then goes out
 * in one of three ways. Exec and Query share Run, which gets a cached statement from Prepare,
 * binds the arguments and executes; Command sends one plain statement; RunScript sends several at
 * once and reads their answers. Each way starts by clearing broken_ and safe_to_retry_, which
 * Failure sets again, so the flags describe the latest call and must be read before the next. An
 * answer has to be read or freed completely before the handle can take another request.
 */
#include "filedock/model/internal/connection.h"

#include <errmsg.h>
#include <mysql.h>
#include <mysqld_error.h>

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "filedock/model/internal/mariadb_errors.h"

namespace filedock::model::internal {
namespace {

// Errors after which the connection cannot be used again.
bool IsConnectionLost(unsigned code) {
  switch (code) {
    case CR_SERVER_GONE_ERROR:
    case CR_SERVER_LOST:
    case CR_SERVER_LOST_EXTENDED:
    // This one reports calls made in the wrong order, not a dropped socket, but the handle counts
    // as unusable all the same.
    case CR_COMMANDS_OUT_OF_SYNC:
    case CR_CONNECTION_ERROR:
    case CR_CONN_HOST_ERROR:
    case ER_CONNECTION_KILLED:
    case 4031:  // the server closed an idle connection
      return true;
    default:
      return false;
  }
}

// mysql_library_init is not thread-safe and mysql_init would otherwise call it implicitly, so the
// first Open runs it under call_once.
void InitLibrary() {
  static std::once_flag once;
  std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
}

// Buffers bound to one statement's parameters.
struct ParamBinds {
  std::vector<MYSQL_BIND> binds;
  std::vector<unsigned long> lengths;
};

// The binds hold pointers, not copies: into args for the data and into out->lengths for the text
// sizes. Both must stay in place until mysql_stmt_execute returns, and lengths gets its full size
// before the loop takes addresses in it.
void BindParams(std::span<const Value> args, ParamBinds* out) {
  out->binds.assign(args.size(), MYSQL_BIND{});
  out->lengths.assign(args.size(), 0);
  for (std::size_t i = 0; i < args.size(); ++i) {
    MYSQL_BIND& b = out->binds[i];
    if (const auto* n = std::get_if<std::int64_t>(&args[i])) {
      b.buffer_type = MYSQL_TYPE_LONGLONG;
      b.buffer = const_cast<std::int64_t*>(n);
    } else if (const auto* s = std::get_if<std::string>(&args[i])) {
      b.buffer_type = MYSQL_TYPE_STRING;
      b.buffer = const_cast<char*>(s->data());
      b.buffer_length = s->size();
      out->lengths[i] = s->size();
      b.length = &out->lengths[i];
    } else {
      b.buffer_type = MYSQL_TYPE_NULL;
    }
  }
}

}  // namespace

// Options go between mysql_init and mysql_real_connect, which applies them. Until a Connection
// owns the handle, a failure path has to close it itself; afterwards the destructor does.
norv::base::Result<std::unique_ptr<Connection>> Connection::Open(const Dsn& dsn) {
  InitLibrary();
  MYSQL* mysql = mysql_init(nullptr);
  if (!mysql) return norv::base::Fail("mysql: out of memory");
  // Connector/C takes these timeouts in whole seconds; 250 ms becomes (250 + 999) / 1000 = 1
  // instead of 0.
  auto seconds = [](std::uint32_t ms) { return static_cast<unsigned>((ms + 999) / 1000); };
  const std::string charset = dsn.charset.empty() ? "utf8mb4" : dsn.charset;
  mysql_optionsv(mysql, MYSQL_SET_CHARSET_NAME, charset.c_str());
  if (dsn.connect_timeout_ms) {
    unsigned s = seconds(dsn.connect_timeout_ms);
    mysql_optionsv(mysql, MYSQL_OPT_CONNECT_TIMEOUT, &s);
  }
  if (dsn.read_timeout_ms) {
    unsigned s = seconds(dsn.read_timeout_ms);
    mysql_optionsv(mysql, MYSQL_OPT_READ_TIMEOUT, &s);
  }
  if (dsn.write_timeout_ms) {
    unsigned s = seconds(dsn.write_timeout_ms);
    mysql_optionsv(mysql, MYSQL_OPT_WRITE_TIMEOUT, &s);
  }
  if (dsn.max_allowed_packet) {
    unsigned long n = dsn.max_allowed_packet;
    mysql_optionsv(mysql, MYSQL_OPT_MAX_ALLOWED_PACKET, &n);
  }
  if (dsn.tls != TlsMode::kOff) {
    // kVerify sets both options, kSkipVerify demands encryption without checking the certificate,
    // and kPreferred leaves both at 0.
    my_bool enforce = dsn.tls != TlsMode::kPreferred;
    my_bool verify = dsn.tls == TlsMode::kVerify;
    mysql_optionsv(mysql, MYSQL_OPT_SSL_ENFORCE, &enforce);
    mysql_optionsv(mysql, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &verify);
  }
  my_bool reconnect = 0;  // the pool replaces lost connections itself
  mysql_optionsv(mysql, MYSQL_OPT_RECONNECT, &reconnect);

  bool unix_socket = dsn.net == "unix";
  // Several statements in one text let a transaction go in one round trip
  // (RunScript); every other text sent is a fixed statement.
  unsigned long flags = CLIENT_MULTI_STATEMENTS | (dsn.client_found_rows ? CLIENT_FOUND_ROWS : 0);
  if (!mysql_real_connect(mysql, unix_socket ? "localhost" : dsn.host.c_str(), dsn.user.c_str(),
                          dsn.password.c_str(), dsn.dbname.empty() ? nullptr : dsn.dbname.c_str(),
                          unix_socket ? 0 : dsn.port, unix_socket ? dsn.socket.c_str() : nullptr,
                          flags)) {
    // The error lives in the handle, so it is copied out before mysql_close frees it.
    const unsigned code = mysql_errno(mysql);
    std::string text =
        fmt::format("Error {} ({}): {}", code, mysql_sqlstate(mysql), mysql_error(mysql));
    mysql_close(mysql);
    return norv::base::Fail(MariaDbError(std::move(text), code));
  }
  auto conn = std::unique_ptr<Connection>(new Connection(mysql));
  if (!dsn.collation.empty()) {
    // The collation is a checked name (letters, digits, '_'), not a value.
    std::string sql = fmt::format("SET NAMES '{}' COLLATE '{}'", charset, dsn.collation);
    if (mysql_real_query(mysql, sql.data(), sql.size()) != 0) {
      return conn->Failure(mysql_errno(mysql), mysql_sqlstate(mysql), mysql_error(mysql), true);
    }
  }
  return conn;
}

Connection::~Connection() {
  // Statements are closed first, while the handle they belong to still exists.
  for (auto& [sql, kept] : statements_) mysql_stmt_close(kept.stmt);
  mysql_close(mysql_);
}

bool Connection::Alive() const {
  my_socket fd = mysql_get_socket(mysql_);
  if (fd < 0) return false;
  char byte;
  // Peeking leaves the data in place. An idle connection has nothing to read and gives EAGAIN; 0
  // means the peer closed it, 1 that unasked bytes are waiting. This holds between requests, when
  // no answer is outstanding.
  ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

// safe_to_retry_ implies broken_: an error the server answers on a live connection, such as a
// duplicate key, leaves both false.
std::unexpected<norv::base::Error> Connection::Failure(unsigned code, const char* state,
                                                       const char* message, bool before_execution) {
  broken_ = IsConnectionLost(code);
  // A server gone before the request left reached nothing; a lost
  // connection during the request may have run it.
  safe_to_retry_ = broken_ && (before_execution || code == CR_SERVER_GONE_ERROR);
  return norv::base::Fail(
      MariaDbError(fmt::format("Error {} ({}): {}", code, state, message), code));
}

std::unexpected<norv::base::Error> Connection::StmtFailure(MYSQL_STMT* stmt,
                                                           bool before_execution) {
  return Failure(mysql_stmt_errno(stmt), mysql_stmt_sqlstate(stmt), mysql_stmt_error(stmt),
                 before_execution);
}

// Finds statements by their exact SQL text. The handle stays owned by statements_ and is valid
// until a later Prepare evicts it, so callers must not close it.
norv::base::Result<MYSQL_STMT*> Connection::Prepare(const std::string& sql) {
  if (auto it = statements_.find(sql); it != statements_.end()) {
    it->second.last_use = ++uses_;
    return it->second.stmt;
  }
  // Room is made before the new statement goes in, so the map never exceeds kMaxKeptStatements and
  // the newcomer cannot be the one evicted.
  if (statements_.size() >= kMaxKeptStatements) {
    auto oldest = std::min_element(
        statements_.begin(), statements_.end(),
        [](const auto& a, const auto& b) { return a.second.last_use < b.second.last_use; });
    mysql_stmt_close(oldest->second.stmt);
    statements_.erase(oldest);
  }
  MYSQL_STMT* stmt = mysql_stmt_init(mysql_);
  if (!stmt) return Failure(mysql_errno(mysql_), mysql_sqlstate(mysql_), mysql_error(mysql_), true);
  if (mysql_stmt_prepare(stmt, sql.data(), sql.size()) != 0) {
    auto failure = StmtFailure(stmt, true);
    mysql_stmt_close(stmt);
    return failure;
  }
  statements_.emplace(sql, Kept{stmt, ++uses_});
  return stmt;
}

norv::base::Result<MYSQL_STMT*> Connection::Run(const std::string& sql,
                                                std::span<const Value> args) {
  broken_ = safe_to_retry_ = false;
  auto stmt = Prepare(sql);
  if (!stmt) return stmt;
  // mysql_stmt_bind_param reads one bind per placeholder, whatever the array's size, so too few
  // arguments would make it read past the end. Both flags stay false here, as the connection is
  // still usable.
  if (mysql_stmt_param_count(*stmt) != args.size()) {
    return norv::base::Fail(fmt::format("mysql: the statement takes {} arguments, {} given",
                                        mysql_stmt_param_count(*stmt), args.size()));
  }
  ParamBinds params;
  BindParams(args, &params);
  if (!args.empty() && mysql_stmt_bind_param(*stmt, params.binds.data())) {
    return StmtFailure(*stmt, true);
  }
  // From here on the server may have run the statement, hence false for before_execution.
  if (mysql_stmt_execute(*stmt) != 0) return StmtFailure(*stmt, false);
  return stmt;
}

norv::base::Result<ExecResult> Connection::Exec(const std::string& sql,
                                                std::span<const Value> args) {
  auto stmt = Run(sql, args);
  if (!stmt) return norv::base::Fail(stmt.error());
  ExecResult result{mysql_stmt_affected_rows(*stmt), mysql_stmt_insert_id(*stmt)};
  mysql_stmt_free_result(*stmt);
  return result;
}

// Each column is bound as text, so the library converts numbers and dates to strings. Rows are not
// stored on the client first, so every exit after a successful Run frees the result; otherwise
// unread rows would block the next request.
norv::base::Result<std::vector<Row>> Connection::Query(const std::string& sql,
                                                       std::span<const Value> args) {
  auto run = Run(sql, args);
  if (!run) return norv::base::Fail(run.error());
  MYSQL_STMT* stmt = *run;
  unsigned columns = mysql_stmt_field_count(stmt);
  constexpr unsigned long kCell = 128;
  std::vector<MYSQL_BIND> binds(columns, MYSQL_BIND{});
  std::vector<std::string> buffers(columns, std::string(kCell, '\0'));
  std::vector<unsigned long> lengths(columns, 0);
  std::vector<my_bool> nulls(columns, 0);
  // The binds point into buffers, lengths and nulls, so these vectors must not grow after this
  // loop.
  for (unsigned i = 0; i < columns; ++i) {
    binds[i].buffer_type = MYSQL_TYPE_STRING;
    binds[i].buffer = buffers[i].data();
    binds[i].buffer_length = kCell;
    binds[i].length = &lengths[i];
    binds[i].is_null = &nulls[i];
  }
  if (columns > 0 && mysql_stmt_bind_result(stmt, binds.data())) {
    auto failure = StmtFailure(stmt, false);
    mysql_stmt_free_result(stmt);
    return failure;
  }
  std::vector<Row> rows;
  for (;;) {
    int rc = mysql_stmt_fetch(stmt);
    if (rc == MYSQL_NO_DATA) break;
    // A return of MYSQL_DATA_TRUNCATED passes this test: the row is good, but some cell did not
    // fit its buffer.
    if (rc == 1) {
      auto failure = StmtFailure(stmt, false);
      mysql_stmt_free_result(stmt);
      return failure;
    }
    Row row(columns);
    for (unsigned i = 0; i < columns; ++i) {
      if (nulls[i]) continue;
      // lengths holds the full size even of a cut cell: 128 bytes still fit the buffer, 129 go to
      // the second fetch.
      if (lengths[i] <= kCell) {
        row[i] = buffers[i].substr(0, lengths[i]);
        continue;
      }
      std::string whole(lengths[i], '\0');  // truncated: fetch the rest
      MYSQL_BIND big{};
      big.buffer_type = MYSQL_TYPE_STRING;
      big.buffer = whole.data();
      big.buffer_length = whole.size();
      unsigned long length = 0;
      big.length = &length;
      if (mysql_stmt_fetch_column(stmt, &big, i, 0) != 0) {
        auto failure = StmtFailure(stmt, false);
        mysql_stmt_free_result(stmt);
        return failure;
      }
      row[i] = std::move(whole);
    }
    rows.push_back(std::move(row));
  }
  mysql_stmt_free_result(stmt);
  return rows;
}

// Reads no result, so sql must not return rows. A COMMIT that ends in CR_SERVER_LOST leaves the
// connection broken but not safe to retry, since it may have taken effect.
norv::base::Status Connection::Command(std::string_view sql) {
  broken_ = safe_to_retry_ = false;
  if (mysql_real_query(mysql_, sql.data(), sql.size()) != 0) {
    return Failure(mysql_errno(mysql_), mysql_sqlstate(mysql_), mysql_error(mysql_), false);
  }
  return {};
}

constexpr char kReadCommitted[] = "SET SESSION TRANSACTION ISOLATION LEVEL READ COMMITTED";

// Does not change the flag: the caller has to call MarkReadCommitted once the statement succeeded,
// or it is offered again for the next script.
std::string_view Connection::ReadCommittedStatement() const {
  return read_committed_ ? std::string_view() : std::string_view(kReadCommitted);
}

std::string Connection::Literal(const Value& value, bool binary) {
  if (const auto* n = std::get_if<std::int64_t>(&value)) return std::to_string(*n);
  const auto* s = std::get_if<std::string>(&value);
  if (!s) return "NULL";
  std::string out(binary ? "_binary'" : "'");
  const std::size_t start = out.size();
  // Escaping can double each byte and adds a terminating zero: "it's" reserves 2 * 4 + 1 = 9 bytes
  // and uses 5. The second resize drops the rest before the closing quote is added.
  out.resize(start + 2 * s->size() + 1);  // the most the escaping can take
  const unsigned long n =
      mysql_real_escape_string(mysql_, out.data() + start, s->data(), s->size());
  out.resize(start + n);
  out += '\'';
  return out;
}

norv::base::Status Connection::RunScript(std::string_view script, ScriptProgress* progress) {
  broken_ = safe_to_retry_ = false;
  *progress = {};
  if (mysql_send_query(mysql_, script.data(), script.size()) != 0) {
    return Failure(mysql_errno(mysql_), mysql_sqlstate(mysql_), mysql_error(mysql_), true);
  }
  progress->sent = true;
  // Failure assigns both flags, so the overrides must come after it. Earlier statements of the
  // script may already have run, so a retry is ruled out whatever the code.
  auto failed = [&] {
    const unsigned code = mysql_errno(mysql_);
    auto failure = Failure(code, mysql_sqlstate(mysql_), mysql_error(mysql_), false);
    safe_to_retry_ = false;
    if (IsClientError(code)) broken_ = true;  // answers left unread
    return failure;
  };
  if (mysql_read_query_result(mysql_) != 0) return failed();
  for (;;) {
    // No statement of a script is expected to return rows; any are dropped.
    if (mysql_field_count(mysql_) > 0) mysql_free_result(mysql_store_result(mysql_));
    ++progress->succeeded;
    // Gives -1 after the last answer, 0 when another follows and a positive number when that one
    // failed. If the second of three statements fails, succeeded stays at 1.
    const int next = mysql_next_result(mysql_);
    if (next < 0) return {};
    if (next > 0) return failed();
  }
}

}  // namespace filedock::model::internal
