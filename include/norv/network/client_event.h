// What happens to a client's connection, as told to its event handler (see
// Client::SetEventHandler).
#ifndef NORV_NETWORK_CLIENT_EVENT_H_
#define NORV_NETWORK_CLIENT_EVENT_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace norv::network {

enum class ClientEventKind {
  kConnected,     // the server accepted the first handshake
  kDisconnected,  // a connection that was made has ended (code, reason, closer)
  kReconnecting,  // the reconnect task begins an attempt (attempt)
  kReconnected,   // the server accepted a handshake after a reconnect (attempt)
  kCutOff,        // the server closed with 0xCF without a go-away: the client fell behind
  kRejected,      // the server refused the client (0xCC, or 0xC5 for a failed handshake)
};

// Who ended a connection.
enum class ClientCloser {
  kNone,       // not an end of a connection
  kLocal,      // this client (Close, or its answer to a broken frame)
  kPeer,       // the server: an application close or a go-away
  kTransport,  // the transport: idle timeout, data left unacknowledged too
               // long, a stateless reset, a TLS or protocol failure
};

struct ClientEvent {
  ClientEventKind kind = ClientEventKind::kConnected;
  // For kDisconnected, kCutOff, kRejected: the application close code (0
  // when the transport ended the connection), the reason (the server's
  // message, or the transport's error text) and who closed.
  std::uint64_t code = 0;
  std::string reason;
  ClientCloser closer = ClientCloser::kNone;
  // For kReconnecting and kReconnected: the attempt's number since the last
  // accepted handshake, from 1.
  std::uint64_t attempt = 0;
};

// "connected", "disconnected", "reconnecting", "reconnected", "cut-off",
// "rejected"; empty for a value outside the enumeration.
std::string_view EventKindText(ClientEventKind kind);
// "none", "local", "peer", "transport".
std::string_view CloserText(ClientCloser closer);

}  // namespace norv::network

#endif  // NORV_NETWORK_CLIENT_EVENT_H_
