/*
 * Checks how client TLS configurations are built, from the environment or from settings in code,
 * and how the session cache evicts. The failure tests are tables in which each row breaks one
 * input and names the error expected, which also pins down the order of the checks. Certificates
 * come from certtool through `TestPki`, shared by the whole production suite. No connection is
 * made here.
 */
#include "norv/network/tls/tls.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "tests/norv/network/tls/test_pki.h"

namespace norv::network::tls {
namespace {

using testing::Pem;
using testing::TestPki;

// Compared in full, so a change of wording in the library has to be repeated here.
constexpr char kNoCaMessage[] =
    "tls: must provide CA certificate on production mode, you can configure this "
    "via environment variables: `NORV_TLS_CACERT_FILE`";
// Expected when either half of the pair is unset, not just when both are.
constexpr char kNoCertMessage[] =
    "tls: must provide certificate on production mode, you can configure this via "
    "environment variables: `NORV_TLS_CERT_FILE` and `NORV_TLS_KEY_FILE`";

// The match is exact: case, a short form or a trailing space all select development. A null value
// stands for an unset variable, which is what getenv returns for one.
TEST(TlsModeTest, OnlyExactProductionSelectsProduction) {
  struct Case {
    const char* value;
    bool dev;
  } cases[] = {{nullptr, true},       {"", true},           {"Production", true}, {"prod", true},
               {"production ", true}, {"production", false}};
  for (const auto& c : cases) {
    EXPECT_EQ(IsDevEnv(c.value), c.dev) << (c.value ? c.value : "(unset)");
  }
}

TEST(TlsConfigTest, DevelopmentSkipsVerificationAndOffersNorv) {
  auto config = CreateClientTLSConfig(/*dev=*/true);
  ASSERT_TRUE(config.has_value());
  EXPECT_TRUE((*config)->insecure_skip_verify);
  EXPECT_TRUE((*config)->certificates.empty());
  EXPECT_EQ((*config)->root_cas, nullptr);
  EXPECT_EQ((*config)->next_protos, std::vector<std::string>{"norv"});
  EXPECT_TRUE((*config)->server_name.empty());
  ASSERT_NE((*config)->session_cache, nullptr);
  EXPECT_EQ((*config)->session_cache->capacity(), 64u);

  // A second call must give a separate config with a separate cache, so that two clients built
  // this way do not share sessions.
  auto other = CreateClientTLSConfig(true);
  ASSERT_TRUE(other.has_value());
  EXPECT_NE(config->get(), other->get());
  EXPECT_NE((*config)->session_cache, (*other)->session_cache);
}

// Running certtool is slow, so the certificates are made once for the suite and the tests only
// read them. The environment belongs to the whole process, hence the clearing before and after
// each test.
class ProductionConfigTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pki_ = new TestPki;
    ca_ = new Pem(pki_->MakeCa("ca"));
    client_ = new Pem(pki_->MakeLeaf("client", *ca_));
    // Signed by the same authority as `client_`, so pairing its key with the client's certificate
    // is wrong only in that the two do not match.
    other_ = new Pem(pki_->MakeLeaf("other", *ca_));
  }
  static void TearDownTestSuite() {
    delete other_;
    delete client_;
    delete ca_;
    // Deleting `pki_` removes the directory, and with it the files that the other objects' paths
    // point to.
    delete pki_;
  }
  void SetUp() override { Clear(); }
  void TearDown() override { Clear(); }
  static void Clear() {
    unsetenv("NORV_TLS_CACERT_FILE");
    unsetenv("NORV_TLS_CERT_FILE");
    unsetenv("NORV_TLS_KEY_FILE");
  }
  static void Set(const char* name, const std::string& value) { setenv(name, value.c_str(), 1); }

  static TestPki* pki_;
  static Pem* ca_;
  static Pem* client_;
  static Pem* other_;
};

// Null until SetUpTestSuite runs, as static storage is zeroed.
TestPki* ProductionConfigTest::pki_;
Pem* ProductionConfigTest::ca_;
Pem* ProductionConfigTest::client_;
Pem* ProductionConfigTest::other_;

