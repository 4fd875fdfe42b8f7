// The TLS side of the QUIC transport: verification modes, mutual TLS, the
// application protocol and session resumption.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "norv/network/quic/quic.h"
#include "norv/network/tls/tls.h"
#include "tests/norv/network/quic/quic_test_util.h"

namespace norv::network::quic {
namespace {

using namespace std::chrono_literals;
using testing::Certs;
using testing::DevClient;
using testing::Listen;
using tls::testing::Pem;

// The result is dereferenced without a check, so `ca` must hold PEM text that parses; the tests
// pass authorities made by `TestPki`.
std::shared_ptr<const tls::CertPool> Pool(const Pem& ca) { return *tls::NewCertPool(ca.cert); }

// Builds a verifying client directly, without the environment variables. A null `cert` leaves the
// client with no certificate to present. Each call makes its own session cache, so no test case
// can resume a session left by another, while copies of one config share its cache.
tls::Config ProdClient(const Pem& ca, const Pem* cert) {
  tls::Config config;
  config.next_protos = {tls::kNextProto};
  config.root_cas = Pool(ca);
  if (cert != nullptr) config.certificates.push_back({cert->cert, cert->key});
  config.session_cache = std::make_shared<tls::SessionCache>();
  return config;
}

TEST(QuicTlsTest, VerificationAndMutualTls) {
  Certs& certs = Certs::Get();
  tls::Config plain_server = tls::testing::ServerConfig(certs.server);
  tls::Config mtls_server = plain_server;
  // Setting `client_cas` is the only difference from `plain_server`, and it makes the server
  // demand a client certificate: without it the client that has none is accepted, with it such a
  // client is refused.
  mtls_server.client_cas = Pool(certs.ca);
  tls::Config wrong_name = ProdClient(certs.ca, &certs.client);
  wrong_name.server_name = "example.com";
  struct Case {
    const char* name;
    tls::Config server;
    tls::Config client;
    const char* host;  // dialled host
    bool ok;
  } cases[] = {
      {"dev client", plain_server, DevClient(), "127.0.0.1", true},
      {"prod by address", plain_server, ProdClient(certs.ca, &certs.client), "127.0.0.1", true},
      {"prod by name", plain_server, ProdClient(certs.ca, &certs.client), "localhost", true},
      {"verifying client without a certificate, server not asking", plain_server,
       ProdClient(certs.ca, nullptr), "127.0.0.1", true},
      {"prod, unknown authority", plain_server, ProdClient(certs.other_ca, &certs.client),
       "127.0.0.1", false},
      {"prod, wrong server name", plain_server, wrong_name, "127.0.0.1", false},
      {"mtls, right client certificate", mtls_server, ProdClient(certs.ca, &certs.client),
       "127.0.0.1", true},
      {"mtls, client certificate of another authority", mtls_server,
       ProdClient(certs.ca, &certs.other_client), "127.0.0.1", false},
      {"mtls, no client certificate", mtls_server, DevClient(), "127.0.0.1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto listener = Listen({}, c.server);
    ASSERT_NE(listener, nullptr);
    std::string addr = listener->Addr();
    addr = c.host + addr.substr(addr.rfind(':'));
    auto conn = Dial(addr, c.client, {});
    // A refusal has to come out of Dial itself, also in the mTLS rows where it is the server that
    // rejects the client.
    EXPECT_EQ(conn.has_value(), c.ok) << (conn ? "connected" : conn.error().message());
    if (conn) {
      auto server = listener->Accept();
      ASSERT_TRUE(server.has_value());
    } else {
      EXPECT_NE(conn.error().message().find("tls"), std::string::npos) << conn.error().message();
    }
  }
}

TEST(QuicTlsTest, ServerWithoutNorvIsRefused) {
  Certs& certs = Certs::Get();
  // One server offers a foreign protocol, the other none at all. The development client skips
  // certificate verification, so the protocol is what is left to fail on.
  for (auto protos : {std::vector<std::string>{"h3"}, std::vector<std::string>{}}) {
    auto listener = Listen({}, tls::testing::ServerConfig(certs.server, protos));
    ASSERT_NE(listener, nullptr);
    auto conn = Dial(listener->Addr(), DevClient(), {});
    ASSERT_FALSE(conn.has_value());
    EXPECT_NE(conn.error().message().find("tls"), std::string::npos) << conn.error().message();
  }
}

TEST(QuicTlsTest, ClientWithoutNorvIsRefused) {
  auto listener = Listen();
  tls::Config client = DevClient();
  client.next_protos.clear();
  EXPECT_FALSE(Dial(listener->Addr(), client, {}).has_value());
  client.next_protos = {"h3"};
  EXPECT_FALSE(Dial(listener->Addr(), client, {}).has_value());
}

TEST(QuicTlsTest, SecondDialResumesTheSession) {
  Certs& certs = Certs::Get();
  auto listener = Listen();
  tls::Config client = ProdClient(certs.ca, &certs.client);
  {
    // The block drops the client's first connection before the second dial; the ticket lives on in
    // the cache that `client` holds.
    auto first = Dial(listener->Addr(), client, {});
    ASSERT_TRUE(first.has_value()) << first.error().message();
    EXPECT_FALSE((*first)->SessionResumed());
    // The ticket follows the handshake; wait for it to be stored.
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (client.session_cache->size() == 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(5ms);
    }
    // Turns a wait that ran out of time into a failure here, before the second dial could fail for
    // lack of a ticket.
    ASSERT_EQ(client.session_cache->size(), 1u);
  }
  auto second = Dial(listener->Addr(), client, {});
  ASSERT_TRUE(second.has_value()) << second.error().message();
  EXPECT_TRUE((*second)->SessionResumed());
  auto server = listener->Accept();  // the first connection
  ASSERT_TRUE(server.has_value());
  // Connections are accepted in the order they were dialled, so this is the resumed one, and both
  // ends must agree that it was.
  server = listener->Accept();
  ASSERT_TRUE(server.has_value());
  EXPECT_TRUE((*server)->SessionResumed());
}

}  // namespace
}  // namespace norv::network::quic
