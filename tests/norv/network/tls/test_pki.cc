/*
 * Makes throwaway keys and certificates by running certtool, which must be installed, inside a
 * fresh temporary directory. Each certificate takes a template, then a private key, then a signing
 * run that reads both. The results are read back, so a `Pem` carries paths and text; the paths are
 * good only while the `TestPki` lives.
 */
#include "tests/norv/network/tls/test_pki.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace norv::network::tls::testing {
namespace {

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void Run(const std::string& command) {
  // The tool's output is discarded, so the exception names the command to rerun by hand.
  if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) {
    throw std::runtime_error("failed: " + command);
  }
}

}  // namespace

TestPki::TestPki() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "pki-XXXXXX").string();
  // mkdtemp replaces the X's in place, so `tmpl` holds the real directory name afterwards.
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp");
  dir_ = tmpl;
}

TestPki::~TestPki() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(dir_, ec);
}

std::string TestPki::WriteFile(const std::string& name, const std::string& text) {
  std::string path = dir_ + "/" + name;
  // The temporary stream is closed at the end of this statement, so certtool finds the whole text.
  std::ofstream(path, std::ios::binary) << text;
  return path;
}

// `name` is also the stem of the files, so it should be unique within the directory.
Pem TestPki::MakeCa(const std::string& name) {
  Pem pem{dir_ + "/" + name + ".pem", dir_ + "/" + name + ".key", "", ""};
  std::string tmpl = WriteFile(name + ".tmpl", "cn = \"" + name +
                                                   "\"\nca\ncert_signing_key\n"
                                                   "expiration_days = 30\n");
  Run("certtool --generate-privkey --key-type=ecdsa --outfile " + pem.key_path);
  Run("certtool --generate-self-signed --load-privkey " + pem.key_path + " --template " + tmpl +
      " --outfile " + pem.cert_path);
  pem.cert = Slurp(pem.cert_path);
  pem.key = Slurp(pem.key_path);
  return pem;
}

Pem TestPki::MakeLeaf(const std::string& name, const Pem& ca) {
  Pem pem{dir_ + "/" + name + ".pem", dir_ + "/" + name + ".key", "", ""};
  std::string tmpl =
      WriteFile(name + ".tmpl", "cn = \"" + name +
                                    "\"\ndns_name = \"localhost\"\nip_address = \"127.0.0.1\"\n"
                                    "ip_address = \"::1\"\ntls_www_server\ntls_www_client\n"
                                    "signing_key\nexpiration_days = 30\n");
  Run("certtool --generate-privkey --key-type=ecdsa --outfile " + pem.key_path);
  // Signing reads the authority's certificate and key from disk, so the `TestPki` that made `ca`
  // must still exist.
  Run("certtool --generate-certificate --load-privkey " + pem.key_path + " --load-ca-certificate " +
      ca.cert_path + " --load-ca-privkey " + ca.key_path + " --template " + tmpl + " --outfile " +
      pem.cert_path);
  pem.cert = Slurp(pem.cert_path);
  pem.key = Slurp(pem.key_path);
  return pem;
}

Config ServerConfig(const Pem& cert, std::vector<std::string> protos) {
  Config config;
  config.next_protos = std::move(protos);
  config.certificates.push_back({cert.cert, cert.key});
  return config;
}

}  // namespace norv::network::tls::testing
