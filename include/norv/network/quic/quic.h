// QUIC transport: one bidirectional stream per connection, blocking calls.
//
// A client dials a server with a TLS configuration (network/tls) and QUIC
// settings; a server listens and accepts. Each connection carries one
// bidirectional stream, opened by the client and accepted by the server.
//
// A dead peer is noticed by either side of a connection:
//   - within Config::unacknowledged_timeout (3 s) when packets it sent, stream
//     data or keep-alive PINGs, stay unacknowledged that long, the peer's
//     host gone or its process killed (an idle connection sends a PING only
//     after keep_alive_period, so its detection takes that much longer);
//   - at the first packet it sends after the peer's listener was restarted,
//     when the restarted listener answers with a stateless reset (RFC 9000
//     section 10.3). A listener sends one for every short-header packet of a
//     connection it does not know, with a token derived from
//     Config::stateless_reset_key, so a restart is recognised only when both
//     runs have the same key;
//   - otherwise after the idle timeout (max_idle_timeout, 40 s).
//
// Errors are told apart by the helpers below (IsIdleTimeout, CloseCodeOf,
// IsConnectionClosed), all of kind norv::base::ErrorKind::kClosed with a
// code of this library's domains, and otherwise by their kind:
//   idle timeout        nothing was heard from the peer for the idle timeout,
//                       or what was sent stayed unacknowledged for the
//                       unacknowledged timeout;
//   application close   the connection was closed with an application code,
//                       by either side; CloseCodeOf gives the code and the
//                       message carries the reason text;
//   connection closed   the connection was shut down locally without a close
//                       (Shutdown(), its client Connection destroyed, or its
//                       listener closed), or the server no longer knows it
//                       (a stateless reset, "quic: connection reset by the
//                       server (stateless reset)");
//   kEndOfStream        the peer finished its side of the stream;
//   kCanceled           the caller's stop token fired;
//   kOther              anything else (TLS failures, handshake timeout,
//                       transport errors), with its text.
// Once a connection has ended, every blocked and later stream call returns the
// error that ended it; bytes that arrived before a close by the peer are still
// delivered first.
#ifndef NORV_NETWORK_QUIC_QUIC_H_
#define NORV_NETWORK_QUIC_QUIC_H_

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "norv/base/bytes.h"
#include "norv/base/error.h"
#include "norv/base/io.h"
#include "norv/network/tls/tls.h"

