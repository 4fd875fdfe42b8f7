/*
 * Runs a message-queue client over one current QUIC stream: it dials, sends a handshake, hands
 * incoming frames to the observers and redials when the connection is down. Connect starts the
 * reconnect task and makes the first attempt itself; a successful attempt makes its connection
 * current under mu_ and starts a frame loop tied to that connection. Writers pick up the current
 * stream and take turns on write_mu_. Close ends the connection and stops the tasks, and Join
 * collects their threads. Observers and handlers are read without a lock, so they must be set
 * before Connect.
 */
#include "norv/network/client.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "norv/base/thread.h"
#include "norv/network/auth.h"
#include "norv/network/constant.h"
#include "norv/network/frame_stream.h"
#include "norv/network/id.h"
#include "norv/network/log/format.h"
#include "norv/network/log_args.h"
#include "norv/network/norv_err.h"
#include "norv/network/tls/tls.h"

namespace norv::network {

namespace {

// The prefix of every log line of the client.
constexpr const char* kPrefix = kClientLogPrefix;
// How long Close waits for the server's answer to the handshake.
constexpr std::chrono::seconds kAnswerWait{1};
// Once reading is paused, the frame loop ends after this long without a byte
// arriving: at least kPausedQuietMin, and kPausedQuietRtts smoothed round
// trips.
constexpr std::chrono::milliseconds kPausedQuietMin{100};
constexpr int kPausedQuietRtts = 3;

// A reader that adds the bytes it hands out to `count`.
class CountingReader final : public base::ByteReader {
 public:
  // Keeps references, so the stream and the counter must outlive the reader; in handleFrame both
  // do.
  CountingReader(base::ByteReader& in, std::atomic<std::uint64_t>& count)
      : in_(in), count_(count) {}
  base::ReadResult Read(std::span<std::uint8_t> buffer) override {
    base::ReadResult r = in_.Read(buffer);
    // Added before the caller looks at the error, so bytes delivered together with an error are
    // counted too.
    count_.fetch_add(r.count, std::memory_order_relaxed);
    return r;
  }

 private:
  base::ByteReader& in_;
  std::atomic<std::uint64_t>& count_;
};

// The library-wide logger, which lives as long as the process.
std::shared_ptr<log::Logger> DefaultLoggerRef() {
  // The aliasing constructor with an empty owner gives a pointer that deletes nothing, so dropping
  // the last copy leaves the global logger alone.
  return std::shared_ptr<log::Logger>(std::shared_ptr<void>(), &log::DefaultLogger());
}

}  // namespace

std::string_view EventKindText(ClientEventKind kind) {
  switch (kind) {
    case ClientEventKind::kConnected:
      return "connected";
    case ClientEventKind::kDisconnected:
      return "disconnected";
    case ClientEventKind::kReconnecting:
      return "reconnecting";
    case ClientEventKind::kReconnected:
      return "reconnected";
    case ClientEventKind::kCutOff:
      return "cut-off";
    case ClientEventKind::kRejected:
      return "rejected";
  }
  return {};
}

std::string_view CloserText(ClientCloser closer) {
  switch (closer) {
    case ClientCloser::kNone:
      return "none";
    case ClientCloser::kLocal:
      return "local";
    case ClientCloser::kPeer:
      return "peer";
    case ClientCloser::kTransport:
      return "transport";
  }
  return {};
}

std::unique_ptr<Client> NewClient(std::string appName, ClientType connType,
                                  const std::vector<ClientOption>& opts) {
  // The id is made once per client and sent in the handshake of each attempt, so it stays the same
  // across reconnects.
  auto client = std::make_unique<Client>(std::move(appName), id::New(), connType);
  (void)client->Init(opts);  // logged by Init; shows as failing connections
  return client;
}

Client::Client(std::string name, std::string client_id, ClientType client_type)
    : name_(std::move(name)), clientId_(std::move(client_id)), clientType_(client_type) {}

// The tasks hold a bare `this`, so their threads must be finished before the members go away.
Client::~Client() { Join(); }

void Client::Join() {
  bool closed;
  {
    base::MutexLock lock(mu_);
    closed = closed_;
  }
  if (!closed) (void)Close();
  // A connect that was under way when Close ran may still start a frame
  // loop; repeat until no task is left.
  for (;;) {
    // The list is taken out under the lock but joined without it: a reconnect task may be inside
    // spawn(), waiting for tasks_mu_, and joining it with the lock held would deadlock.
    std::vector<Task> tasks;
    {
      base::MutexLock lock(tasks_mu_);
      tasks.swap(tasks_);
    }
    if (tasks.empty()) break;
    for (Task& t : tasks) {
      if (t.thread.get_id() == std::this_thread::get_id()) {
        t.thread.detach();  // called from one of its own tasks
      } else if (t.thread.joinable()) {
        t.thread.join();
      }
    }
  }
}

// Runs `fn` on a thread of its own and, on the way, collects threads that have ended, so that
// tasks_ does not grow with each reconnect.
base::Status Client::spawn(std::function<void()> fn) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::vector<Task> finished;
  base::Status started;
  {
    base::MutexLock lock(tasks_mu_);
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      // `done` is set after fn returns, so a task that calls spawn() itself is not in `finished`
      // and does not try to join itself.
      if (it->done->load()) {
        finished.push_back(std::move(*it));
        it = tasks_.erase(it);
      } else {
        ++it;
      }
    }
    // Started under tasks_mu_, so that Join cannot take the list between the start of the thread
    // and its entry in it.
    auto thread = base::StartThread([fn = std::move(fn), done] {
      fn();
      done->store(true);
    });
    if (thread) {
      tasks_.push_back({std::move(*thread), done});
    } else {
      started = base::Fail(thread.error());
    }
  }
  for (Task& t : finished) t.thread.join();  // already at their end
  return started;
}

