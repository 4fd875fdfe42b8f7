/*
 * Gives callers thin handles for QUIC streams, connections and listeners over a shared ConnCore
 * and the Endpoint it is attached to. Dial checks the versions, resolves the address, attaches a
 * new core to a new endpoint, starts it and blocks until the handshake ends, with at most one
 * retry in another version. A Listener starts one endpoint and wraps the cores accepted from it. A
 * dialed Connection stops its endpoint when it ends, while an accepted one holds none and leaves
 * that to the listener.
 */
#include "norv/network/quic/quic.h"

#include <ngtcp2/ngtcp2.h>

#include <fmt/format.h>

#include "conn_core.h"
#include "endpoint.h"
#include "io_util.h"

namespace norv::network::quic {

using internal::ConnCore;
using internal::Endpoint;

namespace {

// Runs before an address is resolved. An empty list has to fail here because Dial takes
// `versions.front()` for its first attempt.
base::Status CheckVersions(const Config& config) {
  if (config.versions.empty()) return base::Fail("quic: no QUIC version configured");
  for (std::uint32_t v : config.versions) {
    if (!ngtcp2_is_supported_version(v)) {
      return base::Fail(fmt::format("quic: unsupported QUIC version {:#x}", v));
    }
  }
  return {};
}

base::Error ClosedError() {
  return base::Error::New("use of closed network connection", base::ErrorKind::kClosed,
                          kTransportErrors, kCodeConnectionClosed);
}

}  // namespace

// Shares ownership of the core, so a stream kept after its Connection is gone still points at a
// live object, though ~Connection has ended the connection.
Stream::Stream(std::shared_ptr<ConnCore> core) : core_(std::move(core)) {}
Stream::~Stream() = default;

base::ReadResult Stream::Read(std::span<std::uint8_t> buffer) { return core_->Read(buffer); }

WriteResult Stream::Write(base::ByteView data) {
  // Held for the whole core write, so bytes from two threads writing through this Stream do not
  // mix. Read does not take this lock.
  std::lock_guard lock(write_mu_);
  return core_->Write(data);
}

base::Status Stream::Close() { return core_->CloseStream(); }

std::uint64_t Stream::Unacknowledged() const { return core_->Unacknowledged(); }

std::uint64_t Stream::Written() const { return core_->Written(); }

std::uint64_t Stream::Acknowledged() const { return core_->Acknowledged(); }

void Stream::HoldCredit() { core_->HoldCredit(); }

std::size_t Stream::Buffered() const { return core_->Buffered(); }

bool Stream::WaitReadable(std::chrono::nanoseconds timeout, bool until_held) {
  return core_->WaitReadable(timeout, until_held);
}

Connection::Connection(std::shared_ptr<ConnCore> core, std::shared_ptr<Endpoint> endpoint)
    : core_(std::move(core)), endpoint_(std::move(endpoint)) {}

Connection::~Connection() {
  // A connection dropped without a close: nobody is left to hear how it went.
  if (!core_->TerminalError()) (void)core_->CloseWithError(0, "");
  // Null for accepted connections, whose endpoint also serves others. The stop follows the close
  // so that the close is not issued to an endpoint this destructor has already stopped.
  if (endpoint_) endpoint_->Stop();
}

base::Result<std::shared_ptr<Stream>> Connection::OpenStream(std::stop_token stop) {
  if (auto ok = core_->WaitStream(true, std::move(stop)); !ok) {
    return base::Fail(ok.error());
  }
  // The handle carries no stream id: a later call that succeeds wraps the same core again, with a
  // write lock of its own.
  return std::make_shared<Stream>(core_);
}

base::Result<std::shared_ptr<Stream>> Connection::AcceptStream(std::stop_token stop) {
  if (auto ok = core_->WaitStream(false, std::move(stop)); !ok) {
    return base::Fail(ok.error());
  }
  return std::make_shared<Stream>(core_);
}

base::Status Connection::CloseWithError(std::uint64_t code, std::string_view reason) {
  return core_->CloseWithError(code, reason);
}

// Aborts with ClosedError rather than a caller's code and reason. For an accepted connection the
// listener's endpoint keeps running.
void Connection::Shutdown() {
  core_->Abort(ClosedError());
  if (endpoint_) endpoint_->Stop();
}

void Connection::GoSilent() { core_->GoSilent(); }

base::Error Connection::Wait(std::stop_token stop) { return core_->Wait(std::move(stop)); }

std::string Connection::LocalAddr() const { return core_->local_addr(); }
std::string Connection::RemoteAddr() const { return core_->remote_addr(); }
std::string Connection::NegotiatedProtocol() const { return core_->alpn(); }
std::uint32_t Connection::Version() const { return core_->version(); }
bool Connection::SessionResumed() const { return core_->resumed(); }

std::chrono::nanoseconds Connection::SmoothedRtt() const { return core_->SmoothedRtt(); }

base::Result<std::shared_ptr<Connection>> Dial(std::string_view addr, const tls::Config& tls,
                                               const Config& config, std::stop_token stop) {
  if (auto ok = CheckVersions(config); !ok) return base::Fail(ok.error());
  // The host is kept apart from the resolved address because TLS takes its server name from it
  // when the config names none.
  auto hp = internal::SplitHostPort(addr);
  if (!hp) return base::Fail(hp.error());
  auto remote = internal::Resolve(addr);
  if (!remote) return base::Fail(remote.error());

  std::uint32_t version = config.versions.front();
  // A Version Negotiation answer allows one more attempt with a version that
  // both sides support.
  for (int attempt = 0;; ++attempt) {
    auto endpoint = Endpoint::NewClient(*remote);
    if (!endpoint) return base::Fail(endpoint.error());
    internal::CoreOptions opts;
    opts.config = config;
    opts.version = version;
    opts.local = (*endpoint)->local();
    opts.remote = *remote;
    opts.connected_socket = true;
    opts.waker = (*endpoint)->waker();
    opts.tls = tls;
    opts.host = hp->host;
    // The full address text is the key, so two ports on one host do not share TLS sessions.
    opts.cache_key = std::string(addr);
    auto core = ConnCore::NewClient(std::move(opts));
    if (!core) return base::Fail(core.error());
    (*endpoint)->Adopt(*core);
    if (auto started = (*endpoint)->Start(); !started) {
      (*endpoint)->Stop();
      return base::Fail(started.error());
    }
    // `stop` is copied, not moved, because a second attempt waits on it too.
    auto ok = (*core)->WaitHandshake(stop);
    if (ok) return std::make_shared<Connection>(*core, *endpoint);
    (*endpoint)->Stop();
    if (attempt == 0 && (*core)->version_negotiation_failed()) {
      std::vector<std::uint32_t> offered = (*core)->offered_versions();
      // Picks by our order of preference and gives 0 when nothing matches. With versions {A, B}
      // and an offer of {B}, the first attempt uses A, `chosen` becomes B and the loop runs once
      // more. If `chosen` is A again, a retry would repeat the same attempt, so the handshake
      // error is returned instead.
      std::uint32_t chosen = ngtcp2_select_version(config.versions.data(), config.versions.size(),
                                                   offered.data(), offered.size());
      if (chosen != 0 && chosen != version) {
        version = chosen;
        continue;
      }
    }
    return base::Fail(ok.error());
  }
}

Listener::Listener(std::shared_ptr<Endpoint> endpoint) : endpoint_(std::move(endpoint)) {}

Listener::~Listener() { Close(); }

base::Result<std::unique_ptr<Listener>> Listener::Listen(std::string_view addr,
                                                         const tls::Config& tls,
                                                         const Config& config) {
  if (auto ok = CheckVersions(config); !ok) return base::Fail(ok.error());
  auto local = internal::Resolve(addr);
  if (!local) return base::Fail(local.error());
  auto endpoint = Endpoint::NewServer(*local, tls, config);
  if (!endpoint) return base::Fail(endpoint.error());
  if (auto started = (*endpoint)->Start(); !started) return base::Fail(started.error());
  return std::unique_ptr<Listener>(new Listener(std::move(*endpoint)));
}

base::Result<std::shared_ptr<Connection>> Listener::Accept(std::stop_token stop) {
  auto core = endpoint_->Accept(std::move(stop));
  if (!core) return base::Fail(core.error());
  return std::make_shared<Connection>(std::move(*core), nullptr);
}

std::string Listener::Addr() const { return internal::FormatAddress(endpoint_->local().get()); }

// Also reached from the destructor, so an explicit Close is followed by a second Stop on the same
// endpoint.
void Listener::Close() { endpoint_->Stop(); }

}  // namespace norv::network::quic
