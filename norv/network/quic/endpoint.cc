/*
 * Drives the QUIC connections of one UDP socket from a single thread. Each pass of the loop
 * services the cores that are due, flushes their packets, queues newly established server
 * connections for accepting, drops finished ones and sleeps until the nearest deadline, a wake-up
 * or a datagram. Received data is cut into datagrams and routed by connection id; on a server, an
 * unknown id can lead to a new core, a version negotiation or a stateless reset. The core list and
 * the route table have no lock: they belong to the loop, except before it starts and after it is
 * joined. The accept queue and its closed flag are shared with other threads under the mutex.
 */
#include "endpoint.h"

#include <gnutls/crypto.h>
#include <netinet/udp.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "../tls/internal/datum.h"
#include "norv/base/thread.h"

namespace norv::network::quic::internal {
namespace {

using network::tls::internal::Datum;

constexpr std::size_t kCidLen = 16;  // matches the CIDs ConnCore issues
constexpr int kSocketBuffer = 8 << 20;
constexpr std::size_t kRecvBatch = 16;
// A coalesced receive can approach 64 KiB, so each of the 16 slots is that large, 1 MiB together.
constexpr std::size_t kRecvBufSize = 65536;
constexpr int kRecvRounds = 4;  // batches per wake-up before servicing
// Stateless resets (RFC 9000 section 10.3): the smallest one has 5 bytes
// before its 16-byte token; one longer than 43 bytes (a short header with a
// 20-byte id and 22 more bytes) tells nothing more.
constexpr std::size_t kMinReset =
    NGTCP2_MIN_STATELESS_RESET_RANDLEN + NGTCP2_STATELESS_RESET_TOKENLEN;
constexpr std::size_t kMaxReset = 43;
constexpr int kResetsPerSecond = 100;
constexpr std::size_t kMinResetKey = 16;
constexpr std::size_t kResetKeyLen = 32;  // a random key's length

// Reads errno, so call it before anything else that may change errno.
base::Error SysError(std::string_view what) {
  return base::Error::New(fmt::format("{}: {}", what, std::strerror(errno)));
}

// The FORCE options may exceed the system-wide limit but need a privilege; without it the plain
// options ask again and the kernel caps the size. Failure is ignored, since the socket still works
// with smaller buffers.
void GrowBuffers(int fd) {
  int size = kSocketBuffer;
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof(size)) != 0) {
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
  }
  if (setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof(size)) != 0) {
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
  }
}

base::Result<int> NewSocket(int family) {
  int fd = socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Fail(SysError("socket"));
  GrowBuffers(fd);
  // Receive runs of datagrams coalesced where the kernel can (split below).
  int on = 1;
  // The result is ignored: without coalescing each message is one datagram, which ReceiveAll()
  // takes as its default.
  setsockopt(fd, SOL_UDP, UDP_GRO, &on, sizeof(on));
  return fd;
}

}  // namespace

// Takes ownership of `fd`. Once an Endpoint exists, the factories' error paths just return and the
// destructor closes the socket.
Endpoint::Endpoint(int fd, bool server)
    : fd_(fd), server_(server), waker_(std::make_shared<Waker>()) {}

// Stop() comes first because the I/O thread uses the descriptor and the cores hold a pointer to
// the ticket key. GnuTLS allocated the key, so its own free function releases it.
Endpoint::~Endpoint() {
  Stop();
  close(fd_);
  if (ticket_key_.data != nullptr) {
    std::memset(ticket_key_.data, 0, ticket_key_.size);
    gnutls_free(ticket_key_.data);
  }
}

base::Result<std::shared_ptr<Endpoint>> Endpoint::NewClient(const SocketAddress& remote) {
  auto fd = NewSocket(remote.family());
  if (!fd) return base::Fail(fd.error());
  std::shared_ptr<Endpoint> ep(new Endpoint(*fd, false));
  if (!ep->waker_->ok()) return base::Fail(SysError("eventfd"));
  // Connecting a UDP socket sends nothing. It fixes the peer, so the Sender can leave out
  // destinations and the kernel delivers only that peer's datagrams.
  if (connect(*fd, remote.get(), remote.len) != 0) return base::Fail(SysError("connect"));
  // The length goes in as the capacity and comes back as the actual size. The call learns the
  // address and port the kernel chose.
  ep->local_.len = sizeof(ep->local_.storage);
  if (getsockname(*fd, ep->local_.get(), &ep->local_.len) != 0) {
    return base::Fail(SysError("getsockname"));
  }
  return ep;
}

