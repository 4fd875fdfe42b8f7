/*
 * Accepts QUIC connections and routes data frames between them by tag. AcceptLoop gives each
 * connection a Session and a thread running Serve, which expects a handshake first and then hands
 * data frames to Route. Route picks receivers under mu_ and queues the bytes in their outboxes,
 * which a writer thread per session empties; a frame without a receiver can be held until a stream
 * function that observes its tag is accepted or its time runs out. mu_ guards sessions, peers and
 * held frames; Deliver and CutOff, which may wait or lock it again, run with it released.
 */
#include "tools/norv_mq/server.h"

#include <algorithm>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "norv/network/frame/control_frames.h"
#include "norv/network/frame_stream.h"
#include "norv/network/tls/tls.h"
#include "tools/norv_mq/outbox.h"
#include "tools/norv_mq/self_signed.h"

namespace filedock::tools::norv_mq {
namespace {

namespace frame = norv::network::frame;
namespace quic = norv::network::quic;

// The most bytes of queued frames a client's writer writes at once.
constexpr std::size_t kWriteRun = 256 << 10;

norv::base::Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return norv::base::Fail(fmt::format("open {}: cannot read the file", path));
  std::ostringstream out;
  out << in.rdbuf();
  return std::move(out).str();
}

}  // namespace

// Shared by the serving thread, sessions_ and whoever is routing to the client or closing it, so
// it can outlive its entry in sessions_. Members are destroyed in reverse order: cutter is joined
// before the outbox and the connection go.
struct Server::Session {
  Session(std::size_t max_frames, std::size_t max_bytes) : outbox(max_frames, max_bytes) {}

  std::uint64_t id = 0;
  std::shared_ptr<quic::Connection> conn;
  std::shared_ptr<quic::Stream> stream;  // guarded by Server::mu_
  Peer peer;                             // guarded by Server::mu_
  Outbox outbox;                         // frames routed to this client
  // Closes the connection of a client that fell behind; started once, by
  // the push that found its outbox full, and joined here.
  std::jthread cutter;
};

Server::Server(Options options, Observer* observer)
    : options_(std::move(options)), observer_(observer) {}

norv::base::Result<std::unique_ptr<Server>> Server::Start(Options options) {
  return StartWith(std::move(options), nullptr);
}

// The options are checked before a Server exists, and the threads start last, once the members
// they use are set.
norv::base::Result<std::unique_ptr<Server>> Server::StartWith(Options options, Observer* observer) {
  norv::network::tls::Certificate cert;
  // A certificate is made up only when both paths are empty. With just one set, ReadFile fails on
  // the empty path, so a half-filled pair is reported instead of replaced.
  if (options.cert_file.empty() && options.key_file.empty()) {
    auto made = MakeSelfSigned();
    if (!made) return norv::base::Fail(made.error());
    cert = std::move(*made);
  } else {
    auto chain = ReadFile(options.cert_file);
    if (!chain) return norv::base::Fail(chain.error());
    auto key = ReadFile(options.key_file);
    if (!key) return norv::base::Fail(key.error());
    cert = {std::move(*chain), std::move(*key)};
    if (auto ok = norv::network::tls::ValidateCertificate(cert); !ok)
      return norv::base::Fail(ok.error());
  }
  norv::network::tls::Config tls;
  tls.next_protos = {norv::network::tls::kNextProto};
  tls.certificates.push_back(std::move(cert));
  if (!options.client_ca_file.empty()) {
    auto pem = ReadFile(options.client_ca_file);
    if (!pem) return norv::base::Fail(pem.error());
    auto pool = norv::network::tls::NewCertPool(std::move(*pem));
    if (!pool) return norv::base::Fail(pool.error());
    tls.client_cas = std::move(*pool);
  }

  // The bounds on held frames have to be positive even with a hold of zero, which is allowed and
  // turns holding off.
  if (options.max_frame_size == 0 || options.max_queued_frames == 0 ||
      options.max_queued_bytes == 0 || options.max_held_frames == 0 ||
      options.max_held_bytes == 0) {
    return norv::base::Fail("norv-mq: the frame size and queue bounds must be positive");
  }
  if (options.hold < std::chrono::milliseconds::zero()) {
    return norv::base::Fail("norv-mq: the hold must not be negative");
  }
  std::shared_ptr<norv::network::auth::Credential> credential;
  if (!options.credential.empty()) {
    if (options.credential.find(':') == std::string::npos) {
      return norv::base::Fail("--credential takes name:payload");
    }
    credential = norv::network::auth::NewCredential(options.credential);
  }
  // `options` has been moved from after this; what follows reads server->options_. If Listen
  // fails, the server is destroyed, and Shutdown then runs with no listener and no threads, which
  // its checks allow.
  std::unique_ptr<Server> server(new Server(std::move(options), observer));
  server->credential_ = std::move(credential);
  auto listener = quic::Listener::Listen(server->options_.addr, tls, server->options_.quic);
  if (!listener) return norv::base::Fail(listener.error());
  server->listener_ = std::move(*listener);
  server->accept_thread_ =
      std::jthread([s = server.get()](std::stop_token stop) { s->AcceptLoop(stop); });
  if (server->options_.hold > std::chrono::milliseconds::zero()) {
    server->expire_thread_ =
        std::jthread([s = server.get()](std::stop_token stop) { s->ExpireLoop(stop); });
  }
  return server;
}

