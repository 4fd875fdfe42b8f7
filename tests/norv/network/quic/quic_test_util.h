// Helpers shared by the QUIC transport tests.
#ifndef TESTS_NORV_NETWORK_QUIC_QUIC_TEST_UTIL_H_
#define TESTS_NORV_NETWORK_QUIC_QUIC_TEST_UTIL_H_

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "norv/network/quic/quic.h"
#include "norv/network/tls/tls.h"
#include "tests/norv/network/tls/test_pki.h"

namespace norv::network::quic::testing {

// One authority with a server and a client certificate, made once per test
// program.
struct Certs {
  tls::testing::TestPki pki;
  tls::testing::Pem ca = pki.MakeCa("ca");
  tls::testing::Pem server = pki.MakeLeaf("server", ca);
  tls::testing::Pem client = pki.MakeLeaf("client", ca);
  tls::testing::Pem other_ca = pki.MakeCa("other-ca");
  tls::testing::Pem other_client = pki.MakeLeaf("other-client", other_ca);
  static Certs& Get() {
    static Certs* certs = new Certs;
    return *certs;
  }
};

// A development-mode client configuration.
inline tls::Config DevClient() {
  auto config = tls::CreateClientTLSConfig(/*dev=*/true);
  return **config;
}

// A listener on 127.0.0.1 with the test server certificate.
inline std::unique_ptr<Listener> Listen(const Config& config = {}, tls::Config server_tls = {},
                                        const std::string& addr = "127.0.0.1:0") {
  if (server_tls.certificates.empty()) {
    server_tls = tls::testing::ServerConfig(Certs::Get().server);
  }
  auto listener = Listener::Listen(addr, server_tls, config);
  EXPECT_TRUE(listener.has_value()) << listener.error().message();
  return listener ? std::move(*listener) : nullptr;
}

// A connected pair: the client's and the server's connection and stream.
struct Pair {
  std::unique_ptr<Listener> listener;
  std::shared_ptr<Connection> client, server;
  std::shared_ptr<Stream> client_stream, server_stream;
};

// Dials `listener` and opens the stream on both sides (the client writes one
// byte so the server learns of the stream; the server reads it).
inline Pair Connect(std::unique_ptr<Listener> listener, const Config& client_config = {}) {
  Pair pair;
  pair.listener = std::move(listener);
  auto client = Dial(pair.listener->Addr(), DevClient(), client_config);
  EXPECT_TRUE(client.has_value()) << client.error().message();
  if (!client) return pair;
  pair.client = *client;
  auto cs = pair.client->OpenStream();
  EXPECT_TRUE(cs.has_value());
  pair.client_stream = *cs;
  std::uint8_t hello = 'h';
  EXPECT_FALSE(pair.client_stream->Write({&hello, 1}).error.has_value());
  auto server = pair.listener->Accept();
  EXPECT_TRUE(server.has_value());
  pair.server = *server;
  auto ss = pair.server->AcceptStream();
  EXPECT_TRUE(ss.has_value());
  pair.server_stream = *ss;
  std::uint8_t got = 0;
  auto r = pair.server_stream->Read({&got, 1});
  EXPECT_EQ(r.count, 1u);
  EXPECT_EQ(got, 'h');
  return pair;
}

}  // namespace norv::network::quic::testing

#endif  // TESTS_NORV_NETWORK_QUIC_QUIC_TEST_UTIL_H_