base::Result<std::shared_ptr<Endpoint>> Endpoint::NewServer(const SocketAddress& local,
                                                            const tls::Config& tls,
                                                            const Config& config) {
  if (tls.certificates.empty()) {
    return base::Fail("quic: a listener needs a TLS certificate");
  }
  auto fd = NewSocket(local.family());
  if (!fd) return base::Fail(fd.error());
  std::shared_ptr<Endpoint> ep(new Endpoint(*fd, true));
  if (!ep->waker_->ok()) return base::Fail(SysError("eventfd"));
  if (bind(*fd, local.get(), local.len) != 0) {
    return base::Fail(SysError(fmt::format("listen udp {}", FormatAddress(local.get()))));
  }
  ep->local_.len = sizeof(ep->local_.storage);
  if (getsockname(*fd, ep->local_.get(), &ep->local_.len) != 0) {
    return base::Fail(SysError("getsockname"));
  }
  ep->config_ = config;
  // This must be settled before any core is made, because Accept() copies the whole config into
  // each one. An empty key becomes a generated one of 32 bytes; a given key of 15 bytes is refused
  // and one of 16 passes.
  if (ep->config_.stateless_reset_key.empty()) {
    ep->config_.stateless_reset_key.resize(kResetKeyLen);
    gnutls_rnd(GNUTLS_RND_KEY, ep->config_.stateless_reset_key.data(), kResetKeyLen);
  } else if (ep->config_.stateless_reset_key.size() < kMinResetKey) {
    return base::Fail(
        fmt::format("quic: a stateless-reset key needs at least {} bytes", kMinResetKey));
  }
  // Kept because Accept() reads the protocol list and the client CAs for each new connection.
  ep->tls_ = tls;
  auto cred = MakeCredentials(&tls.certificates.front(), tls.client_cas.get());
  if (!cred) return base::Fail(cred.error());
  ep->cred_ = std::move(*cred);
  // One ticket key serves all connections of this endpoint, so a ticket issued on one can be
  // presented on another.
  int rv = gnutls_session_ticket_key_generate(&ep->ticket_key_);
  if (rv < 0) return base::Fail(gnutls_strerror(rv));
  return ep;
}

// Takes no lock, so it must run before Start() gives the list to the I/O thread.
void Endpoint::Adopt(std::shared_ptr<ConnCore> core) { cores_.push_back(std::move(core)); }

// The thread holds a bare `this`; the join in Stop(), which the destructor also runs, keeps the
// object alive long enough. On failure `thread_` stays unjoinable and Stop() skips the join.
base::Status Endpoint::Start() {
  auto thread = base::StartThread([this] { Run(); });
  if (!thread) return base::Fail(thread.error());
  thread_ = std::move(*thread);
  return {};
}

// Concurrent callers block until the first one has finished. It must not run on the I/O thread,
// which would then join itself.
void Endpoint::Stop() {
  std::call_once(stopped_, [this] {
    // The flag is set before the wake-up, so the loop finds it when ppoll returns.
    stop_.store(true);
    waker_->Wake();
    if (thread_.joinable()) thread_.join();
    base::Error closed =
        base::Error::New("use of closed network connection", base::ErrorKind::kClosed,
                         kTransportErrors, kCodeConnectionClosed);
    // After the join this thread is the sole user of the cores and routes, so no lock is needed
    // yet.
    for (auto& core : cores_) core->Teardown(closed);
    cores_.clear();
    routes_.clear();
    std::lock_guard lock(mu_);
    // A queued core may also have been in `cores_`, so Teardown() can run twice on it. The queue
    // is not emptied: a later Accept() still returns these closed connections before it reports
    // the error.
    for (auto& core : accepted_) core->Teardown(closed);
    closed_ = true;
    accept_cv_.notify_all();
  });
}

