/*
 * Turns a data source name into a Dsn, starting from the struct's defaults and overwriting what
 * the text gives. The text is cut at its last slash: the left part yields credentials, network and
 * address, the right part the database name and the parameters, which go one by one to ApplyParam.
 * The address is interpreted last, because its meaning depends on the network. Parsing stops at
 * the first error, and the partly filled Dsn is dropped.
 */
#include "filedock/model/dsn.h"

#include <charconv>
#include <cmath>
#include <optional>

#include <fmt/format.h>

namespace filedock::model {
namespace {

std::unexpected<norv::base::Error> Invalid(std::string_view why) {
  return norv::base::Fail(fmt::format("invalid DSN: {}", why));
}

// Gives -1 for a character that is no hex digit, which Unescape takes as a malformed escape.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding; with `plus_is_space` as in a query string.
std::optional<std::string> Unescape(std::string_view s, bool plus_is_space) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      // Two characters must follow the percent sign: for "%4", i + 2 equals the size 2, so the
      // text is refused rather than read past its end.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = HexValue(s[i + 1]), lo = HexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (s[i] == '+' && plus_is_space) {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}

// Matching is exact, so "yes" or "tRUE" gives no value; callers report an error or, for tls, try
// other words.
std::optional<bool> ParseBool(std::string_view v) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (v == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (v == f) return false;
  }
  return std::nullopt;
}

// Connection::Open puts the charset and collation between quotes in a SET NAMES statement, so this
// check has to keep quotes and backslashes out.
bool IsName(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') return false;
  }
  return true;
}

norv::base::Result<std::uint32_t> Timeout(std::string_view key, std::string_view value) {
  auto ms = ParseDurationMs(value);
  if (!ms) return Invalid(fmt::format("{}: {}", key, ms.error().message()));
  // The 32-bit fields hold at most 4294967295 ms, about 49.7 days; a longer value would wrap to a
  // short timeout in the cast.
  if (*ms > 0xffffffffu) return Invalid(fmt::format("{} too long", key));
  return static_cast<std::uint32_t>(*ms);
}

norv::base::Status ApplyParam(Dsn& dsn, std::string_view key, std::string_view value) {
  if (key == "charset") {
    // "utf8mb4,latin1" yields utf8mb4; the rest of the list is neither used nor checked.
    std::string_view first = value.substr(0, value.find(','));
    if (!IsName(first)) return Invalid(fmt::format("bad charset \"{}\"", value));
    dsn.charset = first;
  } else if (key == "collation") {
    if (!IsName(value)) return Invalid(fmt::format("bad collation \"{}\"", value));
    dsn.collation = value;
  } else if (key == "timeout" || key == "readTimeout" || key == "writeTimeout") {
    auto ms = Timeout(key, value);
    if (!ms) return norv::base::Fail(ms.error());
    (key == "timeout"       ? dsn.connect_timeout_ms
     : key == "readTimeout" ? dsn.read_timeout_ms
                            : dsn.write_timeout_ms) = *ms;
  } else if (key == "loc") {
    // The one parameter value that is percent-decoded. Its slash has to arrive as %2F, since
    // ParseDsn splits at the last slash of the whole text.
    auto loc = Unescape(value, true);
    if (!loc || loc->empty() || loc->find("..") != std::string::npos ||
        loc->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                               "0123456789_+-/") != std::string::npos) {
      return Invalid(fmt::format("bad loc \"{}\"", value));
    }
    dsn.loc = *loc;
  } else if (key == "maxAllowedPacket") {
    // from_chars reports overflow through ec, and comparing end with the value's end refuses
    // trailing characters, as in "16M".
    auto [end, ec] =
        std::from_chars(value.data(), value.data() + value.size(), dsn.max_allowed_packet);
    if (value.empty() || ec != std::errc() || end != value.data() + value.size()) {
      return Invalid("bad maxAllowedPacket");
    }
  } else if (key == "tls") {
    std::optional<bool> on = ParseBool(value);
    if (on)
      dsn.tls = *on ? TlsMode::kVerify : TlsMode::kOff;
    else if (value == "skip-verify")
      dsn.tls = TlsMode::kSkipVerify;
    else if (value == "preferred")
      dsn.tls = TlsMode::kPreferred;
    else
      return Invalid(fmt::format("unsupported tls value \"{}\"", value));
  } else if (key == "parseTime" || key == "clientFoundRows" || key == "allowNativePasswords" ||
             key == "allowCleartextPasswords" || key == "allowOldPasswords" ||
             key == "columnsWithAlias" || key == "interpolateParams" || key == "rejectReadOnly" ||
             key == "checkConnLiveness") {
    std::optional<bool> on = ParseBool(value);
    if (!on) return Invalid(fmt::format("{} must be true or false", key));
    if (key == "parseTime") dsn.parse_time = *on;
    if (key == "clientFoundRows") dsn.client_found_rows = *on;
  } else {
    return Invalid(fmt::format("unsupported parameter \"{}\"", key));
  }
  return {};
}

}  // namespace

