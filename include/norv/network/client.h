// Client: one connection to the message-queue server.
//
// A client holds at most one QUIC connection with one bidirectional stream
// at a time. Connect dials, writes the handshake and starts
//   - a frame loop per connection, the only reader of the stream, which runs
//     the observers one frame at a time and tracks the state;
//   - a reconnect task that looks at the state once a second and reconnects
//     a client in "Disconnected" (no back-off, the same identifier).
// WriteFrame may be called from any thread; each frame is written whole.
//
//   auto client = norv::network::NewClient("app", norv::network::kClientTypeProtocolGateway,
//                                    {norv::network::WithCredential("app:secret")});
//   client->SetBackFlowFrameObserver([](const frame::BackFlowFrame& f) {...});
//   if (auto s = client->Connect({}, "127.0.0.1:9000"); !s) ...;
//   client->WriteFrame(frame);
//   client->Close();
//
// States (ClientState, shown by StateText): "Ready" (made), "Connecting",
// "Authenticating", "Connected" (handshake written), "Accepted",
// "TransportData", "BackFlow", and the down states "Disconnected" (retried
// each second), "Rejected" (never retried), "Goaway", "Aborted", "Closed"
// (left alone until a write fails, which sets "Disconnected"; with
// WithRedialWhenDown, redialled each second as well).
//
// A server that is gone, or restarted, is noticed by the transport (see
// quic/quic.h): at the client's next packet when the restarted server
// answers with a stateless reset (the connection ends as closed: state
// "Disconnected"), or once what the client sent stays unacknowledged for
// quic::Config::unacknowledged_timeout, 3 s (as an idle timeout: state
// "Disconnected"). Either way the reconnect task redials within a second; a
// write after that point fails with the transport's error. An idle client
// sends only keep-alive PINGs (quic::Config::keep_alive_period, 20 s), so it
// notices that much later unless its QUIC settings send them more often.
//
// Events (SetEventHandler): a persistent handler told of every connection
// event (client_event.h): connected, disconnected (close code, reason, who
// closed), reconnecting (attempt number), reconnected, cut off as a slow
// consumer, rejected. Each connection that was made ends with exactly one
// of kDisconnected, kCutOff or kRejected, told by its frame loop; a loop
// that ends because reading is paused (PauseReading) tells nothing, so the
// end of that connection is not told. The handler runs on the client's
// own tasks: the frame loop of the connection concerned (all kinds but
// kReconnecting) or the reconnect task (kReconnecting); never under the
// client's locks, so it may call stats(), state() or WriteFrame. Calls for
// one client never overlap (a lock of their own orders them), and while
// one runs the frame loop reads nothing and the reconnect task waits: the
// handler must not block long, and must not call Close or destroy the
// client. The one-shot error handler (SetErrorHandler) works beside it,
// unchanged.
//
// Observers, the observed tags and the error and event handlers are set
// before Connect. Destroying a client closes it and joins every task it
// started; the event handler may run until then.
#ifndef NORV_NETWORK_CLIENT_H_
#define NORV_NETWORK_CLIENT_H_

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "norv/base/chan.h"
#include "norv/base/error.h"
#include "norv/base/mutex.h"
#include "norv/base/thread_annotations.h"
#include "norv/network/client_event.h"
#include "norv/network/client_options.h"
#include "norv/network/client_state.h"
#include "norv/network/client_type.h"
#include "norv/network/frame/control_frames.h"
#include "norv/network/frame/data_frame.h"
#include "norv/network/frame/frame.h"
#include "norv/network/log/log.h"
#include "norv/network/quic/quic.h"

namespace norv::network {

// What a client has done so far (see Client::stats).
struct ClientStats {
  ClientState state = ClientState::kReady;
  std::uint64_t frames_received = 0;  // frames read from the server, of every kind
  std::uint64_t data_frames = 0;      // of them, data frames (handed to the observer)
  std::uint64_t bytes_received = 0;   // bytes read from the server's streams
  std::uint64_t redials = 0;          // connection attempts of the reconnect task
  // Written by WriteFrame, over every connection, handshakes included:
  // frames stored whole in a stream, and their bytes.
  std::uint64_t frames_written = 0;
  std::uint64_t bytes_written = 0;
  // Of bytes_written, those the server's transport acknowledged (it took
  // them; not that any receiver got the frames), and those of the latest
  // connection it has not acknowledged (yet, while that one lives). Bytes
  // left unacknowledged on a connection that ended are in neither: the
  // difference bytes_written - bytes_acknowledged - bytes_unacknowledged
  // was written on dead connections and may be lost.
  std::uint64_t bytes_acknowledged = 0;
  std::uint64_t bytes_unacknowledged = 0;
  // Bytes the latest connection's transport took in (and acknowledged) that
  // no frame loop has read: waiting to be read while it lives, dropped once
  // the client closed it.
  std::uint64_t bytes_unread = 0;
  std::uint64_t cut_offs = 0;  // connections the server cut off (kCutOff events)
  // Frames of the stream function's plain handler waiting for a worker;
  // always 0 for a bare client or an access point.
  std::uint64_t handler_queue_depth = 0;
  // Why the latest connection attempt failed (a dial, a handshake, a thread
  // that could not be had); empty once the server accepted a handshake.
  std::string last_error;
};

class Client {
 public:
  using DataFrameObserver = std::function<void(const frame::DataFrame&)>;
  // The data frames of one read, in arrival order; valid for the call.
  using DataFrameBatchObserver = std::function<void(std::span<const frame::DataFrame* const>)>;
  using BackFlowFrameObserver = std::function<void(const frame::BackFlowFrame&)>;
  using ErrorHandler = std::function<void(const base::Error&)>;
  using EventHandler = std::function<void(const ClientEvent&)>;