base::Status Client::Init(const std::vector<ClientOption>& opts) {
  // Applied in order, so a later option overrides an earlier one that sets the same field. Empty
  // options are skipped.
  for (const ClientOption& opt : opts) {
    if (opt) opt(opts_);
  }
  return initOptions();
}

base::Status Client::initOptions() {
  // The logger comes first because the steps below log through it. A logger that is already set is
  // kept.
  if (logger_ == nullptr) logger_ = opts_.Logger ? opts_.Logger : DefaultLoggerRef();
  if (!opts_.ObserveDataTags) opts_.ObserveDataTags.emplace();
  if (opts_.Credential == nullptr) opts_.Credential = auth::NewCredential("");
  if (opts_.TLSConfig == nullptr) {
    auto tls_config = tls::CreateClientTLSConfig();
    if (!tls_config) {
      logger_->Errorf("{}CreateClientTLSConfig: {}", kPrefix, tls_config.error().message());
      // Returning here leaves TLSConfig null. connect() takes that as the sign of a failed Init
      // and puts this text into its error.
      tls_error_ = tls_config.error().message();
      return base::Fail(tls_config.error());
    }
    opts_.TLSConfig = *tls_config;
  }
  if (opts_.QuicConfig == nullptr) opts_.QuicConfig = std::make_shared<quic::Config>();
  logger_->Printf("{}use credential: [{}]", kPrefix, opts_.Credential->Name());
  return {};
}

// Adds to the tags already set and keeps duplicates. Tags travel in the handshake, so a connection
// that is already up does not learn of new ones; the next attempt sends them.
void Client::SetObserveDataTags(const std::vector<std::uint8_t>& tags) {
  if (!opts_.ObserveDataTags) opts_.ObserveDataTags.emplace();
  opts_.ObserveDataTags->insert(opts_.ObserveDataTags->end(), tags.begin(), tags.end());
}

std::string Client::server_addr() const {
  base::MutexLock lock(mu_);
  return addr_;
}

ClientState Client::state() const {
  base::MutexLock lock(mu_);
  return state_;
}

ClientStats Client::stats() const {
  ClientStats st;
  // A copy of state_ that can be read without mu_, so that taking statistics does not wait for a
  // holder of that lock.
  st.state = shown_state_.load(std::memory_order_relaxed);
  st.frames_received = frames_received_.load(std::memory_order_relaxed);
  st.data_frames = data_frames_.load(std::memory_order_relaxed);
  st.bytes_received = bytes_received_.load(std::memory_order_relaxed);
  st.redials = redials_.load(std::memory_order_relaxed);
  st.frames_written = frames_written_.load(std::memory_order_relaxed);
  st.bytes_written = bytes_written_.load(std::memory_order_relaxed);
  st.cut_offs = cut_offs_.load(std::memory_order_relaxed);
  std::shared_ptr<quic::Stream> stream;
  std::shared_ptr<std::atomic<std::uint64_t>> written;
  {
    base::MutexLock lock(link_mu_);
    stream = link_stream_;
    written = link_written_;
  }
  // Both numbers concern the same stream, as the pair was taken under one lock. With 1000 bytes
  // written and 300 unacknowledged, 700 are added to the total of earlier connections. If the
  // stream already holds bytes not yet counted, the difference could fall below zero and is taken
  // as 0 instead of wrapping around.
  const std::uint64_t unacked = stream ? stream->Unacknowledged() : 0;
  const std::uint64_t on_link = written ? written->load(std::memory_order_relaxed) : 0;
  // A write under way may be stored in the stream before it is counted.
  st.bytes_acknowledged =
      acked_before_.load(std::memory_order_relaxed) + (on_link > unacked ? on_link - unacked : 0);
  st.bytes_unacknowledged = unacked;
  st.bytes_unread = stream ? stream->Buffered() : 0;
  base::MutexLock lock(last_error_mu_);
  st.last_error = last_error_;
  return st;
}

std::shared_ptr<quic::Stream> Client::current_stream() const {
  base::MutexLock lock(mu_);
  return stream_;
}

void Client::setLink(std::shared_ptr<quic::Stream> stream,
                     std::shared_ptr<std::atomic<std::uint64_t>> written) {
  {
    base::MutexLock lock(link_mu_);
    // After the swaps the parameters hold the former pair, so that querying and releasing the old
    // stream happens outside link_mu_.
    link_stream_.swap(stream);
    link_written_.swap(written);
  }
  if (stream && written) {  // the former connection's
    const std::uint64_t unacked = stream->Unacknowledged();
    const std::uint64_t on_link = written->load(std::memory_order_relaxed);
    // The former stream's share is fixed at this moment: what it had acknowledged moves into the
    // running total, and what it had not stays out.
    if (on_link > unacked) acked_before_.fetch_add(on_link - unacked, std::memory_order_relaxed);
  }
}

void Client::SetEventHandler(EventHandler fn) { on_event_ = std::move(fn); }