namespace norv::network::quic {

namespace internal {
class ConnCore;
class Endpoint;
}  // namespace internal

// The transport's own reasons for a connection's end (kTransportErrors), and
// the application close codes a connection ended with (kCloseCodes; those
// of the client and the message-queue server are in network/norv_err.h).
inline constexpr base::ErrorDomain kTransportErrors{"quic transport"};
inline constexpr std::uint64_t kCodeIdleTimeout = 1;
inline constexpr std::uint64_t kCodeConnectionClosed = 2;
inline constexpr base::ErrorDomain kCloseCodes{"quic application close"};

// Whether the connection ended for the idle or the unacknowledged timeout.
inline bool IsIdleTimeout(const base::Error& e) { return e.Is(kTransportErrors, kCodeIdleTimeout); }
// Whether the connection was shut down locally or reset by the server.
inline bool IsConnectionClosed(const base::Error& e) {
  return e.Is(kTransportErrors, kCodeConnectionClosed);
}
// The application code the connection was closed with, by either side.
inline std::optional<std::uint64_t> CloseCodeOf(const base::Error& e) {
  return e.CodeIn(kCloseCodes);
}
// Whether the connection has ended for one of the three reasons above:
// nothing more will be read from it.
inline bool IsConnectionEnd(const base::Error& e) {
  return IsIdleTimeout(e) || IsConnectionClosed(e) || CloseCodeOf(e).has_value();
}

inline constexpr std::uint32_t kVersion1 = 0x00000001;
inline constexpr std::uint32_t kVersionDraft29 = 0xff00001d;

// QUIC settings. The defaults are the built-in settings of the client.
struct Config {
  // Versions offered (client) or accepted (server), most preferred first.
  std::vector<std::uint32_t> versions{kVersion1, kVersionDraft29};
  // The handshake must complete within this time.
  std::chrono::milliseconds handshake_idle_timeout{3000};
  // A connection with no packet from the peer for this long is dropped. The
  // smaller of the two sides' values applies.
  std::chrono::milliseconds max_idle_timeout{40000};
  // A PING goes out after this long without traffic; zero disables it.
  std::chrono::milliseconds keep_alive_period{20000};
  // Once the handshake is done, a connection whose packets in flight (stream
  // data, PINGs) get no acknowledgement for this long is dropped without a
  // close, as by the idle timeout: the peer is taken to be gone. A live peer
  // acknowledges within a round trip and its 25 ms acknowledgement delay;
  // a reader that is slow to take bytes still acknowledges them. Zero
  // disables it.
  std::chrono::milliseconds unacknowledged_timeout{3000};
  // Listener: the secret (at least 16 bytes) its stateless-reset tokens are
  // derived from. A listener restarted with the same key resets the
  // connections of its earlier run at their next packet; empty: a random key
  // per listener, so clients of an earlier run are not told. Not used by
  // Dial.
  std::vector<std::uint8_t> stateless_reset_key;
  std::uint64_t initial_stream_receive_window = 0x200000;
  std::uint64_t initial_connection_receive_window = 0x200000;
  std::uint64_t max_incoming_streams = 1000;
  std::uint64_t max_incoming_uni_streams = 1000;
  bool disable_path_mtu_discovery = true;
};

// What a write stored, and why it stopped short.
struct WriteResult {
  std::size_t count = 0;
  std::optional<base::Error> error;
};

// The connection's one bidirectional stream. One thread may read while
// several threads write; each Write is stored whole before another Write
// starts, so two writes never interleave on the wire.
class Stream final : public base::ByteReader {
 public:
  explicit Stream(std::shared_ptr<internal::ConnCore> core);
  ~Stream() override;

  // Blocks until at least one byte has arrived and returns what is there (up
  // to the buffer's size), or returns the error: kEndOfStream once the peer
  // has finished and everything was read, else why the connection ended.
  base::ReadResult Read(std::span<std::uint8_t> buffer) override;
  // Blocks until every byte is handed to the transport (flow control and a
  // bounded send buffer may hold it back) and returns the count. A failure
  // that happens after the bytes were stored shows on the next call.
  WriteResult Write(base::ByteView data);
  // Finishes our side of the stream once the stored bytes are sent; later
  // writes fail. Reading goes on.
  base::Status Close();
  // Bytes written so far that the peer has not acknowledged. Once
  // Connection::CloseWithError has returned it no longer changes: zero then
  // means the peer received everything written before the close.
  std::uint64_t Unacknowledged() const;
  // Stream offsets of our side: Written() is the end of what was stored by
  // Write; the peer's QUIC stack has acknowledged every byte below
  // Acknowledged() (it took them; its application may not have read them).
  // Acknowledged() <= Written(); both only grow, and once the connection has
  // ended neither changes.
  std::uint64_t Written() const;
  std::uint64_t Acknowledged() const;

  // For a reader that drains before a close. From now on bytes read are no
  // longer credited back, so the peer can send only up to the limits granted
  // so far; a Read that has to wait for bytes grants the peer exactly what
  // it lacks (its buffer's size less what the limits already allow), so a
  // reader that asks only for the rest of a message lets in that and nothing
  // more. For good. On a client's stream each grant goes out at once; a
  // server's transport announces credit in steps of half the receive window.
  void HoldCredit();
  // Bytes arrived and not yet read. Once a close of our own has ended the
  // connection: those it dropped unread.
  std::size_t Buffered() const;
  // Waits up to `timeout` until a Read would not block: a byte is there,
  // or the stream or the connection has ended (true). False at the timeout,
  // and with `until_held` as soon as the credit is held (HoldCredit, from
  // any thread). The reader's thread only.
  bool WaitReadable(std::chrono::nanoseconds timeout, bool until_held = false);

