// A UDP socket with the I/O thread that drives the QUIC connections on it:
// one connection for a client, any number for a server.
#ifndef NORV_NETWORK_QUIC_ENDPOINT_H_
#define NORV_NETWORK_QUIC_ENDPOINT_H_

#include <gnutls/gnutls.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "conn_core.h"
#include "io_util.h"
#include "norv/base/error.h"
#include "norv/network/quic/quic.h"
#include "norv/network/tls/tls.h"

namespace norv::network::quic::internal {

class Endpoint final : public CidRouter {
 public:
  // A client endpoint: a socket connected to `remote`.
  static base::Result<std::shared_ptr<Endpoint>> NewClient(const SocketAddress& remote);
  // A server endpoint bound to `local`.
  static base::Result<std::shared_ptr<Endpoint>> NewServer(const SocketAddress& local,
                                                           const tls::Config& tls,
                                                           const Config& config);
  ~Endpoint() override;

  const SocketAddress& local() const { return local_; }
  const std::shared_ptr<Waker>& waker() const { return waker_; }
  // Client: the one connection, added before Start().
  void Adopt(std::shared_ptr<ConnCore> core);
  // Starts the I/O thread; an error when no thread can be started.
  base::Status Start();
  // Stops the I/O thread and tears every connection down with
  // a connection-closed error. Idempotent.
  void Stop();

  // Server: the next established connection.
  base::Result<std::shared_ptr<ConnCore>> Accept(std::stop_token stop);

  void AddCid(const std::string& cid, ConnCore* core) override;
  void RemoveCid(const std::string& cid) override;

 private:
  Endpoint(int fd, bool server);
  void Run();
  void ReceiveAll(std::uint64_t now, Sender& out);
  void Route(const SocketAddress& from, base::ByteView data, std::uint64_t now, Sender& out);
  void Accept(const SocketAddress& from, base::ByteView data, std::uint64_t now, Sender& out);
  // Answers a short-header packet of `pktlen` bytes for the unknown
  // connection id `dcid` (RFC 9000 section 10.3).
  void SendStatelessReset(const SocketAddress& to, const std::uint8_t* dcid, std::size_t dcidlen,
                          std::size_t pktlen, std::uint64_t now, Sender& out);
  void SendVersionNegotiation(const SocketAddress& from, const std::uint8_t* dcid,
                              std::size_t dcidlen, const std::uint8_t* scid, std::size_t scidlen,
                              Sender& out);
  void Reap();

  int fd_;
  const bool server_;
  SocketAddress local_;
  std::shared_ptr<Waker> waker_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::once_flag stopped_;

  // I/O thread only (and Stop() after the join).
  std::vector<std::shared_ptr<ConnCore>> cores_;
  // Looked up by string_view, so a datagram's connection id is never copied.
  struct CidHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view cid) const {
      return std::hash<std::string_view>{}(cid);
    }
  };
  std::unordered_map<std::string, ConnCore*, CidHash, std::equal_to<>> routes_;

  // Server settings.
  Config config_;
  tls::Config tls_;
  std::shared_ptr<Credentials> cred_;
  gnutls_datum_t ticket_key_{};
  // Stateless resets sent in the current one-second window (I/O thread).
  std::uint64_t reset_window_start_ = 0;
  int resets_in_window_ = 0;

  // Accept queue.
  std::mutex mu_;
  std::condition_variable_any accept_cv_;
  std::deque<std::shared_ptr<ConnCore>> accepted_;
  bool closed_ = false;
};

}  // namespace norv::network::quic::internal

#endif  // NORV_NETWORK_QUIC_ENDPOINT_H_
