/*
 * Runs one QUIC connection on top of ngtcp2 and carries a single bidirectional stream over it.
 * Application threads call Read, Write, the Wait methods and the closes; these change state under
 * mu_ and leave requests that RequestService hands to the I/O thread. The I/O thread feeds
 * datagrams in through OnDatagram and runs Service, which acts on the requests, handles timers and
 * writes packets. The ngtcp2 callbacks run inside those calls and fill the receive buffer, release
 * sent bytes and publish the handshake result. SetTerminal records why the connection ended, and
 * Finish frees the ngtcp2 state.
 */
#include "conn_core.h"

#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <utility>

#include <fmt/format.h>

namespace norv::network::quic::internal {
namespace {

constexpr std::size_t kClientDcidLen = 18;
constexpr std::size_t kCidLen = 16;          // every CID we issue
constexpr std::uint64_t kSendCap = 1 << 20;  // unsent bytes before Write blocks
constexpr std::uint8_t kAlertNoApplicationProtocol = 120;
// How long an application close may wait for written bytes to be acknowledged.
constexpr std::chrono::seconds kLinger{1};
// How long after the first unacknowledged packet arrives, with nothing else
// to send, its acknowledgement may wait (unless ngtcp2 asks for longer):
// well below the 25 ms delay we announce, so the peer sees no loss, and long
// enough that one wake-up acknowledges the packets of a paced flow together.
constexpr std::uint64_t kAckDelay = 2 * NGTCP2_MILLISECONDS;

base::Error IdleTimeoutError() {
  return base::Error::New("timeout: no recent network activity", base::ErrorKind::kClosed,
                          kTransportErrors, kCodeIdleTimeout);
}

// Code 0x10 with reason "bye" from the peer gives "Application error 0x10 (remote): bye"; an empty
// reason drops the colon as well.
base::Error AppCloseError(std::uint64_t code, std::string_view reason, bool remote) {
  std::string text = fmt::format("Application error {:#x} ({})", code, remote ? "remote" : "local");
  if (!reason.empty()) text += fmt::format(": {}", reason);
  return base::Error::New(std::move(text), base::ErrorKind::kClosed, kCloseCodes, code);
}

std::uint64_t ToNanos(std::chrono::milliseconds ms) {
  return static_cast<std::uint64_t>(ms.count()) * NGTCP2_MILLISECONDS;
}

void RandomBytes(std::uint8_t* dest, std::size_t len) { gnutls_rnd(GNUTLS_RND_RANDOM, dest, len); }

// The key holds the raw id bytes, zeros included, as the length comes from datalen and not from a
// terminator.
std::string CidKey(const ngtcp2_cid& cid) {
  return std::string(reinterpret_cast<const char*>(cid.data), cid.datalen);
}

// The stateless-reset token for `cid`: derived from `key` (a listener's, so
// that a restart with the same key computes the same token), or random
// without one (a client never sends resets).
int ResetToken(const std::vector<std::uint8_t>& key, const ngtcp2_cid& cid, std::uint8_t* token) {
  if (key.empty()) {
    RandomBytes(token, NGTCP2_STATELESS_RESET_TOKENLEN);
    return 0;
  }
  return ngtcp2_crypto_generate_stateless_reset_token(token, key.data(), key.size(), &cid);
}

}  // namespace

// ngtcp2 callbacks; each forwards to the ConnCore in user_data.
struct Callbacks {
  static void Rand(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) {
    RandomBytes(dest, len);
  }
  static int GetNewCid(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen,
                       void* user_data) {
    auto* core = static_cast<ConnCore*>(user_data);
    RandomBytes(cid->data, cidlen);
    cid->datalen = cidlen;
    if (ResetToken(core->opts_.config.stateless_reset_key, *cid, token) != 0) {
      return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    if (core->opts_.router != nullptr) {
      std::string key = CidKey(*cid);
      core->cids_.push_back(key);
      core->opts_.router->AddCid(key, core);
    }
    return 0;
  }
  static int RemoveCid(ngtcp2_conn*, const ngtcp2_cid* cid, void* user_data) {
    auto* core = static_cast<ConnCore*>(user_data);
    if (core->opts_.router != nullptr) {
      std::string key = CidKey(*cid);
      std::erase(core->cids_, key);
      core->opts_.router->RemoveCid(key);
    }
    return 0;
  }
  static int RecvStreamData(ngtcp2_conn*, std::uint32_t flags, std::int64_t stream_id,
                            std::uint64_t, const std::uint8_t* data, std::size_t len,
                            void* user_data, void*) {
    return static_cast<ConnCore*>(user_data)->OnStreamData(flags, stream_id, {data, len});
  }
  static int Acked(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t offset, std::uint64_t len,
                   void* user_data, void*) {
    static_cast<ConnCore*>(user_data)->OnAcked(stream_id, offset, len);
    return 0;
  }
  static int StreamOpen(ngtcp2_conn*, std::int64_t stream_id, void* user_data) {
    return static_cast<ConnCore*>(user_data)->OnStreamOpen(stream_id);
  }
  static int StreamClose(ngtcp2_conn*, std::uint32_t, std::int64_t stream_id, std::uint64_t code,
                         void* user_data, void*) {
    static_cast<ConnCore*>(user_data)->OnStreamClose(stream_id, code);
    return 0;
  }
  static int StreamReset(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t, std::uint64_t code,
                         void* user_data, void*) {
    static_cast<ConnCore*>(user_data)->OnStreamReset(stream_id, code);
    return 0;
  }
  static int HandshakeCompleted(ngtcp2_conn*, void* user_data) {
    return static_cast<ConnCore*>(user_data)->OnHandshakeCompleted();
  }
  static int HandshakeConfirmed(ngtcp2_conn*, void* user_data) {
    static_cast<ConnCore*>(user_data)->OnHandshakeConfirmed();
    return 0;
  }
  static int RecvVersionNegotiation(ngtcp2_conn*, const ngtcp2_pkt_hd*, const std::uint32_t* sv,
                                    std::size_t nsv, void* user_data) {
    auto* core = static_cast<ConnCore*>(user_data);
    // Copied here because HandleError needs the list after the read call has returned
    // NGTCP2_ERR_RECV_VERSION_NEGOTIATION; it then publishes it as vn_versions_ under mu_.
    core->vn_versions_guarded_.assign(sv, sv + nsv);
    return 0;
  }
  static int RecvStatelessReset(ngtcp2_conn*, const ngtcp2_pkt_stateless_reset*, void* user_data) {
    static_cast<ConnCore*>(user_data)->stateless_reset_ = true;
    return 0;
  }

  // Builds the callback table for one role. handshake_confirmed is set for clients only, as a
  // server already marks its handshake done in OnHandshakeCompleted; the crypto entries go
  // straight to ngtcp2's own helpers.
  static ngtcp2_callbacks Make(bool server) {
    ngtcp2_callbacks cb{};
    if (server) {
      cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
    } else {
      cb.client_initial = ngtcp2_crypto_client_initial_cb;
      cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
      cb.recv_version_negotiation = RecvVersionNegotiation;
      cb.recv_stateless_reset = RecvStatelessReset;
      cb.handshake_confirmed = HandshakeConfirmed;
    }
    cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    cb.encrypt = ngtcp2_crypto_encrypt_cb;
    cb.decrypt = ngtcp2_crypto_decrypt_cb;
    cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
    cb.update_key = ngtcp2_crypto_update_key_cb;
    cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    cb.rand = Rand;
    cb.get_new_connection_id = GetNewCid;
    cb.remove_connection_id = RemoveCid;
    cb.recv_stream_data = RecvStreamData;
    cb.acked_stream_data_offset = Acked;
    cb.stream_open = StreamOpen;
    cb.stream_close = StreamClose;
    cb.stream_reset = StreamReset;
    cb.handshake_completed = HandshakeCompleted;
    return cb;
  }
};

ConnCore::ConnCore(CoreOptions opts) : opts_(std::move(opts)) {
  local_text_ = FormatAddress(opts_.local.get());
  remote_text_ = FormatAddress(opts_.remote.get());
  ngtcp2_path_storage_init(&ps_, opts_.local.get(), opts_.local.len, opts_.remote.get(),
                           opts_.remote.len, nullptr);
  std::uint64_t window = std::min(opts_.config.initial_stream_receive_window,
                                  opts_.config.initial_connection_receive_window);
  // Credit for what was read is granted in steps of half the window: the
  // cadence at which ngtcp2 itself announces credit on a connection with an
  // initial window, kept for clients (which start with none, see
  // InitSettings), where every step goes out at once; smaller steps cost
  // small frames throughput (bench/node_bench, the 64-byte flow).
  credit_threshold_ = std::max<std::uint64_t>(window / 2, 1);
  // granted_ is the stream offset up to which the peer is given credit. Ordinary reads raise it by
  // what they take, which keeps it one window ahead of read_offset_ until HoldCredit stops that.
  granted_ = window;
}

ConnCore::~ConnCore() {
  if (conn_ != nullptr) ngtcp2_conn_del(conn_);
  // tls_ goes after the state machine that drives it.
}

// Fills both structs from opts_.config. config.versions must not be empty, since a client takes
// its front entry as the original version, and settings is given a pointer into that vector, which
// therefore must outlive it.
void ConnCore::InitSettings(ngtcp2_settings* settings, ngtcp2_transport_params* params,
                            std::uint64_t now) {
  const Config& c = opts_.config;
  ngtcp2_settings_default(settings);
  settings->initial_ts = now;
  settings->handshake_timeout = ToNanos(c.handshake_idle_timeout);
  settings->no_pmtud = c.disable_path_mtu_discovery ? 1 : 0;
  settings->preferred_versions = opts_.config.versions.data();
  settings->preferred_versionslen = opts_.config.versions.size();
  if (!opts_.server) settings->original_version = opts_.config.versions.front();
  settings->rand_ctx.native_handle = nullptr;

  ngtcp2_transport_params_default(params);
  params->initial_max_stream_data_bidi_local = c.initial_stream_receive_window;
  params->initial_max_stream_data_bidi_remote = c.initial_stream_receive_window;
  params->initial_max_stream_data_uni = c.initial_stream_receive_window;
  params->initial_max_data = c.initial_connection_receive_window;
  params->initial_max_streams_bidi = c.max_incoming_streams;
  params->initial_max_streams_uni = c.max_incoming_uni_streams;
  params->max_idle_timeout = ToNanos(c.max_idle_timeout);
  if (!opts_.server) {
    // A client grants its receive windows by frames instead, right after
    // the handshake (NewClient) and when it opens its stream (Service):
    // ngtcp2 announces more credit only once the increase exceeds half the
    // initial window, and with none every credit goes out at once, so a
    // held read can let in exactly what it lacks.
    params->initial_max_data = 0;
    params->initial_max_stream_data_bidi_local = 0;
  }
}

// The object is held by shared_ptr from the start because ngtcp2 keeps its raw address as
// user_data for the callbacks. An early return frees whatever was made so far through the
// destructor.
base::Result<std::shared_ptr<ConnCore>> ConnCore::NewClient(CoreOptions opts) {
  std::shared_ptr<ConnCore> core(new ConnCore(std::move(opts)));
  ngtcp2_cid dcid, scid;
  // A client picks a random destination id for its first packets, until the server's own id
  // replaces it; QUIC asks for at least 8 bytes, and this uses 18.
  dcid.datalen = kClientDcidLen;
  RandomBytes(dcid.data, dcid.datalen);
  scid.datalen = kCidLen;
  RandomBytes(scid.data, scid.datalen);
  ngtcp2_settings settings;
  ngtcp2_transport_params params;
  core->InitSettings(&settings, &params, NowNanos());
  ngtcp2_callbacks cb = Callbacks::Make(false);
  int rv = ngtcp2_conn_client_new(&core->conn_, &dcid, &scid, &core->ps_.path, core->opts_.version,
                                  &cb, &settings, &params, nullptr, core.get());
  if (rv != 0) {
    core->conn_ = nullptr;
    return base::Fail(fmt::format("quic: {}", ngtcp2_strerror(rv)));
  }
  // InitSettings announced a connection window of 0, so the whole window is granted here by frame;
  // the stream's part follows in Service once the stream is open.
  ngtcp2_conn_extend_max_offset(core->conn_, core->opts_.config.initial_connection_receive_window);
  if (auto ok = core->tls_.Init(core->opts_); !ok) return base::Fail(ok.error());
  if (core->opts_.config.keep_alive_period.count() > 0) {
    ngtcp2_conn_set_keep_alive_timeout(core->conn_, ToNanos(core->opts_.config.keep_alive_period));
  }
  return core;
}

base::Result<std::shared_ptr<ConnCore>> ConnCore::NewServer(CoreOptions opts,
                                                            const ngtcp2_pkt_hd& hd) {
  std::shared_ptr<ConnCore> core(new ConnCore(std::move(opts)));
  ngtcp2_cid scid;
  scid.datalen = kCidLen;
  RandomBytes(scid.data, scid.datalen);
  ngtcp2_settings settings;
  ngtcp2_transport_params params;
  core->InitSettings(&settings, &params, NowNanos());
  // QUIC has the server echo the id the client first sent to, and the client checks it; without
  // this value the handshake fails.
  params.original_dcid = hd.dcid;
  params.stateless_reset_token_present = 1;
  if (ResetToken(core->opts_.config.stateless_reset_key, scid, params.stateless_reset_token) != 0) {
    return base::Fail("quic: cannot derive a stateless-reset token");
  }
  ngtcp2_callbacks cb = Callbacks::Make(true);
  int rv = ngtcp2_conn_server_new(&core->conn_, &hd.scid, &scid, &core->ps_.path, hd.version, &cb,
                                  &settings, &params, nullptr, core.get());
  if (rv != 0) {
    core->conn_ = nullptr;
    return base::Fail(fmt::format("quic: {}", ngtcp2_strerror(rv)));
  }
  core->cids_.push_back(CidKey(scid));
  core->cids_.push_back(CidKey(hd.dcid));
  if (auto ok = core->tls_.Init(core->opts_); !ok) return base::Fail(ok.error());
  if (core->opts_.config.keep_alive_period.count() > 0) {
    ngtcp2_conn_set_keep_alive_timeout(core->conn_, ToNanos(core->opts_.config.keep_alive_period));
  }
  return core;
}

// ---- Application threads ----

base::ReadResult ConnCore::Read(std::span<std::uint8_t> buffer) {
  if (buffer.empty()) return {};
  std::unique_lock lock(mu_);
  for (;;) {
    // The order of these checks sets what the reader sees: a discarding close hides buffered
    // bytes, otherwise those are delivered first, and end of stream, reset and connection end
    // follow only when the buffer is empty.
    if (terminal_ && discard_buffered_) return {0, *terminal_};
    if (!recv_.empty()) break;
    if (recv_fin_) return {0, base::EndOfStreamError()};
    if (recv_error_) return {0, *recv_error_};
    if (terminal_) return {0, *terminal_};
    // With read_offset_ 100, a 50-byte buffer and granted_ 120, need is 30 and granted_ becomes
    // 150, so the next pass skips this block and waits for data instead of asking twice.
    if (hold_credit_ && read_offset_ + buffer.size() > granted_) {
      // Held: let in exactly what this read still lacks.
      const std::uint64_t need = read_offset_ + buffer.size() - granted_;
      pending_credit_ += need;
      granted_ += need;
      lock.unlock();
      RequestService();
      lock.lock();
      continue;
    }
    // Service wakes the reader for new data only when this flag is set. mu_ is held from the check
    // of recv_ up to the wait, so data arriving in between is not missed.
    reader_waiting_ = true;
    read_cv_.wait(lock);
    reader_waiting_ = false;
  }
  std::size_t n = recv_.Take(buffer);
  read_offset_ += n;
  if (hold_credit_) return {n, std::nullopt};
  pending_credit_ += n;
  granted_ += n;
  // Credit piles up until it reaches half the window: with a window of 512 KiB the I/O thread is
  // woken after 256 KiB were read, though a Service run for another reason takes smaller amounts
  // too.
  bool wake = pending_credit_ >= credit_threshold_;
  lock.unlock();
  if (wake) RequestService();
  return {n, std::nullopt};
}

void ConnCore::HoldCredit() {
  std::lock_guard lock(mu_);
  hold_credit_ = true;
  read_cv_.notify_all();  // a read or a wait re-evaluates
}

std::size_t ConnCore::Buffered() const {
  std::lock_guard lock(mu_);
  return recv_.size();
}

// Returns true when Read would not block: bytes, end of stream, reset or a closed connection. With
// until_held it returns false as soon as credit is held. The deadline is fixed once, so spurious
// wake-ups do not extend it.
bool ConnCore::WaitReadable(std::chrono::nanoseconds timeout, bool until_held) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lock(mu_);
  for (;;) {
    if (!recv_.empty() || recv_fin_ || recv_error_ || terminal_) return true;
    if (until_held && hold_credit_) return false;
    reader_waiting_ = true;
    const bool timed_out = read_cv_.wait_until(lock, until) == std::cv_status::timeout;
    reader_waiting_ = false;
    if (timed_out) return !recv_.empty() || recv_fin_ || recv_error_ || terminal_;
  }
}

std::chrono::nanoseconds ConnCore::SmoothedRtt() const {
  return std::chrono::nanoseconds(smoothed_rtt_.load(std::memory_order_relaxed));
}

// Copies data into send_ piece by piece and returns the count taken, which is short only with an
// error. Success means buffered, not sent or acknowledged; Unacknowledged tells how much is still
// open.
WriteResult ConnCore::Write(base::ByteView data) {
  std::size_t done = 0;
  std::unique_lock lock(mu_);
  while (done < data.size()) {
    if (terminal_) return {done, *terminal_};
    if (send_error_) return {done, *send_error_};
    if (fin_requested_) {
      return {done, base::Error::New("quic: write on closed stream")};
    }
    std::uint64_t unsent = send_.unsent();
    if (unsent >= kSendCap) {
      ++writers_waiting_;
      write_cv_.wait(lock);
      --writers_waiting_;
      continue;
    }
    // A 200,000-byte write with nothing unsent goes in as three pieces of 65,536 bytes and one of
    // 3,392; the limit of one chunk keeps Reserve within the two entries of pieces.
    std::size_t n =
        std::min<std::uint64_t>({data.size() - done, kSendCap - unsent, SendBuffer::kChunk});
    // Copy without the lock, so the I/O thread is not held up meanwhile.
    // Writes are serialised by the caller, and the I/O thread never touches
    // bytes past end().
    std::span<std::uint8_t> pieces[2];
    std::size_t count = send_.Reserve(n, pieces);
    lock.unlock();
    std::size_t at = done;
    for (std::size_t i = 0; i < count; ++i) {
      std::memcpy(pieces[i].data(), data.data() + at, pieces[i].size());
      at += pieces[i].size();
    }
    lock.lock();
    send_.Commit(n);
    done += n;
    RequestService();
  }
  return {done, std::nullopt};
}

// Ends only the sending side, after the bytes already written: WritePackets sends the FIN with the
// last of them. A second call, or one after the connection ended, does nothing and still succeeds.
base::Status ConnCore::CloseStream() {
  {
    std::lock_guard lock(mu_);
    if (fin_requested_ || terminal_) return {};
    fin_requested_ = true;
  }
  RequestService();
  return {};
}

std::uint64_t ConnCore::Unacknowledged() const {
  std::lock_guard lock(mu_);
  return send_.end() - std::min(send_.acked(), send_.end());
}

std::uint64_t ConnCore::Written() const {
  std::lock_guard lock(mu_);
  return send_.end();
}

std::uint64_t ConnCore::Acknowledged() const {
  std::lock_guard lock(mu_);
  return std::min(send_.acked(), send_.end());
}

// Ends in one of three ways: success, the terminal error, or kCanceled when stop is requested
// first. A terminal error wins even when the handshake had finished before it.
base::Status ConnCore::WaitHandshake(std::stop_token stop) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, stop, [&] { return handshake_done_ || terminal_.has_value(); });
  if (handshake_done_ && !terminal_) return {};
  if (terminal_) return base::Fail(*terminal_);
  return base::Fail("quic: dial canceled", base::ErrorKind::kCanceled);
}