  Client(std::string name, std::string client_id, ClientType client_type);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Applies `opts` in order, then fills every unset option with its default.
  // Fails (and logs) when the TLS configuration cannot be built; such a
  // client then fails every connection attempt.
  base::Status Init(const std::vector<ClientOption>& opts);

  // Starts the reconnect task for `addr` ("host:port"), then makes the first
  // attempt and returns its error. `ctx` cancels dials and ends the
  // reconnect task. Success means the handshake was written, not accepted.
  base::Status Connect(std::stop_token ctx, std::string addr);

  // Appends to the observed tags sent in the next handshake.
  void SetObserveDataTags(const std::vector<std::uint8_t>& tags);

  // Called on the frame loop for each data frame / back-flow frame; the
  // loop reads on when the observer returns.
  void SetDataFrameObserver(DataFrameObserver fn);
  // Set instead of the data-frame observer (which then gets nothing): called
  // on the frame loop with the data frames of one read. After each frame the
  // loop takes the next one at once while the transport holds bytes that
  // have arrived and are not yet read, and hands the frames taken on
  // together, in arrival order, once it holds none (before it waits for
  // more), before any frame of another kind, before a read error, and once
  // `max_frames` (at most kMaxBatchFrames) frames or kMaxBatchBytes bytes of
  // carriage are taken. A frame whose first bytes have arrived is waited for
  // whole first. The loop reads on when the observer returns. Set before
  // Connect.
  void SetDataFrameBatchObserver(DataFrameBatchObserver fn,
                                 std::size_t max_frames = kMaxBatchFrames);
  static constexpr std::size_t kMaxBatchFrames = 1024;
  static constexpr std::size_t kMaxBatchBytes = std::size_t{1} << 20;
  void SetBackFlowFrameObserver(BackFlowFrameObserver fn);
  // Starts a task that calls `fn` once, with the message of the first
  // rejected or go-away frame that arrives after this call, on that task.
  // Close ends the task without a call. Errors that arrive while no handler
  // waits are dropped.
  void SetErrorHandler(ErrorHandler fn);
  // Replaces the event handler (see the top of this file); set before
  // Connect.
  void SetEventHandler(EventHandler fn);

  // Writes one frame whole. Errors: "stream is nil" before the first
  // connection; "client connection state is Disconnected" (or Rejected)
  // without writing; the encoder's error for a frame it refuses (a data tag
  // above 63) without writing; the transport's error after a failed write
  // (the state becomes "Disconnected", so the client reconnects).
  base::Status WriteFrame(const frame::Frame& frm);

  // Closes the stream and the connection (code 0x00, reason
  // "client-ask-to-close-this-connection"), ends the reconnect task and any
  // waiting error handler. May be called more than once.
  //
  // Close delivers what was written before it, within a bound:
  //   1. while the server has not yet answered the current connection's
  //      handshake (and the frame loop still runs), it waits up to 1 s for
  //      the answer, so that a rejection is known;
  //   2. the close itself goes out once the server has acknowledged every
  //      byte written on the stream, or after at most 1 s more.
  // So Close takes about one round trip when the server is responsive and
  // at most about 2 s when it is not.
  //
  // Result: no error when delivery is confirmed, that is the server did not
  // reject the client and acknowledged every byte written on the current
  // connection (or nothing was ever connected). Otherwise an error, also when
  // the connection had already ended before Close:
  //   "client was rejected by the server: <message>" (rejected frame, or
  //       close code 0xCC or 0xC5): nothing written on that connection is
  //       taken by the server;
  //   "close: N bytes written were not acknowledged by the server": the last
  //       frames written may be lost.
  // Failures of the stream or connection close themselves are logged and
  // returned when delivery is otherwise confirmed. Frames written on earlier
  // connections (before a reconnect) are not covered.
  base::Status Close();