Server::~Server() { Shutdown(); }

std::string Server::Addr() const { return listener_->Addr(); }

// A session's thread cannot join itself, so Finished leaves its id behind and the next accepted
// connection joins it here.
void Server::AcceptLoop(std::stop_token stop) {
  for (;;) {
    auto conn = listener_->Accept(stop);
    if (!conn) return;
    auto session =
        std::make_shared<Session>(options_.max_queued_frames, options_.max_queued_bytes);
    session->conn = std::move(*conn);
    std::vector<std::jthread> done;  // joined outside the lock
    std::lock_guard lock(mu_);
    for (std::uint64_t id : finished_) {
      auto it = threads_.find(id);
      if (it == threads_.end()) continue;
      done.push_back(std::move(it->second));
      threads_.erase(it);
    }
    finished_.clear();
    session->id = next_id_++;
    session->peer.id = session->id;
    sessions_[session->id] = session;
    Report(*session);
    // Started while mu_ is held: Finished needs mu_ too, so even a session that ends at once finds
    // its entries in sessions_ and threads_ already made.
    threads_.emplace(session->id, std::jthread([this, session](std::stop_token st) {
                       Serve(session, st);
                       Finished(session->id);
                     }));
  }
}

// Runs on the session's own thread: takes one stream, starts the writer, then reads frames until
// an error. Each return goes through Ended first, so the peer is reported as gone before Finished
// drops the session. `stream` is declared before `writer`, which refers to it and is joined first.
void Server::Serve(std::shared_ptr<Session> session, std::stop_token stop) {
  auto stream = session->conn->AcceptStream(stop);
  if (!stream) {
    Ended(*session, stream.error());
    return;
  }
  {
    std::lock_guard lock(mu_);
    session->stream = *stream;
  }
  // Stopped and joined when this returns; the connection has ended by then,
  // so a write under way returns too.
  std::jthread writer(
      [this, &s = *session, &out = **stream](std::stop_token st) { WriteQueued(s, out, st); });
  bool first = true;
  for (;;) {
    auto read = norv::network::ParseFrame(**stream, options_.max_frame_size);
    if (!read) {
      const norv::base::Error& err = read.error();
      if (err.Is(norv::base::ErrorKind::kEndOfStream)) {
        // The client finished its side; its close follows.
        Ended(*session, session->conn->Wait());
      } else if (quic::IsConnectionEnd(err)) {
        Ended(*session, err);
      } else {
        // A frame that cannot be read: this connection is over, however the
        // close goes.
        (void)session->conn->CloseWithError(kCodeUnknown, err.message());
        Ended(*session, err);
      }
      return;
    }
    frame::Frame* f = read->get();
    if (first) {
      first = false;
      auto* hs = dynamic_cast<frame::HandshakeFrame*>(f);
      if (hs == nullptr) {
        std::string msg =
            fmt::format("norv-mq: expected a handshake frame, got {}", f->type().String());
        (void)session->conn->CloseWithError(kCodeHandshake, msg);  // ended below either way
        Ended(*session, norv::base::Error::New(msg));
        return;
      }
      bool answer;
      bool accept;
      Outbox::PushResult queued = Outbox::kQueued;
      {
        std::lock_guard lock(mu_);
        Peer& p = session->peer;
        p.name = hs->name();
        p.client_id = hs->client_id();
        p.client_type = hs->client_type();
        p.observed_tags.assign(hs->observe_data_tags().begin(), hs->observe_data_tags().end());
        p.auth_name = hs->auth_name();
        p.handshaken = true;
        // Without an observer the server answers by itself. An observer that does not want that
        // leaves the client neither accepted nor rejected here; Accept can accept it later.
        answer = observer_ == nullptr || observer_->AnswersHandshakes();
        accept = CredentialMatches(hs->auth_name(), hs->auth_payload());
        // Accepted in the same step in which the handshake is recorded, so
        // that whoever sees the handshake sees the client accepted.
        if (answer && accept) queued = AcceptLocked(*session);
        Report(*session, hs);
      }
      // CutOff takes mu_, so it has to wait until the block above has released it.
      if (queued == Outbox::kFull) CutOff(*session);
      // Reject also closes the connection; the loop goes on to the next read, whose error is what
      // leads to Ended.
      if (answer && !accept) {
        (void)Reject(*session,
                     fmt::format("norv-mq: authentication failed for client {}", hs->name()));
      }
      continue;
    }
    // Frames of other kinds, a second handshake included, are read and ignored.
    if (auto* data = dynamic_cast<frame::DataFrame*>(f)) Route(*session, *data);
  }
}