// A queued connection wins over both closing and cancellation, so a stop request does not lose one
// that is ready. The wait also ends when `stop` is triggered, which leaves the last return as the
// canceled case.
base::Result<std::shared_ptr<ConnCore>> Endpoint::Accept(std::stop_token stop) {
  std::unique_lock lock(mu_);
  accept_cv_.wait(lock, stop, [&] { return !accepted_.empty() || closed_; });
  if (!accepted_.empty()) {
    auto core = std::move(accepted_.front());
    accepted_.pop_front();
    return core;
  }
  if (closed_) {
    return base::Fail("use of closed network connection", base::ErrorKind::kClosed,
                      kTransportErrors, kCodeConnectionClosed);
  }
  return base::Fail("quic: accept canceled", base::ErrorKind::kCanceled);
}

// Cores get this object as their router in Accept(). The table is unlocked, so calls belong on the
// I/O thread. A repeated id is silently pointed at the new core.
void Endpoint::AddCid(const std::string& cid, ConnCore* core) { routes_[cid] = core; }

void Endpoint::RemoveCid(const std::string& cid) { routes_.erase(cid); }

void Endpoint::Run() {
  Sender out(fd_, !server_);
  pollfd fds[2] = {{fd_, POLLIN, 0}, {waker_->fd(), POLLIN, 0}};
  while (!stop_.load(std::memory_order_acquire)) {
    std::uint64_t now = NowNanos();
    for (auto& core : cores_) {
      if (core->ServiceDue(now)) core->Service(now, out);
    }
    // Packets queued by the services must leave before the thread sleeps, or they would wait for
    // the next wake-up.
    out.Flush();
    if (server_) {
      for (auto& core : cores_) {
        // The queue gets a second reference and the core stays in `cores_`, so this loop goes on
        // driving it. Doing this before Reap() still delivers a connection that finished in the
        // same pass.
        if (core->TakeEstablished()) {
          std::lock_guard lock(mu_);
          accepted_.push_back(core);
          accept_cv_.notify_one();
        }
      }
    }
    Reap();

    // UINT64_MAX stands for no deadline: the timeout stays null and ppoll waits for a descriptor
    // alone.
    std::uint64_t deadline = UINT64_MAX;
    for (auto& core : cores_) deadline = std::min(deadline, core->NextDeadline());
    timespec ts{};
    timespec* timeout = nullptr;
    if (deadline != UINT64_MAX) {
      // A deadline already past gives 0 instead of wrapping around. One 1,500,000,000 ns ahead
      // becomes 1 s and 500,000,000 ns.
      std::uint64_t wait = deadline > now ? deadline - now : 0;
      ts.tv_sec = static_cast<time_t>(wait / 1000000000u);
      ts.tv_nsec = static_cast<long>(wait % 1000000000u);
      timeout = &ts;
    }
    int rv = ppoll(fds, 2, timeout, nullptr);
    if (rv < 0 && errno != EINTR) break;
    // A timeout or a signal needs no reading; the next pass services whatever is due.
    if (rv <= 0) continue;
    if (fds[1].revents & POLLIN) waker_->Clear();
    // POLLERR is included so that the receive call collects a pending socket error, which would
    // otherwise make ppoll return at once again. The clock is read anew because the thread may
    // have slept.
    if (fds[0].revents & (POLLIN | POLLERR)) ReceiveAll(NowNanos(), out);
  }
}

