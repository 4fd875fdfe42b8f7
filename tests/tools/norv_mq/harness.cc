/*
 * Keeps a test's record of what a running server reports, and sends frames to its clients on the
 * test's behalf. The server calls PeerChanged and DataReceived, which store under mu_ and wake
 * cv_; the waiting methods sleep on cv_ until the record holds what they need, then hand out
 * copies. The sending methods leave the record alone and go to server_. Callbacks come with the
 * server's lock held and then take mu_, so calling server_ while holding mu_ could deadlock.
 */
#include "tests/tools/norv_mq/harness.h"

#include <algorithm>
#include <exception>
#include <utility>

#include <fmt/format.h>

namespace filedock::tools::norv_mq {
namespace {

namespace frame = norv::network::frame;
using namespace std::chrono_literals;

// How long a write may take to reach the client's stream (a client that
// reads nothing holds it up), and how long a close waits for what was sent
// before it.
constexpr auto kWriteWait = 30s;
constexpr auto kCloseWait = 1s;

norv::base::Error Timeout(std::string_view what) {
  return norv::base::Error::New(fmt::format("norv-mq: timed out waiting for {}", what));
}

norv::base::Error NoClient(std::uint64_t id) {
  return norv::base::Error::New(fmt::format("norv-mq: no client {}", id));
}

}  // namespace

norv::base::Result<std::unique_ptr<Harness>> Harness::Start(Options options,
                                                            Handshakes handshakes) {
  // The observer has to exist before the server starts, because reports may come in before server_
  // is assigned. The callbacks therefore use only the record and handshakes_, never server_.
  std::unique_ptr<Harness> harness(new Harness(handshakes));
  auto server = Server::StartWith(std::move(options), harness.get());
  if (!server) return norv::base::Fail(server.error());
  harness->server_ = std::move(*server);
  return harness;
}

// The server holds a plain pointer to this object, so it goes first, while the mutex and the
// record still exist.
Harness::~Harness() { server_.reset(); }

void Harness::Shutdown(std::string_view message) { server_->Shutdown(message); }

// The first report of an id creates its entry and later ones replace the peer. A null `handshake`
// leaves the stored frame and arrivals_ as they were.
void Harness::PeerChanged(const Peer& peer, const frame::HandshakeFrame* handshake) {
  {
    std::lock_guard lock(mu_);
    Client& c = clients_[peer.id];
    c.peer = peer;
    if (handshake != nullptr) {
      c.handshake = *handshake;
      arrivals_.push_back(peer.id);
    }
  }
  cv_.notify_all();
}

void Harness::DataReceived(std::uint64_t from, const frame::DataFrame& frame) {
  {
    std::lock_guard lock(mu_);
    // Only ever appended to: next_data_ holds indexes into this vector, which removing or
    // reordering entries would break.
    received_.push_back({from, frame});
  }
  cv_.notify_all();
}

norv::base::Result<std::vector<Peer>> Harness::WaitForPeers(std::size_t count,
                                                            std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  if (!cv_.wait_for(lock, timeout, [&] { return arrivals_.size() >= count; })) {
    return norv::base::Fail(Timeout("handshakes"));
  }
  std::vector<Peer> peers;
  // The map yields the peers in id order, not arrival order, and there may be more than `count`.
  for (const auto& [id, c] : clients_) {
    if (c.peer.handshaken) peers.push_back(c.peer);
  }
  return peers;
}

norv::base::Result<Peer> Harness::NextPeer(std::chrono::milliseconds timeout,
                                           frame::HandshakeFrame* handshake) {
  std::unique_lock lock(mu_);
  if (!cv_.wait_for(lock, timeout, [&] { return arrivals_.size() > next_arrival_; })) {
    return norv::base::Fail(Timeout("a handshake"));
  }
  // The index moves only on success, so a timed-out call loses no handshake. With arrivals_ {2,
  // 1}, the calls return client 2, then client 1, then wait. The peer is as last reported, so its
  // connection may already have ended.
  const Client& c = clients_.at(arrivals_[next_arrival_++]);
  if (handshake != nullptr) *handshake = c.handshake;
  return c.peer;
}

norv::base::Result<norv::base::Error> Harness::WaitForEnd(std::uint64_t id,
                                                          std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  auto it = clients_.find(id);
  // An id not yet reported fails at once instead of waiting for it to connect.
  if (it == clients_.end()) return norv::base::Fail(NoClient(id));
  const Peer& peer = it->second.peer;  // map nodes stay where they are
  if (!cv_.wait_for(lock, timeout, [&] { return peer.end.has_value(); })) {
    return norv::base::Fail(Timeout("the connection to end"));
  }
  return *peer.end;
}

norv::base::Result<std::vector<Received>> Harness::WaitForData(std::size_t count,
                                                               std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  if (!cv_.wait_for(lock, timeout, [&] { return received_.size() >= count; })) {
    return norv::base::Fail(Timeout("data frames"));
  }
  return received_;
}

norv::base::Result<frame::DataFrame> Harness::NextData(std::uint64_t id,
                                                       std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  // Each client has its own position, starting at 0. If the senders so far are 1, 2, 1,
  // NextData(2) skips index 0, returns index 1 and leaves the position at 2; the next call passes
  // index 2 and waits at 3. An unknown id simply times out.
  std::size_t& next = next_data_[id];
  auto found = [&] {
    while (next < received_.size() && received_[next].from != id) ++next;
    return next < received_.size();
  };
  if (!cv_.wait_for(lock, timeout, found)) {
    return norv::base::Fail(Timeout(fmt::format("a data frame from client {}", id)));
  }
  return received_[next++].frame;
}

norv::base::Status Harness::Accept(std::uint64_t id) { return server_->Accept(id); }

norv::base::Status Harness::Reject(std::uint64_t id, std::string_view message) {
  // The close follows even if this write fails, and only the write's status is returned. With a
  // client that reads nothing, the two waits can add up to about 31 s.
  auto sent = Write(id, frame::RejectedFrame(std::string(message)).Encode().value());
  (void)Close(id, kCodeRejected, message);
  return sent;
}

norv::base::Status Harness::Goaway(std::uint64_t id, std::string_view message) {
  auto sent = Write(id, frame::GoawayFrame(std::string(message)).Encode().value());
  (void)Close(id, kCodeGoaway, message);
  return sent;
}

norv::base::Status Harness::Close(std::uint64_t id, std::uint64_t code, std::string_view reason) {
  auto conn = server_->ConnectionOf(id);
  if (!conn) return norv::base::Fail(conn.error());
  (void)server_->WaitWritten(id, kCloseWait);
  // Reached even when the wait before it ran out, since its result is dropped.
  return (*conn)->CloseWithError(code, reason);
}

norv::base::Status Harness::WriteRaw(std::uint64_t id, norv::base::ByteView bytes) {
  return Write(id, norv::base::SharedBytes::Copy(bytes));
}

norv::base::Status Harness::SendData(std::uint64_t id, std::uint8_t tag,
                                     norv::base::ByteView carriage, std::string_view tid,
                                     std::string_view source_id) {
  frame::DataFrame data = frame::NewDataFrame();
  data.SetTransactionId(tid);
  data.SetSourceId(source_id);
  data.SetCarriage(tag, norv::base::SharedBytes::Copy(carriage));
  norv::base::Result<norv::base::SharedBytes> bytes = data.Encode();
  // An encoding error returns here, before anything is queued.
  if (!bytes) return norv::base::Fail(bytes.error());
  return Write(id, std::move(*bytes));
}

norv::base::Status Harness::SendBackFlow(std::uint64_t id, std::uint8_t tag,
                                         norv::base::ByteView carriage) {
  frame::BackFlowFrame back(tag);
  back.SetCarriage(norv::base::SharedBytes::Copy(carriage));
  norv::base::Result<norv::base::SharedBytes> bytes = back.Encode();
  if (!bytes) return norv::base::Fail(bytes.error());
  return Write(id, std::move(*bytes));
}

norv::base::Status Harness::GoSilent(std::uint64_t id) {
  auto conn = server_->ConnectionOf(id);
  if (!conn) return norv::base::Fail(conn.error());
  (*conn)->GoSilent();
  return {};
}

norv::base::Status Harness::Write(std::uint64_t id, norv::base::SharedBytes bytes) {
  // If queueing fails there is nothing to wait for, so that error is returned at once.
  if (auto queued = server_->Queue(id, std::move(bytes)); !queued) return queued;
  return server_->WaitWritten(id, kWriteWait);
}

}  // namespace filedock::tools::norv_mq