bool Server::CredentialMatches(std::string_view name, std::string_view payload) const {
  if (credential_ == nullptr) return true;
  return name == credential_->Name() && payload == credential_->Payload();
}

// Finds the receivers in one step under mu_, then encodes and delivers after releasing it, because
// Deliver may wait for a slow client. The shared pointers keep a session that ends in between
// valid; its closed outbox just refuses the frame. A frame from a client not yet accepted is shown
// to the observer and goes no further.
void Server::Route(Session& from, const frame::DataFrame& data) {
  std::vector<std::shared_ptr<Session>> targets;
  std::shared_ptr<Session> source;
  bool accepted;
  bool held = false;
  {
    std::lock_guard lock(mu_);
    if (observer_ != nullptr) observer_->DataReceived(from.id, data);
    accepted = from.peer.accepted;
    if (accepted) {
      metrics_.frames_received.Add();
      for (auto& [id, s] : sessions_) {
        const Peer& p = s->peer;
        if (id == from.id || !p.accepted || !p.connected ||
            p.client_type != kClientTypeStreamFunction) {
          continue;
        }
        if (std::ranges::find(p.observed_tags, data.tag()) != p.observed_tags.end()) {
          targets.push_back(s);
        }
      }
      // A stream function's frame that names a source also goes back to that source. The first
      // accepted client found with that id gets it; others with the same id do not.
      if (from.peer.client_type == kClientTypeStreamFunction && !data.source_id().empty()) {
        for (auto& [id, s] : sessions_) {
          const Peer& p = s->peer;
          if (p.accepted && p.connected && p.client_type == kClientTypeSource &&
              p.client_id == data.source_id()) {
            source = s;
            break;
          }
        }
      }
      // Held in the same step in which no receiver was found, so that a
      // stream function accepted meanwhile is given it.
      if (targets.empty() && !source && options_.hold > std::chrono::milliseconds::zero()) {
        HoldLocked(from.id, data);
        held = true;
      }
    }
  }
  if (targets.empty() && !source) {
    // A held frame is not counted yet: it becomes routed when a stream function is given it, or
    // unrouted when it is dropped.
    if (accepted && !held) metrics_.frames_unrouted.Add();
    return;
  }
  if (!targets.empty()) {
    // Encoded once for all receivers. With 3 targets and 100 bytes the metrics grow by 3 frames
    // and 300 bytes, before the pushes, so frames that an outbox then refuses are counted too.
    if (auto bytes = data.Encode()) {
      metrics_.frames_routed.Add(targets.size());
      metrics_.bytes_routed.Add(targets.size() * bytes->size());
      for (auto& t : targets) Deliver(*t, *bytes);
    }
  }
  if (source) {
    frame::BackFlowFrame back(data.tag());
    back.SetCarriage(data.carriage());
    if (const frame::MetaFrame* meta = data.meta_frame()) back.SetAnswered(*meta);
    if (auto bytes = back.Encode()) {
      metrics_.frames_routed.Add();
      metrics_.bytes_routed.Add(bytes->size());
      Deliver(*source, std::move(*bytes));
    }
  }
}

