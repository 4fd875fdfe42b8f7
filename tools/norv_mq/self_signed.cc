/*
 * Builds a P-256 key and a certificate signed with that same key, and returns both as PEM text.
 * MakeSelfSigned fills in the certificate field by field, signs it last and exports the two; Key
 * and Crt free the GnuTLS objects on every return, early ones included. The GnuTLS calls checked
 * here report failure by a negative code, which GnutlsError turns into an error.
 */
#include "tools/norv_mq/self_signed.h"

#include <arpa/inet.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <ctime>
#include <string>

namespace filedock::tools::norv_mq {
namespace {

norv::base::Error GnutlsError(int rv) { return norv::base::Error::New(gnutls_strerror(rv)); }

struct Key {
  gnutls_x509_privkey_t key = nullptr;
  ~Key() {
    if (key) gnutls_x509_privkey_deinit(key);
  }
};
struct Crt {
  gnutls_x509_crt_t crt = nullptr;
  ~Crt() {
    if (crt) gnutls_x509_crt_deinit(crt);
  }
};

// Copies the buffer GnuTLS allocated for an export and frees it, so the contents of `d` must not
// be used afterwards.
std::string Take(gnutls_datum_t& d) {
  std::string out(reinterpret_cast<char*>(d.data), d.size);
  gnutls_free(d.data);
  return out;
}

}  // namespace

norv::base::Result<norv::network::tls::Certificate> MakeSelfSigned() {
  Key k;
  Crt c;
  int rv;
  if ((rv = gnutls_x509_privkey_init(&k.key)) < 0) return norv::base::Fail(GnutlsError(rv));
  rv = gnutls_x509_privkey_generate(k.key, GNUTLS_PK_ECDSA,
                                    GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0);
  if (rv < 0) return norv::base::Fail(GnutlsError(rv));
  if ((rv = gnutls_x509_crt_init(&c.crt)) < 0) return norv::base::Fail(GnutlsError(rv));

  unsigned char serial[16];
  gnutls_rnd(GNUTLS_RND_NONCE, serial, sizeof(serial));
  // DER integers are signed, so a set top bit would read as negative: 0xff becomes 0x7f.
  serial[0] &= 0x7f;  // a positive number
  std::time_t now = std::time(nullptr);
  const char cn[] = "norv-mq development server";
  unsigned char v4[4], v6[16];
  inet_pton(AF_INET, "127.0.0.1", v4);
  inet_pton(AF_INET6, "::1", v6);
  // The || chain stops at the first failure with its code in rv. Version 3 is what allows
  // extensions such as the alternative names, which hold addresses as raw bytes, 4 or 16. Signing
  // comes last because the signature covers the fields set before it.
  if ((rv = gnutls_x509_crt_set_version(c.crt, 3)) < 0 ||
      (rv = gnutls_x509_crt_set_serial(c.crt, serial, sizeof(serial))) < 0 ||
      (rv = gnutls_x509_crt_set_activation_time(c.crt, now - 3600)) < 0 ||
      (rv = gnutls_x509_crt_set_expiration_time(c.crt, now + 365 * 24 * 3600)) < 0 ||
      (rv = gnutls_x509_crt_set_dn_by_oid(c.crt, GNUTLS_OID_X520_COMMON_NAME, 0, cn,
                                          sizeof(cn) - 1)) < 0 ||
      (rv = gnutls_x509_crt_set_subject_alt_name(c.crt, GNUTLS_SAN_DNSNAME, "localhost", 9,
                                                 GNUTLS_FSAN_APPEND)) < 0 ||
      (rv = gnutls_x509_crt_set_subject_alt_name(c.crt, GNUTLS_SAN_IPADDRESS, v4, 4,
                                                 GNUTLS_FSAN_APPEND)) < 0 ||
      (rv = gnutls_x509_crt_set_subject_alt_name(c.crt, GNUTLS_SAN_IPADDRESS, v6, 16,
                                                 GNUTLS_FSAN_APPEND)) < 0 ||
      (rv = gnutls_x509_crt_set_key_usage(c.crt, GNUTLS_KEY_DIGITAL_SIGNATURE)) < 0 ||
      (rv = gnutls_x509_crt_set_key_purpose_oid(c.crt, GNUTLS_KP_TLS_WWW_SERVER, 0)) < 0 ||
      (rv = gnutls_x509_crt_set_key(c.crt, k.key)) < 0 ||
      (rv = gnutls_x509_crt_sign2(c.crt, c.crt, k.key, GNUTLS_DIG_SHA256, 0)) < 0) {
    return norv::base::Fail(GnutlsError(rv));
  }
  gnutls_datum_t cert_pem, key_pem;
  if ((rv = gnutls_x509_crt_export2(c.crt, GNUTLS_X509_FMT_PEM, &cert_pem)) < 0) {
    return norv::base::Fail(GnutlsError(rv));
  }
  norv::network::tls::Certificate out;
  // Taken before the key is exported, so a failure there leaves no buffer behind.
  out.chain_pem = Take(cert_pem);
  if ((rv = gnutls_x509_privkey_export2(k.key, GNUTLS_X509_FMT_PEM, &key_pem)) < 0) {
    return norv::base::Fail(GnutlsError(rv));
  }
  out.key_pem = Take(key_pem);
  return out;
}

}  // namespace filedock::tools::norv_mq
