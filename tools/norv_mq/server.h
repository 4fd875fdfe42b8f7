// norv-mq: a development message-queue server.
//
// It speaks the client's protocol over the QUIC transport: each connection's
// first frame must be a handshake, answered with an accepted frame (or, when
// credentials are configured and the client's differ, a rejected frame and a
// close with code 0xCC). Every data frame is then routed to each other
// accepted stream-function client (kind 0x5D) that observes its data tag; a
// data frame from a stream function whose source id names a connected source
// client (kind 0x5F) also goes back to that source as a back-flow frame. A
// data frame that finds no stream function is held, in arrival order, for
// Options::hold: the first stream function accepted meanwhile that observes
// its tag gets it right behind its accepted frame, before any live frame.
// One older than the hold, or pushed out (oldest first) by the bounds on
// what is held, is dropped and only then counted unrouted. A
// frame that cannot be read, or one above the largest frame size, closes its
// connection with 0xC0 and the error's text. Shutdown() sends every client a
// go-away frame and closes with 0xCF.
//
// Each client has a bounded queue of frames on their way to it, drained by
// a writer of its own. A frame routed to a client whose queue is full waits
// for room while that client's writer keeps taking frames out: the sending
// client's frame loop reads nothing meanwhile, so its stream's flow control
// slows it to the receiver's pace (and with it whatever else it sends). A
// client whose queue stays full for Options::max_stall with nothing taken
// out is cut off with 0xCF and a reason saying so, and the others go on.
//
// The server keeps only the clients connected now. Tests watch and steer it
// through the harness in tests/tools/norv_mq/harness.h.
//
// It counts what it does (ServerMetrics) with relaxed atomics, at the points
// where it already decides; AddMetrics shows the counts in a registry.
#ifndef TOOLS_NORV_MQ_SERVER_H_
#define TOOLS_NORV_MQ_SERVER_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/metrics/metrics.h"
#include "norv/base/bytes.h"
#include "norv/base/error.h"
#include "norv/network/auth.h"
#include "norv/network/client_type.h"
#include "norv/network/frame/control_frames.h"
#include "norv/network/frame/data_frame.h"
#include "norv/network/frame_stream.h"
#include "norv/network/norv_err.h"
#include "norv/network/quic/quic.h"
#include "tools/norv_mq/outbox.h"

