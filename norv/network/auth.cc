/*
 * Splits a credential string at its first colon into name and payload; later colons stay in the
 * payload, and without one the name is "none".
 */
#include "norv/network/auth.h"

namespace norv::network::auth {

std::shared_ptr<Credential> NewCredential(std::string_view payload) {
  const std::size_t colon = payload.find(':');
  if (colon == std::string_view::npos) return std::make_shared<Credential>("none", "");
  return std::make_shared<Credential>(std::string(payload.substr(0, colon)),
                                      std::string(payload.substr(colon + 1)));
}

}  // namespace norv::network::auth
