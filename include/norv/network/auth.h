// The credential a client presents in its handshake.
#ifndef NORV_NETWORK_AUTH_H_
#define NORV_NETWORK_AUTH_H_

#include <memory>
#include <string>
#include <string_view>

namespace norv::network::auth {

class Credential {
 public:
  Credential(std::string name, std::string payload)
      : name_(std::move(name)), payload_(std::move(payload)) {}

  // The authentication name; the only part that may be logged.
  const std::string& Name() const { return name_; }
  // The secret part; never logged.
  const std::string& Payload() const { return payload_; }

 private:
  std::string name_;
  std::string payload_;
};

// Splits `payload` at its first colon into name and payload ("app:k:v" gives
// name "app" and payload "k:v"; either side may be empty). A text without a
// colon gives the credential named "none" with an empty payload. Never fails.
std::shared_ptr<Credential> NewCredential(std::string_view payload);

}  // namespace norv::network::auth

#endif  // NORV_NETWORK_AUTH_H_