base::Status ConnCore::WaitStream(bool open, std::stop_token stop) {
  std::unique_lock lock(mu_);
  if (open) {
    if (open_requested_) return base::Fail("quic: stream already opened");
    open_requested_ = true;
    lock.unlock();
    RequestService();
    lock.lock();
  }
  cv_.wait(lock, stop, [&] { return stream_id_ >= 0 || terminal_.has_value(); });
  // A peer's stream that arrived before its close is still handed out: the
  // bytes on it were acknowledged, and reads deliver them before the close.
  if (!open && stream_id_ >= 0 && !(terminal_ && discard_buffered_)) return {};
  if (terminal_) return base::Fail(*terminal_);
  if (stream_id_ >= 0) return {};
  return base::Fail("quic: canceled while waiting for the stream", base::ErrorKind::kCanceled);
}

// Ends the connection with an application code and blocks until the close was sent or the core
// finished, at most 6 s (kLinger plus 5). It returns success even when that wait runs out. If the
// connection has already ended, its earlier error stays.
base::Status ConnCore::CloseWithError(std::uint64_t code, std::string_view reason) {
  std::unique_lock lock(mu_);
  if (terminal_) {
    // Already ending: a close of our own may still be lingering; wait for it
    // so the caller sees the final acknowledgement state.
    cv_.wait_for(lock, kLinger + std::chrono::seconds(5), [&] { return close_done_; });
    return {};
  }
  // From here on reads and writes report this close. The I/O thread sends it
  // once the bytes already written have been acknowledged (or the linger time
  // is up), so a last frame written just before the close still arrives.
  close_request_ = CloseRequest{code, std::string(reason)};
  terminal_ = AppCloseError(code, reason, false);
  discard_buffered_ = true;
  read_cv_.notify_all();
  write_cv_.notify_all();
  lock.unlock();
  RequestService();
  lock.lock();
  // The bound only guards against an endpoint torn down at the same moment.
  cv_.wait_for(lock, kLinger + std::chrono::seconds(5), [&] { return close_done_; });
  return {};
}

