/*
 * Checks how data source names in the Go MySQL driver's form are parsed, and how engines made from
 * them behave before and after they need a server. The parsing tests compare the fields of
 * accepted names and expect an error for malformed ones. The engine tests then pass such names to
 * NewDbConnection, which takes a driver name as well. No database is needed: the only addresses
 * statements are sent to have nothing listening.
 */
#include "filedock/model/dsn.h"

#include <gtest/gtest.h>

#include "filedock/model/db.h"
#include "filedock/model/internal/mariadb_errors.h"  // internal: the client error number a refused DSN gives

namespace filedock::model {
namespace {

// The expected splits fix which separator counts. In "u:p:w@d@tcp([::1]:3307)/a%2Fb" the user ends
// at the first colon and the password runs to the last @ before the network, giving "p:w@d"; the
// name is unescaped to "a/b". In "u:p/w@tcp(h:1)/db" only the last slash starts the database name.
// An unbracketed "::1" is all host, so the port stays 3306.
TEST(DsnTest, ParsesTheGoDriverForm) {
  struct Case {
    const char* text;
    const char* user;
    const char* password;
    const char* net;
    const char* host;
    unsigned port;
    // Empty for tcp. A unix name without an address gets /tmp/mysql.sock, while host and port
    // still hold localhost and 3306.
    const char* socket;
    const char* dbname;
  } cases[] = {
      {"", "", "", "tcp", "127.0.0.1", 3306, "", ""},
      {"/", "", "", "tcp", "127.0.0.1", 3306, "", ""},
      {"root@tcp(127.0.0.1:26659)/", "root", "", "tcp", "127.0.0.1", 26659, "", ""},
      {"u:p@tcp(db.local)/app", "u", "p", "tcp", "db.local", 3306, "", "app"},
      {"u:p:w@d@tcp([::1]:3307)/a%2Fb", "u", "p:w@d", "tcp", "::1", 3307, "", "a/b"},
      {"u:p/w@tcp(h:1)/db", "u", "p/w", "tcp", "h", 1, "", "db"},
      {"u@tcp(::1)/db", "u", "", "tcp", "::1", 3306, "", "db"},
      {"user@unix(/run/mysqld/mysqld.sock)/db", "user", "", "unix", "localhost", 3306,
       "/run/mysqld/mysqld.sock", "db"},
      {"user@unix/db", "user", "", "unix", "localhost", 3306, "/tmp/mysql.sock", "db"},
      {"u@tcp/db?noequals&charset=utf8", "u", "", "tcp", "127.0.0.1", 3306, "", "db"},
  };
  for (const Case& c : cases) {
    auto dsn = ParseDsn(c.text);
    // Stops the whole test at the first name refused, since the checks below dereference the
    // result.
    ASSERT_TRUE(dsn) << c.text << ": " << dsn.error().message();
    EXPECT_EQ(dsn->user, c.user) << c.text;
    EXPECT_EQ(dsn->password, c.password) << c.text;
    EXPECT_EQ(dsn->net, c.net) << c.text;
    EXPECT_EQ(dsn->host, c.host) << c.text;
    EXPECT_EQ(dsn->port, c.port) << c.text;
    EXPECT_EQ(dsn->socket, c.socket) << c.text;
    EXPECT_EQ(dsn->dbname, c.dbname) << c.text;
  }
}

TEST(DsnTest, MapsParameters) {
  // Of the charset list the first entry is kept, and loc is unescaped. Durations become
  // milliseconds: 1m30s is 60 + 30 seconds, so 90000.
  auto dsn = ParseDsn(
      "u:p@tcp(h:3306)/db?charset=utf8mb4,utf8&collation=utf8mb4_bin&timeout=1m30s&"
      "readTimeout=1.5s&writeTimeout=250ms&loc=Asia%2FShanghai&parseTime=True&"
      "clientFoundRows=1&maxAllowedPacket=4194304&tls=skip-verify&allowNativePasswords=true");
  ASSERT_TRUE(dsn) << dsn.error().message();
  EXPECT_EQ(dsn->charset, "utf8mb4");
  EXPECT_EQ(dsn->collation, "utf8mb4_bin");
  EXPECT_EQ(dsn->connect_timeout_ms, 90000u);
  EXPECT_EQ(dsn->read_timeout_ms, 1500u);
  EXPECT_EQ(dsn->write_timeout_ms, 250u);
  EXPECT_EQ(dsn->loc, "Asia/Shanghai");
  EXPECT_TRUE(dsn->parse_time);
  EXPECT_TRUE(dsn->client_found_rows);
  EXPECT_EQ(dsn->max_allowed_packet, 4194304u);
  EXPECT_EQ(dsn->tls, TlsMode::kSkipVerify);
}

TEST(DsnTest, RejectsMalformedNames) {
  for (const char* text : {
           "no-slash-here",
           "u:p@tcp(127.0.0.1:3306/db",      // unclosed address
           "u:p@tcp(127.0.0.1:3306)x/db",    // junk after the address
           "u@tcp(h:0)/db",                  // port 0
           "u@tcp(h:70000)/db",              // port too large
           "u@tcp(h:x)/db",                  // port not a number
           "u@udp(h:1)/db",                  // unknown network
           "u@tcp(h)/d%zzb",                 // bad escape
           "u@tcp(h)/db?timeout=5",          // duration without unit
           "u@tcp(h)/db?readTimeout=-1s",    // negative duration
           "u@tcp(h)/db?parseTime=yes",      // not a Go boolean
           "u@tcp(h)/db?charset=utf8;DROP",  // not a charset name
           "u@tcp(h)/db?collation=a%20b",    // not a collation name
           "u@tcp(h)/db?loc=..%2Fetc",       // not a zone name
           "u@tcp(h)/db?tls=custom",         // no registered TLS configs
           "u@tcp(h)/db?sql_mode=ANSI",      // no session variables
       }) {
    // A name wrongly accepted is printed and the loop goes on, so one run shows every such case.
    EXPECT_FALSE(ParseDsn(text)) << text;
  }
}

TEST(DsnTest, EngineCreationChecksDriverAndName) {
  EXPECT_TRUE(NewDbConnection("mysql", "root@tcp(127.0.0.1:1)/db"));
  // The driver name must match exactly, including case.
  EXPECT_FALSE(NewDbConnection("postgres", "root@tcp(127.0.0.1:1)/db"));
  EXPECT_FALSE(NewDbConnection("MySQL", "root@tcp(127.0.0.1:1)/db"));
  EXPECT_FALSE(NewDbConnection("mysql", "root@tcp(127.0.0.1:1/db"));
  auto engine = NewDbConnection("mysql", "/");
  ASSERT_TRUE(engine);
  EXPECT_EQ((*engine)->max_open_connections(), 300);
}

// A server that cannot be reached (and may come back) fails reads and writes
// with the client's error number, marked as not carried out.
TEST(DsnTest, UnreachableServerFailsAsUnavailable) {
  // Creating the engine succeeds even here; the failure appears with the first statement. The
  // timeout bounds the wait if the connection attempt hangs.
  auto engine = NewDbConnection("mysql", "root@tcp(127.0.0.1:1)/db?timeout=2s");
  ASSERT_TRUE(engine);
  auto got = (*engine)->GetDatasetById(1);
  ASSERT_FALSE(got);
  const std::uint64_t code = internal::MariaDbCodeOf(got.error());
  // Both numbers mean that no connection was made, so either is accepted.
  EXPECT_TRUE(code == 2002 || code == 2003) << got.error().message();
  EXPECT_TRUE(got.error().Is(norv::base::ErrorKind::kUnavailable));  // nothing ran
  FileManager row;
  // The same engine is used after its failed read, and the write must report the same kind.
  auto inserted = (*engine)->InsertFileManager(row);
  ASSERT_FALSE(inserted);
  EXPECT_TRUE(inserted.error().Is(norv::base::ErrorKind::kUnavailable));
}

}  // namespace
}  // namespace filedock::model
