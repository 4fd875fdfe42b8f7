// Standard base64 (RFC 4648, with padding), as Consul carries values.
// Pure functions: no state, safe on any thread.
#ifndef COMMON_BASE64_BASE64_H_
#define COMMON_BASE64_BASE64_H_

#include <optional>
#include <string>
#include <string_view>

namespace common {

std::string Base64Encode(std::string_view bytes);

// No value for text that is not padded standard base64.
std::optional<std::string> Base64Decode(std::string_view text);

}  // namespace common

#endif  // COMMON_BASE64_BASE64_H_