// Ends the connection without lingering or sending a close packet. The error replaces an earlier
// one and is set at once, so blocked callers wake before the I/O thread reaches Finish.
void ConnCore::Abort(const base::Error& why) {
  {
    std::lock_guard lock(mu_);
    abort_requested_ = true;
  }
  SetTerminal(why, true, true);
  RequestService();
}

// Makes the connection stop without telling the peer: OnDatagram drops what arrives, NextDeadline
// reports no timer and Service returns before it writes. This alone does not wake blocked
// application calls; that takes a close, Abort or Teardown.
void ConnCore::GoSilent() {
  silent_.store(true);
  RequestService();
}

base::Error ConnCore::Wait(std::stop_token stop) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, stop, [&] { return terminal_.has_value(); });
  if (terminal_) return *terminal_;
  return base::Error::New("quic: wait canceled", base::ErrorKind::kCanceled);
}

std::optional<base::Error> ConnCore::TerminalError() const {
  std::lock_guard lock(mu_);
  return terminal_;
}

bool ConnCore::version_negotiation_failed() const {
  std::lock_guard lock(mu_);
  return vn_failed_;
}

std::vector<std::uint32_t> ConnCore::offered_versions() const {
  std::lock_guard lock(mu_);
  return vn_versions_;
}

std::string ConnCore::alpn() const {
  std::lock_guard lock(mu_);
  return alpn_;
}