void Client::emit(const ClientEvent& event) {
  // Counted here and not in the handler, so that the statistic is right without a handler too.
  if (event.kind == ClientEventKind::kCutOff) cut_offs_.fetch_add(1, std::memory_order_relaxed);
  logger_->Debugf("{}event {} code={:#x} closer={} attempt={} reason={}", kPrefix,
                  EventKindText(event.kind), event.code, CloserText(event.closer), event.attempt,
                  event.reason);
  if (!on_event_) return;
  // The frame loop and the reconnect task both emit; the lock keeps the handler from running twice
  // at once. It is held during the call, so a slow handler holds up the next task that has an
  // event.
  base::MutexLock lock(event_mu_);
  on_event_(event);
}

// Turns the end of a frame loop into an event. What the server said in a frame goes before the
// read error: after a rejection or goaway this side closes the connection, so the error alone
// would point to a local close.
ClientEvent Client::endEvent(const base::Error& err, const LoopEnd& end) const {
  ClientEvent ev;
  ev.kind = ClientEventKind::kDisconnected;
  ev.reason = err.message();
  bool closed_by_client;
  {
    base::MutexLock lock(mu_);
    closed_by_client = closed_;
  }
  if (end.rejection) {
    ev.code = norv_err::kErrorCodeRejected;
    ev.reason = *end.rejection;
  } else if (end.goaway) {
    ev.code = norv_err::kErrorCodeGoaway;
    ev.reason = *end.goaway;
    ev.closer = ClientCloser::kPeer;
  } else if (const auto close_code = quic::CloseCodeOf(err)) {
    ev.code = *close_code;
    // The abort code proves a local close only if Close was called, since the peer could send the
    // same number. Without closed_ or closed_here it counts as the peer's.
    const bool local =
        end.closed_here || (closed_by_client && ev.code == norv_err::kErrorCodeClientAbort);
    ev.closer = local ? ClientCloser::kLocal : ClientCloser::kPeer;
    // A goaway code without a goaway frame before it: the server closed the connection outright,
    // which is reported as a cut-off.
    if (!local && ev.code == norv_err::kErrorCodeGoaway) ev.kind = ClientEventKind::kCutOff;
  } else if (err.Is(base::ErrorKind::kEndOfStream)) {
    ev.closer = ClientCloser::kPeer;
  } else if (closed_by_client || end.closed_here) {
    ev.closer = ClientCloser::kLocal;
  } else {
    ev.closer = ClientCloser::kTransport;
  }
  // A rejection may come as a frame or as a close code. Both end up here as the same event, blamed
  // on the peer even where this side did the closing.
  if (ev.code == norv_err::kErrorCodeRejected || ev.code == norv_err::kErrorCodeHandshake) {
    ev.kind = ClientEventKind::kRejected;
    ev.closer = ClientCloser::kPeer;
  }
  return ev;
}

void Client::setLastError(std::string text) {
  base::MutexLock lock(last_error_mu_);
  last_error_ = std::move(text);
}

void Client::setState(ClientState state) {
  logger_->Debugf("setState to:{}", StateText(state));
  base::MutexLock lock(mu_);
  state_ = state;
  shown_state_.store(state, std::memory_order_relaxed);
}

// For tasks that may outlive their connection. `link` is the address of their connection or
// stream; if a reconnect has replaced it, the state belongs to the newer one and stays. Test and
// store share one lock, so no replacement can slip in between.
void Client::setStateOf(const void* link, ClientState state) {
  base::MutexLock lock(mu_);
  if (link != conn_.get() && link != stream_.get()) {
    logger_->Debugf("setState to:{} ignored: the connection is not the current one",
                    StateText(state));
    return;
  }
  logger_->Debugf("setState to:{}", StateText(state));
  state_ = state;
  shown_state_.store(state, std::memory_order_relaxed);
}

// The reconnect task starts before the first attempt, so an error returned from that attempt is
// not final: the state is then usually kDisconnected and the task tries again after a second. Each
// call starts another such task.
base::Status Client::Connect(std::stop_token ctx, std::string addr) {
  if (auto started = spawn([this, ctx, addr] { reconnect(ctx, addr); }); !started) {
    logger_->Errorf("{}[{}] reconnect task: {}", kPrefix, name_, started.error().message());
    setLastError(started.error().message());
    return started;
  }
  base::Status connected = connect(ctx, addr);
  if (!connected) setLastError(connected.error().message());
  return connected;
}

