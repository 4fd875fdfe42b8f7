// Data source names in the Go MySQL driver's form:
//
//   [user[:password]@][net[(address)]]/dbname[?param=value&...]
//
// with net "tcp" (address host:port, port 3306 when left out; default
// 127.0.0.1:3306) or "unix" (address a socket path; default
// /tmp/mysql.sock). The database name is percent-decoded.
//
// Parameters understood: charset (a comma-separated list, the first one is
// used), collation, timeout, readTimeout, writeTimeout (durations such as
// "5s", "1m30s", "250ms"), loc (a time zone name, percent-encoded),
// maxAllowedPacket, tls (true, false, skip-verify, preferred), and the
// switches parseTime, clientFoundRows, allowNativePasswords,
// allowCleartextPasswords, allowOldPasswords, columnsWithAlias,
// interpolateParams, rejectReadOnly, checkConnLiveness (true or false).
// Values are stored as integers, so loc and parseTime change nothing.
// Any other parameter is an error: this driver sets no session variables
// from the data source name.
#ifndef FILEDOCK_MODEL_DSN_H_
#define FILEDOCK_MODEL_DSN_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "norv/base/error.h"

namespace filedock::model {

enum class TlsMode { kOff, kPreferred, kVerify, kSkipVerify };

struct Dsn {
  std::string user;
  std::string password;
  std::string net = "tcp";  // "tcp" or "unix"
  std::string host = "127.0.0.1";
  unsigned port = 3306;
  std::string socket;  // for "unix"
  std::string dbname;
  std::string charset;                   // empty: utf8mb4
  std::string collation;                 // empty: the charset's default
  std::uint32_t connect_timeout_ms = 0;  // 0: none
  std::uint32_t read_timeout_ms = 0;
  std::uint32_t write_timeout_ms = 0;
  std::string loc = "UTC";
  bool parse_time = false;
  bool client_found_rows = false;
  std::uint64_t max_allowed_packet = 0;  // 0: the library's default
  TlsMode tls = TlsMode::kOff;
};

norv::base::Result<Dsn> ParseDsn(std::string_view text);

// Parses a Go duration ("300ms", "1.5s", "2m30s") into milliseconds.
norv::base::Result<std::uint64_t> ParseDurationMs(std::string_view text);

}  // namespace filedock::model

#endif  // FILEDOCK_MODEL_DSN_H_