std::uint32_t ConnCore::version() const {
  std::lock_guard lock(mu_);
  return version_;
}

bool ConnCore::resumed() const {
  std::lock_guard lock(mu_);
  return resumed_;
}

// Records why the connection ended. The first error stays unless force is set, so a later Finish
// does not hide the real cause, and discard_buffered changes only together with the error. Takes
// mu_, so it must be called without it.
void ConnCore::SetTerminal(const base::Error& err, bool discard_buffered, bool force) {
  std::lock_guard lock(mu_);
  if (!terminal_ || force) {
    terminal_ = err;
    discard_buffered_ = discard_buffered;
  }
  cv_.notify_all();
  read_cv_.notify_all();
  write_cv_.notify_all();
}

// ---- I/O thread ----

void ConnCore::OnDatagram(const SocketAddress& from, base::ByteView data, std::uint64_t now,
                          Sender& out) {
  if (finished_ || silent_.load(std::memory_order_relaxed)) return;
  // After the close was sent, packets from the peer are answered with the same close again, in
  // case the first was lost.
  if (closing_) {
    SendDatagram(close_packet_.data(), close_packet_.size(), out);
    return;
  }
  received_ = true;
  if (rx_since_tx_ == 0) rx_since_tx_ = now;
  ngtcp2_path path = ps_.path;
  if (opts_.server) {
    path.remote.addr = const_cast<sockaddr*>(from.get());
    path.remote.addrlen = from.len;
  }
  ngtcp2_pkt_info pi{};
  const std::uint64_t in_flight = BytesInFlight();
  int rv = ngtcp2_conn_read_pkt(conn_, &path, &pi, data.data(), data.size(), now);
  if (rv != 0) {
    HandleError(rv, now, out);
    return;
  }
  // Fewer bytes in flight after an authenticated packet: it acknowledged
  // some (a packet that fails to decrypt changes nothing).
  if (BytesInFlight() < in_flight) acked_at_ = now;
  TrackInFlight(now);
  ngtcp2_conn_stat stat;
  ngtcp2_conn_get_conn_stat(conn_, &stat);
  smoothed_rtt_.store(stat.smoothed_rtt, std::memory_order_relaxed);
}