// Makes a single attempt, for Connect and the reconnect task alike. Success means that the
// handshake was written and a frame loop is running, not that the server has accepted; that
// arrives later as an AcceptedFrame.
base::Status Client::connect(std::stop_token ctx, const std::string& addr) {
  {
    base::MutexLock lock(mu_);
    addr_ = addr;
  }
  setState(ClientState::kConnecting);

  // One attempt is cancelled by the caller's context or by Close.
  std::stop_source attempt;
  // Declared after `attempt`, so the callbacks are gone before the object they refer to. If a
  // token is already stopped, its callback runs at once and the dial begins cancelled.
  std::stop_callback on_ctx(ctx, [&attempt] { attempt.request_stop(); });
  std::stop_callback on_close(close_stop_.get_token(), [&attempt] { attempt.request_stop(); });

  if (opts_.TLSConfig == nullptr || opts_.QuicConfig == nullptr) {
    setState(ClientState::kDisconnected);
    // Init failed; say why on every attempt, not only in its one log line.
    return base::Fail(fmt::format(
        "quic: dial needs TLS and QUIC settings (CreateClientTLSConfig: {})", tls_error_));
  }
  auto conn = quic::Dial(addr, *opts_.TLSConfig, *opts_.QuicConfig, attempt.get_token());
  if (!conn) {
    setState(ClientState::kDisconnected);
    return base::Fail(conn.error());
  }
  auto stream = (*conn)->OpenStream(attempt.get_token());
  if (!stream) {
    setState(ClientState::kDisconnected);
    return base::Fail(stream.error());
  }
  // Each stream gets its own counter, so that a late write on the old stream is not counted
  // against the new one.
  auto written = std::make_shared<std::atomic<std::uint64_t>>(0);
  setLink(*stream, written);
  const std::vector<std::uint8_t>& tags = *opts_.ObserveDataTags;
  frame::HandshakeFrame handshake = frame::NewHandshakeFrame(
      name_, clientId_, clientType_, base::SharedBytes::Copy(base::ByteView(tags)),
      opts_.Credential->Name(), opts_.Credential->Payload());
  {
    // The handshake must be the stream's first frame: the stream is made
    // current and the handshake written under write_mu_, so a WriteFrame
    // that finds the new stream waits until the handshake is on it.
    base::MutexLock write_lock(write_mu_);
    bool kept = false;
    std::shared_ptr<quic::Connection> replaced;
    {
      base::MutexLock lock(mu_);
      // Tested in the same step that stores the connection; Close sets closed_ under this lock, so
      // a connection cannot be stored after Close has looked for one.
      if (!closed_) {
        if (conn_ != *conn) replaced = std::move(conn_);
        stream_ = *stream;
        stream_written_ = written;
        conn_ = *conn;
        // These three describe one connection. Left over from the last one, they would end a later
        // Close's wait too early or report an old rejection.
        loopEnded_ = false;
        answered_ = false;
        rejection_.reset();
        kept = true;
      }
    }
    if (!kept) {  // closed meanwhile: this connection is not kept
      // Writers need not wait for the closing of a connection that they will not use.
      write_lock.Unlock();
      (void)(*conn)->CloseWithError(norv_err::kErrorCodeClientAbort, kClientCloseReason);
      return base::Fail("client is closed");
    }
    // The connection this one replaces is over; closing it ends its frame
    // loop, which would otherwise hold it open for as long as the server does.
    if (replaced)
      (void)replaced->CloseWithError(norv_err::kErrorCodeClientAbort, kClientCloseReason);
    setState(ClientState::kAuthenticating);
    // write_mu_ is already held here; letting writeFrame lock it again would block this thread on
    // itself.
    if (auto sent = writeFrame(handshake, /*write_held=*/true); !sent) {
      write_lock.Unlock();
      // This state makes ShouldRedial answer no, so a handshake that could not be written is not
      // repeated by the reconnect task.
      setState(ClientState::kRejected);
      return sent;
    }
  }

  // Set before the frame loop starts. Once the loop runs it may set kAccepted at any moment, and
  // this line would then overwrite it.
  setState(ClientState::kConnected);
  std::string local = (*conn)->LocalAddr();
  {
    base::MutexLock lock(mu_);
    localAddr_ = local;
  }
  logger_->Printf("{} [{}][{}]({}) is connected to NORV-MQ {}", kPrefix, name_, clientId_, local,
                  addr);
  if (auto started = startFrameLoop(*conn, *stream); !started) {
    // Nothing would read this connection: give it up; the reconnect task
    // tries again.
    logger_->Errorf("{}[{}] frame loop: {}", kPrefix, name_, started.error().message());
    {
      base::MutexLock lock(mu_);
      // With no loop to read the server's answer, this spares a later Close the wait for it.
      if (conn_ == *conn) loopEnded_ = true;
    }
    (void)(*conn)->CloseWithError(norv_err::kErrorCodeClientAbort, kClientCloseReason);
    setState(ClientState::kDisconnected);
    return started;
  }
  return {};
}

base::Status Client::startFrameLoop(std::shared_ptr<quic::Connection> conn,
                                    std::shared_ptr<quic::Stream> stream) {
  {
    base::MutexLock lock(loops_mu_);
    // Counted before the thread exists, so that WaitReadingPaused cannot see zero while a loop is
    // about to start. If the start fails, the count is taken back below.
    ++loops_;
  }
  base::Status started =
      spawn([this, conn = std::move(conn), stream = std::move(stream)]() mutable {
        handleFrame(std::move(conn), std::move(stream));
        base::MutexLock lock(loops_mu_);
        --loops_;
        loops_cv_.SignalAll();
      });
  if (!started) {
    base::MutexLock lock(loops_mu_);
    --loops_;
    loops_cv_.SignalAll();
  }
  return started;
}

// Takes data frames one by one. It gets none while a batch observer is set, as handleFrame looks
// for that one first.
void Client::SetDataFrameObserver(DataFrameObserver fn) {
  logger_->Debugf("{}SetDataFrameObserver({})", kPrefix, fmt::ptr(&fn));
  processor_ = std::move(fn);
}