// The CA is checked before the certificate and key: the rows with a bad CA leave both of those
// unset and still expect the CA's error.
TEST_F(ProductionConfigTest, ReportsTheFirstProblem) {
  // An empty file and a file without PEM are kept apart because they give different errors for the
  // CA: one cannot be loaded, the other cannot be appended to the pool.
  std::string empty = pki_->WriteFile("empty", "");
  std::string text = pki_->WriteFile("text", "just some words\n");
  std::string missing = pki_->dir() + "/missing.pem";
  struct Case {
    const char* name;
    std::string ca, cert, key;
    std::string want;  // exact text, or a prefix ending in '*'
  } cases[] = {
      {"nothing set", "", "", "", kNoCaMessage},
      {"ca empty", empty, "", "", "tls: cannot load CA cert"},
      {"ca without pem", text, "", "", "tls: cannot append CA cert to pool"},
      {"ca missing", missing, "", "", "open " + missing + ": No such file or directory"},
      {"only cert set", ca_->cert_path, client_->cert_path, "", kNoCertMessage},
      {"only key set", ca_->cert_path, "", client_->key_path, kNoCertMessage},
      {"key empty", ca_->cert_path, client_->cert_path, empty, "tls: cannot load tls cert/key"},
      {"cert empty", ca_->cert_path, empty, client_->key_path, "tls: cannot load tls cert/key"},
      {"cert missing", ca_->cert_path, missing, client_->key_path,
       "open " + missing + ": No such file or directory"},
      {"key not matching", ca_->cert_path, client_->cert_path, other_->key_path,
       "The certificate and the given key do not match."},
      {"key is not pem", ca_->cert_path, client_->cert_path, text, "*"},
  };
  for (const auto& c : cases) {
    // Variables set by the previous row would otherwise leak into this one.
    Clear();
    // An empty column leaves the variable unset, which is not the same as naming the empty file:
    // for the key, the first gives `kNoCertMessage` and the second a load error.
    if (!c.ca.empty()) Set("NORV_TLS_CACERT_FILE", c.ca);
    if (!c.cert.empty()) Set("NORV_TLS_CERT_FILE", c.cert);
    if (!c.key.empty()) Set("NORV_TLS_KEY_FILE", c.key);
    auto config = CreateClientTLSConfig(/*dev=*/false);
    ASSERT_FALSE(config.has_value()) << c.name;
    // Only a bare "*" is special, asking for some non-empty message; other texts are compared in
    // full.
    if (c.want == "*") {
      EXPECT_FALSE(config.error().message().empty()) << c.name;
    } else {
      EXPECT_EQ(config.error().message(), c.want) << c.name;
    }
  }
}

TEST_F(ProductionConfigTest, ValidFilesGiveAVerifyingConfig) {
  Set("NORV_TLS_CACERT_FILE", ca_->cert_path);
  Set("NORV_TLS_CERT_FILE", client_->cert_path);
  Set("NORV_TLS_KEY_FILE", client_->key_path);
  auto config = CreateClientTLSConfig(/*dev=*/false);
  ASSERT_TRUE(config.has_value()) << config.error().message();
  EXPECT_FALSE((*config)->insecure_skip_verify);
  ASSERT_NE((*config)->root_cas, nullptr);
  // The CA file holds a single certificate, so the pool must count exactly one.
  EXPECT_EQ((*config)->root_cas->count, 1u);
  ASSERT_EQ((*config)->certificates.size(), 1u);
  // The config carries the PEM text itself, not the path given in the environment.
  EXPECT_EQ((*config)->certificates[0].chain_pem, client_->cert);
  EXPECT_EQ((*config)->next_protos, std::vector<std::string>{"norv"});
  EXPECT_TRUE((*config)->server_name.empty());
  EXPECT_EQ((*config)->session_cache->capacity(), 64u);
}