std::uint64_t ConnCore::BytesInFlight() const {
  ngtcp2_conn_stat stat;
  ngtcp2_conn_get_conn_stat(conn_, &stat);
  return stat.bytes_in_flight;
}

// Keeps the time since which bytes have been in flight without a break; 0 means none are. It is
// not moved while some remain, so UnacknowledgedDeadline measures from the start of the stretch.
void ConnCore::TrackInFlight(std::uint64_t now) {
  if (BytesInFlight() == 0) {
    in_flight_since_ = 0;
  } else if (in_flight_since_ == 0) {
    in_flight_since_ = now;
  }
}

// The time by which the peer must acknowledge something, or UINT64_MAX when the timeout is off,
// nothing is in flight or the handshake is not complete. With a 5 s timeout, bytes in flight since
// 10 s and an acknowledgement at 12 s, the deadline is 17 s.
std::uint64_t ConnCore::UnacknowledgedDeadline() const {
  const std::uint64_t timeout = ToNanos(opts_.config.unacknowledged_timeout);
  if (timeout == 0 || in_flight_since_ == 0 || !ngtcp2_conn_get_handshake_completed(conn_)) {
    return UINT64_MAX;
  }
  return std::max(in_flight_since_, acked_at_) + timeout;
}

void ConnCore::RequestService() {
  // Only the first request since the I/O thread last took one wakes it.
  if (!service_requested_.exchange(true, std::memory_order_acq_rel)) opts_.waker->Wake();
}

bool ConnCore::ServiceDue(std::uint64_t now) {
  // Both flags are taken before the test, because || would stop at the first true one and leave
  // the other set for a needless second run.
  const bool requested = service_requested_.exchange(false, std::memory_order_acq_rel);
  const bool received = std::exchange(received_, false);
  return requested || received || write_more_ || NextDeadline() <= now;
}

