// Harness: norv-mq as a scripted peer for tests.
//
// It runs the real server (tools/norv_mq/server.h) and keeps a record of
// everything that happened on it: every client that connected, with its
// handshake frame and how its connection ended, and every data frame a client
// sent. A test reads that record and plays the server's part by hand:
// answers handshakes itself when the server is told not to, writes any bytes
// to a client (frames the server never sends, malformed ones), closes with
// any code, or falls silent.
//
//   auto mq = Harness::Start({}, Harness::kLeftToTheTest).value();
//   ... a client connects to mq->Addr() ...
//   frame::HandshakeFrame hs;
//   auto peer = mq->NextPeer(5s, &hs);            // its handshake arrived
//   mq->Accept(peer->id);
//   mq->WriteRaw(peer->id, frame::GoawayFrame("bye").Encode());
//   auto data = mq->NextData(peer->id, 5s);       // what the client wrote
//
// What the harness sends a client, the accepted frame and the frames routed
// to it all go through that client's one queue, so they arrive in the order
// they were sent. The server still acts on what clients send as it always
// does: a first frame that is not a handshake, or a frame that cannot be
// read, closes that connection, and data frames are routed between accepted
// clients. Ids number the connections from 1 in the order they came.
//
// Thread-safe. The record is kept for the harness's lifetime, so it is for
// tests, not for a server that runs for days.
#ifndef TESTS_TOOLS_NORV_MQ_HARNESS_H_
#define TESTS_TOOLS_NORV_MQ_HARNESS_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "norv/base/bytes.h"
#include "norv/base/error.h"
#include "norv/network/frame/control_frames.h"
#include "norv/network/frame/data_frame.h"
#include "tools/norv_mq/server.h"

namespace filedock::tools::norv_mq {

// A data frame a client sent.
struct Received {
  std::uint64_t from = 0;
  norv::network::frame::DataFrame frame;
};

class Harness final : private Server::Observer {
 public:
  enum Handshakes {
    kAnswered,       // the server accepts or rejects by its credential
    kLeftToTheTest,  // unanswered until Accept or Reject
  };

  static norv::base::Result<std::unique_ptr<Harness>> Start(Options options,
                                                            Handshakes handshakes = kAnswered);
  // Shuts the server down.
  ~Harness() override;
  Harness(const Harness&) = delete;
  Harness& operator=(const Harness&) = delete;

  std::string Addr() const { return server_->Addr(); }
  // Server::Shutdown.
  void Shutdown(std::string_view message = "norv-mq is shutting down");

  // ---- The record ----
  // Every client whose handshake arrived (connected or not), by id, once
  // there are at least `count`.
  norv::base::Result<std::vector<Peer>> WaitForPeers(std::size_t count,
                                                     std::chrono::milliseconds timeout);
  // The next client whose handshake arrived, in the order they arrived,
  // that no earlier call returned; its handshake frame into `handshake`.
  norv::base::Result<Peer> NextPeer(std::chrono::milliseconds timeout,
                                    norv::network::frame::HandshakeFrame* handshake = nullptr);
  // How client `id`'s connection ended, once it has.
  norv::base::Result<norv::base::Error> WaitForEnd(std::uint64_t id,
                                                   std::chrono::milliseconds timeout);
  // Every data frame received, once there are at least `count`.
  norv::base::Result<std::vector<Received>> WaitForData(std::size_t count,
                                                        std::chrono::milliseconds timeout);
  // The next data frame client `id` sent that no earlier call returned.
  norv::base::Result<norv::network::frame::DataFrame> NextData(std::uint64_t id,
                                                               std::chrono::milliseconds timeout);

  // ---- The server's part, by hand ----
  // An accepted frame; client `id` is then routed to like any other.
  norv::base::Status Accept(std::uint64_t id);
  // A rejected frame, then a close with 0xCC and `message`.
  norv::base::Status Reject(std::uint64_t id, std::string_view message);
  // A go-away frame, then a close with 0xCF and `message`.
  norv::base::Status Goaway(std::uint64_t id, std::string_view message);
  // Closes with `code` and `reason` once what was sent before is written
  // (or after a second).
  norv::base::Status Close(std::uint64_t id, std::uint64_t code, std::string_view reason);
  // Writes `bytes` as they are; returns once they are written to the stream
  // (fails if that takes 30 s).
  norv::base::Status WriteRaw(std::uint64_t id, norv::base::ByteView bytes);
  norv::base::Status SendData(std::uint64_t id, std::uint8_t tag, norv::base::ByteView carriage,
                              std::string_view tid = "tid", std::string_view source_id = "");
  norv::base::Status SendBackFlow(std::uint64_t id, std::uint8_t tag,
                                  norv::base::ByteView carriage);
  // The connection stops answering anything, so the client's idle timeout
  // fires.
  norv::base::Status GoSilent(std::uint64_t id);

 private:
  struct Client {
    Peer peer;
    norv::network::frame::HandshakeFrame handshake;
  };

  explicit Harness(Handshakes handshakes) : handshakes_(handshakes) {}
  // Server::Observer, called with the server's lock held.
  void PeerChanged(const Peer& peer,
                   const norv::network::frame::HandshakeFrame* handshake) override;
  void DataReceived(std::uint64_t from, const norv::network::frame::DataFrame& frame) override;
  bool AnswersHandshakes() const override { return handshakes_ == kAnswered; }
  // Queues `bytes` for client `id` and waits until they are written.
  norv::base::Status Write(std::uint64_t id, norv::base::SharedBytes bytes);

  const Handshakes handshakes_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::uint64_t, Client> clients_;  // guarded by mu_
  std::vector<std::uint64_t> arrivals_;      // handshakes in order; guarded by mu_
  std::size_t next_arrival_ = 0;             // guarded by mu_
  std::vector<Received> received_;           // guarded by mu_
  // Per client: where NextData goes on looking in received_. Guarded by mu_.
  std::map<std::uint64_t, std::size_t> next_data_;
  std::unique_ptr<Server> server_;  // reports to the members above
};

}  // namespace filedock::tools::norv_mq

#endif  // TESTS_TOOLS_NORV_MQ_HARNESS_H_