void Client::SetDataFrameBatchObserver(DataFrameBatchObserver fn, std::size_t max_frames) {
  logger_->Debugf("{}SetDataFrameBatchObserver({})", kPrefix, fmt::ptr(&fn));
  batch_processor_ = std::move(fn);
  // A limit of 0 becomes 1, so a batch holds at least one frame; larger requests are cut to
  // kMaxBatchFrames.
  batch_frames_ = std::clamp<std::size_t>(max_frames, 1, kMaxBatchFrames);
}

void Client::SetBackFlowFrameObserver(BackFlowFrameObserver fn) {
  logger_->Debugf("{}SetBackFlowFrameObserver({})", kPrefix, fmt::ptr(&fn));
  receiver_ = std::move(fn);
}

void Client::SetErrorHandler(ErrorHandler fn) {
  if (!fn) return;
  errChan_.Reserve();  // errors from now on reach this handler
  // The handler runs at most once: the task takes a single error and ends. Errors sent here are
  // the messages of goaway and rejected frames.
  auto started = spawn([this, fn = std::move(fn)] {
    if (std::optional<base::Error> err = errChan_.ReservedRecv()) fn(*err);
  });
  if (!started) {
    // Without a task to receive it, the reserved place must be given back.
    errChan_.Unreserve();
    logger_->Errorf("{}SetErrorHandler: {}", kPrefix, started.error().message());
  }
}

// The read loop of one connection, on its own task. It keeps its own references, so a reconnect
// can replace conn_ and stream_ while it still runs. A read error or a pause of reading ends it.
void Client::handleFrame(std::shared_ptr<quic::Connection> conn,
                         std::shared_ptr<quic::Stream> stream) {
  CountingReader counted(*stream, bytes_received_);
  FrameStream frames(&counted, opts_.MaxFrameSize);
  LoopEnd end;
  // The data frames taken for the batch observer and not yet handed on.
  std::vector<std::unique_ptr<frame::Frame>> held;
  // Points into the frames that `held` owns. hand_on clears both together once the observer has
  // returned, so an observer must not keep the pointers.
  std::vector<const frame::DataFrame*> batch;
  std::size_t batch_bytes = 0;
  auto hand_on = [&] {
    if (batch.empty()) return;
    batch_processor_(batch);
    batch.clear();
    held.clear();
    batch_bytes = 0;
  };
  for (;;) {
    // A batch is handed on as soon as the next read might have to wait, so frames are not held
    // back to fill it. With a limit of 3 and five frames buffered, the observer gets three and
    // then two.
    if (!batch.empty() && (stream->Buffered() == 0 || batch.size() >= batch_frames_ ||
                           batch_bytes >= kMaxBatchBytes)) {
      hand_on();
    }
    // At a frame boundary the loop waits here, not inside a read, so that
    // PauseReading (which holds the credit) ends the wait.
    while (!reading_paused_.load() && !stream->WaitReadable(std::chrono::hours(1), true)) {
    }
    if (reading_paused_.load()) {
      // At a frame boundary. The server gets no more credit, but what the
      // transport has taken in is acknowledged to it, so it is read on: the
      // loop ends once nothing more arrives for a quiet period (bytes sent
      // before the hold may still be on their way). The stream stays open
      // for writes; Close closes it.
      stream->HoldCredit();
      // For example, a round trip of 50 ms gives 150 ms of quiet, while one of 20 ms gives the
      // minimum of 100 ms.
      const std::chrono::nanoseconds quiet = std::max<std::chrono::nanoseconds>(
          kPausedQuietMin, kPausedQuietRtts * conn->SmoothedRtt());
      if (!stream->WaitReadable(quiet)) {
        logger_->Debugf("{}handleFrame: reading paused", kPrefix);
        hand_on();
        return;
      }
    }
    logger_->Debugf("{}handleFrame connection state={}", kPrefix, StateText(state()));
    auto frm = frames.ReadFrame();
    if (!frm) {
      hand_on();  // what was read before the error comes first
      // A read error of no known kind on a live connection is the frame
      // reader's: handleReadError closes the connection then.
      std::stop_source now;
      // With a token that is already stopped, Wait returns at once; kCanceled then means that the
      // connection itself has not ended.
      now.request_stop();
      if (!quic::IsConnectionEnd(frm.error()) && !frm.error().Is(base::ErrorKind::kEndOfStream) &&
          conn->Wait(now.get_token()).Is(base::ErrorKind::kCanceled)) {
        end.closed_here = true;
      }
      ClientEvent ev = endEvent(frm.error(), end);
      // The close that handleReadError is about to send is not in the error yet, so the event gets
      // its code here.
      if (end.closed_here && !end.goaway && !quic::CloseCodeOf(frm.error())) {
        ev.code = norv_err::kErrorCodeUnknown;
      }
      // Told before the state says the connection is down, so that it comes
      // before the reconnect task's kReconnecting.
      emit(ev);
      handleReadError(*conn, frm.error());
      // Set after handleReadError has stored the state. The other way round, the reconnect task
      // could find loopEnded_ set before kRejected and redial a rejected client.
      base::MutexLock lock(mu_);
      if (conn_ == conn) loopEnded_ = true;
      answer_cv_.SignalAll();
      break;
    }
    frames_received_.fetch_add(1, std::memory_order_relaxed);
    logger_->Debugf("{}type={}, frame={}", kPrefix, (*frm)->type().String(), FrameHex{frm->get()});
    // Only data frames are gathered; other frames first flush the batch below, so the observers
    // see all frames in the order they arrived.
    if (batch_processor_ && (*frm)->type() == frame::kTagOfDataFrame) {
      const auto* f = static_cast<const frame::DataFrame*>(frm->get());
      data_frames_.fetch_add(1, std::memory_order_relaxed);
      setState(ClientState::kTransportData);
      logger_->Debugf("{}receive DataFrame, tag={:#x}, tid={}, carry={}", kPrefix, f->tag(),
                      f->transaction_id(), Hex{f->carriage()});
      // The pointer stays good when the frame moves into `held`: the unique_ptr changes hands, the
      // frame itself stays in place.
      batch.push_back(f);
      batch_bytes += f->carriage().size();
      held.push_back(std::move(*frm));
      continue;
    }
    hand_on();
    handleOneFrame(*conn, **frm, end);
  }
  // This loop's own stream: the client may hold a newer one by now.
  (void)stream->Close();
}

