// norv-mq: a development message-queue server.
//
// It speaks the client's protocol over the QUIC transport: each connection's
// first frame must be a handshake, answered with an accepted frame (or, when
// credentials are configured and the client's differ, a rejected frame and a
// close with code 0xCC). Every data frame is then routed to each other
// accepted stream-function client (kind 0x5D) that observes its data tag; a
// data frame from a stream function whose source id names a connected source
// client (kind 0x5F) also goes back to that source as a back-flow frame. A
// frame that cannot be read, or one above the largest frame size, closes its
// connection with 0xC0 and the error's text. Shutdown() sends every client a
// go-away frame and closes with 0xCF.
//
// Routing never waits for a receiver: each client has a bounded queue of
// frames on their way to it, drained by a writer of its own. A client that
// falls so far behind that its queue is full is cut off with 0xCF and a
// reason saying so, and the others go on receiving.
//
// The test harness calls below let a test play the server's part by hand.
#ifndef TOOLS_NORV_MQ_SERVER_H_
#define TOOLS_NORV_MQ_SERVER_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "network/auth/auth.h"
#include "network/client_type.h"
#include "network/frame/data_frame.h"
#include "network/frame_stream.h"
#include "network/norv_err/norv_err.h"
#include "network/quic/quic.h"

namespace filedock::tools::norv_mq {

inline constexpr char kDefaultAddr[] = "127.0.0.1:9000";
// The close codes and client kinds the server deals in, as the client
// library defines them.
inline constexpr std::uint64_t kCodeUnknown = network::norv_err::kErrorCodeUnknown;
inline constexpr std::uint64_t kCodeHandshake = network::norv_err::kErrorCodeHandshake;
inline constexpr std::uint64_t kCodeRejected = network::norv_err::kErrorCodeRejected;
inline constexpr std::uint64_t kCodeGoaway = network::norv_err::kErrorCodeGoaway;
inline constexpr std::uint8_t kClientTypeStreamFunction = network::ClientTypeStreamFunction;
inline constexpr std::uint8_t kClientTypeSource = network::ClientTypeProtocolGateway;

struct Options {
  std::string addr = kDefaultAddr;
  // PEM files of the server's certificate and key; when both are empty a
  // self-signed certificate is made at start.
  std::string cert_file;
  std::string key_file;
  // "name:payload" (split at the first colon, as clients split theirs);
  // empty accepts every client. Start fails on text without a colon, which
  // a client would send as the credential "none".
  std::string credential;
  // false: handshakes are left unanswered for a test to Accept or Reject.
  bool answer_handshakes = true;
  // true (for tests): every client and every data frame is kept for the
  // harness calls below. false (a long-running server): a client is
  // forgotten once its connection has ended, data frames are not kept, and
  // the harness sees only the clients still connected.
  bool keep_history = true;
  // The largest frame taken from a client, in bytes (tag and length field
  // included). A longer one closes that client's connection with 0xC0 as
  // soon as its length field has arrived, before anything is allocated for
  // it.
  std::size_t max_frame_size = network::kDefaultMaxFrameSize;
  // How many frames, and how many bytes, may wait for one client. A frame
  // that would go past either bound cuts the client off (0xCF); a frame
  // routed to a client for which nothing waits is always queued. The bytes
  // bound holds the memory; the frames bound only the bookkeeping of tiny
  // frames, so that a short pause of a busy receiver (a database restart
  // behind it) does not cost it its connection.
  std::size_t max_queued_frames = 65536;
  std::size_t max_queued_bytes = std::size_t{64} << 20;
  network::quic::Config quic;
};

// A client as the server saw it.
struct Peer {
  std::uint64_t id = 0;  // the server's number for the connection, from 1
  std::string name;
  std::string client_id;
  std::uint8_t client_type = 0;
  std::vector<std::uint8_t> observed_tags;
  std::string auth_name;
  bool accepted = false;
  bool connected = true;
  std::optional<base::Error> end;  // how the connection ended
};

// A data frame a client sent.
struct Received {
  std::uint64_t from = 0;
  network::frame::DataFrame frame;
};

class Server {
 public:
  static base::Result<std::unique_ptr<Server>> Start(Options options);
  // Shutdown() if it has not run.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  std::string Addr() const;
  // Sends every client a go-away frame with `message`, closes each
  // connection with 0xCF and `message`, and stops listening. Idempotent.
  void Shutdown(std::string_view message = "norv-mq is shutting down");

  // ---- Test harness ----
  // Every client whose handshake arrived, once there are at least `count`.
  base::Result<std::vector<Peer>> WaitForPeers(std::size_t count,
                                               std::chrono::milliseconds timeout);
  // How client `id`'s connection ended, once it has.
  base::Result<base::Error> WaitForEnd(std::uint64_t id, std::chrono::milliseconds timeout);
  // Every data frame received, once there are at least `count`.
  base::Result<std::vector<Received>> WaitForData(std::size_t count,
                                                  std::chrono::milliseconds timeout);
  base::Status Accept(std::uint64_t id);
  // A rejected frame, then a close with 0xCC and `message`.
  base::Status Reject(std::uint64_t id, std::string_view message);
  // A go-away frame, then a close with 0xCF and `message`.
  base::Status Goaway(std::uint64_t id, std::string_view message);
  base::Status Close(std::uint64_t id, std::uint64_t code, std::string_view reason);
  base::Status WriteRaw(std::uint64_t id, base::ByteView bytes);
  base::Status SendData(std::uint64_t id, std::uint8_t tag, base::ByteView carriage,
                        std::string_view tid = "tid", std::string_view source_id = "");
  base::Status SendBackFlow(std::uint64_t id, std::uint8_t tag, base::ByteView carriage);
  // The connection stops answering anything, so the client's idle timeout
  // fires.
  base::Status GoSilent(std::uint64_t id);

 private:
  struct Session;
  explicit Server(Options options);
  void AcceptLoop(std::stop_token stop);
  void Serve(std::shared_ptr<Session> session, std::stop_token stop);
  bool Handshake(Session& session);
  void Route(Session& from, const network::frame::DataFrame& frame);
  base::Result<std::shared_ptr<Session>> Find(std::uint64_t id);
  base::Status Send(Session& session, base::ByteView bytes);
  // Queues `bytes` for the session's writer; cuts the session off when its
  // queue is full.
  void Deliver(Session& session, base::SharedBytes bytes);
  // Closes the session's connection with 0xCF and why, without waiting.
  // Called once, by whoever found its queue full.
  void CutOff(Session& session);
  // The session's writer: writes what its queue holds, in order.
  void WriteQueued(Session& session, network::quic::Stream& stream, std::stop_token stop);
  void Ended(Session& session, const base::Error& why);
  // Called by a session's thread when it returns.
  void Finished(std::uint64_t id);
  bool CredentialMatches(std::string_view name, std::string_view payload) const;

  Options options_;
  std::shared_ptr<network::auth::Credential> credential_;  // null: accept all
  std::unique_ptr<network::quic::Listener> listener_;
  std::jthread accept_thread_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::uint64_t next_id_ = 1;
  std::map<std::uint64_t, std::shared_ptr<Session>> sessions_;
  std::map<std::uint64_t, std::jthread> threads_;  // by session id
  std::vector<std::uint64_t> finished_;  // sessions whose thread has returned
  std::vector<Received> received_;
  bool shut_down_ = false;
};

}  // namespace filedock::tools::norv_mq

#endif  // TOOLS_NORV_MQ_SERVER_H_