// Keeps the newest frames: expired ones go first, then the oldest until both bounds leave room.
// With max_held_bytes 100 and frames of 40 and 50 held, one of 30 drops the 40 and leaves 50 + 30
// = 80. mu_ must be held.
void Server::HoldLocked(std::uint64_t from, const frame::DataFrame& data) {
  const auto now = std::chrono::steady_clock::now();
  ExpireHeldLocked(now);
  auto bytes = data.Encode();
  // A frame larger than the whole bound could not fit even with nothing else held, so it is given
  // up before it pushes out the others.
  if (!bytes || bytes->size() > options_.max_held_bytes) {
    metrics_.frames_unrouted.Add();
    return;
  }
  while (!held_.empty() && (held_.size() >= options_.max_held_frames ||
                            held_bytes_ + bytes->size() > options_.max_held_bytes)) {
    DropOldestHeldLocked();
  }
  held_bytes_ += bytes->size();
  held_.push_back({from, data.tag(), std::move(*bytes), now});
  metrics_.frames_held.Set(static_cast<std::int64_t>(held_.size()));
  // ExpireLoop waits for this only while nothing is held; otherwise it sleeps until the oldest
  // frame's time, which a newer frame cannot bring forward.
  if (held_.size() == 1) held_cv_.notify_one();
}

// The hold is the same for all frames and they stand in arrival order, so the front expires first
// and the loop can stop at the first frame still in time.
void Server::ExpireHeldLocked(std::chrono::steady_clock::time_point now) {
  while (!held_.empty() && held_.front().arrived + options_.hold <= now) DropOldestHeldLocked();
}

// held_ must not be empty. A frame dropped here counts as unrouted, whether for age, for room or
// at shutdown.
void Server::DropOldestHeldLocked() {
  held_bytes_ -= held_.front().bytes.size();
  held_.pop_front();
  metrics_.frames_unrouted.Add();
  metrics_.frames_held.Set(static_cast<std::int64_t>(held_.size()));
}

// Holds mu_ except while it waits. Without this thread, frames would expire only when another is
// held or a stream function is accepted.
void Server::ExpireLoop(std::stop_token stop) {
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    ExpireHeldLocked(std::chrono::steady_clock::now());
    if (held_.empty()) {
      held_cv_.wait(lock, stop, [this] { return !held_.empty(); });
    } else {
      // Woken early only by a stop; the front may have been taken meanwhile,
      // which the next round sees.
      held_cv_.wait_until(lock, stop, held_.front().arrived + options_.hold, [] { return false; });
    }
  }
}

// Call without mu_, since the push can block. kClosed is passed over: that client's writer has
// stopped, or the push that saw kFull is cutting it off.
void Server::Deliver(Session& session, norv::base::SharedBytes bytes) {
  // Waits for room while the client keeps taking frames: the sender's frame
  // loop reads no more meanwhile, so its flow control holds it back.
  if (session.outbox.PushWaiting(std::move(bytes), options_.max_stall) == Outbox::kFull) {
    CutOff(session);
  }
}

