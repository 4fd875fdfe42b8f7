// Texts shared by the client's code: the log prefix and the close reason.
#ifndef NORV_NETWORK_CONSTANT_H_
#define NORV_NETWORK_CONSTANT_H_

namespace norv::network {

// Every client log line starts with this (cyan on a terminal).
inline constexpr char kClientLogPrefix[] = "\033[36m[network:client]\033[0m ";

// The reason sent with code 0x00 when a client closes its connection.
inline constexpr char kClientCloseReason[] = "client-ask-to-close-this-connection";

}  // namespace norv::network

#endif  // NORV_NETWORK_CONSTANT_H_
