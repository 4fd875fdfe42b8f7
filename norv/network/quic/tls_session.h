// The TLS side of one QUIC connection: the GnuTLS credentials, and the
// GnuTLS session that ngtcp2's crypto helper drives during the handshake.
//
// A session is set up once, by its connection core, before the first packet
// is read or written; from then on only that connection's I/O thread uses
// it. Credentials are shared read-only by every session made with them.
#ifndef NORV_NETWORK_QUIC_TLS_SESSION_H_
#define NORV_NETWORK_QUIC_TLS_SESSION_H_

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "norv/base/error.h"
#include "norv/network/tls/tls.h"

namespace norv::network::quic::internal {

struct CoreOptions;

// Owns a GnuTLS credentials object.
struct Credentials {
  gnutls_certificate_credentials_t cred = nullptr;
  Credentials() = default;
  Credentials(const Credentials&) = delete;
  Credentials& operator=(const Credentials&) = delete;
  ~Credentials();
};

// Credentials with `cert`'s key and chain (none when null) and trusting the
// certificates of `trusted` (none when null).
base::Result<std::shared_ptr<Credentials>> MakeCredentials(const tls::Certificate* cert,
                                                           const tls::CertPool* trusted);

// The name of TLS alert `alert`, or "unknown alert".
std::string_view AlertName(std::uint8_t alert);

class TlsSession {
 public:
  // `conn` is where the connection keeps its ngtcp2 state machine; the
  // crypto helper finds it there. It must outlive the session.
  explicit TlsSession(ngtcp2_conn* const* conn);
  ~TlsSession();
  TlsSession(const TlsSession&) = delete;
  TlsSession& operator=(const TlsSession&) = delete;

  // Makes the session for `opts` (client or server side: credentials,
  // priorities, ALPN, server name, verification, resumption, tickets) and
  // hands it to `*conn`. `opts` must outlive the session. Errors: the
  // credentials' error, or "tls: <step>: <GnuTLS text>".
  base::Status Init(const CoreOptions& opts);
  // Releases the session; the connection's state machine must be gone.
  void Reset();

  // After the handshake: the protocol agreed by ALPN ("" for none) and
  // whether an earlier session was resumed.
  std::string SelectedAlpn() const;
  bool Resumed() const;
  // Why the handshake failed: the certificate verification's result when
  // it failed, otherwise the TLS alert `alert`.
  std::string FailureText(std::uint8_t alert) const;

 private:
  friend struct SessionHooks;

  ngtcp2_conn* const* conn_;
  const CoreOptions* opts_ = nullptr;
  gnutls_session_t session_ = nullptr;
  std::shared_ptr<Credentials> cred_;
  ngtcp2_crypto_conn_ref conn_ref_;
};

}  // namespace norv::network::quic::internal

#endif  // NORV_NETWORK_QUIC_TLS_SESSION_H_