// Runs at most once per session, because the outbox gives kFull to a single push; so `cutter` is
// assigned without a lock. The counts in the message are what waited at the overflow, which the
// closed outbox keeps. The new thread holds the connection, not the session, so it cannot be the
// one that destroys the session and has to join itself.
void Server::CutOff(Session& session) {
  std::string name;
  {
    std::lock_guard lock(mu_);
    name = session.peer.name;
  }
  metrics_.cut_offs.Add();
  std::string reason = fmt::format(
      "norv-mq: client {} fell behind: {} frames ({} bytes) were waiting for it, the bounds "
      "are {} frames and {} bytes",
      name, session.outbox.frames(), session.outbox.bytes(), options_.max_queued_frames,
      options_.max_queued_bytes);
  // The close may wait a moment for the peer's acknowledgements; routing
  // goes on meanwhile.
  session.cutter = std::jthread([conn = session.conn, reason = std::move(reason)] {
    (void)conn->CloseWithError(kCodeGoaway, reason);
  });
}

void Server::WriteQueued(Session& session, quic::Stream& stream, std::stop_token stop) {
  // In runs: every frame that waits goes in one write, so that a receiver
  // behind a burst catches up at the stream's pace, not a frame at a time.
  std::vector<std::uint8_t> run;
  while (session.outbox.PopRun(stop, kWriteRun, &run)) {
    if (stream.Write(run).error) break;  // the connection has ended
  }
  // Also wakes senders waiting in PushWaiting and callers of WaitWritten, who would otherwise sit
  // out their time.
  session.outbox.Close();  // nothing more will be written
}

// Takes the client off its gauge only if it is both accepted and connected, the same condition
// under which AcceptLocked put it on; clearing `connected` makes a second call take nothing off.
// The first reason for the end is kept.
void Server::Ended(Session& session, const norv::base::Error& why) {
  std::lock_guard lock(mu_);
  if (session.peer.connected && session.peer.accepted) ClientsOfKind(session).Sub();
  session.peer.connected = false;
  if (!session.peer.end) session.peer.end = why;
  Report(session);
}

void Server::Finished(std::uint64_t id) {
  std::lock_guard lock(mu_);
  sessions_.erase(id);
  finished_.push_back(id);
}

// Callers hold mu_, so the observer sees changes one at a time and in order, and holds up routing
// while it looks.
void Server::Report(const Session& session, const frame::HandshakeFrame* handshake) {
  if (observer_ != nullptr) observer_->PeerChanged(session.peer, handshake);
}

// The order matters: no new sessions, then the go-away and close for each client, then the serving
// threads, then the held frames. Only the first call does the work; a later one returns at once,
// even while the first is still busy.
void Server::Shutdown(std::string_view message) {
  {
    std::lock_guard lock(mu_);
    if (shut_down_) return;
    shut_down_ = true;
  }
  // With the accept thread joined, no session can be added, so the list copied below misses none.
  if (accept_thread_.joinable()) {
    accept_thread_.request_stop();
    accept_thread_.join();
  }
  std::vector<std::shared_ptr<Session>> sessions;
  {
    std::lock_guard lock(mu_);
    for (auto& [id, s] : sessions_) sessions.push_back(s);
  }
  frame::GoawayFrame goaway{std::string(message)};
  // A message of 2 GiB or more cannot be framed: the clients are then only
  // closed.
  const norv::base::Result<norv::base::SharedBytes> bytes = goaway.Encode();
  // Each client in parallel: the go-away frame, then the close. A client that
  // reads nothing could hold its write for ever, so after a bound the
  // stragglers are shut down, which also releases their writes.
  std::mutex done_mu;
  std::condition_variable done_cv;
  std::size_t left = sessions.size();
  std::vector<std::jthread> closers;
  for (auto& s : sessions) {
    closers.emplace_back([&, s] {
      // Shutting down: a client that cannot be told is closed all the same.
      if (bytes) (void)Send(*s, *bytes);
      (void)s->conn->CloseWithError(kCodeGoaway, message);
      std::lock_guard lock(done_mu);
      if (--left == 0) done_cv.notify_all();
    });
  }
  {
    std::unique_lock lock(done_mu);
    if (!done_cv.wait_for(lock, std::chrono::seconds(3), [&] { return left == 0; })) {
      lock.unlock();
      for (auto& s : sessions) s->conn->Shutdown();
    }
  }
  // Joins the closers, which refer to locals of this function.
  closers.clear();
  if (listener_) listener_->Close();
  // Moved out and joined without mu_, because each serving thread needs it in Ended and Finished
  // before it can return.
  std::map<std::uint64_t, std::jthread> threads;
  {
    std::lock_guard lock(mu_);
    threads.swap(threads_);
  }
  threads.clear();  // request stop and join
  // Nothing is routed any more: what is held now is never delivered.
  if (expire_thread_.joinable()) {
    expire_thread_.request_stop();
    expire_thread_.join();
  }
  std::lock_guard lock(mu_);
  while (!held_.empty()) DropOldestHeldLocked();
}

