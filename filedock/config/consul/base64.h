// Standard base64 (RFC 4648, with padding), as Consul carries values.
#ifndef FILEDOCK_CONFIG_CONSUL_BASE64_H_
#define FILEDOCK_CONFIG_CONSUL_BASE64_H_

#include <optional>
#include <string>
#include <string_view>

namespace filedock::config::consul {

std::string Base64Encode(std::string_view bytes);

// No value for text that is not padded standard base64.
std::optional<std::string> Base64Decode(std::string_view text);

}  // namespace filedock::config::consul

#endif  // FILEDOCK_CONFIG_CONSUL_BASE64_H_