namespace filedock::tools::norv_mq {

inline constexpr char kDefaultAddr[] = "127.0.0.1:9000";
// The close codes and client kinds the server deals in, as the client
// library defines them.
inline constexpr std::uint64_t kCodeUnknown = norv::network::norv_err::kErrorCodeUnknown;
inline constexpr std::uint64_t kCodeHandshake = norv::network::norv_err::kErrorCodeHandshake;
inline constexpr std::uint64_t kCodeRejected = norv::network::norv_err::kErrorCodeRejected;
inline constexpr std::uint64_t kCodeGoaway = norv::network::norv_err::kErrorCodeGoaway;
inline constexpr std::uint8_t kClientTypeStreamFunction = norv::network::kClientTypeStreamFunction;
inline constexpr std::uint8_t kClientTypeSource = norv::network::kClientTypeProtocolGateway;

struct Options {
  std::string addr = kDefaultAddr;
  // PEM files of the server's certificate and key; when both are empty a
  // self-signed certificate is made at start.
  std::string cert_file;
  std::string key_file;
  // PEM file of the authorities a client's certificate must lead to; when
  // set, every client must present one (mutual TLS). Empty: none is asked.
  std::string client_ca_file;
  // "name:payload" (split at the first colon, as clients split theirs);
  // empty accepts every client. Start fails on text without a colon, which
  // a client would send as the credential "none".
  std::string credential;
  // The largest frame taken from a client, in bytes (tag and length field
  // included). A longer one closes that client's connection with 0xC0 as
  // soon as its length field has arrived, before anything is allocated for
  // it.
  std::size_t max_frame_size = norv::network::kDefaultMaxFrameSize;
  // How many frames, and how many bytes, may wait for one client. A data
  // frame that would go past either bound waits up to max_stall for the
  // client's writer to take frames out (see above); any other such frame,
  // or one that waited that long in vain, cuts the client off (0xCF). A
  // frame routed to a client for which nothing waits is always queued. The bytes
  // bound holds the memory; the frames bound only the bookkeeping of tiny
  // frames, so that a short pause of a busy receiver (a database restart
  // behind it) does not cost it its connection.
  std::size_t max_queued_frames = 65536;
  std::size_t max_queued_bytes = std::size_t{64} << 20;
  // How long a client's full queue may take nothing out before it is cut
  // off (zero: at once).
  std::chrono::milliseconds max_stall{1000};
  // How long a data frame that no stream function observes is held for one
  // that connects later (a restart of either side), and how many frames and
  // bytes may be held at most; beyond a bound the oldest go. Zero drops such
  // a frame at once. The bounds are half the receiver's queue, so that all
  // that is held fits behind the accepted frame of the one that connects.
  std::chrono::milliseconds hold{5000};
  std::size_t max_held_frames = 32768;
  std::size_t max_held_bytes = std::size_t{32} << 20;
  norv::network::quic::Config quic;
};

// A client as the server saw it.
struct Peer {
  std::uint64_t id = 0;  // the server's number for the connection, from 1
  std::string name;
  std::string client_id;
  std::uint8_t client_type = 0;
  std::vector<std::uint8_t> observed_tags;
  std::string auth_name;
  bool handshaken = false;  // its handshake frame has arrived
  bool accepted = false;
  bool connected = true;
  std::optional<norv::base::Error> end;  // how the connection ended
};

// What the server has done so far.
struct ServerMetrics {
  // Accepted clients whose connection has not ended, by kind.
  common::metrics::Gauge stream_functions;
  common::metrics::Gauge sources;
  common::metrics::Gauge other_clients;
  common::metrics::Counter handshakes_accepted;
  common::metrics::Counter handshakes_rejected;
  common::metrics::Counter frames_received;  // data frames from accepted clients
  common::metrics::Counter frames_routed;    // frames queued for a receiver, one per receiver
  common::metrics::Counter bytes_routed;     // their bytes
  // Data frames that found no receiver, counted once dropped: at once, or
  // when their hold is over or a bound pushes them out.
  common::metrics::Counter frames_unrouted;
  common::metrics::Counter cut_offs;  // clients cut off for falling behind
  // Data frames held for a stream function that has not connected yet.
  common::metrics::Gauge frames_held;
};

class Harness;  // tests/tools/norv_mq/harness.h

class Server {
 public:
  static norv::base::Result<std::unique_ptr<Server>> Start(Options options);
  // Shutdown() if it has not run.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  std::string Addr() const;
  // Sends every client a go-away frame with `message`, closes each
  // connection with 0xCF and `message`, stops listening and drops what is
  // held. Idempotent.
  void Shutdown(std::string_view message = "norv-mq is shutting down");

  // The clients whose handshake has arrived and whose connection has not
  // yet been let go, by id: those connected, and for a moment those whose
  // connection has just ended (`connected` false).
  std::vector<Peer> Peers() const;

  const ServerMetrics& metrics() const { return metrics_; }
  // Shows metrics() in `registry` as the norv_mq_* series; the server must
  // outlive the registry's renderings.
  void AddMetrics(common::metrics::Registry& registry) const;

 private:
  friend class Harness;
  struct Session;
  // A data frame that found no stream function, encoded.
  struct Held {
    std::uint64_t from = 0;  // the sender's session id
    std::uint8_t tag = 0;
    norv::base::SharedBytes bytes;
    std::chrono::steady_clock::time_point arrived;
  };

  // How the test harness watches and steers the server; the program has
  // none. Called with mu_ held, in the order things happen, so an observer
  // must not call back into the server.
  class Observer {
   public:
    virtual ~Observer() = default;
    // A client connected, sent its handshake (then `handshake` is that
    // frame, else null), was accepted, or its connection ended; `peer` is
    // how it stands now.
    virtual void PeerChanged(const Peer& peer,
                             const norv::network::frame::HandshakeFrame* handshake) = 0;
    // Client `from` sent `frame`.
    virtual void DataReceived(std::uint64_t from, const norv::network::frame::DataFrame& frame) = 0;
    // false leaves every handshake unanswered, for the harness to answer.
    virtual bool AnswersHandshakes() const = 0;
  };