// Turns a read error into a state, which decides about redialing: kDisconnected is redialed in any
// case, kRejected is not, and the others depend on RedialWhenDown. A close code not listed below
// leaves the state as it was.
void Client::handleReadError(quic::Connection& conn, const base::Error& err) {
  logger_->Debugf("{}handleFrame(): {} | {}", kPrefix, log::TypeName(err), err.message());
  if (quic::IsIdleTimeout(err)) {
    logger_->Errorf("{}connection timeout, err={}, mq addr={}", kPrefix, err.message(),
                    server_addr());
    setStateOf(&conn, ClientState::kDisconnected);
  } else if (const auto close_code = quic::CloseCodeOf(err)) {
    const std::uint64_t code = *close_code;
    logger_->Infof("{}application error, err={}, errcode={}", kPrefix, err.message(), code);
    if (code == norv_err::kErrorCodeRejected) {
      logger_->Errorf("{}Illegal client, server rejected.", kPrefix);
      setStateOf(&conn, ClientState::kRejected);
      // Wakes a Close that waits for the server's answer and gives it the reason to return.
      answered(conn, err.message());
    } else if (code == norv_err::kErrorCodeClientAbort) {
      logger_->Infof("{}client close the connection", kPrefix);
      setStateOf(&conn, ClientState::kAborted);
    } else if (code == norv_err::kErrorCodeGoaway) {
      logger_->Infof("{}server goaway the connection", kPrefix);
      setStateOf(&conn, ClientState::kGoaway);
    } else if (code == norv_err::kErrorCodeHandshake) {
      logger_->Errorf("{}handshake fails", kPrefix);
      setStateOf(&conn, ClientState::kRejected);
      answered(conn, err.message());
    }
  } else if (quic::IsConnectionClosed(err)) {
    logger_->Errorf("{}connection is closed, err={}", kPrefix, err.message());
    setStateOf(&conn, ClientState::kDisconnected);
  } else {
    // The connection may still be up although its frames can no longer be read, so it is closed
    // from this side.
    setStateOf(&conn, ClientState::kClosed);
    (void)conn.CloseWithError(norv_err::kErrorCodeUnknown, err.message());
    logger_->Errorf("{}unknown error occurred, err={}, state={}", kPrefix, err.message(),
                    StateText(state()));
  }
}

// Acts on one frame. `end` carries what the server said over to endEvent, because closing the
// connection makes the next read fail with an error that may no longer tell why.
void Client::handleOneFrame(quic::Connection& conn, const frame::Frame& frm, LoopEnd& end) {
  switch (frm.type()) {
    case frame::kTagOfBackFlowFrame: {
      const auto& f = static_cast<const frame::BackFlowFrame&>(frm);
      logger_->Debugf("{}receive BackFlowFrame, tag={:#x}, carry={}", kPrefix, f.tag(),
                      Hex{f.carriage()});
      if (receiver_) {
        setState(ClientState::kBackFlow);
        receiver_(f);
      } else {
        logger_->Warnf("{}receiver is nil", kPrefix);
      }
      break;
    }
    case frame::kTagOfGoawayFrame: {
      const auto& f = static_cast<const frame::GoawayFrame&>(frm);
      setState(ClientState::kGoaway);
      logger_->Errorf("{}\uFE0F receive GoawayFrame, message={}", kPrefix, f.message());
      end.goaway = std::string(f.message());
      end.closed_here = true;
      (void)conn.CloseWithError(norv_err::kErrorCodeGoaway, f.message());
      errChan_.TrySend(base::Error::New(f.message()));
      break;
    }
    case frame::kTagOfRejectedFrame: {
      const auto& f = static_cast<const frame::RejectedFrame&>(frm);
      // Set before the close, so that the reconnect task finds kRejected when the loop ends and
      // leaves the client down.
      setState(ClientState::kRejected);
      logger_->Errorf("{} receive RejectedFrame, message={}", kPrefix, f.message());
      end.rejection = std::string(f.message());
      end.closed_here = true;
      (void)conn.CloseWithError(norv_err::kErrorCodeRejected, f.message());
      // After the close: a Close waiting for this answer must not close first.
      answered(conn, f.message());
      errChan_.TrySend(base::Error::New(f.message()));
      break;
    }
    case frame::kTagOfAcceptedFrame: {
      setState(ClientState::kAccepted);
      setLastError({});
      answered(conn, std::nullopt);
      ClientEvent ev;
      // Reports the redials since the last acceptance and starts again from zero. If two redials
      // fail and the third is accepted, attempt is 3; a first connection that succeeds at once has
      // 0.
      ev.attempt = attempts_.exchange(0, std::memory_order_relaxed);
      // The first acceptance is kConnected even if it took redials to get there; later ones are
      // kReconnected.
      ev.kind = ever_accepted_.exchange(true, std::memory_order_relaxed)
                    ? ClientEventKind::kReconnected
                    : ClientEventKind::kConnected;
      emit(ev);
      break;
    }
    case frame::kTagOfHandshakeFrame:
      logger_->Debugf("{}receive HandshakeFrame, name={}", kPrefix,
                      static_cast<const frame::HandshakeFrame&>(frm).name());
      break;
    // Reached when no batch observer is set; handleFrame otherwise keeps data frames to itself.
    case frame::kTagOfDataFrame: {
      const auto& f = static_cast<const frame::DataFrame&>(frm);
      data_frames_.fetch_add(1, std::memory_order_relaxed);
      setState(ClientState::kTransportData);
      logger_->Debugf("{}receive DataFrame, tag={:#x}, tid={}, carry={}", kPrefix, f.tag(),
                      f.transaction_id(), Hex{f.carriage()});
      if (processor_) {
        processor_(f);
      } else {
        logger_->Warnf("{}processor is nil", kPrefix);
      }
      break;
    }
    default:
      logger_->Errorf("{}unknown signal", kPrefix);
      break;
  }
}