// Adds up pairs of number and unit: "1m30s" is 1 * 60000 + 30 * 1000 = 90000.
norv::base::Result<std::uint64_t> ParseDurationMs(std::string_view s) {
  if (s == "0") return 0;
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty() || s[0] == '-') return norv::base::Fail(fmt::format("bad duration \"{}\"", s));
  double total_ms = 0;
  while (!s.empty()) {
    std::size_t n = 0;
    while (n < s.size() && (std::isdigit(static_cast<unsigned char>(s[n])) || s[n] == '.')) ++n;
    double number = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + n, number);
    if (n == 0 || ec != std::errc() || end != s.data() + n) {
      return norv::base::Fail(fmt::format("bad duration \"{}\"", s));
    }
    s.remove_prefix(n);
    // The unit is the whole run up to the next digit or dot, so "ms" is not taken for "m"; a bare
    // "5" leaves an empty unit and fails below.
    std::size_t u = 0;
    while (u < s.size() && !std::isdigit(static_cast<unsigned char>(s[u])) && s[u] != '.') ++u;
    std::string_view unit = s.substr(0, u);
    s.remove_prefix(u);
    double scale;
    if (unit == "ns")
      scale = 1e-6;
    else if (unit == "us" || unit == "µs")
      scale = 1e-3;
    else if (unit == "ms")
      scale = 1;
    else if (unit == "s")
      scale = 1e3;
    else if (unit == "m")
      scale = 60e3;
    else if (unit == "h")
      scale = 3600e3;
    else
      return norv::base::Fail(fmt::format("unknown unit \"{}\" in duration", unit));
    total_ms += number * scale;
  }
  // Checked before the cast, as converting a double beyond the integer's range is undefined.
  // Rounding up makes "1ns" 1 ms rather than 0, which in a Dsn means no timeout.
  if (total_ms > 1e15) return norv::base::Fail("duration too long");
  return static_cast<std::uint64_t>(std::ceil(total_ms));
}

norv::base::Result<Dsn> ParseDsn(std::string_view text) {
  Dsn dsn;
  // The last slash counts, since a socket path may contain others, as in
  // "unix(/run/db.sock)/files".
  std::size_t slash = text.rfind('/');
  if (slash == std::string_view::npos) {
    if (text.empty()) return dsn;
    return Invalid("missing the slash before the database name");
  }
  std::string_view left = text.substr(0, slash);
  std::string_view right = text.substr(slash + 1);

  bool has_addr = false;
  // The last @ ends the credentials and the first colon ends the user, so a password may hold both
  // characters.
  if (std::size_t at = left.rfind('@'); at != std::string_view::npos) {
    std::string_view credentials = left.substr(0, at);
    std::size_t colon = credentials.find(':');
    dsn.user = credentials.substr(0, colon);
    if (colon != std::string_view::npos) dsn.password = credentials.substr(colon + 1);
    left.remove_prefix(at + 1);
  }
  std::string addr;
  if (std::size_t open = left.find('('); open != std::string_view::npos) {
    // Past this check the parentheses are a pair, so the length below cannot wrap: "tcp()" gives 5
    // - 3 - 2 = 0.
    if (left.back() != ')') return Invalid("the address must end with ')'");
    addr = left.substr(open + 1, left.size() - open - 2);
    has_addr = true;
    left = left.substr(0, open);
  }
  if (!left.empty()) dsn.net = left;

  std::string_view name = right.substr(0, right.find('?'));
  auto dbname = Unescape(name, false);
  if (!dbname) return Invalid("bad escape in the database name");
  dsn.dbname = *dbname;
  if (name.size() < right.size()) {
    std::string_view params = right.substr(name.size() + 1);
    while (!params.empty()) {
      std::string_view item = params.substr(0, params.find('&'));
      // Drops the item and its &; the min covers the last item, which has none. A repeated
      // parameter overwrites the earlier value.
      params.remove_prefix(std::min(params.size(), item.size() + 1));
      std::size_t eq = item.find('=');
      if (eq == std::string_view::npos) continue;  // as the Go driver does
      if (auto st = ApplyParam(dsn, item.substr(0, eq), item.substr(eq + 1)); !st) {
        return norv::base::Fail(st.error());
      }
    }
  }

  if (dsn.net == "unix") {
    dsn.socket = has_addr && !addr.empty() ? addr : "/tmp/mysql.sock";
    dsn.host = "localhost";
  } else if (dsn.net == "tcp") {
    if (has_addr && !addr.empty()) {
      std::string port_text = "3306";
      if (addr.front() == '[') {
        // "[::1]:3307" has its bracket at 4, giving host ::1 and port text 3307.
        std::size_t close = addr.find(']');
        if (close == std::string::npos) return Invalid("unclosed [ in the address");
        dsn.host = addr.substr(1, close - 1);
        if (close + 1 < addr.size()) {
          if (addr[close + 1] != ':') return Invalid("bad address");
          port_text = addr.substr(close + 2);
        }
      } else if (std::size_t colon = addr.rfind(':');
                 colon != std::string::npos && addr.find(':') == colon) {
        dsn.host = addr.substr(0, colon);
        port_text = addr.substr(colon + 1);
      } else {
        dsn.host = addr;  // no port, or a bare IPv6 address
      }
      unsigned port = 0;
      auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
      // "db:" ends up here with an empty port text and is refused, while ":3307" passes and gets
      // the default host below.
      if (port_text.empty() || ec != std::errc() || end != port_text.data() + port_text.size() ||
          port == 0 || port > 65535) {
        return Invalid(fmt::format("bad port \"{}\"", port_text));
      }
      if (dsn.host.empty()) dsn.host = "127.0.0.1";
      dsn.port = port;
    }
  } else {
    return Invalid(fmt::format("unknown network \"{}\"", dsn.net));
  }
  return dsn;
}

}  // namespace filedock::model
