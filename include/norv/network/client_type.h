// The kinds of message-queue client, sent in the handshake.
#ifndef NORV_NETWORK_CLIENT_TYPE_H_
#define NORV_NETWORK_CLIENT_TYPE_H_

#include <cstdint>
#include <string_view>

namespace norv::network {

class ClientType {
 public:
  constexpr ClientType() = default;
  constexpr ClientType(std::uint8_t code) : code_(code) {}  // NOLINT: a code is a kind
  constexpr operator std::uint8_t() const { return code_; }
  // "Stream Function", "Message Queue", "Source"; "None" for every other code.
  std::string_view String() const;

 private:
  std::uint8_t code_ = 0xFF;
};

inline constexpr ClientType kClientTypeStreamFunction = 0x5D;
inline constexpr ClientType kClientTypeMessageQueue = 0x5E;
inline constexpr ClientType kClientTypeProtocolGateway = 0x5F;
inline constexpr ClientType kClientTypeNone = 0xFF;

}  // namespace norv::network

#endif  // NORV_NETWORK_CLIENT_TYPE_H_