  // Closes the client unless Close has run, then waits until the client's
  // own tasks (frame loops, reconnect task) have ended, so that no observer
  // or handler runs any more once it returns. An owner whose observers reach
  // into its own members calls it before those members go; the destructor
  // calls it too. Called from one of those tasks, it does not wait for that
  // one.
  void Join();

  // Stops reading the stream, so that the server is held back by the
  // stream's flow control, while the connection stays open for WriteFrame
  // until Close. From now on the transport grants the server no more credit
  // (quic::Stream::HoldCredit), but what it has already taken in was
  // acknowledged to the server: the frame loop reads on and hands every such
  // frame to the observers as before, completing a frame cut short by the
  // credit, and ends at a frame boundary once nothing has arrived for a
  // quiet period, max(100 ms, 3 smoothed round trips). Bytes arriving after
  // that (only those delayed longer) are not read and are lost at Close
  // (ClientStats::bytes_unread). This is not an error and does not end the
  // connection. A paused client is not redialled. For good; any thread.
  void PauseReading();
  // After PauseReading: waits until no frame loop runs any more, that is
  // every frame taken in has been handed on, or until `deadline`; false at
  // the deadline.
  bool WaitReadingPaused(std::chrono::steady_clock::time_point deadline);

  log::Logger& logger() const { return *logger_; }
  const std::string& client_id() const { return clientId_; }
  const std::string& name() const { return name_; }
  ClientType type() const { return clientType_; }
  // The address of the latest connection attempt.
  std::string server_addr() const NORV_EXCLUDES(mu_);
  // The current state.
  ClientState state() const NORV_EXCLUDES(mu_);
  // The state and the counts, read without the client's lock (relaxed
  // atomics; bytes_unacknowledged asks the transport, which takes its own
  // lock for a moment): a monitor that polls them never holds up the frame
  // loop. Each value is current on its own; together they are not one
  // snapshot.
  ClientStats stats() const NORV_EXCLUDES(link_mu_, last_error_mu_);
  // The stream of the current connection (null before the first one); a
  // reconnect replaces it. For a sender that tracks, by the stream's offsets,
  // which of its frames the server acknowledged.
  std::shared_ptr<quic::Stream> current_stream() const NORV_EXCLUDES(mu_);

 private:
  base::Status initOptions();
  base::Status connect(std::stop_token ctx, const std::string& addr);
  void reconnect(std::stop_token ctx, std::string addr);
  // Whether the reconnect task is to dial again now.
  bool ShouldRedial() const NORV_EXCLUDES(mu_);
  void handleFrame(std::shared_ptr<quic::Connection> conn, std::shared_ptr<quic::Stream> stream);
  void handleReadError(quic::Connection& conn, const base::Error& err);
  struct LoopEnd;
  void handleOneFrame(quic::Connection& conn, const frame::Frame& frm, LoopEnd& end);
  void setState(ClientState state) NORV_EXCLUDES(mu_);
  // setState, only while `link` (a connection or stream) is the current one:
  // the end of a connection that a reconnect has replaced changes nothing.
  void setStateOf(const void* link, ClientState state) NORV_EXCLUDES(mu_);
  // What the frame loop of a connection knows of how it ended.
  struct LoopEnd {
    bool closed_here = false;              // the loop closed the connection itself
    std::optional<std::string> goaway;     // message of a go-away frame received
    std::optional<std::string> rejection;  // message of a rejected frame received
  };
  // The event for a connection whose frame loop read `err`.
  ClientEvent endEvent(const base::Error& err, const LoopEnd& end) const NORV_EXCLUDES(mu_);
  void emit(const ClientEvent& event) NORV_EXCLUDES(mu_, event_mu_);
  // WriteFrame's body; write_mu_ is taken for the write unless the caller
  // holds it already (`write_held`: the handshake).
  base::Status writeFrame(const frame::Frame& frm, bool write_held) NORV_EXCLUDES(mu_);
  // Counts a WriteFrame that stored `count` of the frame's `size` bytes.
  void countWritten(std::atomic<std::uint64_t>* on_stream, std::size_t count, std::size_t size);
  // The server answered `conn`'s handshake; with `rejection` when it refused.
  void answered(const quic::Connection& conn, std::optional<std::string> rejection)
      NORV_EXCLUDES(mu_);
  // Fails when no thread can be started for the loop.
  base::Status startFrameLoop(std::shared_ptr<quic::Connection> conn,
                              std::shared_ptr<quic::Stream> stream);

