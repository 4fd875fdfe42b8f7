// The connection states of a Client and their display texts.
#ifndef NORV_NETWORK_CLIENT_STATE_H_
#define NORV_NETWORK_CLIENT_STATE_H_

#include <string_view>

namespace norv::network {

// Where a client's connection stands. The up states follow one another on
// a good connection; the down states say why a connection ended.
enum class ClientState {
  kReady,           // made, never connected
  kConnecting,      // dialling
  kAuthenticating,  // connected, writing the handshake
  kConnected,       // handshake written, not yet answered
  kAccepted,        // the server accepted the handshake
  kTransportData,   // a data frame arrived
  kBackFlow,        // a back-flow frame arrived
  kDisconnected,    // lost; the reconnect task dials again
  kRejected,        // refused by the server; never redialled
  kGoaway,          // the server sent the client away
  kAborted,         // the client closed its connection
  kClosed,          // ended on a read error of no known kind
};

// The state's display text, as it appears in log lines and error texts:
// "Ready", "Connecting", "Authenticating", "Connected", "Accepted",
// "TransportData", "BackFlow", "Disconnected", "Rejected", "Goaway",
// "Aborted", "Closed". Empty for a value outside the enumeration.
std::string_view StateText(ClientState state);

}  // namespace norv::network

#endif  // NORV_NETWORK_CLIENT_STATE_H_
