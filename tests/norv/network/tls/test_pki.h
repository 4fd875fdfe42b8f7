// Certificates for tests, made with certtool in a fresh temporary directory.
#ifndef TESTS_NORV_NETWORK_TLS_TEST_PKI_H_
#define TESTS_NORV_NETWORK_TLS_TEST_PKI_H_

#include <string>

#include "norv/network/tls/tls.h"

namespace norv::network::tls::testing {

struct Pem {
  std::string cert_path;
  std::string key_path;
  std::string cert;
  std::string key;
};

// A directory of test certificates, removed when destroyed.
class TestPki {
 public:
  TestPki();
  ~TestPki();
  const std::string& dir() const { return dir_; }
  // A self-signed authority.
  Pem MakeCa(const std::string& name);
  // A certificate for "localhost", 127.0.0.1 and ::1 signed by `ca`, usable
  // by a server or a client.
  Pem MakeLeaf(const std::string& name, const Pem& ca);
  // Writes `text` into a file of the directory and returns its path.
  std::string WriteFile(const std::string& name, const std::string& text);

 private:
  std::string dir_;
};

// Server TLS settings offering `protos`, with `cert`.
Config ServerConfig(const Pem& cert, std::vector<std::string> protos = {kNextProto});

}  // namespace norv::network::tls::testing

#endif  // TESTS_NORV_NETWORK_TLS_TEST_PKI_H_