  const std::string name_;
  const std::string clientId_;
  const ClientType clientType_;
  std::shared_ptr<quic::Connection> conn_ NORV_GUARDED_BY(mu_);
  std::shared_ptr<quic::Stream> stream_ NORV_GUARDED_BY(mu_);
  // Bytes written on stream_ (shared with link_written_).
  std::shared_ptr<std::atomic<std::uint64_t>> stream_written_ NORV_GUARDED_BY(mu_);
  ClientState state_ NORV_GUARDED_BY(mu_) = ClientState::kReady;
  DataFrameObserver processor_;
  DataFrameBatchObserver batch_processor_;
  std::size_t batch_frames_ = kMaxBatchFrames;  // the most frames handed on together
  BackFlowFrameObserver receiver_;
  std::string addr_ NORV_GUARDED_BY(mu_);
  mutable base::Mutex mu_;
  ClientOptions opts_;
  std::string localAddr_ NORV_GUARDED_BY(mu_);
  std::shared_ptr<log::Logger> logger_;
  std::string tls_error_;  // why Init could not build the TLS settings; set by Init only
  base::Chan<base::Error> errChan_;
  base::Chan<bool> closeChan_;
  bool closed_ NORV_GUARDED_BY(mu_) = false;
  bool loopEnded_ NORV_GUARDED_BY(mu_) = false;  // the frame loop of conn_ has ended
  bool answered_ NORV_GUARDED_BY(mu_) = false;   // the server answered conn_'s handshake
  std::optional<std::string> rejection_ NORV_GUARDED_BY(mu_);  // why the server refused conn_
  base::CondVar answer_cv_;                                    // answered_ or loopEnded_ set

  // For stats(): state_ as last set, and counts of the frame loops and the
  // reconnect task; relaxed atomics.
  std::atomic<ClientState> shown_state_{ClientState::kReady};
  std::atomic<std::uint64_t> frames_received_{0};
  std::atomic<std::uint64_t> data_frames_{0};
  std::atomic<std::uint64_t> bytes_received_{0};
  std::atomic<std::uint64_t> redials_{0};
  std::atomic<std::uint64_t> frames_written_{0};
  std::atomic<std::uint64_t> bytes_written_{0};
  std::atomic<std::uint64_t> cut_offs_{0};
  // Bytes acknowledged on connections before the current one; the current
  // stream and the bytes written on it (for bytes_acknowledged).
  std::atomic<std::uint64_t> acked_before_{0};
  mutable base::Mutex link_mu_;  // never held with another lock
  std::shared_ptr<quic::Stream> link_stream_ NORV_GUARDED_BY(link_mu_);
  std::shared_ptr<std::atomic<std::uint64_t>> link_written_ NORV_GUARDED_BY(link_mu_);
  // The current stream becomes `stream`; what the former one had
  // acknowledged joins acked_before_.
  void setLink(std::shared_ptr<quic::Stream> stream,
               std::shared_ptr<std::atomic<std::uint64_t>> written) NORV_EXCLUDES(link_mu_);

  EventHandler on_event_;
  base::Mutex event_mu_;  // held while on_event_ runs: calls never overlap
  std::atomic<bool> ever_accepted_{false};
  std::atomic<std::uint64_t> attempts_{0};  // reconnect attempts since the last acceptance
  mutable base::Mutex last_error_mu_;       // never held with another lock
  std::string last_error_ NORV_GUARDED_BY(last_error_mu_);
  void setLastError(std::string text) NORV_EXCLUDES(last_error_mu_);

  base::Mutex write_mu_;         // one stream write at a time
  std::stop_source close_stop_;  // fired by Close: cancels dials in flight

  // Set by PauseReading; read by the frame loops and the reconnect task.
  std::atomic<bool> reading_paused_{false};
  // Frame loops started and not yet ended, for WaitReadingPaused.
  base::Mutex loops_mu_;
  base::CondVar loops_cv_;
  int loops_ NORV_GUARDED_BY(loops_mu_) = 0;

  // Tasks started by the client, joined when it is destroyed.
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  base::Mutex tasks_mu_;
  std::vector<Task> tasks_ NORV_GUARDED_BY(tasks_mu_);
  // Starts `fn` as a task of this client; an error when no thread can be
  // started (then `fn` is dropped).
  base::Status spawn(std::function<void()> fn) NORV_EXCLUDES(tasks_mu_);
};

// A new client named `appName` of kind `connType`, with a fresh identifier,
// in state "Ready". Never fails: a failure of Init is logged and shows as
// failing connection attempts.
std::unique_ptr<Client> NewClient(std::string appName, ClientType connType,
                                  const std::vector<ClientOption>& opts = {});

}  // namespace norv::network

#endif  // NORV_NETWORK_CLIENT_H_