// The same kinds of mistake as from the environment, but passed as `ClientSettings`. A certificate
// and its key must come together, and either one alone gives the same message. They may come from
// different kinds of source, as in the row with a text certificate and a key file.
TEST_F(ProductionConfigTest, SettingsInCodeReportTheirProblem) {
  std::string text = pki_->WriteFile("words", "just some words\n");
  std::string missing = pki_->dir() + "/missing.pem";
  // A valid CA for the later rows, so that their error can only stem from the certificate or key.
  const PemSource ca = PemSource::File(ca_->cert_path);
  struct Case {
    const char* name;
    ClientSettings settings;
    std::string want;  // exact text, or "*": any error
  } cases[] = {
      {"no CA", {}, "tls: settings need a CA to verify the server (or insecure_skip_verify)"},
      {"CA text empty", {.ca = PemSource::Text("")}, "tls: the CA is empty"},
      {"CA file missing",
       {.ca = PemSource::File(missing)},
       "open " + missing + ": No such file or directory"},
      {"CA without PEM", {.ca = PemSource::File(text)}, "tls: cannot append CA cert to pool"},
      {"certificate without key",
       {.ca = ca, .certificate = PemSource::File(client_->cert_path)},
       "tls: a client certificate needs its key, and a key its certificate"},
      {"key without certificate",
       {.ca = ca, .key = PemSource::Text(client_->key)},
       "tls: a client certificate needs its key, and a key its certificate"},
      {"key file missing",
       {.ca = ca, .certificate = PemSource::Text(client_->cert), .key = PemSource::File(missing)},
       "open " + missing + ": No such file or directory"},
      {"key of another certificate",
       {.ca = ca,
        .certificate = PemSource::Text(client_->cert),
        .key = PemSource::Text(other_->key)},
       "The certificate and the given key do not match."},
      {"key not PEM",
       {.ca = ca, .certificate = PemSource::Text(client_->cert), .key = PemSource::Text("words")},
       "*"},
  };
  for (const auto& c : cases) {
    auto config = NewClientConfig(c.settings);
    ASSERT_FALSE(config.has_value()) << c.name;
    if (c.want != "*") {
      EXPECT_EQ(config.error().message(), c.want) << c.name;
    }
  }
}

TEST_F(ProductionConfigTest, SettingsInCodeFromFilesOrText) {
  // Files and text give the same configuration; the client certificate is
  // optional, unlike in production mode from the environment.
  ClientSettings files{.ca = PemSource::File(ca_->cert_path),
                       .certificate = PemSource::File(client_->cert_path),
                       .key = PemSource::File(client_->key_path),
                       .server_name = "localhost"};
  ClientSettings text{.ca = PemSource::Text(ca_->cert),
                      .certificate = PemSource::Text(client_->cert),
                      .key = PemSource::Text(client_->key),
                      .server_name = "localhost"};
  // Both variants go through the same checks, comparing with the PEM text even where the settings
  // named files.
  for (const ClientSettings& settings : {files, text}) {
    auto config = NewClientConfig(settings);
    ASSERT_TRUE(config.has_value()) << config.error().message();
    EXPECT_FALSE((*config)->insecure_skip_verify);
    ASSERT_NE((*config)->root_cas, nullptr);
    EXPECT_EQ((*config)->root_cas->pem, ca_->cert);
    ASSERT_EQ((*config)->certificates.size(), 1u);
    EXPECT_EQ((*config)->certificates[0].chain_pem, client_->cert);
    EXPECT_EQ((*config)->certificates[0].key_pem, client_->key);
    EXPECT_EQ((*config)->server_name, "localhost");
    EXPECT_EQ((*config)->next_protos, std::vector<std::string>{"norv"});
    ASSERT_NE((*config)->session_cache, nullptr);
  }

  auto ca_only = NewClientConfig({.ca = PemSource::Text(ca_->cert)});
  ASSERT_TRUE(ca_only.has_value()) << ca_only.error().message();
  EXPECT_TRUE((*ca_only)->certificates.empty());

  // Skipping verification lifts the need for a CA; the same empty settings without the flag are
  // refused in the test above.
  auto skip = NewClientConfig({.insecure_skip_verify = true});
  ASSERT_TRUE(skip.has_value()) << skip.error().message();
  EXPECT_TRUE((*skip)->insecure_skip_verify);
  EXPECT_EQ((*skip)->root_cas, nullptr);
}

// With room for two entries, reading "a" makes it newer than "b", so adding "c" pushes out "b".
// Without that read "a" would be the one to go.
TEST(SessionCacheTest, EvictsTheLeastRecentlyUsed) {
  SessionCache cache(2);
  cache.Put("a", "1");
  cache.Put("b", "2");
  EXPECT_EQ(cache.Get("a"), "1");  // b is now the oldest
  cache.Put("c", "3");
  EXPECT_EQ(cache.size(), 2u);
  EXPECT_EQ(cache.Get("b"), std::nullopt);
  EXPECT_EQ(cache.Get("a"), "1");
  EXPECT_EQ(cache.Get("c"), "3");
  // The cache is full and "a" is the older entry, as "c" was read last. Putting an existing key
  // must update its value and leave the size at 2.
  cache.Put("a", "4");  // replaces in place
  EXPECT_EQ(cache.size(), 2u);
  EXPECT_EQ(cache.Get("a"), "4");
}

}  // namespace
}  // namespace norv::network::tls
