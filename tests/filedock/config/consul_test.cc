/*
 * Runs the remote half of the configuration against a key-value server started by the tests, and
 * checks the client's address parsing separately. A struct is encoded and stored under a key, then
 * fetched and compared as text or as a struct. The fixture owns the current server and clears the
 * token variable before and after a test. NewClient takes its address from that server, so a test
 * that needs other options calls StartServer first and makes its clients afterwards. The later
 * tests turn to the server itself: its data file, that file's mode, and what happens when saving
 * fails.
 */
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "filedock/config/config.h"
#include "filedock/config/consul/client.h"
#include "tools/consul_kv/kv_server.h"

namespace filedock::config {
namespace {

using consul::Client;
using tools::consul_kv::KvServer;
using tools::consul_kv::KvServerOptions;

class ConsulTest : public ::testing::Test {
 protected:
  // A token inherited from the shell would otherwise be sent with the requests and could change
  // their outcome.
  void SetUp() override {
    ::unsetenv("CONSUL_HTTP_TOKEN");
    StartServer({});
  }
  void TearDown() override { ::unsetenv("CONSUL_HTTP_TOKEN"); }

  void StartServer(KvServerOptions options) {
    // The old server is destroyed before the new one starts, so two servers never use the same
    // data file at once. If the start fails, server_ stays null.
    server_.reset();
    auto server = KvServer::Start(std::move(options));
    ASSERT_TRUE(server) << server.error().message();
    server_ = std::move(*server);
  }

  Client NewClient() {
    auto client = Client::New(server_->address());
    EXPECT_TRUE(client);
    return *client;
  }

  // The consul section points at the running server because UpdateRemoteConfig receives nothing
  // but the configuration and has to find the agent's address in it.
  FiledockConfig Sample() {
    FiledockConfig cfg;
    cfg.Name = "filedock";
    cfg.Mode = "test";
    cfg.Consul.Host = "127.0.0.1";
    cfg.Consul.Port = server_->port();
    cfg.Db.DriveName = "mysql";
    cfg.Node.Port = 9000;  // the functions entry connects to it
    cfg.Funcs = {{"recorder", 33, 2}};
    return cfg;
  }

  std::unique_ptr<KvServer> server_;
};

TEST_F(ConsulTest, PushStoresTheDocumentUnderTheFiledockKey) {
  FiledockConfig cfg = Sample();
  ASSERT_TRUE(UpdateRemoteConfig(cfg));
  // The last two parts of the key match the Mode and Name set in Sample.
  auto value = NewClient().Get("norv-corbelle/norv_filedock/test/filedock");
  ASSERT_TRUE(value) << value.error().message();
  // Two layers are checked: the outer result says whether the request worked, the inner optional
  // whether the key exists. That is why the value is dereferenced twice.
  ASSERT_TRUE(value->has_value());
  EXPECT_EQ(**value, *Encode(cfg));
}

TEST_F(ConsulTest, PushWithoutConsulSectionFails) {
  FiledockConfig cfg = Sample();
  cfg.Consul = {};
  EXPECT_FALSE(UpdateRemoteConfig(cfg));
}

TEST_F(ConsulTest, FetchReadsTheKeyWithOrWithoutScheme) {
  FiledockConfig cfg = Sample();
  const std::string key = "norv-corbelle/norv_web/dev/filedock";
  ASSERT_TRUE(NewClient().Put(key, *Encode(cfg)));
  // The second form adds a scheme and a trailing slash; both must lead to the same agent.
  for (std::string address : {server_->address(), "http://" + server_->address() + "/"}) {
    auto got = GetRemoteConfig(address, key);
    ASSERT_TRUE(got) << address << ": " << got.error().message();
    EXPECT_EQ(*got, cfg);
  }
}

TEST_F(ConsulTest, FetchOfAbsentKeyOrBadDocumentFails) {
  const std::string key = "norv-corbelle/norv_web/dev/nobody";
  auto absent = GetRemoteConfig(server_->address(), key);
  // An absent key is an error here, although Client::Get reports it as a success without a value.
  // The message must contain the key.
  ASSERT_FALSE(absent);
  EXPECT_NE(absent.error().message().find(key), std::string::npos);

  // The same key now exists, but 300 does not fit the 8-bit tag, so the fetch works and the
  // decoding fails.
  ASSERT_TRUE(NewClient().Put(key, "functions: [{dataTag: 300}]"));
  EXPECT_FALSE(GetRemoteConfig(server_->address(), key));
}

TEST_F(ConsulTest, UnreachableAgentIsAnError) {
  // Copied first, because server_ is null after the reset and can no longer be asked for its
  // address.
  std::string address = server_->address();
  server_.reset();
  EXPECT_FALSE(GetRemoteConfig(address, "k"));
}

TEST_F(ConsulTest, ValuesKeepEveryByteAndOddKeys) {
  Client client = NewClient();
  // The explicit length is needed because the text begins with a null byte, at which a plain
  // conversion would stop. It counts 13 written bytes plus the literal's own terminator, so the
  // value also ends in a null byte.
  std::string binary("\0\xff\x80 line\nnext", 14);
  // Spaces, "?", "#" and "&" have a meaning in a URL, so the client must escape them for the key
  // to arrive whole.
  const std::string keys[] = {"a/b c/ü", "with?query#and&amp", "empty"};
  for (const std::string& key : keys) {
    std::string value = key == "empty" ? "" : binary;
    ASSERT_TRUE(client.Put(key, value)) << key;
    auto got = client.Get(key);
    ASSERT_TRUE(got && got->has_value()) << key;
    EXPECT_EQ(**got, value) << key;
  }
  // 600 * 1024 = 614400 bytes, which is above Consul's default limit of 512 KiB for a value.
  EXPECT_FALSE(client.Put("big", std::string(600 * 1024, 'x')));
  // A longer key beginning with "a/b" is stored, but a lookup must match the complete key.
  auto prefix_only = client.Get("a/b");
  ASSERT_TRUE(prefix_only);
  EXPECT_FALSE(prefix_only->has_value());
}

TEST_F(ConsulTest, SendsTheEnvironmentTokenWithoutShowingIt) {
  KvServerOptions options;
  options.token = "s3cr3t-token";
  StartServer(options);

  // A new client is made after every change of the variable, so the test does not depend on when
  // the client reads it.
  auto denied = NewClient().Put("k", "v");
  ASSERT_FALSE(denied);
  EXPECT_NE(denied.error().message().find("403"), std::string::npos);

  ::setenv("CONSUL_HTTP_TOKEN", "wrong-token", 1);
  denied = NewClient().Put("k", "v");
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().message().find("wrong-token"), std::string::npos);

