/*
 * Builds the GnuTLS session that secures one QUIC connection and ties it to ngtcp2's crypto
 * helper. Init chooses the credentials, limits the session to TLS 1.3, sets ALPN, verification and
 * resumption for its side, and hands the session to the connection. During the handshake the hooks
 * get from the GnuTLS session to `conn_ref_`, and from there to the TlsSession and its options.
 * These are raw pointers, so the TlsSession must stay at one address and the options must outlive
 * it.
 */
#include "tls_session.h"

#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "../tls/internal/datum.h"
#include "conn_core.h"
#include "io_util.h"

namespace norv::network::quic::internal {
namespace {

using network::tls::internal::Datum;

// Removes all TLS versions and puts back 1.3, which QUIC requires. The last item turns off the TLS
// 1.3 middlebox compatibility mode, which has no place in QUIC.
constexpr char kPriority[] = "NORMAL:-VERS-ALL:+VERS-TLS1.3:%DISABLE_TLS13_COMPAT_MODE";

}  // namespace

Credentials::~Credentials() {
  if (cred != nullptr) gnutls_certificate_free_credentials(cred);
}

base::Result<std::shared_ptr<Credentials>> MakeCredentials(const tls::Certificate* cert,
                                                           const tls::CertPool* trusted) {
  // The wrapper exists before the GnuTLS object, so the early returns below release whatever was
  // allocated through ~Credentials.
  auto cred = std::make_shared<Credentials>();
  int rv = gnutls_certificate_allocate_credentials(&cred->cred);
  if (rv < 0) return base::Fail(fmt::format("tls: credentials: {}", gnutls_strerror(rv)));
  if (trusted != nullptr) {
    gnutls_datum_t ca = Datum(trusted->pem);
    rv = gnutls_certificate_set_x509_trust_mem(cred->cred, &ca, GNUTLS_X509_FMT_PEM);
    // The call returns the number of certificates added, so 0 means that the PEM held none and is
    // a failure too.
    if (rv <= 0) return base::Fail("tls: cannot append CA cert to pool");
  }
  if (cert != nullptr) {
    gnutls_datum_t chain = Datum(cert->chain_pem);
    gnutls_datum_t key = Datum(cert->key_pem);
    rv = gnutls_certificate_set_x509_key_mem2(cred->cred, &chain, &key, GNUTLS_X509_FMT_PEM,
                                              nullptr, 0);
    if (rv < 0) return base::Fail(gnutls_strerror(rv));
  }
  return cred;
}

std::string_view AlertName(std::uint8_t alert) {
  const char* name = gnutls_alert_get_name(static_cast<gnutls_alert_description_t>(alert));
  // The null check matters: a string_view cannot be built from a null pointer.
  return name == nullptr ? std::string_view("unknown alert") : std::string_view(name);
}

// GnuTLS and crypto-helper callbacks; each finds its TlsSession through the
// session's connection reference.
struct SessionHooks {
  static TlsSession* Of(gnutls_session_t session) {
    // The session pointer holds the conn ref and not the TlsSession, because the crypto helper
    // reads it in that form.
    auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
    return static_cast<TlsSession*>(ref->user_data);
  }

  static ngtcp2_conn* GetConn(ngtcp2_crypto_conn_ref* ref) {
    // Reads the connection's pointer at the time of the call, so the TlsSession can be constructed
    // before the state machine exists.
    return *static_cast<TlsSession*>(ref->user_data)->conn_;
  }

  // Client: keeps each resumable session the server grants.
  static int TicketHook(gnutls_session_t session, unsigned int htype, unsigned when, unsigned int,
                        const gnutls_datum_t*) {
    if (htype != GNUTLS_HANDSHAKE_NEW_SESSION_TICKET || when != GNUTLS_HOOK_POST) {
      return 0;
    }
    const CoreOptions& opts = *Of(session)->opts_;
    auto& cache = opts.tls.session_cache;
    if (!cache) return 0;
    gnutls_datum_t data;
    // GnuTLS allocates `data`, so it is freed once copied into the cache. A failed export is
    // ignored: it costs a later resumption, not this connection.
    if (gnutls_session_get_data2(session, &data) == 0) {
      cache->Put(opts.cache_key, std::string(reinterpret_cast<char*>(data.data), data.size));
      gnutls_free(data.data);
    }
    return 0;
  }