 private:
  std::shared_ptr<internal::ConnCore> core_;
  std::mutex write_mu_;  // one Write at a time
};

class Connection {
 public:
  Connection(std::shared_ptr<internal::ConnCore> core,
             std::shared_ptr<internal::Endpoint> endpoint);
  // Closes with code 0 and no reason if still open, then shuts down.
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Client: opens the bidirectional stream, waiting while the server's
  // stream limit allows none. Once per connection.
  base::Result<std::shared_ptr<Stream>> OpenStream(std::stop_token stop = {});
  // Server: waits for the client's bidirectional stream. A stream that
  // arrived before the client closed is still returned; its reads give the
  // bytes that came with it, then the close.
  base::Result<std::shared_ptr<Stream>> AcceptStream(std::stop_token stop = {});

  // Ends the connection with an application close carrying `code` and
  // `reason`: blocked and later stream calls return an application close
  // with this code at once. The close goes out once the peer has acknowledged the
  // bytes already written (so a last frame written just before it arrives
  // first), or after at most a second; the call returns when it has been
  // sent. Closing a connection that is already closing waits for that close
  // to go out and changes nothing; closing an ended connection does nothing.
  base::Status CloseWithError(std::uint64_t code, std::string_view reason);
  // Drops the connection without telling the peer; later calls return
  // a connection-closed error.
  void Shutdown();
  // For tests of peers: from now on the connection ignores every packet and
  // sends nothing, as if its host had vanished, until it is shut down or
  // closed (which then tells the peer nothing either).
  void GoSilent();
  // Blocks until the connection ends and returns why.
  base::Error Wait(std::stop_token stop = {});

  // "ip:port", or "[ip6]:port".
  std::string LocalAddr() const;
  std::string RemoteAddr() const;
  // After the handshake: the application protocol selected, the QUIC
  // version, and whether the TLS session was resumed.
  std::string NegotiatedProtocol() const;
  std::uint32_t Version() const;
  bool SessionResumed() const;
  // The smoothed round-trip time as of the latest packet received (the
  // transport's initial estimate, 333 ms, until it has a sample; zero
  // before any packet).
  std::chrono::nanoseconds SmoothedRtt() const;

 private:
  std::shared_ptr<internal::ConnCore> core_;
  std::shared_ptr<internal::Endpoint> endpoint_;  // owned by a client only
};

// Dials `addr` ("host:port"; host a name, an IPv4 address or a bracketed
// IPv6 address) and completes the handshake. Fails with the transport's error
// (for example after the handshake timeout when nothing answers), or
// kCanceled when `stop` fires first.
base::Result<std::shared_ptr<Connection>> Dial(std::string_view addr, const tls::Config& tls,
                                               const Config& config, std::stop_token stop = {});

// A listener answers a short-header packet of a connection it does not know
// (of an earlier run, or one already ended) with a stateless reset, never
// one for a packet of 21 bytes or fewer and always shorter than the packet
// it answers (so two endpoints cannot answer each other's resets forever),
// and at most 100 a second.
class Listener {
 public:
  // Listens on `addr` (port 0 picks a free one). `tls` needs a certificate.
  static base::Result<std::unique_ptr<Listener>> Listen(std::string_view addr,
                                                        const tls::Config& tls,
                                                        const Config& config);
  ~Listener();  // Close()

  // The next connection whose handshake has completed.
  base::Result<std::shared_ptr<Connection>> Accept(std::stop_token stop = {});
  // The address listened on, with the port chosen.
  std::string Addr() const;
  // Stops listening; connections still open are shut down without a close
  // frame (close them first to tell the clients). Accept then fails with
  // a connection-closed error.
  void Close();

 private:
  explicit Listener(std::shared_ptr<internal::Endpoint> endpoint);
  std::shared_ptr<internal::Endpoint> endpoint_;
};

}  // namespace norv::network::quic

#endif  // NORV_NETWORK_QUIC_QUIC_H_