void Client::answered(const quic::Connection& conn, std::optional<std::string> rejection) {
  base::MutexLock lock(mu_);
  // An answer on a replaced connection must not pass for one on the current connection.
  if (conn_.get() != &conn) return;
  answered_ = true;
  // The first reason stays: a close code read after a RejectedFrame must not replace the server's
  // message.
  if (rejection && !rejection_) rejection_ = std::move(rejection);
  answer_cv_.SignalAll();
}

void Client::countWritten(std::atomic<std::uint64_t>* on_stream, std::size_t count,
                          std::size_t size) {
  // A write cut short adds its bytes but does not count as a frame.
  if (count == size) frames_written_.fetch_add(1, std::memory_order_relaxed);
  bytes_written_.fetch_add(count, std::memory_order_relaxed);
  if (on_stream != nullptr) on_stream->fetch_add(count, std::memory_order_relaxed);
}

base::Status Client::WriteFrame(const frame::Frame& frm) {
  return writeFrame(frm, /*write_held=*/false);
}

base::Status Client::writeFrame(const frame::Frame& frm, bool write_held) {
  std::shared_ptr<quic::Stream> stream;
  std::shared_ptr<std::atomic<std::uint64_t>> on_stream;
  std::string local;
  {
    // Stream and counter are copied in one step, so that the bytes are booked on the stream they
    // went to even if a reconnect comes in between.
    base::MutexLock lock(mu_);
    stream = stream_;
    on_stream = stream_written_;
    local = localAddr_;
  }
  if (stream == nullptr) return base::Fail("stream is nil");
  const ClientState current = state();
  if (current == ClientState::kDisconnected || current == ClientState::kRejected) {
    return base::Fail(fmt::format("client connection state is {}", StateText(current)));
  }
  logger_->Debugf("{}[{}]({})@{} WriteFrame() will write frame: {}", kPrefix, name_, local,
                  StateText(current), frm.type().String());

  base::Result<base::SharedBytes> encoded = frm.Encode();
  if (!encoded) {
    // A data tag above 63: nothing is written and the connection stays.
    logger_->Errorf("{}WriteFrame() encode error={}", kPrefix, encoded.error().message());
    return base::Fail(encoded.error());
  }
  const base::SharedBytes& buf = *encoded;

  quic::WriteResult written;
  if (write_held) {
    written = stream->Write(buf);
  } else {
    // The lock spans the whole frame, so that frames from several threads do not mix on the
    // stream.
    base::MutexLock write_lock(write_mu_);
    written = stream->Write(buf);
  }
  countWritten(on_stream.get(), written.count, buf.size());
  logger_->Debugf("{}WriteFrame() wrote n={}, data={}", kPrefix, written.count,
                  Hex{frame::Shortly(buf)});
  if (written.error) {
    // A failed write on a stream that a reconnect has replaced says nothing
    // of the current connection.
    setStateOf(stream.get(), ClientState::kDisconnected);
    // An idle timeout is not returned here but falls through: if all bytes were taken, the timeout
    // is returned below, otherwise the general write error.
    if (quic::IsIdleTimeout(*written.error)) {
      logger_->Errorf("{}WriteFrame() connection timeout, err={}", kPrefix,
                      written.error->message());
    } else {
      logger_->Errorf("{}WriteFrame() wrote error={}", kPrefix, written.error->message());
      return base::Fail(*written.error);
    }
  }
  if (written.count == buf.size()) {
    if (written.error) return base::Fail(*written.error);
    return {};
  }
  base::Error err = base::Error::New("[client] norv Client .Write() wrote error");
  logger_->Errorf("{} error:{}", kPrefix, err.message());
  return base::Fail(err);
}