void Endpoint::ReceiveAll(std::uint64_t now, Sender& out) {
  // Allocated once per thread and reused, as 1 MiB is too much to allocate on every wake-up.
  static thread_local std::vector<std::uint8_t> buffers(kRecvBatch * kRecvBufSize);
  SocketAddress from[kRecvBatch];
  iovec iov[kRecvBatch];
  mmsghdr msgs[kRecvBatch];
  union Control {
    char buf[CMSG_SPACE(sizeof(int))];
    cmsghdr align;
  } control[kRecvBatch];
  for (int round = 0; round < kRecvRounds; ++round) {
    // The kernel overwrites the name and control lengths, so the headers are rebuilt for every
    // round.
    for (std::size_t i = 0; i < kRecvBatch; ++i) {
      iov[i] = {buffers.data() + i * kRecvBufSize, kRecvBufSize};
      msgs[i] = {};
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      msgs[i].msg_hdr.msg_name = &from[i].storage;
      msgs[i].msg_hdr.msg_namelen = sizeof(from[i].storage);
      msgs[i].msg_hdr.msg_control = control[i].buf;
      msgs[i].msg_hdr.msg_controllen = sizeof(control[i].buf);
    }
    int n = recvmmsg(fd_, msgs, kRecvBatch, MSG_DONTWAIT, nullptr);
    if (n <= 0) {
      // EAGAIN: drained. ECONNREFUSED and the like (an ICMP error on the
      // connected client socket) are ignored: the handshake timeout decides.
      return;
    }
    for (int i = 0; i < n; ++i) {
      // A truncated message has lost its end, so it is dropped whole.
      if (msgs[i].msg_hdr.msg_flags & MSG_TRUNC) continue;
      from[i].len = msgs[i].msg_hdr.msg_namelen;
      // Without a UDP_GRO control message the whole message is one datagram. With 3000 bytes and a
      // segment size of 1200 the loop below routes 1200, 1200 and 600 bytes.
      std::size_t segment = msgs[i].msg_len;
      for (cmsghdr* cm = CMSG_FIRSTHDR(&msgs[i].msg_hdr); cm != nullptr;
           cm = CMSG_NXTHDR(&msgs[i].msg_hdr, cm)) {
        if (cm->cmsg_level == SOL_UDP && cm->cmsg_type == UDP_GRO) {
          int size;
          std::memcpy(&size, CMSG_DATA(cm), sizeof(size));
          if (size > 0) segment = static_cast<std::size_t>(size);
        }
      }
      const std::uint8_t* data = buffers.data() + i * kRecvBufSize;
      // An empty message never enters the loop, so Route() can read the first byte of what it
      // gets.
      for (std::size_t at = 0; at < msgs[i].msg_len; at += segment) {
        std::size_t len = std::min<std::size_t>(segment, msgs[i].msg_len - at);
        Route(from[i], {data + at, len}, now, out);
      }
    }
    out.Flush();
    // A partly filled batch suggests the socket is drained. Anything left over makes the next
    // ppoll return at once.
    if (static_cast<std::size_t>(n) < kRecvBatch) return;
  }
}

// A client has one core, which gets every datagram whatever its id. A server looks for a known id
// first, so packets of existing connections skip the checks meant for new ones.
void Endpoint::Route(const SocketAddress& from, base::ByteView data, std::uint64_t now,
                     Sender& out) {
  if (!server_) {
    if (!cores_.empty()) cores_.front()->OnDatagram(from, data, now, out);
    return;
  }
  ngtcp2_version_cid vc;
  // Short headers do not carry the length of their id, so the parser must be told it.
  int rv = ngtcp2_pkt_decode_version_cid(&vc, data.data(), data.size(), kCidLen);
  if (rv == NGTCP2_ERR_VERSION_NEGOTIATION) {
    // The ids are swapped: the sender's source id becomes the destination of the answer.
    SendVersionNegotiation(from, vc.scid, vc.scidlen, vc.dcid, vc.dcidlen, out);
    return;
  }
  if (rv != 0) return;
  auto it = routes_.find(std::string_view(reinterpret_cast<const char*>(vc.dcid), vc.dcidlen));
  if (it != routes_.end()) {
    it->second->OnDatagram(from, data, now, out);
    return;
  }
  if ((data[0] & 0x80) == 0) {  // a short header: a connection not (or no longer) known
    SendStatelessReset(from, vc.dcid, vc.dcidlen, data.size(), now, out);
    return;
  }
  // The library knows this version but the config does not offer it. Version 0 marks a version
  // negotiation packet, which must not be answered with another.
  if (vc.version != 0 && std::find(config_.versions.begin(), config_.versions.end(), vc.version) ==
                             config_.versions.end()) {
    SendVersionNegotiation(from, vc.scid, vc.scidlen, vc.dcid, vc.dcidlen, out);
    return;
  }
  Accept(from, data, now, out);
}