// One pass of the I/O thread over the connection. The order matters: abort comes before silence,
// silence before a close, and packets are written last so that they carry the credit, the new
// stream and the timer results of this pass.
void ConnCore::Service(std::uint64_t now, Sender& out) {
  // Done before the finished_ check, so a reader still learns of bytes that came in the same batch
  // as the end of the connection.
  if (reader_notify_due_) {
    reader_notify_due_ = false;
    std::lock_guard lock(mu_);
    if (reader_waiting_) read_cv_.notify_one();
  }
  if (finished_) return;
  if (closing_) {
    if (now >= closing_deadline_) Finish();
    return;
  }
  bool abort, open;
  std::optional<CloseRequest> close;
  std::uint64_t credit;
  {
    // The close and the credit are moved out, so they are acted on once; open_requested_ stays
    // set, so an opening that is not possible yet is tried again in a later pass.
    std::lock_guard lock(mu_);
    abort = abort_requested_;
    close = std::move(close_request_);
    close_request_.reset();
    credit = pending_credit_;
    pending_credit_ = 0;
    open = open_requested_ && stream_id_ < 0;
  }
  if (abort) {
    Finish();
    return;
  }
  if (silent_.load(std::memory_order_relaxed)) {
    // A silent connection tells the peer nothing, not even that it closes.
    if (close || pending_close_) Finish();
    return;
  }
  if (close && !pending_close_) {
    pending_close_ = PendingClose{close->code, std::move(close->reason)};
    linger_deadline_ = now + static_cast<std::uint64_t>(std::chrono::nanoseconds(kLinger).count());
  }
  // A close waits until the written bytes are acknowledged or kLinger has passed. Until then the
  // pass goes on below, since WritePackets must still send and resend those bytes.
  if (pending_close_) {
    bool flushed;
    {
      std::lock_guard lock(mu_);
      flushed = stream_id_ < 0 || stream_write_failed_ || send_.acked() >= send_.end();
    }
    if (flushed || now >= linger_deadline_) {
      ngtcp2_connection_close_error ccerr;
      ngtcp2_connection_close_error_default(&ccerr);
      ngtcp2_connection_close_error_set_application_error(
          &ccerr, pending_close_->code,
          reinterpret_cast<const std::uint8_t*>(pending_close_->reason.data()),
          pending_close_->reason.size());
      SendClose(ccerr, now, out);
      return;
    }
  }
  if (credit > 0 && stream_id_ >= 0) {
    ngtcp2_conn_extend_max_stream_offset(conn_, stream_id_, credit);
    ngtcp2_conn_extend_max_offset(conn_, credit);
  }
  if (open && ngtcp2_conn_get_handshake_completed(conn_)) {
    std::int64_t id;
    int rv = ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr);
    if (rv == 0) {
      // A client's stream starts with a window of 0 from InitSettings; without this grant the peer
      // could send nothing on it.
      rv = ngtcp2_conn_extend_max_stream_offset(conn_, id,
                                                opts_.config.initial_stream_receive_window);
    }
    // Being out of stream ids is no error: stream_id_ stays negative and a later pass tries again.
    if (rv == 0) {
      std::lock_guard lock(mu_);
      stream_id_ = id;
      cv_.notify_all();
    } else if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED) {
      HandleError(rv, now, out);
      return;
    }
  }
  if (UnacknowledgedDeadline() <= now) {
    // The peer is gone: dropped without a word, as by the idle timeout.
    SetTerminal(base::Error::New(fmt::format("timeout: no acknowledgement from the peer for {} ms",
                                             opts_.config.unacknowledged_timeout.count()),
                                 base::ErrorKind::kClosed, kTransportErrors, kCodeIdleTimeout),
                false, false);
    Finish();
    return;
  }
  if (ngtcp2_conn_get_expiry(conn_) <= now) {
    int rv = ngtcp2_conn_handle_expiry(conn_, now);
    if (rv != 0) {
      HandleError(rv, now, out);
      return;
    }
  }
  WritePackets(now, out);
  TrackInFlight(now);
}

// Fills datagrams until ngtcp2 has nothing more to send or the batch limit is met. A send quantum
// of 12,000 bytes with 1,200-byte packets allows 10, if kBatch is not lower; the clamp allows one
// packet even when the quantum is smaller than that.
void ConnCore::WritePackets(std::uint64_t now, Sender& out) {
  const std::size_t max_size =
      std::min<std::size_t>(ngtcp2_conn_get_max_tx_udp_payload_size(conn_), Sender::kMaxDatagram);
  const std::size_t max_pkts =
      std::clamp<std::size_t>(ngtcp2_conn_get_send_quantum(conn_) / max_size, 1, Sender::kBatch);
  bool stream_blocked = false;
  std::size_t pkts = 0;
  while (pkts < max_pkts) {
    ngtcp2_vec vec[16];
    std::size_t nvec = 0;
    // An id of -1 asks for a packet without stream data, so acknowledgements and control frames
    // still go out when the stream has nothing to send or is blocked.
    std::int64_t sid = -1;
    bool fin = false;
    std::uint64_t gathered = 0;
    if (!stream_blocked && stream_id_ >= 0 && !stream_write_failed_) {
      std::lock_guard lock(mu_);
      base::ByteView views[16];
      // The views point into chunks that stay put and are freed only by this thread, in OnAcked,
      // so they remain valid after mu_ is released.
      nvec = send_.Gather(views);
      for (std::size_t i = 0; i < nvec; ++i) {
        vec[i].base = const_cast<std::uint8_t*>(views[i].data());
        vec[i].len = views[i].size();
        gathered += views[i].size();
      }
      // FIN may go only with the last unsent byte. Up to 1 MiB can be unsent, which spans 17
      // chunks when it starts inside one, while vec holds 16; then gathered falls short and FIN
      // waits for a later packet.
      fin = fin_requested_ && !fin_sent_ && gathered == send_.unsent();
      if (nvec > 0 || fin) sid = stream_id_;
    }
    ngtcp2_ssize ndatalen = -1;
    ngtcp2_pkt_info pi{};
    std::uint8_t* buf = out.Next();
    ngtcp2_ssize n =
        ngtcp2_conn_writev_stream(conn_, nullptr, &pi, buf, max_size, &ndatalen,
                                  fin ? NGTCP2_WRITE_STREAM_FLAG_FIN : 0, sid, vec, nvec, now);
    if (n < 0) {
      // Flow control stops only the stream; the loop goes on without it so other frames are still
      // written.
      if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
        stream_blocked = true;
        continue;
      }
      // The stream can no longer be written, but the connection stays up: Write fails from now on,
      // reads go on, and a pending close no longer waits for acknowledgements.
      if (n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND) {
        stream_write_failed_ = true;
        std::lock_guard lock(mu_);
        send_error_ = base::Error::New("quic: stream closed by the peer");
        write_cv_.notify_all();
        continue;
      }
      HandleError(static_cast<int>(n), now, out);
      return;
    }
    // ngtcp2 may take less than was offered, and sets -1 when the packet has no stream frame. Only
    // the accepted count is marked sent; a FIN without data counts as sent when ndatalen is 0.
    if (sid >= 0 && ndatalen >= 0) {
      std::lock_guard lock(mu_);
      send_.MarkSent(static_cast<std::uint64_t>(ndatalen));
      if (fin && static_cast<std::uint64_t>(ndatalen) == gathered) fin_sent_ = true;
      // Writers stop at 1 MiB unsent and are woken only below 512 KiB, so they do not wake for
      // every packet.
      if (writers_waiting_ > 0 && send_.unsent() < kSendCap / 2) {
        write_cv_.notify_all();
      }
    }
    if (n == 0) break;
    out.Commit(static_cast<std::size_t>(n), opts_.remote.get(), opts_.remote.len);
    ++pkts;
  }
  // Stopped by the send quantum, not for want of something to send.
  write_more_ = pkts == max_pkts;
  if (pkts > 0) {
    rx_since_tx_ = 0;
    tx_at_ = now;
  }
  {
    std::lock_guard lock(mu_);
    // Tells NextDeadline that data is still waiting, so ngtcp2's timer is followed exactly and not
    // put off by kAckDelay.
    send_pending_ = stream_id_ >= 0 && !stream_write_failed_ &&
                    (send_.unsent() > 0 || (fin_requested_ && !fin_sent_));
  }
  ngtcp2_conn_update_pkt_tx_time(conn_, now);
}

