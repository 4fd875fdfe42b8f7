/*
 * Loads PEM certificates and keys, checks them and builds the shared client Config, including its
 * cache of resumable sessions. CreateClientTLSConfig reads files named by environment variables,
 * while NewClientConfig takes its sources from the caller's settings. Both pass what they load
 * through NewCertPool and ValidateCertificate, so unusable material fails here and not at the
 * first handshake. Those checks discard what they parsed: a Config keeps the PEM text, which is
 * parsed again when credentials are made.
 */
#include "norv/network/tls/tls.h"

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string_view>

#include <fmt/format.h>

#include "internal/datum.h"

namespace norv::network::tls {
namespace {

using network::tls::internal::Datum;

constexpr char kProduction[] = "production";

// Fixed once, before main runs.
const bool kIsDev = IsDevEnv(std::getenv("NORV_ENV"));

// Treats an unset variable and one set to nothing alike, so callers need a single empty() test.
std::string EnvOrEmpty(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

base::Result<std::string> ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // Saved at once, since the formatting that follows could change errno.
    int err = errno;
    return base::Fail(fmt::format("open {}: {}", path, std::strerror(err)));
  }
  std::ostringstream out;
  // An empty file sets failbit on `out`, which is not tested, so the result is an empty string.
  // Callers check for that themselves.
  out << in.rdbuf();
  if (in.bad()) return base::Fail(fmt::format("read {}: I/O error", path));
  return std::move(out).str();
}

}  // namespace

