// Transport security for the message-queue client.
//
// A Config is the TLS side of a QUIC dial or listen: the application
// protocols offered, whether the peer's certificate is verified and against
// which authorities, the certificate presented, and a cache of resumable
// sessions. It holds PEM text and plain values only; the QUIC transport turns
// it into TLS sessions.
//
// A client's configuration comes from one of two sources:
// - ClientSettings, given in code (NewClientConfig): the authorities, the
//   client's certificate and key as files or PEM text, the server name;
// - the environment, the default when a client is given no configuration
//   (CreateClientTLSConfig). The mode is fixed at program start by
//   "NORV_ENV": "production" (exactly) verifies the server against
//   "NORV_TLS_CACERT_FILE" and requires the chain and key of
//   "NORV_TLS_CERT_FILE" and "NORV_TLS_KEY_FILE"; any other value verifies
//   nothing and presents nothing.
// A client presents its certificate only when the server asks for one.
#ifndef NORV_NETWORK_TLS_TLS_H_
#define NORV_NETWORK_TLS_TLS_H_

#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "norv/base/error.h"

namespace norv::network::tls {

// The application protocol (ALPN) of the message-queue protocol.
inline constexpr char kNextProto[] = "norv";

// Capacity of a client session cache.
inline constexpr std::size_t kSessionCacheSize = 64;

// A least-recently-used cache of resumable TLS sessions, keyed by server.
// Safe for concurrent use; shared by every connection made with one Config.
class SessionCache {
 public:
  explicit SessionCache(std::size_t capacity = kSessionCacheSize);
  SessionCache(const SessionCache&) = delete;
  SessionCache& operator=(const SessionCache&) = delete;

  std::size_t capacity() const { return capacity_; }
  std::size_t size() const;
  // The session stored for `key`, which becomes the most recently used.
  std::optional<std::string> Get(const std::string& key);
  // Stores `session` for `key`, evicting the least recently used entry when
  // the cache is full.
  void Put(const std::string& key, std::string session);

 private:
  using Entry = std::pair<std::string, std::string>;
  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::list<Entry> order_;  // most recently used first
  std::unordered_map<std::string, std::list<Entry>::iterator> index_;
};

// Trusted certificate authorities: one or more PEM certificates.
struct CertPool {
  std::string pem;
  std::size_t count = 0;
};

// A certificate chain with the private key of its first certificate, both
// PEM, known to parse and to match.
struct Certificate {
  std::string chain_pem;
  std::string key_pem;
};

struct Config {
  // Application protocols offered (client) or accepted (server). A client
  // refuses a server that selects none of them.
  std::vector<std::string> next_protos;
  // Client: accept any server certificate. Never set on a server.
  bool insecure_skip_verify = false;
  // Client: the name the server's certificate must be valid for; empty means
  // the host part of the address dialled.
  std::string server_name;
  // Client: the authorities the server's chain must lead to. Only these are
  // trusted; the system store is not used.
  std::shared_ptr<const CertPool> root_cas;
  // The certificate presented: the server's, or the client's when the server
  // asks for one. At most the first entry is used.
  std::vector<Certificate> certificates;
  // Client: resumable sessions, shared by the connections of this Config.
  std::shared_ptr<SessionCache> session_cache;
  // Server: when set, clients must present a certificate that leads to one
  // of these authorities.
  std::shared_ptr<const CertPool> client_cas;
};

// A PEM item given as a file to read when the configuration is built, or as
// the PEM text itself.
class PemSource {
 public:
  PemSource() = default;
  static PemSource File(std::string path) { return PemSource(Kind::kFile, std::move(path)); }
  static PemSource Text(std::string pem) { return PemSource(Kind::kText, std::move(pem)); }

  bool empty() const { return kind_ == Kind::kNone; }
  // The PEM text: the file's contents or the text given. Errors: the file
  // system's, with the path; "tls: <what> is empty" for an empty file or
  // text.
  base::Result<std::string> Load(std::string_view what) const;

 private:
  enum class Kind { kNone, kFile, kText };
  PemSource(Kind kind, std::string value) : kind_(kind), value_(std::move(value)) {}
  Kind kind_ = Kind::kNone;
  std::string value_;
};

// TLS settings of a client, given in code.
struct ClientSettings {
  // The authorities the server's certificate must lead to; only these are
  // trusted. Required unless insecure_skip_verify is set.
  PemSource ca{};
  // The client's certificate chain and the key of its first certificate:
  // both or neither. Presented only when the server asks for a certificate.
  PemSource certificate{};
  PemSource key{};
  // The name the server's certificate must be valid for; empty: the host
  // part of the address dialled.
  std::string server_name{};
  // Accept any server certificate; `ca` is then not read. For development
  // against a server with a throw-away certificate only.
  bool insecure_skip_verify = false;
};

// A new client configuration from `settings`, offering kNextProto, with its
// own session cache of kSessionCacheSize entries. Everything is read and
// checked here, so a configuration that builds is one the transport takes.
// Errors:
//   "tls: settings need a CA to verify the server (or insecure_skip_verify)",
//   "tls: a client certificate needs its key, and a key its certificate",
//   a PemSource's error, "tls: cannot append CA cert to pool" (no
//   certificate in the CA), or the parser's when the certificate and key do
//   not parse or match.
base::Result<std::shared_ptr<Config>> NewClientConfig(const ClientSettings& settings);

// True unless "NORV_ENV" was exactly "production" at program start.
bool IsDev();
// The mode that a value of "NORV_ENV" selects (null: unset).
bool IsDevEnv(const char* norv_env);

// A new client configuration for the mode of IsDev(), offering kNextProto,
// with its own session cache of 64 entries. Production mode fails, with the
// error texts below, when the authority file or the client certificate
// cannot be loaded; development mode never fails.
base::Result<std::shared_ptr<Config>> CreateClientTLSConfig();
// The same for an explicit mode.
base::Result<std::shared_ptr<Config>> CreateClientTLSConfig(bool dev);

// The authorities of the "NORV_TLS_CACERT_FILE" file. Errors:
//   "tls: must provide CA certificate on production mode, ..." (unset),
//   "tls: cannot load CA cert" (empty file),
//   "tls: cannot append CA cert to pool" (no PEM certificate in it),
//   or the file system's error.
base::Result<std::shared_ptr<const CertPool>> getCACertPool();

// The chain and key of "NORV_TLS_CERT_FILE" and "NORV_TLS_KEY_FILE". Errors:
//   "tls: must provide certificate on production mode, ..." (either unset),
//   "tls: cannot load tls cert/key" (either file empty),
//   the file system's error, or the parser's when they do not parse or match.
base::Result<Certificate> getCertAndKey();

// Checks that `chain_pem` and `key_pem` parse and match; the parser's error
// otherwise.
base::Status ValidateCertificate(const Certificate& cert);

// Parses PEM certificates into a pool; "tls: cannot append CA cert to pool"
// when none parses.
base::Result<std::shared_ptr<const CertPool>> NewCertPool(std::string pem);

}  // namespace norv::network::tls

#endif  // NORV_NETWORK_TLS_TLS_H_
