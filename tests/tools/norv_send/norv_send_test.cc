// The norv-send program against the development server: its exit status and
// summary tell whether the server took what it sent.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"
#include "tests/tools/norv_mq/harness.h"

namespace filedock::tools::norv_mq {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

TEST(NorvSendTest, ExitStatusAndSummaryTellWhetherTheServerTookTheFrame) {
  const struct {
    const char* credential;
    int status;
    const char* summary;
    std::size_t taken;  // frames the server routes
  } cases[] = {
      {"app:right", 0, "sent 1, failed 0", 1},
      {"app:wrong", 1, "sent 0, failed 1", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.credential);
    Options options;
    options.addr = "127.0.0.1:0";
    options.credential = "app:right";
    auto server = Harness::Start(options);
    ASSERT_TRUE(server.has_value()) << server.error().message();
    testing_support::TempDir dir("norv_send_test");
    testing_support::Subprocess send({NORV_SEND_BINARY, "--addr", (*server)->Addr(), "--credential",
                                      c.credential, "--tag", "16", "hello"},
                                     dir.path());
    ASSERT_GT(send.pid(), 0);
    auto status = send.Wait(20s);
    ASSERT_TRUE(status.has_value()) << "norv-send still runs";
    EXPECT_EQ(*status, c.status) << send.Stderr();
    EXPECT_THAT(send.Stderr(), HasSubstr(c.summary));
    if (c.status != 0) EXPECT_THAT(send.Stderr(), HasSubstr("rejected"));

    auto peers = (*server)->WaitForPeers(1, 5000ms);
    ASSERT_TRUE(peers.has_value());
    EXPECT_EQ((*peers)[0].accepted, c.taken == 1);
    if (c.taken == 1) {
      auto got = (*server)->WaitForData(1, 5000ms);
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(got->front().frame.carriage().AsText(), "hello");
    }
  }
}

// The exit status is 0 only when the server acknowledged every frame: a
// connection that falls silent while frames are sent leaves them
// unacknowledged until --ack-timeout, and norv-send fails, counting them.
TEST(NorvSendTest, FailsWhenTheServerDoesNotAcknowledgeEveryFrame) {
  Options options;
  options.addr = "127.0.0.1:0";
  auto server = Harness::Start(options);
  ASSERT_TRUE(server.has_value()) << server.error().message();
  testing_support::TempDir dir("norv_send_test");
  testing_support::Subprocess send({NORV_SEND_BINARY, "--addr", (*server)->Addr(), "--tag", "16",
                                    "--rate", "5", "--ack-timeout", "0.5", "a", "b", "c"},
                                   dir.path());
  ASSERT_GT(send.pid(), 0);
  auto peer = (*server)->NextPeer(5000ms);
  ASSERT_TRUE(peer.has_value());
  ASSERT_TRUE((*server)->GoSilent(peer->id));
  auto status = send.Wait(20s);
  ASSERT_TRUE(status.has_value()) << "norv-send still runs";
  EXPECT_EQ(*status, 1) << send.Stderr();
  EXPECT_THAT(send.Stderr(), HasSubstr("written were not acknowledged by the server"));
  EXPECT_THAT(send.Stderr(), HasSubstr("sent 3, failed "));
  EXPECT_THAT(send.Stderr(), ::testing::Not(HasSubstr("failed 0")));
}

// Frames the server did not acknowledge before it restarted are sent again
// on the next connection with the same ids: norv-send then exits 0, and its
// summary counts them as sent again.
TEST(NorvSendTest, SendsAgainAcrossAServerRestartAndSucceeds) {
  Options options;
  options.addr = "127.0.0.1:0";
  options.quic.stateless_reset_key.assign(32, 0x33);  // the restart resets at once
  auto server = Harness::Start(options);
  ASSERT_TRUE(server.has_value()) << server.error().message();
  options.addr = (*server)->Addr();
  std::vector<std::string> args = {NORV_SEND_BINARY, "--addr", options.addr, "--tag", "16",
                                   "--rate",         "20"};
  for (int i = 0; i < 10; ++i) args.push_back(fmt::format("t{}", i));
  testing_support::TempDir dir("norv_send_test");
  testing_support::Subprocess send(args, dir.path());
  ASSERT_GT(send.pid(), 0);
  auto peer = (*server)->NextPeer(5000ms);
  ASSERT_TRUE(peer.has_value());
  ASSERT_TRUE((*server)->GoSilent(peer->id));  // what follows stays unacknowledged
  std::this_thread::sleep_for(200ms);
  server->reset();
  server = Harness::Start(options);
  ASSERT_TRUE(server.has_value()) << server.error().message();

  auto status = send.Wait(20s);
  ASSERT_TRUE(status.has_value()) << "norv-send still runs";
  EXPECT_EQ(*status, 0) << send.Stderr();
  EXPECT_THAT(send.Stderr(), HasSubstr("sent 10, failed 0, acknowledged 10, sent again "));
  EXPECT_THAT(send.Stderr(), ::testing::Not(HasSubstr("sent again 0,")));
  auto got = (*server)->WaitForData(1, 5000ms);
  ASSERT_TRUE(got.has_value());
  EXPECT_THAT(got->back().frame.carriage().AsText(), "t9");
}

// The credential comes from --credential, --credential-file (only when its
// owner alone may read and write it) or NORV_CREDENTIAL; a flag wins over
// the variable, and the two flags exclude each other.
TEST(NorvSendTest, TakesTheCredentialFromFlagFileOrEnvironment) {
  using P = std::filesystem::perms;
  const struct {
    const char* name;
    std::vector<std::string> args;  // the file's path is "cred"
    const char* env;                // NORV_CREDENTIAL, or none
    P mode;                         // of the file "cred", holding "app:right\n"
    bool sent;                      // else it fails before it connects
    const char* says;
  } cases[] = {
      {"environment", {}, "app:right", P::owner_read, true, "sent 1, failed 0"},
      {"file",
       {"--credential-file", "cred"},
       nullptr,
       P::owner_read | P::owner_write,
       true,
       "sent 1, failed 0"},
      {"file wins over environment",
       {"--credential-file", "cred"},
       "app:wrong",
       P::owner_read,
       true,
       "sent 1, failed 0"},
      {"flag wins over environment",
       {"--credential", "app:right"},
       "app:wrong",
       P::owner_read,
       true,
       "sent 1, failed 0"},
      {"file readable by others",
       {"--credential-file", "cred"},
       nullptr,
       P::owner_read | P::others_read,
       false,
       "cred has mode 0404"},
      {"file writable by group",
       {"--credential-file", "cred"},
       nullptr,
       P::owner_read | P::group_write,
       false,
       "cred has mode 0420"},
      {"missing file", {"--credential-file", "absent"}, nullptr, P::owner_read, false, "absent"},
      {"both flags",
       {"--credential", "app:right", "--credential-file", "cred"},
       nullptr,
       P::owner_read,
       false,
       "excludes"},
  };
  Options options;
  options.addr = "127.0.0.1:0";
  options.credential = "app:right";
  auto server = Harness::Start(options);
  ASSERT_TRUE(server.has_value()) << server.error().message();
  std::size_t routed = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::TempDir dir("norv_send_test");
    std::ofstream(dir.path() / "cred") << "app:right\n";
    std::filesystem::permissions(dir.path() / "cred", c.mode);
    std::vector<std::string> argv = {NORV_SEND_BINARY, "--addr", (*server)->Addr(), "--tag", "16"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    argv.push_back("hello");
    std::vector<std::string> env;
    if (c.env != nullptr) env.push_back(std::string("NORV_CREDENTIAL=") + c.env);
    testing_support::Subprocess send(argv, dir.path(), env);
    ASSERT_GT(send.pid(), 0);
    auto status = send.Wait(20s);
    ASSERT_TRUE(status.has_value()) << "norv-send still runs";
    EXPECT_EQ(*status == 0, c.sent) << send.Stderr();
    EXPECT_THAT(send.Stderr(), HasSubstr(c.says));
    if (c.sent) {
      auto got = (*server)->WaitForData(++routed, 5000ms);
      ASSERT_TRUE(got.has_value());
    }
  }
}

}  // namespace
}  // namespace filedock::tools::norv_mq