  // Server: refuses a client that offers none of our protocols (or no ALPN).
  static int AlpnHook(gnutls_session_t session, unsigned int, unsigned, unsigned int,
                      const gnutls_datum_t*) {
    const CoreOptions& opts = *Of(session)->opts_;
    // With no protocols configured, the server accepts a client whatever it offers.
    if (opts.server_alpn.empty()) return 0;
    gnutls_datum_t proto;
    // Fails when nothing was agreed, which covers both a client without ALPN and one with no
    // protocol in common. The error returned ends the handshake.
    if (gnutls_alpn_get_selected_protocol(session, &proto) != 0) {
      return GNUTLS_E_NO_APPLICATION_PROTOCOL;
    }
    std::string_view selected(reinterpret_cast<char*>(proto.data), proto.size);
    for (const auto& p : opts.server_alpn) {
      if (p == selected) return 0;
    }
    return GNUTLS_E_NO_APPLICATION_PROTOCOL;
  }
};

TlsSession::TlsSession(ngtcp2_conn* const* conn) : conn_(conn) {
  conn_ref_.get_conn = SessionHooks::GetConn;
  conn_ref_.user_data = this;
}

TlsSession::~TlsSession() { Reset(); }

void TlsSession::Reset() {
  if (session_ != nullptr) {
    gnutls_deinit(session_);
    // Makes a second call harmless, as when the destructor follows an explicit Reset.
    session_ = nullptr;
  }
}

base::Status TlsSession::Init(const CoreOptions& opts) {
  auto gnutls_fail = [](std::string_view what, int rv) {
    return base::Fail(fmt::format("tls: {}: {}", what, gnutls_strerror(rv)));
  };
  opts_ = &opts;
  const bool server = opts.server;
  int rv;
  if (server) {
    cred_ = opts.server_cred;
  } else {
    const tls::Config& t = opts.tls;
    // A client presents at most one certificate, the first in the list, and builds new credentials
    // per session, whereas server sessions share theirs.
    auto cred = MakeCredentials(t.certificates.empty() ? nullptr : &t.certificates.front(),
                                t.root_cas.get());
    if (!cred) return base::Fail(cred.error());
    cred_ = std::move(*cred);
  }

  rv = gnutls_init(&session_,
                   (server ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_NO_END_OF_EARLY_DATA);
  if (rv < 0) {
    // Keeps Reset from releasing a session that was never made.
    session_ = nullptr;
    return gnutls_fail("init", rv);
  }
  if ((rv = gnutls_priority_set_direct(session_, kPriority, nullptr)) < 0) {
    return gnutls_fail("priority", rv);
  }
  rv = server ? ngtcp2_crypto_gnutls_configure_server_session(session_)
              : ngtcp2_crypto_gnutls_configure_client_session(session_);
  if (rv != 0) return base::Fail("tls: cannot configure the QUIC session");
  gnutls_session_set_ptr(session_, &conn_ref_);
  // GnuTLS keeps a pointer to the credentials, so `cred_` must hold them until the session is
  // released. The destructor body calls Reset before the members go, which gives that order.
  if ((rv = gnutls_credentials_set(session_, GNUTLS_CRD_CERTIFICATE, cred_->cred)) < 0) {
    return gnutls_fail("credentials", rv);
  }

  const std::vector<std::string>& protos = server ? opts.server_alpn : opts.tls.next_protos;
  if (!protos.empty()) {
    std::vector<gnutls_datum_t> list;
    for (const auto& p : protos) list.push_back(Datum(p));
    unsigned flags = GNUTLS_ALPN_MANDATORY;
    // Our order decides: with {x, y} here and a client offering {y, x}, x is selected.
    if (server) flags |= GNUTLS_ALPN_SERVER_PRECEDENCE;
    rv = gnutls_alpn_set_protocols(session_, list.data(), list.size(), flags);
    if (rv < 0) return gnutls_fail("alpn", rv);
  }

  if (server) {
    gnutls_session_ticket_enable_server(session_, opts.ticket_key);
    gnutls_handshake_set_hook_function(session_, GNUTLS_HANDSHAKE_CLIENT_HELLO, GNUTLS_HOOK_POST,
                                       SessionHooks::AlpnHook);
    if (opts.require_client_cert) {
      gnutls_certificate_server_set_request(session_, GNUTLS_CERT_REQUIRE);
      // No host name is given, so the client's certificate chain is checked but not a name.
      gnutls_session_set_verify_cert(session_, nullptr, 0);
    }
  } else {
    const tls::Config& t = opts.tls;
    const std::string& name = t.server_name.empty() ? opts.host : t.server_name;
    // The server name extension carries DNS names, so an IP literal is not sent. It is still used
    // for verification below.
    if (!name.empty() && !IsIpLiteral(name)) {
      gnutls_server_name_set(session_, GNUTLS_NAME_DNS, name.data(), name.size());
    }
    if (!t.insecure_skip_verify) {
      // GnuTLS keeps this pointer and does not copy the text, so `name` must refer to a string
      // inside `opts`, not to a temporary.
      gnutls_session_set_verify_cert(session_, name.c_str(), 0);
    }
    if (t.session_cache) {
      // A miss leaves a full handshake. The hook below is installed either way, so new tickets are
      // kept for the next dial.
      if (auto data = t.session_cache->Get(opts.cache_key)) {
        gnutls_datum_t d = Datum(*data);
        gnutls_session_set_data(session_, d.data, d.size);
      }
      gnutls_handshake_set_hook_function(session_, GNUTLS_HANDSHAKE_NEW_SESSION_TICKET,
                                         GNUTLS_HOOK_POST, SessionHooks::TicketHook);
    }
  }
  // Comes last, so a step that fails above never leaves the connection with a half-configured
  // session.
  ngtcp2_conn_set_tls_native_handle(*conn_, session_);
  return {};
}

std::string TlsSession::SelectedAlpn() const {
  gnutls_datum_t proto{};
  std::string selected;
  if (gnutls_alpn_get_selected_protocol(session_, &proto) == 0) {
    // Copied because `proto` points into memory that the session owns.
    selected.assign(reinterpret_cast<char*>(proto.data), proto.size);
  }
  return selected;
}

bool TlsSession::Resumed() const { return gnutls_session_is_resumed(session_) != 0; }

std::string TlsSession::FailureText(std::uint8_t alert) const {
  unsigned status = gnutls_session_get_verify_cert_status(session_);
  if (status != 0) {
    gnutls_datum_t out;
    std::string text = "tls: failed to verify certificate";
    if (gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &out, 0) == 0) {
      text += fmt::format(": {}", std::string_view(reinterpret_cast<char*>(out.data), out.size));
      // GnuTLS allocated the printed text, which has been copied into `text` by now.
      gnutls_free(out.data);
    }
    return text;
  }
  return fmt::format("tls: handshake failed: {}", AlertName(alert));
}

}  // namespace norv::network::quic::internal