// The shared pointer keeps the session usable after mu_ is released. An id is unknown once
// Finished has run for it.
norv::base::Result<std::shared_ptr<Server::Session>> Server::Find(std::uint64_t id) {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return norv::base::Fail(fmt::format("norv-mq: no client {}", id));
  return it->second;
}

// Writes to the stream directly, past the outbox, so the call lasts as long as the write does; mu_
// is held just to copy the pointer.
norv::base::Status Server::Send(Session& session, norv::base::ByteView bytes) {
  std::shared_ptr<quic::Stream> stream;
  {
    std::lock_guard lock(mu_);
    stream = session.stream;
  }
  if (!stream) return norv::base::Fail("norv-mq: the client has no stream yet");
  auto w = stream->Write(bytes);
  if (w.error) return norv::base::Fail(*w.error);
  return {};
}

// Gives copies, and only of clients whose handshake has arrived; one whose connection has ended is
// still listed until Finished runs.
std::vector<Peer> Server::Peers() const {
  std::lock_guard lock(mu_);
  std::vector<Peer> peers;
  for (const auto& [id, s] : sessions_) {
    if (s->peer.handshaken) peers.push_back(s->peer);
  }
  return peers;
}

Outbox::PushResult Server::AcceptLocked(Session& session) {
  // Queued in one step with the mark that routing reads, so that no routed
  // frame goes ahead of the accepted frame.
  if (!session.peer.accepted) {
    // Counted on the first acceptance only. A client that has already ended is left off the gauge,
    // since Ended would not take it off again.
    metrics_.handshakes_accepted.Add();
    if (session.peer.connected) ClientsOfKind(session).Add();
  }
  session.peer.accepted = true;
  // Push and not PushWaiting: mu_ is held, and waiting here would stop routing for everybody. The
  // result goes back to the caller, which cuts the client off after releasing mu_.
  Outbox::PushResult queued = session.outbox.Push(frame::AcceptedFrame().Encode().value());
  if (session.peer.client_type != kClientTypeStreamFunction || !session.peer.connected ||
      held_.empty()) {
    return queued;
  }
  // The held frames it observes follow in arrival order, ahead of any live
  // frame (routing waits for mu_); each goes to this one receiver only.
  ExpireHeldLocked(std::chrono::steady_clock::now());
  const std::vector<std::uint8_t>& tags = session.peer.observed_tags;
  std::deque<Held> kept;
  for (Held& h : held_) {
    // Once a push fails, the rest stays held for another receiver. With max_queued_frames 4, bytes
    // to spare and nothing taken by the writer yet, the accepted frame and 3 held ones fit; a
    // fourth gets kFull and is gone, a fifth is kept.
    if (queued != Outbox::kQueued || h.from == session.id ||
        std::ranges::find(tags, h.tag) == tags.end()) {
      kept.push_back(std::move(h));
      continue;
    }
    const std::size_t size = h.bytes.size();
    held_bytes_ -= size;
    metrics_.frames_routed.Add();
    metrics_.bytes_routed.Add(size);
    queued = session.outbox.Push(std::move(h.bytes));
  }
  held_.swap(kept);
  metrics_.frames_held.Set(static_cast<std::int64_t>(held_.size()));
  return queued;
}

norv::base::Result<std::shared_ptr<quic::Connection>> Server::ConnectionOf(std::uint64_t id) {
  auto session = Find(id);
  if (!session) return norv::base::Fail(session.error());
  return (*session)->conn;
}