void Endpoint::Accept(const SocketAddress& from, base::ByteView data, std::uint64_t now,
                      Sender& out) {
  ngtcp2_pkt_hd hd;
  // Packets that cannot open a connection are dropped without an answer.
  if (ngtcp2_accept(&hd, data.data(), data.size()) != 0) return;
  CoreOptions opts;
  opts.server = true;
  opts.config = config_;
  opts.version = hd.version;
  opts.local = local_;
  opts.remote = from;
  opts.waker = waker_;
  // The router and the ticket key are pointers into this endpoint, so the core depends on it
  // staying alive; the config is a copy.
  opts.router = this;
  opts.server_cred = cred_;
  opts.ticket_key = &ticket_key_;
  opts.server_alpn = tls_.next_protos;
  opts.require_client_cert = tls_.client_cas != nullptr;
  auto core = ConnCore::NewServer(std::move(opts), hd);
  if (!core) return;
  // The ids are registered before the first datagram is processed, so later packets of the same
  // batch find this core instead of creating another. Growing `cores_` here is harmless to the
  // loops in Run(), which have ended by the time data is received.
  for (const auto& cid : (*core)->cids()) routes_[cid] = core->get();
  cores_.push_back(*core);
  (*core)->OnDatagram(from, data, now, out);
}

void Endpoint::SendStatelessReset(const SocketAddress& to, const std::uint8_t* dcid,
                                  std::size_t dcidlen, std::size_t pktlen, std::uint64_t now,
                                  Sender& out) {
  // Shorter than the packet answered, so that a reset is never answered by
  // a reset of the same size: a packet too short for that gets none.
  if (pktlen <= kMinReset) return;
  // The window is fixed, not sliding: it restarts at the first request a second or more after its
  // start, and requests beyond the hundredth are dropped.
  if (now - reset_window_start_ >= NGTCP2_SECONDS) {
    reset_window_start_ = now;
    resets_in_window_ = 0;
  }
  if (resets_in_window_ >= kResetsPerSecond) return;
  ++resets_in_window_;
  ngtcp2_cid cid;
  ngtcp2_cid_init(&cid, dcid, dcidlen);
  std::uint8_t token[NGTCP2_STATELESS_RESET_TOKENLEN];
  const auto& key = config_.stateless_reset_key;
  // The token depends only on the key and the id, so it can be made for a connection of which no
  // state is left.
  if (ngtcp2_crypto_generate_stateless_reset_token(token, key.data(), key.size(), &cid) != 0) {
    return;
  }
  const std::size_t len = std::min(pktlen - 1, kMaxReset);
  std::uint8_t rand[kMaxReset];
  // The length is at least 21 here, so the subtraction leaves 5 to 27 random bytes ahead of the
  // token.
  gnutls_rnd(GNUTLS_RND_NONCE, rand, len - NGTCP2_STATELESS_RESET_TOKENLEN);
  std::uint8_t buf[kMaxReset];
  ngtcp2_ssize n = ngtcp2_pkt_write_stateless_reset(buf, sizeof(buf), token, rand,
                                                    len - NGTCP2_STATELESS_RESET_TOKENLEN);
  if (n > 0) out.Add(buf, static_cast<std::size_t>(n), to.get(), to.len);
}

// `dcid` and `scid` are those of the answer, so callers pass the received ids the other way round.
void Endpoint::SendVersionNegotiation(const SocketAddress& from, const std::uint8_t* dcid,
                                      std::size_t dcidlen, const std::uint8_t* scid,
                                      std::size_t scidlen, Sender& out) {
  std::uint8_t buf[Sender::kMaxDatagram];
  std::uint8_t unused;
  // Fills the bits of the first byte that the packet format leaves unused.
  gnutls_rnd(GNUTLS_RND_NONCE, &unused, 1);
  ngtcp2_ssize n =
      ngtcp2_pkt_write_version_negotiation(buf, sizeof(buf), unused, dcid, dcidlen, scid, scidlen,
                                           config_.versions.data(), config_.versions.size());
  if (n > 0) out.Add(buf, static_cast<std::size_t>(n), from.get(), from.len);
}

// Routes hold bare pointers, so they go before the list drops its reference. An id that AddCid()
// has since pointed at another core is left alone. The core itself lives on while the accept queue
// or another owner holds it.
void Endpoint::Reap() {
  std::erase_if(cores_, [this](const std::shared_ptr<ConnCore>& core) {
    if (!core->finished()) return false;
    for (const auto& cid : core->cids()) {
      auto it = routes_.find(cid);
      if (it != routes_.end() && it->second == core.get()) routes_.erase(it);
    }
    return true;
  });
}

}  // namespace norv::network::quic::internal
