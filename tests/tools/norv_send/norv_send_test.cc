// The norv-send program against the development server: its exit status and
// summary tell whether the server took what it sent.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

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
    testing_support::Subprocess send({NORV_SEND_BINARY, "--addr", (*server)->Addr(),
                                      "--credential", c.credential, "--tag", "16", "hello"},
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

}  // namespace
}  // namespace filedock::tools::norv_mq