// Does not wait for room, unlike Deliver: a full outbox costs the client its connection and gives
// the caller an error.
norv::base::Status Server::Queue(std::uint64_t id, norv::base::SharedBytes bytes) {
  auto session = Find(id);
  if (!session) return norv::base::Fail(session.error());
  const Outbox::PushResult queued = (*session)->outbox.Push(std::move(bytes));
  if (queued == Outbox::kFull) CutOff(**session);
  if (queued != Outbox::kQueued) {
    return norv::base::Fail(fmt::format("norv-mq: client {} takes no more frames", id));
  }
  return {};
}

// Covers what has been pushed to the outbox by the time of the call, routed frames included, not
// just those from Queue.
norv::base::Status Server::WaitWritten(std::uint64_t id, std::chrono::milliseconds timeout) {
  auto session = Find(id);
  if (!session) return norv::base::Fail(session.error());
  if (!(*session)->outbox.WaitWritten(timeout)) {
    return norv::base::Fail(
        fmt::format("norv-mq: what was queued for client {} was not written", id));
  }
  return {};
}

// Accepts a client from outside its frame loop, as when the observer answers handshakes. The
// acceptance and its report happen under one hold of mu_, and a cut-off waits until after it.
norv::base::Status Server::Accept(std::uint64_t id) {
  auto session = Find(id);
  if (!session) return norv::base::Fail(session.error());
  Outbox::PushResult queued;
  {
    std::lock_guard lock(mu_);
    queued = AcceptLocked(**session);
    Report(**session);
  }
  if (queued == Outbox::kFull) CutOff(**session);
  if (queued != Outbox::kQueued) {
    return norv::base::Fail(fmt::format("norv-mq: client {} takes no more frames", id));
  }
  return {};
}

// Add and Sub have to find the same gauge, so client_type must not change while a client is
// accepted and connected.
common::metrics::Gauge& Server::ClientsOfKind(const Session& session) {
  switch (session.peer.client_type) {
    case kClientTypeStreamFunction:
      return metrics_.stream_functions;
    case kClientTypeSource:
      return metrics_.sources;
    default:
      return metrics_.other_clients;
  }
}

void Server::AddMetrics(common::metrics::Registry& r) const {
  const char* const kClientsHelp = "Accepted clients connected now, by kind.";
  r.Add("norv_mq_clients", kClientsHelp, {{"kind", "stream_function"}}, metrics_.stream_functions);
  r.Add("norv_mq_clients", kClientsHelp, {{"kind", "source"}}, metrics_.sources);
  r.Add("norv_mq_clients", kClientsHelp, {{"kind", "other"}}, metrics_.other_clients);
  const char* const kHandshakesHelp = "Handshakes answered, by answer.";
  r.Add("norv_mq_handshakes_total", kHandshakesHelp, {{"result", "accepted"}},
        metrics_.handshakes_accepted);
  r.Add("norv_mq_handshakes_total", kHandshakesHelp, {{"result", "rejected"}},
        metrics_.handshakes_rejected);
  r.Add("norv_mq_frames_received_total", "Data frames received from accepted clients.", {},
        metrics_.frames_received);
  r.Add("norv_mq_frames_routed_total", "Frames queued for a receiver, one per receiver.", {},
        metrics_.frames_routed);
  r.Add("norv_mq_routed_bytes_total", "Bytes of the frames queued for receivers.", {},
        metrics_.bytes_routed);
  // Takes in frames dropped from the hold as well as those that were never held.
  r.Add("norv_mq_frames_unrouted_total", "Data frames that no client observed.", {},
        metrics_.frames_unrouted);
  r.Add("norv_mq_cut_offs_total", "Clients cut off because too much waited for them.", {},
        metrics_.cut_offs);
  r.Add("norv_mq_frames_held",
        "Data frames kept for a stream function that observes their tag and has not connected "
        "yet.",
        {}, metrics_.frames_held);
}

// Locks mu_ through Send, so call it without the lock. The close follows even when the frame could
// not be sent; the result tells only about the frame.
norv::base::Status Server::Reject(Session& session, std::string_view message) {
  metrics_.handshakes_rejected.Add();
  auto sent = Send(session, frame::RejectedFrame(std::string(message)).Encode().value());
  (void)session.conn->CloseWithError(kCodeRejected, message);
  return sent;
}

}  // namespace filedock::tools::norv_mq