// Ends the client for good. A rejection is reported first, then bytes left unacknowledged, then
// the result of closing. A second call closes stream and connection again but skips the wait and
// the signals to the tasks.
base::Status Client::Close() {
  std::shared_ptr<quic::Connection> conn;
  std::shared_ptr<quic::Stream> stream;
  bool first;
  {
    // In one step with connect()'s check of closed_: a connection is either
    // stored before this and closed below, or refused by connect().
    base::MutexLock lock(mu_);
    conn = conn_;
    stream = stream_;
    first = !closed_;
    closed_ = true;
    // A rejection of what was just written must be known before the close.
    if (conn && first) {
      // The wait gives up mu_ while it sleeps, so the frame loop can store the answer. It also
      // ends when the loop does, since no answer can follow then.
      answer_cv_.WaitFor(mu_, kAnswerWait,
                         [&]() NORV_REQUIRES(mu_) { return answered_ || loopEnded_; });
    }
  }
  if (conn) {
    logger_->Printf("{}close the connection, name:{}, id:{}, addr:{}", kPrefix, name_, clientId_,
                    conn->RemoteAddr());
  }
  base::Status result;
  if (stream) {
    result = stream->Close();
    if (!result) logger_->Errorf("{} stream.Close(): {}", kPrefix, result.error().message());
  }
  if (conn) {
    // Goes out once the bytes written are acknowledged, or after its bound.
    result = conn->CloseWithError(norv_err::kErrorCodeClientAbort, kClientCloseReason);
    if (!result) logger_->Errorf("{} connection.Close(): {}", kPrefix, result.error().message());
  }
  if (first) {
    // Wakes the tasks: closeChan_ ends the reconnect task, and close_stop_ cancels an attempt that
    // is under way.
    errChan_.Close();
    closeChan_.Close();
    close_stop_.request_stop();
  }
  std::optional<std::string> rejection;
  {
    base::MutexLock lock(mu_);
    // The stored rejection is that of the current connection, so it is left out if another has
    // taken the place of the one closed here.
    if (conn_ == conn) rejection = rejection_;
  }
  if (rejection) {
    return base::Fail(fmt::format("client was rejected by the server: {}", *rejection));
  }
  if (stream) {
    if (const std::uint64_t left = stream->Unacknowledged(); left > 0) {
      return base::Fail(
          fmt::format("close: {} bytes written were not acknowledged by the server", left));
    }
  }
  return result;
}

void Client::PauseReading() {
  logger_->Debugf("{}[{}] PauseReading()", kPrefix, name_);
  // Stored before the credit is held: the hold wakes the frame loop, which must then find the flag
  // set, or it would go back to waiting.
  reading_paused_.store(true);
  std::shared_ptr<quic::Stream> stream;
  {
    base::MutexLock lock(mu_);
    stream = stream_;
  }
  // At once, not at the frame loop's next turn: a frame in hand may take long.
  if (stream) stream->HoldCredit();
}

// Returns true once no frame loop is left, which also means that the observers called by them have
// returned. Called from such an observer, it would wait for itself until the deadline.
bool Client::WaitReadingPaused(std::chrono::steady_clock::time_point deadline) {
  base::MutexLock lock(loops_mu_);
  return loops_cv_.WaitUntil(loops_mu_, deadline,
                             [&]() NORV_REQUIRES(loops_mu_) { return loops_ == 0; });
}

bool Client::ShouldRedial() const {
  if (reading_paused_.load()) return false;
  base::MutexLock lock(mu_);
  // Covers failed dials and lost connections, whatever RedialWhenDown says. The line below adds
  // loops that ended in another state, such as after a goaway.
  if (state_ == ClientState::kDisconnected) return true;
  return opts_.RedialWhenDown && state_ != ClientState::kRejected && loopEnded_ && !closed_;
}

// Looks once a second whether to redial, until the client is closed or the context is stopped. The
// first look comes after a full second, which leaves Connect time for its own attempt.
void Client::reconnect(std::stop_token ctx, std::string addr) {
  using Clock = std::chrono::steady_clock;
  constexpr auto kPeriod = std::chrono::seconds(1);
  auto next = Clock::now() + kPeriod;
  for (;;) {
    const bool closed = closeChan_.WaitClosedUntil(ctx, next);
    std::string local;
    {
      base::MutexLock lock(mu_);
      local = localAddr_;
    }
    if (closed) {
      logger_->Debugf("{}[{}]({}) close channel", kPrefix, name_, local);
      return;
    }
    if (ctx.stop_requested()) {
      logger_->Debugf("{}[{}]({}) context.Done()", kPrefix, name_, local);
      return;
    }
    if (Clock::now() < next) continue;  // woken early
    next += kPeriod;
    if (ShouldRedial()) {
      // This counter keeps growing, while attempts_ goes back to zero when the server accepts.
      redials_.fetch_add(1, std::memory_order_relaxed);
      ClientEvent ev;
      ev.kind = ClientEventKind::kReconnecting;
      ev.attempt = attempts_.fetch_add(1, std::memory_order_relaxed) + 1;
      emit(ev);
      logger_->Printf("{}[{}][{}]({}) is reconnecting to NORV-MQ {}...", kPrefix, name_, clientId_,
                      local, addr);
      if (auto s = connect(ctx, addr); !s) {
        logger_->Errorf("{}[{}][{}]({}) reconnect error:{}", kPrefix, name_, clientId_, local,
                        s.error().message());
        setLastError(s.error().message());
      }
    }
    // Ticks missed during a long attempt are not stored up, except one.
    const auto now = Clock::now();
    // If the next tick was due at second 11 and the attempt ends at 14.5, `next` becomes 14.5: one
    // look follows at once and the one after it at 15.5, not four in a row.
    if (next < now) next = now;
  }
}

}  // namespace norv::network