// A capacity of 0 becomes 1; otherwise Put would evict the entry it had just added.
SessionCache::SessionCache(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

std::size_t SessionCache::size() const {
  std::lock_guard lock(mu_);
  return order_.size();
}

std::optional<std::string> SessionCache::Get(const std::string& key) {
  std::lock_guard lock(mu_);
  auto it = index_.find(key);
  if (it == index_.end()) return std::nullopt;
  // A hit becomes the most recently used entry. Splicing moves the list node without invalidating
  // iterators, so `index_` needs no update.
  order_.splice(order_.begin(), order_, it->second);
  // Returns a copy, so the caller can use it after the lock is released. The entry stays in the
  // cache.
  return it->second->second;
}

void SessionCache::Put(const std::string& key, std::string session) {
  std::lock_guard lock(mu_);
  auto it = index_.find(key);
  if (it != index_.end()) {
    it->second->second = std::move(session);
    order_.splice(order_.begin(), order_, it->second);
    return;
  }
  order_.emplace_front(key, std::move(session));
  index_[key] = order_.begin();
  // The new entry is already at the front, so the one dropped is the least recently used. With
  // capacity 2, Put(A), Put(B), Get(A), Put(C) leaves the order C, A, B, and B goes.
  if (order_.size() > capacity_) {
    // The index entry goes first, because its key is read from the list node that pop_back
    // destroys.
    index_.erase(order_.back().first);
    order_.pop_back();
  }
}

bool IsDevEnv(const char* norv_env) {
  // The match is exact and case-sensitive: null, an empty string and "prod" all count as
  // development.
  return norv_env == nullptr || std::string_view(norv_env) != kProduction;
}

bool IsDev() { return kIsDev; }

base::Result<std::shared_ptr<const CertPool>> NewCertPool(std::string pem) {
  gnutls_datum_t data = Datum(pem);
  gnutls_x509_crt_t* certs = nullptr;
  unsigned int count = 0;
  // Parses the list to validate and count it; the certificates themselves are not kept.
  int rv = gnutls_x509_crt_list_import2(&certs, &count, &data, GNUTLS_X509_FMT_PEM, 0);
  if (rv >= 0) {
    // Each certificate is released on its own, then the array that GnuTLS allocated for them.
    for (unsigned int i = 0; i < count; ++i) gnutls_x509_crt_deinit(certs[i]);
    gnutls_free(certs);
  }
  if (rv < 0 || count == 0) {
    return base::Fail("tls: cannot append CA cert to pool");
  }
  auto pool = std::make_shared<CertPool>();
  // `data` points into `pem`, so the text is moved only after parsing is done.
  pool->pem = std::move(pem);
  pool->count = count;
  return pool;
}

// Loads the pair into throwaway credentials with the same call that MakeCredentials uses, so text
// that GnuTLS cannot parse, or a key that does not belong to the certificate, is reported early.
// Expiry and trust are not checked.
base::Status ValidateCertificate(const Certificate& cert) {
  gnutls_certificate_credentials_t cred = nullptr;
  int rv = gnutls_certificate_allocate_credentials(&cred);
  if (rv < 0) return base::Fail(gnutls_strerror(rv));
  gnutls_datum_t chain = Datum(cert.chain_pem);
  gnutls_datum_t key = Datum(cert.key_pem);
  rv = gnutls_certificate_set_x509_key_mem2(cred, &chain, &key, GNUTLS_X509_FMT_PEM, nullptr, 0);
  // Freed before `rv` is tested, so success and failure both release it.
  gnutls_certificate_free_credentials(cred);
  if (rv < 0) return base::Fail(gnutls_strerror(rv));
  return {};
}

base::Result<std::shared_ptr<const CertPool>> getCACertPool() {
  std::string path = EnvOrEmpty("NORV_TLS_CACERT_FILE");
  if (path.empty()) {
    return base::Fail(
        "tls: must provide CA certificate on production mode, you can "
        "configure this via environment variables: `NORV_TLS_CACERT_FILE`");
  }
  auto pem = ReadWholeFile(path);
  if (!pem) return base::Fail(pem.error());
  if (pem->empty()) return base::Fail("tls: cannot load CA cert");
  return NewCertPool(std::move(*pem));
}

base::Result<Certificate> getCertAndKey() {
  std::string cert_path = EnvOrEmpty("NORV_TLS_CERT_FILE");
  std::string key_path = EnvOrEmpty("NORV_TLS_KEY_FILE");
  // Both paths must be set before either file is read.
  if (cert_path.empty() || key_path.empty()) {
    return base::Fail(
        "tls: must provide certificate on production mode, you can configure "
        "this via environment variables: `NORV_TLS_CERT_FILE` and "
        "`NORV_TLS_KEY_FILE`");
  }
  auto chain = ReadWholeFile(cert_path);
  if (!chain) return base::Fail(chain.error());
  auto key = ReadWholeFile(key_path);
  if (!key) return base::Fail(key.error());
  if (chain->empty() || key->empty()) {
    return base::Fail("tls: cannot load tls cert/key");
  }
  Certificate cert{std::move(*chain), std::move(*key)};
  if (auto ok = ValidateCertificate(cert); !ok) return base::Fail(ok.error());
  return cert;
}

base::Result<std::string> PemSource::Load(std::string_view what) const {
  std::string pem;
  switch (kind_) {
    case Kind::kNone:
      break;
    case Kind::kText:
      pem = value_;
      break;
    case Kind::kFile: {
      auto read = ReadWholeFile(value_);
      if (!read) return base::Fail(read.error());
      pem = std::move(*read);
      break;
    }
  }
  // One test covers a source that was never set, an empty text and an empty file. With "the CA" as
  // `what`, the message is "tls: the CA is empty".
  if (pem.empty()) return base::Fail(fmt::format("tls: {} is empty", what));
  return pem;
}

base::Result<std::shared_ptr<Config>> NewClientConfig(const ClientSettings& settings) {
  auto config = std::make_shared<Config>();
  config->insecure_skip_verify = settings.insecure_skip_verify;
  config->server_name = settings.server_name;
  // When verification is skipped, a CA in the settings is not loaded, so a bad one goes
  // unreported.
  if (!settings.insecure_skip_verify) {
    if (settings.ca.empty()) {
      return base::Fail("tls: settings need a CA to verify the server (or insecure_skip_verify)");
    }
    auto pem = settings.ca.Load("the CA");
    if (!pem) return base::Fail(pem.error());
    auto pool = NewCertPool(std::move(*pem));
    if (!pool) return base::Fail(pool.error());
    config->root_cas = std::move(*pool);
  }
  // True when exactly one of the two is set; both or neither passes.
  if (settings.certificate.empty() != settings.key.empty()) {
    return base::Fail("tls: a client certificate needs its key, and a key its certificate");
  }
  if (!settings.certificate.empty()) {
    auto chain = settings.certificate.Load("the client certificate");
    if (!chain) return base::Fail(chain.error());
    auto key = settings.key.Load("the client key");
    if (!key) return base::Fail(key.error());
    Certificate cert{std::move(*chain), std::move(*key)};
    if (auto ok = ValidateCertificate(cert); !ok) return base::Fail(ok.error());
    config->certificates.push_back(std::move(cert));
  }
  config->next_protos = {kNextProto};
  // Each Config starts with its own empty cache, shared by the connections that use that Config. A
  // session saved under one Config is not found through another.
  config->session_cache = std::make_shared<SessionCache>(kSessionCacheSize);
  return config;
}

base::Result<std::shared_ptr<Config>> CreateClientTLSConfig(bool dev) {
  auto config = std::make_shared<Config>();
  if (dev) {
    config->insecure_skip_verify = true;
  } else {
    // Outside development both the CA and a client certificate are required, and an error in
    // either returns no Config.
    auto pool = getCACertPool();
    if (!pool) return base::Fail(pool.error());
    auto cert = getCertAndKey();
    if (!cert) return base::Fail(cert.error());
    config->root_cas = std::move(*pool);
    config->certificates.push_back(std::move(*cert));
  }
  config->next_protos = {kNextProto};
  config->session_cache = std::make_shared<SessionCache>(kSessionCacheSize);
  return config;
}

base::Result<std::shared_ptr<Config>> CreateClientTLSConfig() {
  return CreateClientTLSConfig(IsDev());
}

}  // namespace norv::network::tls
