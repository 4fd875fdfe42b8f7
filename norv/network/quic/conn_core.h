// One QUIC connection: the ngtcp2 state machine with its TLS session, owned
// by an endpoint's I/O thread, plus the state shared with application
// threads (stream buffers, errors, requests) under one mutex.
#ifndef NORV_NETWORK_QUIC_CONN_CORE_H_
#define NORV_NETWORK_QUIC_CONN_CORE_H_

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "buffers.h"
#include "io_util.h"
#include "norv/base/error.h"
#include "norv/base/io.h"
#include "norv/network/quic/quic.h"
#include "norv/network/tls/tls.h"
#include "tls_session.h"

namespace norv::network::quic::internal {

// The server endpoint's map from connection IDs to connections.
class CidRouter {
 public:
  virtual ~CidRouter() = default;
  virtual void AddCid(const std::string& cid, ConnCore* core) = 0;
  virtual void RemoveCid(const std::string& cid) = 0;
};

struct CoreOptions {
  bool server = false;
  Config config;
  std::uint32_t version = kVersion1;
  SocketAddress local;
  SocketAddress remote;
  bool connected_socket = false;  // send without a destination
  std::shared_ptr<Waker> waker;
  CidRouter* router = nullptr;  // server only
  // Client TLS.
  tls::Config tls;
  std::string host;  // host part of the address dialled
  std::string cache_key;
  // Server TLS.
  std::shared_ptr<Credentials> server_cred;
  const gnutls_datum_t* ticket_key = nullptr;
  std::vector<std::string> server_alpn;
  bool require_client_cert = false;
};

class ConnCore {
 public:
  // Client: a connection ready to send its first Initial.
  static base::Result<std::shared_ptr<ConnCore>> NewClient(CoreOptions opts);
  // Server: a connection for the client Initial whose header is `hd`.
  static base::Result<std::shared_ptr<ConnCore>> NewServer(CoreOptions opts,
                                                           const ngtcp2_pkt_hd& hd);
  ~ConnCore();
  ConnCore(const ConnCore&) = delete;
  ConnCore& operator=(const ConnCore&) = delete;

  // ---- Application threads ----
  base::ReadResult Read(std::span<std::uint8_t> buffer);
  // See Stream::HoldCredit, Stream::Buffered and Stream::WaitReadable.
  void HoldCredit();
  std::size_t Buffered() const;
  bool WaitReadable(std::chrono::nanoseconds timeout, bool until_held);
  // The smoothed round-trip time as of the latest packet received.
  std::chrono::nanoseconds SmoothedRtt() const;
  WriteResult Write(base::ByteView data);
  base::Status CloseStream();
  std::uint64_t Unacknowledged() const;
  // The stream offset past the last byte written, and below which the peer
  // has acknowledged every byte.
  std::uint64_t Written() const;
  std::uint64_t Acknowledged() const;
  // Waits until the handshake is confirmed (client) or complete (server).
  base::Status WaitHandshake(std::stop_token stop);
  // Client: opens the stream; server: waits for the peer's.
  base::Status WaitStream(bool open, std::stop_token stop);
  base::Status CloseWithError(std::uint64_t code, std::string_view reason);
  // Ends the connection without a close frame; `why` becomes its error.
  void Abort(const base::Error& why);
  // From now on ignore every packet and send nothing.
  void GoSilent();
  base::Error Wait(std::stop_token stop);
  std::optional<base::Error> TerminalError() const;
  bool version_negotiation_failed() const;
  std::vector<std::uint32_t> offered_versions() const;

  std::string local_addr() const { return local_text_; }
  std::string remote_addr() const { return remote_text_; }
  std::string alpn() const;
  std::uint32_t version() const;
  bool resumed() const;

  // ---- I/O thread ----
  void OnDatagram(const SocketAddress& from, base::ByteView data, std::uint64_t now, Sender& out);
  // True when Service() has work: packets arrived since the last pass, an
  // application thread asked for one, the last pass left packets to write,
  // or a timer (ack delay, loss, idle, linger, closing) is due. Takes the
  // pending request.
  bool ServiceDue(std::uint64_t now);
  // Reads the application's requests, handles expired timers and writes
  // what is due, acknowledgements included.
  void Service(std::uint64_t now, Sender& out);
  std::uint64_t NextDeadline() const;
  // The connection has ended and its state machine is released.
  bool finished() const { return finished_; }
  // Server: true once, when the handshake has completed.
  bool TakeEstablished();
  const std::vector<std::string>& cids() const { return cids_; }
  // Endpoint teardown: release everything with error `why`.
  void Teardown(const base::Error& why);

 private:
  friend struct Callbacks;
  explicit ConnCore(CoreOptions opts);
  void InitSettings(ngtcp2_settings* settings, ngtcp2_transport_params* params, std::uint64_t now);