void ConnCore::SendDatagram(const std::uint8_t* data, std::size_t len, Sender& out) {
  out.Add(data, len, opts_.remote.get(), opts_.remote.len);
}

// Writes the close packet and enters the closing state. The ngtcp2 state is kept for three probe
// timeouts, in which OnDatagram repeats the packet; then Service calls Finish. close_done_ is set
// already here, so CloseWithError need not wait for that time.
void ConnCore::SendClose(const ngtcp2_connection_close_error& ccerr, std::uint64_t now,
                         Sender& out) {
  std::uint8_t buf[Sender::kMaxDatagram];
  ngtcp2_pkt_info pi{};
  ngtcp2_ssize n =
      ngtcp2_conn_write_connection_close(conn_, nullptr, &pi, buf, sizeof(buf), &ccerr, now);
  if (n <= 0) {
    // Nothing was ever sent, or the connection is already closing.
    Finish();
    return;
  }
  close_packet_.assign(buf, buf + n);
  SendDatagram(close_packet_.data(), close_packet_.size(), out);
  closing_ = true;
  closing_deadline_ = now + 3 * ngtcp2_conn_get_pto(conn_);
  std::lock_guard lock(mu_);
  close_done_ = true;
  cv_.notify_all();
}

base::Error ConnCore::PeerCloseError() {
  if (stateless_reset_) {
    return base::Error::New("quic: connection reset by the server (stateless reset)",
                            base::ErrorKind::kClosed, kTransportErrors, kCodeConnectionClosed);
  }
  ngtcp2_connection_close_error cc;
  ngtcp2_conn_get_connection_close_error(conn_, &cc);
  std::string_view reason(reinterpret_cast<const char*>(cc.reason), cc.reasonlen);
  switch (cc.type) {
    case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION:
      return AppCloseError(cc.error_code, reason, true);
    case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT_IDLE_CLOSE:
      return IdleTimeoutError();
    default:
      break;
  }
  // TLS alerts use the codes 0x100 to 0x1ff with the alert in the low byte: 0x178 masks to 0x100
  // and the cast leaves 0x78, which is alert 120.
  if ((cc.error_code & ~std::uint64_t{0xff}) == NGTCP2_CRYPTO_ERROR) {
    return base::Error::New(
        fmt::format("tls: remote error: {}", AlertName(static_cast<std::uint8_t>(cc.error_code))));
  }
  std::string text = fmt::format("quic: transport error {:#x} (remote)", cc.error_code);
  if (!reason.empty()) text += fmt::format(": {}", reason);
  return base::Error::New(std::move(text));
}

// Maps an ngtcp2 error to the one callers see and decides how to end. Timeouts, draining, a failed
// version negotiation and a dropped connection finish without a packet; the cases that break send
// a close. Errors are set without force or discarding, so an earlier cause stays and bytes
// buffered before it can still be read.
void ConnCore::HandleError(int liberr, std::uint64_t now, Sender& out) {
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  switch (liberr) {
    case NGTCP2_ERR_IDLE_CLOSE:
      SetTerminal(IdleTimeoutError(), false, false);
      Finish();
      return;
    case NGTCP2_ERR_HANDSHAKE_TIMEOUT:
      SetTerminal(base::Error::New("timeout: handshake did not complete in time"), false, false);
      Finish();
      return;
    case NGTCP2_ERR_DRAINING:
      SetTerminal(PeerCloseError(), false, false);
      Finish();
      return;
    case NGTCP2_ERR_CLOSING:
      return;
    case NGTCP2_ERR_RECV_VERSION_NEGOTIATION: {
      std::string offered;
      for (std::uint32_t v : vn_versions_guarded_) offered += fmt::format(" {:#x}", v);
      {
        std::lock_guard lock(mu_);
        vn_failed_ = true;
        vn_versions_ = vn_versions_guarded_;
      }
      SetTerminal(base::Error::New(fmt::format(
                      "quic: no compatible QUIC version found (server offers{})", offered)),
                  false, false);
      Finish();
      return;
    }
    case NGTCP2_ERR_DROP_CONN:
      SetTerminal(base::Error::New("quic: connection dropped"), false, false);
      Finish();
      return;
    case NGTCP2_ERR_CRYPTO: {
      std::uint8_t alert = ngtcp2_conn_get_tls_alert(conn_);
      SetTerminal(base::Error::New(tls_.FailureText(alert)), false, false);
      ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr, alert, nullptr, 0);
      break;
    }
    default:
      // OnHandshakeCompleted leaves its text in callback_error_, so a protocol mismatch reaches
      // the caller in words and the peer as a TLS alert.
      if (liberr == NGTCP2_ERR_CALLBACK_FAILURE && !callback_error_.empty()) {
        SetTerminal(base::Error::New(callback_error_), false, false);
        ngtcp2_connection_close_error_set_transport_error_tls_alert(
            &ccerr, kAlertNoApplicationProtocol, nullptr, 0);
      } else {
        SetTerminal(base::Error::New(fmt::format("quic: {}", ngtcp2_strerror(liberr))), false,
                    false);
        ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, liberr, nullptr, 0);
      }
      break;
  }
  SendClose(ccerr, now, out);
}

