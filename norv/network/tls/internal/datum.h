// GnuTLS's view of a text held elsewhere, for the calls that take PEM data.
#ifndef NORV_NETWORK_TLS_INTERNAL_DATUM_H_
#define NORV_NETWORK_TLS_INTERNAL_DATUM_H_

#include <gnutls/gnutls.h>

#include <string>

namespace norv::network::tls::internal {

// Valid while `text` lives and is not changed; GnuTLS only reads it.
inline gnutls_datum_t Datum(const std::string& text) {
  return {reinterpret_cast<unsigned char*>(const_cast<char*>(text.data())),
          static_cast<unsigned int>(text.size())};
}

}  // namespace norv::network::tls::internal

#endif  // NORV_NETWORK_TLS_INTERNAL_DATUM_H_