  Server(Options options, Observer* observer);
  static norv::base::Result<std::unique_ptr<Server>> StartWith(Options options, Observer* observer);
  // What the harness acts through, on client `id`: its connection; queuing
  // bytes behind whatever waits for it (cutting it off when that is full);
  // waiting until all that was queued is written; accepting it.
  norv::base::Result<std::shared_ptr<norv::network::quic::Connection>> ConnectionOf(
      std::uint64_t id);
  norv::base::Status Queue(std::uint64_t id, norv::base::SharedBytes bytes);
  norv::base::Status WaitWritten(std::uint64_t id, std::chrono::milliseconds timeout);
  norv::base::Status Accept(std::uint64_t id);

  void AcceptLoop(std::stop_token stop);
  void Serve(std::shared_ptr<Session> session, std::stop_token stop);
  // Queues an accepted frame in one step with the mark that routing reads,
  // then, for a stream function, the held frames it observes; mu_ held. The
  // caller cuts the client off on kFull.
  Outbox::PushResult AcceptLocked(Session& session);
  // Holds `data` (from session `from`), pushing out the oldest held frames
  // as the bounds require; mu_ held.
  void HoldLocked(std::uint64_t from, const norv::network::frame::DataFrame& data);
  // Drops the held frames whose hold is over at `now`; mu_ held.
  void ExpireHeldLocked(std::chrono::steady_clock::time_point now);
  // Drops the oldest held frame, counting it unrouted; mu_ held.
  void DropOldestHeldLocked();
  // The expiry thread: drops each held frame when its hold is over, so
  // that frames_unrouted and frames_held are right while nothing happens.
  void ExpireLoop(std::stop_token stop);
  // A rejected frame, then a close with 0xCC and `message`.
  norv::base::Status Reject(Session& session, std::string_view message);
  void Route(Session& from, const norv::network::frame::DataFrame& frame);
  norv::base::Result<std::shared_ptr<Session>> Find(std::uint64_t id);
  norv::base::Status Send(Session& session, norv::base::ByteView bytes);
  // Queues `bytes` for the session's writer; cuts the session off when its
  // queue is full.
  void Deliver(Session& session, norv::base::SharedBytes bytes);
  // Closes the session's connection with 0xCF and why, without waiting.
  // Called once, by whoever found its queue full.
  void CutOff(Session& session);
  // The session's writer: writes what its queue holds, in order.
  void WriteQueued(Session& session, norv::network::quic::Stream& stream, std::stop_token stop);
  void Ended(Session& session, const norv::base::Error& why);
  // Called by a session's thread when it returns.
  void Finished(std::uint64_t id);
  bool CredentialMatches(std::string_view name, std::string_view payload) const;
  // The gauge of accepted clients of `session`'s kind.
  common::metrics::Gauge& ClientsOfKind(const Session& session);
  // Tells the observer, if any, how `session`'s client stands. mu_ held.
  void Report(const Session& session,
              const norv::network::frame::HandshakeFrame* handshake = nullptr);

  Options options_;
  Observer* const observer_;                                     // null in the program
  std::shared_ptr<norv::network::auth::Credential> credential_;  // null: accept all
  std::unique_ptr<norv::network::quic::Listener> listener_;
  std::jthread accept_thread_;

  mutable std::mutex mu_;
  std::uint64_t next_id_ = 1;
  std::map<std::uint64_t, std::shared_ptr<Session>> sessions_;
  std::map<std::uint64_t, std::jthread> threads_;  // by session id
  std::vector<std::uint64_t> finished_;            // sessions whose thread has returned
  bool shut_down_ = false;
  std::deque<Held> held_;                // in arrival order; guarded by mu_
  std::size_t held_bytes_ = 0;           // guarded by mu_
  std::condition_variable_any held_cv_;  // with mu_: a frame is held
  ServerMetrics metrics_;
  std::jthread expire_thread_;  // only with a hold
};

}  // namespace filedock::tools::norv_mq

#endif  // TOOLS_NORV_MQ_SERVER_H_