std::uint64_t ConnCore::NextDeadline() const {
  if (finished_ || silent_.load(std::memory_order_relaxed)) return UINT64_MAX;
  if (closing_) return closing_deadline_;
  std::uint64_t expiry = ngtcp2_conn_get_expiry(conn_);
  if (!write_more_ && !send_pending_ && ngtcp2_conn_get_handshake_completed(conn_)) {
    // Nothing is left to send, so a timer due soon is the acknowledgement
    // delay (ngtcp2 makes it an eighth of the round trip, on loopback a few
    // microseconds) or the pacing of packets already sent: both wait until
    // kAckDelay after the first packet received since we last sent one (or
    // after that send), so that one wake-up acknowledges many packets. Loss
    // detection keeps its own time.
    ngtcp2_conn_stat stat;
    ngtcp2_conn_get_conn_stat(conn_, &stat);
    const std::uint64_t since = rx_since_tx_ != 0 ? rx_since_tx_ : tx_at_;
    const std::uint64_t loss =
        stat.loss_detection_timer != 0 ? stat.loss_detection_timer : UINT64_MAX;  // 0: unarmed
    // With since at 10 ms and expiry at 10.1 ms the result is 12 ms, but a loss timer at 11 ms
    // makes it 11 ms; an expiry already later than 12 ms is not brought forward by the delay.
    expiry = std::min(loss, std::max(expiry, since + kAckDelay));
  }
  expiry = std::min(expiry, UnacknowledgedDeadline());
  return pending_close_ ? std::min(expiry, linger_deadline_) : expiry;
}

bool ConnCore::TakeEstablished() {
  if (established_announced_ || finished_) return false;
  std::lock_guard lock(mu_);
  if (!handshake_done_) return false;
  established_announced_ = true;
  return true;
}

// Releases the waiters and frees the ngtcp2 and TLS state; a second call does nothing. The error
// given here is a fallback, stored only if no cause was set before. conn_ is null afterwards, so
// finished_ must be tested before it is used.
void ConnCore::Finish() {
  if (finished_) return;
  finished_ = true;
  SetTerminal(base::Error::New("use of closed network connection", base::ErrorKind::kClosed,
                               kTransportErrors, kCodeConnectionClosed),
              true, false);
  {
    std::lock_guard lock(mu_);
    close_done_ = true;
    cv_.notify_all();
  }
  if (conn_ != nullptr) {
    ngtcp2_conn_del(conn_);
    conn_ = nullptr;
  }
  tls_.Reset();
}

void ConnCore::Teardown(const base::Error& why) {
  SetTerminal(why, true, true);
  Finish();
}

// ---- Callbacks ----

int ConnCore::OnStreamData(std::uint32_t flags, std::int64_t stream_id, base::ByteView data) {
  if (stream_id != stream_id_) {
    // Not our stream: its bytes must not hold the connection's window.
    ngtcp2_conn_extend_max_offset(conn_, data.size());
    return 0;
  }
  std::lock_guard lock(mu_);
  // After a close that discards what is buffered, nothing is read any more:
  // Buffered() stays what the close dropped.
  if (terminal_ && discard_buffered_) return 0;
  recv_.Append(data);
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) recv_fin_ = true;
  // The reader is woken once per batch of datagrams, in Service().
  reader_notify_due_ = true;
  return 0;
}

// ngtcp2 reports acknowledged ranges in stream order without gaps, so offset plus len is the point
// below which everything is acknowledged: 1,000 and 500 give 1,500.
void ConnCore::OnAcked(std::int64_t stream_id, std::uint64_t offset, std::uint64_t len) {
  if (stream_id != stream_id_) return;
  std::lock_guard lock(mu_);
  send_.Ack(offset + len);
}

int ConnCore::OnStreamOpen(std::int64_t stream_id) {
  if (!ngtcp2_is_bidi_stream(stream_id) || stream_id_ >= 0) {
    // One bidirectional stream per connection; refuse the others.
    ngtcp2_conn_shutdown_stream(conn_, stream_id, 0);
    return 0;
  }
  std::lock_guard lock(mu_);
  stream_id_ = stream_id;
  cv_.notify_all();
  return 0;
}

// On a server, each closed stream gives its slot back, or the peer would run out of streams once
// it had used up the configured maximum. Streams refused in OnStreamOpen end here as well.
void ConnCore::OnStreamClose(std::int64_t stream_id, std::uint64_t) {
  if (!opts_.server) return;
  if (ngtcp2_is_bidi_stream(stream_id)) {
    ngtcp2_conn_extend_max_streams_bidi(conn_, 1);
  } else {
    ngtcp2_conn_extend_max_streams_uni(conn_, 1);
  }
}

// A reset ends only the receiving side: Read still hands out what is buffered and then returns
// this error, while writes go on.
void ConnCore::OnStreamReset(std::int64_t stream_id, std::uint64_t app_error_code) {
  if (stream_id != stream_id_) return;
  std::lock_guard lock(mu_);
  recv_error_ = base::Error::New(
      fmt::format("quic: stream reset by the peer with code {:#x}", app_error_code));
  read_cv_.notify_all();
}

// The agreed protocol must be in the wanted list; an empty list skips the check. A failure is
// described in callback_error_ for HandleError, since the callback itself can return only a code.
int ConnCore::OnHandshakeCompleted() {
  std::string selected = tls_.SelectedAlpn();
  const auto& wanted = opts_.server ? opts_.server_alpn : opts_.tls.next_protos;
  if (!wanted.empty() && std::find(wanted.begin(), wanted.end(), selected) == wanted.end()) {
    callback_error_ = fmt::format("tls: no application protocol: the server does not accept \"{}\"",
                                  fmt::join(wanted, "\", \""));
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  std::lock_guard lock(mu_);
  alpn_ = selected;
  version_ = ngtcp2_conn_get_negotiated_version(conn_);
  resumed_ = tls_.Resumed();
  // A server counts as done here; a client waits for OnHandshakeConfirmed, so that a refusal by
  // the server after this point still fails WaitHandshake.
  if (opts_.server) {
    handshake_done_ = true;
    cv_.notify_all();
  }
  return 0;
}

void ConnCore::OnHandshakeConfirmed() {
  std::lock_guard lock(mu_);
  handshake_done_ = true;
  cv_.notify_all();
}

}  // namespace norv::network::quic::internal