  // Application threads: asks the I/O thread for a Service() pass, waking
  // it only when no request is pending already.
  void RequestService();
  void WritePackets(std::uint64_t now, Sender& out);
  void HandleError(int liberr, std::uint64_t now, Sender& out);
  void SendClose(const ngtcp2_connection_close_error& ccerr, std::uint64_t now, Sender& out);
  void SendDatagram(const std::uint8_t* data, std::size_t len, Sender& out);
  base::Error PeerCloseError();
  std::uint64_t BytesInFlight() const;
  // Notes when packets went in flight with none before.
  void TrackInFlight(std::uint64_t now);
  // When the packets in flight count as unacknowledged for too long;
  // UINT64_MAX when none are, or before the handshake is done.
  std::uint64_t UnacknowledgedDeadline() const;
  void Finish();
  // Records the connection's error (the first one wins unless `force`).
  void SetTerminal(const base::Error& err, bool discard_buffered, bool force);

  // Callbacks (I/O thread, inside ngtcp2).
  int OnStreamData(std::uint32_t flags, std::int64_t stream_id, base::ByteView data);
  void OnAcked(std::int64_t stream_id, std::uint64_t offset, std::uint64_t len);
  int OnStreamOpen(std::int64_t stream_id);
  void OnStreamClose(std::int64_t stream_id, std::uint64_t app_error_code);
  void OnStreamReset(std::int64_t stream_id, std::uint64_t app_error_code);
  int OnHandshakeCompleted();
  void OnHandshakeConfirmed();

  CoreOptions opts_;
  std::string local_text_;
  std::string remote_text_;
  ngtcp2_path_storage ps_;

  // Owned by the I/O thread.
  ngtcp2_conn* conn_ = nullptr;
  TlsSession tls_{&conn_};  // released after conn_
  bool finished_ = false;
  bool closing_ = false;
  std::uint64_t closing_deadline_ = 0;
  std::vector<std::uint8_t> close_packet_;
  bool stateless_reset_ = false;
  std::string callback_error_;
  std::vector<std::string> cids_;
  bool established_announced_ = false;
  bool stream_write_failed_ = false;
  bool reader_notify_due_ = false;  // data arrived since the last Service()
  bool received_ = false;           // packets arrived since the last ServiceDue()
  bool write_more_ = false;         // the last pass stopped at the send quantum
  bool send_pending_ = false;       // the last pass left stream bytes or a FIN unsent
  // When the first packet since our last send arrived (0: none), and when
  // we last sent one.
  std::uint64_t rx_since_tx_ = 0;
  std::uint64_t tx_at_ = 0;
  std::vector<std::uint32_t> vn_versions_guarded_;
  // An application close waiting for the stream's bytes to be acknowledged
  // (I/O thread); sent at the latest at linger_deadline_.
  struct PendingClose {
    std::uint64_t code;
    std::string reason;
  };
  std::optional<PendingClose> pending_close_;
  std::uint64_t linger_deadline_ = 0;
  std::uint64_t credit_threshold_;
  // Since when packets are in flight (0: none), and when the peer last
  // acknowledged any.
  std::uint64_t in_flight_since_ = 0;
  std::uint64_t acked_at_ = 0;

  // Shared with application threads.
  mutable std::mutex mu_;
  std::condition_variable_any cv_;  // handshake, stream, terminal
  std::condition_variable_any read_cv_;
  std::condition_variable_any write_cv_;
  bool handshake_done_ = false;
  std::string alpn_;
  std::uint32_t version_ = 0;
  bool resumed_ = false;
  std::optional<base::Error> terminal_;
  bool discard_buffered_ = false;
  bool vn_failed_ = false;
  std::vector<std::uint32_t> vn_versions_;
  std::int64_t stream_id_ = -1;
  bool open_requested_ = false;
  ByteRing recv_;
  bool recv_fin_ = false;
  std::optional<base::Error> recv_error_;  // stream reset by the peer
  bool reader_waiting_ = false;
  std::uint64_t pending_credit_ = 0;
  // Stream offset of the next byte Read hands out, and the offset up to which
  // the peer may send once every credit given so far (pending_credit_
  // included) has gone out, on the stream and the connection alike.
  std::uint64_t read_offset_ = 0;
  std::uint64_t granted_ = 0;
  bool hold_credit_ = false;  // bytes read are no longer credited back
  SendBuffer send_;
  bool fin_requested_ = false;
  bool fin_sent_ = false;
  std::optional<base::Error> send_error_;
  int writers_waiting_ = 0;
  struct CloseRequest {
    std::uint64_t code;
    std::string reason;
  };
  std::optional<CloseRequest> close_request_;
  bool close_done_ = false;  // the close was sent, or the connection ended
  bool abort_requested_ = false;
  std::atomic<bool> silent_{false};
  // An application thread's request for a Service() pass; set at first so
  // that a client's first pass sends its Initial.
  std::atomic<bool> service_requested_{true};
  std::atomic<std::uint64_t> smoothed_rtt_{0};  // nanoseconds; written by the I/O thread
};

}  // namespace norv::network::quic::internal

#endif  // NORV_NETWORK_QUIC_CONN_CORE_H_
