/*
 * Turns a ClientState into fixed text; the views point at string literals, so they stay valid for
 * the whole run.
 */
#include "norv/network/client_state.h"

namespace norv::network {

std::string_view StateText(ClientState state) {
  switch (state) {
    case ClientState::kReady:
      return "Ready";
    case ClientState::kConnecting:
      return "Connecting";
    case ClientState::kAuthenticating:
      return "Authenticating";
    case ClientState::kConnected:
      return "Connected";
    case ClientState::kAccepted:
      return "Accepted";
    case ClientState::kTransportData:
      return "TransportData";
    case ClientState::kBackFlow:
      return "BackFlow";
    case ClientState::kDisconnected:
      return "Disconnected";
    case ClientState::kRejected:
      return "Rejected";
    case ClientState::kGoaway:
      return "Goaway";
    case ClientState::kAborted:
      return "Aborted";
    case ClientState::kClosed:
      return "Closed";
  }
  // Reached only by a value outside the listed enumerators, such as a cast integer. Leaving out a
  // default label lets compilers warn when a new state is not handled above.
  return {};
}

}  // namespace norv::network
