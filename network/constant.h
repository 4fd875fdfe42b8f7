// Texts shared by the client's code: the log prefix and the state names.
#ifndef NETWORK_CONSTANT_H_
#define NETWORK_CONSTANT_H_

namespace network {

// Every client log line starts with this (cyan on a terminal).
inline constexpr char kClientLogPrefix[] = "\033[36m[network:client]\033[0m ";

// The connection states of a Client.
inline constexpr char kStateReady[] = "Ready";
inline constexpr char kStateConnecting[] = "Connecting";
inline constexpr char kStateAuthenticating[] = "Authenticating";
inline constexpr char kStateConnected[] = "Connected";
inline constexpr char kStateAccepted[] = "Accepted";
inline constexpr char kStateTransportData[] = "TransportData";
inline constexpr char kStateBackFlow[] = "BackFlow";
inline constexpr char kStateDisconnected[] = "Disconnected";
inline constexpr char kStateRejected[] = "Rejected";
inline constexpr char kStateGoaway[] = "Goaway";
inline constexpr char kStateAborted[] = "Aborted";
inline constexpr char kStateClosed[] = "Closed";

// The reason sent with code 0x00 when a client closes its connection.
inline constexpr char kClientCloseReason[] = "client-ask-to-close-this-connection";

}  // namespace network

#endif  // NETWORK_CONSTANT_H_
