/*
 * Reads and writes single keys of a Consul agent over plain HTTP and hands every failure it
 * detects back as an error value. New parses the address and reads the token once; Get and Put
 * then work from the stored host, port and token alone. Each call builds its own HTTP client
 * through Connect, so no connection is kept or shared between calls. A request without an answer
 * is worded by NoAnswer, while an answer with an unexpected status is reported with its body, cut
 * by Shorten.
 */
#include "filedock/config/consul/client.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <charconv>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "common/base64/base64.h"

namespace filedock::config::consul {
namespace {

constexpr int kDefaultHttpPort = 80;
constexpr time_t kConnectTimeoutSeconds = 10;
// Bounds sending as well as reading, see Connect.
constexpr time_t kReadTimeoutSeconds = 60;

std::unexpected<norv::base::Error> BadAddress(std::string_view address, std::string_view why) {
  return norv::base::Fail(fmt::format("consul: invalid address \"{}\": {}", address, why));
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::unique_ptr<httplib::Client> Connect(const std::string& host, int port,
                                         const std::string& token) {
  auto cli = std::make_unique<httplib::Client>(host, port);
  cli->set_connection_timeout(kConnectTimeoutSeconds, 0);
  cli->set_read_timeout(kReadTimeoutSeconds, 0);
  cli->set_write_timeout(kReadTimeoutSeconds, 0);
  // An empty token leaves the header out altogether instead of sending it blank.
  if (!token.empty()) cli->set_default_headers({{"X-Consul-Token", token}});
  return cli;
}

// Drops trailing line ends first, then cuts to 200 bytes so that a long error page cannot flood a
// message. Put relies on the first step to compare the answer.
std::string Shorten(std::string body) {
  while (!body.empty() && (body.back() == '\n' || body.back() == '\r')) body.pop_back();
  if (body.size() > 200) body.resize(200);
  return body;
}

// The failure of a request that got no answer, in words an operator can
// act on, with httplib's own name for it.
norv::base::Error NoAnswer(std::string_view method, const std::string& host, int port,
                           const std::string& path, httplib::Error error) {
  std::string_view what;
  switch (error) {
    case httplib::Error::Connection:
      what = "cannot connect to the Consul agent";
      break;
    case httplib::Error::ConnectionTimeout:
      what = "timed out connecting to the Consul agent";
      break;
    case httplib::Error::Read:
      what = "no answer from the Consul agent";
      break;
    case httplib::Error::Write:
      what = "cannot send to the Consul agent";
      break;
    // The remaining causes share one wording; the httplib name appended below still tells them
    // apart.
    default:
      what = "request failed";
      break;
  }
  return norv::base::Error::New(fmt::format("consul: {} http://{}:{}{}: {} ({})", method, host,
                                            port, path, what, httplib::to_string(error)));
}

}  // namespace

// Works byte by byte on unsigned values, so a byte above 127 gives exactly two hex digits. "a b/c"
// becomes "a%20b/c".
std::string EscapeKey(std::string_view key) {
  std::string out;
  for (unsigned char c : key) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '/') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

norv::base::Result<Client> Client::New(std::string_view address) {
  std::string_view rest = address;
  if (auto pos = rest.find("://"); pos != std::string_view::npos) {
    std::string scheme = Lower(rest.substr(0, pos));
    if (scheme != "http") return BadAddress(address, "only the http scheme is supported");
    rest.remove_prefix(pos + 3);
    while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  }
  std::string_view host = rest;
  std::string_view port_text;
  // Brackets are handled before the search for a colon, since an IPv6 host has colons of its own.
  // "[::1]:8500" gives host "::1" and port text "8500".
  if (!rest.empty() && rest.front() == '[') {
    auto close = rest.find(']');
    if (close == std::string_view::npos) return BadAddress(address, "unclosed [");
    host = rest.substr(1, close - 1);
    std::string_view after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return BadAddress(address, "junk after ]");
      port_text = after.substr(1);
      if (port_text.empty()) return BadAddress(address, "empty port");
    }
  } else if (auto colon = rest.rfind(':'); colon != std::string_view::npos) {
    host = rest.substr(0, colon);
    port_text = rest.substr(colon + 1);
    if (port_text.empty()) return BadAddress(address, "empty port");
  }
  if (host.empty()) return BadAddress(address, "empty host");
  if (host.find_first_of("/?#@ ") != std::string_view::npos) {
    return BadAddress(address, "bad host");
  }
  int port = kDefaultHttpPort;
  if (!port_text.empty()) {
    // Parsing stops at the first non-digit, so the end is compared too: "8500x" is refused. With
    // no port text the default stays.
    auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    if (ec != std::errc() || end != port_text.data() + port_text.size() || port < 1 ||
        port > 65535) {
      return BadAddress(address, "port must be a number from 1 to 65535");
    }
  }
  const char* token = std::getenv("CONSUL_HTTP_TOKEN");
  return Client(std::string(host), port, token ? token : "");
}

norv::base::Result<std::optional<std::string>> Client::Get(std::string_view key) const {
  std::string path = "/v1/kv/" + EscapeKey(key);
  auto cli = Connect(host_, port_, token_);
  httplib::Result res = cli->Get(path);
  if (!res) {
    return norv::base::Fail(NoAnswer("GET", host_, port_, path, res.error()));
  }
  // An absent key is a success holding no value, so this test must come before the general status
  // check.
  if (res->status == 404) return std::optional<std::string>();
  if (res->status != 200) {
    return norv::base::Fail(
        fmt::format("consul: Unexpected response code: {} ({})", res->status, Shorten(res->body)));
  }
  try {
    nlohmann::json entries = nlohmann::json::parse(res->body);
    if (!entries.is_array() || entries.empty()) return std::optional<std::string>();
    // A missing field or a value of the wrong type throws here or in get below, and the handler
    // turns it into an error.
    const nlohmann::json& value = entries.at(0).at("Value");
    // A null value means the key exists with empty content, which callers can tell from an absent
    // key.
    if (value.is_null()) return std::optional<std::string>(std::string());
    std::optional<std::string> decoded = common::Base64Decode(value.get<std::string>());
    if (!decoded)
      return norv::base::Fail("consul: the value of " + std::string(key) + " is not base64");
    return decoded;
  } catch (const nlohmann::json::exception& e) {
    return norv::base::Fail(fmt::format("consul: bad answer to GET {}: {}", path, e.what()));
  }
}

norv::base::Status Client::Put(std::string_view key, std::string_view value) const {
  std::string path = "/v1/kv/" + EscapeKey(key);
  auto cli = Connect(host_, port_, token_);
  // Passing pointer and length sends the value whole, even with zero bytes inside.
  httplib::Result res = cli->Put(path, value.data(), value.size(), "application/octet-stream");
  if (!res) {
    return norv::base::Fail(NoAnswer("PUT", host_, port_, path, res.error()));
  }
  if (res->status != 200) {
    return norv::base::Fail(
        fmt::format("consul: Unexpected response code: {} ({})", res->status, Shorten(res->body)));
  }
  // Status 200 alone does not prove the write: the agent answers "false" when it was not applied.
  if (Shorten(res->body) != "true") {
    return norv::base::Fail(fmt::format("consul: the put of {} was not applied", key));
  }
  return {};
}

}  // namespace filedock::config::consul
