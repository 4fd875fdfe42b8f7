// A client of the Consul agent's HTTP key/value API.
//
//   GET /v1/kv/<key>   the entries as a JSON array, each value in base64;
//                      404 when the key is absent
//   PUT /v1/kv/<key>   the raw value as the body; answered `true`
//
// Like the official clients, a client sends the token found in the
// CONSUL_HTTP_TOKEN environment variable (at creation) in the
// X-Consul-Token header. The token never appears in error texts.
#ifndef FILEDOCK_CONFIG_CONSUL_CLIENT_H_
#define FILEDOCK_CONFIG_CONSUL_CLIENT_H_

#include <optional>
#include <string>
#include <string_view>

#include "norv/base/error.h"

namespace filedock::config::consul {

class Client {
 public:
  // `address` is "host:port" or "http://host:port" (an IPv6 host in
  // brackets). A missing port is 80, as in any http URL.
  // Fails on another scheme, an empty host or a port outside 1..65535.
  static norv::base::Result<Client> New(std::string_view address);

  // The value stored under `key`, or no value when the key is absent.
  norv::base::Result<std::optional<std::string>> Get(std::string_view key) const;

  // Stores `value` under `key` (flags 0).
  norv::base::Status Put(std::string_view key, std::string_view value) const;

  const std::string& host() const { return host_; }
  int port() const { return port_; }

 private:
  Client(std::string host, int port, std::string token)
      : host_(std::move(host)), port_(port), token_(std::move(token)) {}

  std::string host_;
  int port_;
  std::string token_;
};

// Key paths percent-encoded for a URL, "/" kept as it is.
std::string EscapeKey(std::string_view key);

}  // namespace filedock::config::consul

#endif  // FILEDOCK_CONFIG_CONSUL_CLIENT_H_