  ::setenv("CONSUL_HTTP_TOKEN", "s3cr3t-token", 1);
  ASSERT_TRUE(NewClient().Put("k", "v"));
  EXPECT_TRUE(NewClient().Get("k"));
}

TEST_F(ConsulTest, StandInKeepsItsStoreInTheDataFile) {
  std::string file = std::filesystem::temp_directory_path() /
                     ("consul_kv_test_" + std::to_string(::getpid()) + ".json");
  std::filesystem::remove(file);
  KvServerOptions options;
  options.data_file = file;
  StartServer(options);
  ASSERT_TRUE(NewClient().Put("kept", "value"));
  StartServer(options);  // a new server over the same file
  auto got = NewClient().Get("kept");
  // Deleted before the assertions, so a failing one does not leave the file behind.
  std::filesystem::remove(file);
  ASSERT_TRUE(got && got->has_value());
  EXPECT_EQ(**got, "value");
}

// The data file holds secrets: it is written as 0600 from the start, and an
// existing file with a wider mode is 0600 after the next save.
TEST_F(ConsulTest, StandInWritesItsDataFileWithMode0600) {
  const std::filesystem::path file = std::filesystem::temp_directory_path() /
                                     ("consul_kv_mode_" + std::to_string(::getpid()) + ".json");
  for (const bool existed : {false, true}) {
    SCOPED_TRACE(existed ? "existing 0644 file" : "new file");
    std::filesystem::remove(file);
    if (existed) {
      // The prepared file has to be a valid, empty store, because the server is started over it.
      std::ofstream(file) << R"({"Index":1,"Entries":[]})";
      ::chmod(file.c_str(), 0644);
    }
    KvServerOptions options;
    options.data_file = file;
    StartServer(options);
    ASSERT_TRUE(NewClient().Put("db/password", "secret"));
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // Saving goes through a neighbouring ".tmp" file, which must be gone once the change is
    // stored.
    EXPECT_FALSE(std::filesystem::exists(file.string() + ".tmp"));
  }
  std::filesystem::remove(file);
}

// A change that cannot be saved fails and is not kept.
TEST_F(ConsulTest, StandInKeepsNothingItCouldNotSave) {
  const std::filesystem::path file = std::filesystem::temp_directory_path() /
                                     ("consul_kv_unsaved_" + std::to_string(::getpid()) + ".json");
  std::filesystem::remove(file);
  KvServerOptions options;
  options.data_file = file;
  StartServer(options);
  Client client = NewClient();
  ASSERT_TRUE(client.Put("kept", "value"));
  // A directory now occupies the name of the temporary file, so it cannot be written.
  std::filesystem::create_directory(file.string() + ".tmp");  // saving now fails
  EXPECT_FALSE(client.Put("kept", "changed"));
  EXPECT_FALSE(client.Put("fresh", "value"));
  // Both results are fetched before the cleanup and checked after it, so no failed assertion can
  // skip the removal.
  auto kept = client.Get("kept");
  auto fresh = client.Get("fresh");
  std::filesystem::remove(file.string() + ".tmp");
  std::filesystem::remove(file);
  ASSERT_TRUE(kept && kept->has_value());
  EXPECT_EQ(**kept, "value");
  ASSERT_TRUE(fresh);
  EXPECT_FALSE(fresh->has_value());
}

// Without a port, an address with a scheme gets 80. The scheme may be in capitals, brackets are
// stripped from an IPv6 host, and a given port must lie between 1 and 65535. A missing host or
// another scheme is refused.
TEST(ConsulAddressTest, AcceptsHostPortWithOrWithoutScheme) {
  struct Case {
    const char* address;
    bool ok;
    const char* host;
    int port;
  } cases[] = {
      {"127.0.0.1:8500", true, "127.0.0.1", 8500},
      {"http://localhost:8500", true, "localhost", 8500},
      {"HTTP://localhost:1/", true, "localhost", 1},
      {"http://localhost", true, "localhost", 80},
      {"[::1]:8500", true, "::1", 8500},
      {"http://[::1]", true, "::1", 80},
      {":0", false, "", 0},
      {":8500", false, "", 0},
      {"host:0", false, "", 0},
      {"host:65536", false, "", 0},
      {"host:", false, "", 0},
      {"host:8x", false, "", 0},
      {"https://host:8501", false, "", 0},
      {"unix:///tmp/consul.sock", false, "", 0},
      {"[::1", false, "", 0},
      {"", false, "", 0},
  };
  for (const Case& c : cases) {
    auto client = Client::New(c.address);
    ASSERT_EQ(client.has_value(), c.ok) << c.address;
    if (!c.ok) continue;
    EXPECT_EQ(client->host(), c.host) << c.address;
    EXPECT_EQ(client->port(), c.port) << c.address;
  }
}

}  // namespace
}  // namespace filedock::config
