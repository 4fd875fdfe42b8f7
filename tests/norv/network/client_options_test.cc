/*
 * Checks the small value types around the client: credentials, type and state texts, identifiers,
 * error codes, options and the log form of a frame. Most of it is input compared with expected
 * text. The identifier tests do more, drawing ids in two threads and in a forked child and
 * collecting them in one set, where a repeat shows as a smaller size.
 */
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "norv/network/auth.h"
#include "norv/network/client_options.h"
#include "norv/network/client_state.h"
#include "norv/network/client_type.h"
#include "norv/network/frame/data_frame.h"
#include "norv/network/id.h"
#include "norv/network/log_args.h"
#include "norv/network/norv_err.h"

namespace norv::network {
namespace {

// Text without a colon gives the name "none" and an empty payload, so the text itself is dropped.
// A leading colon still splits and leaves an empty name, which is not the same as "none".
TEST(CredentialTest, SplitsAtTheFirstColon) {
  struct Case {
    const char* text;
    const char* name;
    const char* payload;
  } cases[] = {
      {"", "none", ""},
      {"token-without-colon", "none", ""},
      {"app:secret", "app", "secret"},
      {"app:k:v", "app", "k:v"},
      {":x", "", "x"},
      {"x:", "x", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto cred = auth::NewCredential(c.text);
    EXPECT_EQ(cred->Name(), c.name);
    EXPECT_EQ(cred->Payload(), c.payload);
  }
}

TEST(ClientTypeTest, Names) {
  EXPECT_EQ(kClientTypeStreamFunction.String(), "Stream Function");
  EXPECT_EQ(kClientTypeMessageQueue.String(), "Message Queue");
  EXPECT_EQ(kClientTypeProtocolGateway.String(), "Source");
  EXPECT_EQ(kClientTypeNone.String(), "None");
  EXPECT_EQ(ClientType(0x00).String(), "None");
}

// The texts are logged and fill "client connection state is %s".
TEST(ClientStateTest, DisplayTexts) {
  struct Case {
    ClientState state;
    const char* text;
  } cases[] = {
      {ClientState::kReady, "Ready"},
      {ClientState::kConnecting, "Connecting"},
      {ClientState::kAuthenticating, "Authenticating"},
      {ClientState::kConnected, "Connected"},
      {ClientState::kAccepted, "Accepted"},
      {ClientState::kTransportData, "TransportData"},
      {ClientState::kBackFlow, "BackFlow"},
      {ClientState::kDisconnected, "Disconnected"},
      {ClientState::kRejected, "Rejected"},
      {ClientState::kGoaway, "Goaway"},
      {ClientState::kAborted, "Aborted"},
      {ClientState::kClosed, "Closed"},
  };
  for (const Case& c : cases) EXPECT_EQ(StateText(c.state), c.text);
}

TEST(ClientIdTest, FreshIdentifiersOfTheAlphabet) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    std::string id = id::New();
    ASSERT_EQ(id.size(), 21u);
    EXPECT_EQ(id.find_first_not_of(id::kAlphabet), std::string::npos) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 100u);
}

// Ids come from a per-thread block of random bytes: blocks are refilled, and
// neither another thread nor a forked child hands out the same bytes again.
TEST(ClientIdTest, UniqueAcrossRefillsThreadsAndFork) {
  // The two threads fill separate halves, so the elements need no lock; the join comes before
  // anything reads them together.
  std::vector<std::string> ids(4000);
  std::thread other([&] {
    for (std::size_t i = 0; i < ids.size() / 2; ++i) ids[i] = id::New();
  });
  for (std::size_t i = ids.size() / 2; i < ids.size(); ++i) ids[i] = id::New();
  other.join();

  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child leaves through _exit, so it neither runs the remaining tests nor flushes output
  // buffers it shares with the parent by copy.
  if (child == 0) {
    const std::string id = id::New();  // would repeat the parent's next id
    (void)!::write(fds[1], id.data(), id.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  // Drawn after the fork from the same inherited state as the child's id, so a block that was not
  // renewed would give two equal ids.
  ids.push_back(id::New());
  std::string from_child(id::kIdLength, '\0');
  // One read is enough, because a pipe write this short is not split. The parent has closed its
  // own write end, so a child that dies early gives 0 bytes here and no hang.
  ASSERT_EQ(::read(fds[0], from_child.data(), from_child.size()), id::kIdLength);
  ::close(fds[0]);
  ASSERT_GT(::waitpid(child, nullptr, 0), 0);
  ids.push_back(from_child);

  // 4000 ids from the two threads, one from the parent and one from the child: 4002 distinct
  // values are expected.
  const std::set<std::string> seen(ids.begin(), ids.end());
  EXPECT_EQ(seen.size(), ids.size());
}

TEST(NorvErrTest, CodesAreTheWireValues) {
  EXPECT_EQ(norv_err::kErrorCodeGoaway, 0xCFu);
  EXPECT_NE(norv_err::kErrorCodeRejected, 0xCFu);
  EXPECT_EQ(norv_err::kErrorCodeUnknown, 0xC0u);
}

TEST(ClientOptionsTest, LaterOptionsReplaceEarlierOnes) {
  ClientOptions o;
  // The options run in list order on one object. A second tag list replaces the first and is not
  // merged with it: {1, 2} and then {3} leaves {3}.
  for (const ClientOption& opt : {WithObserveDataTags({1, 2}), WithCredential("a:1"),
                                  WithObserveDataTags({3}), WithCredential("b:2")}) {
    opt(o);
  }
  EXPECT_EQ(*o.ObserveDataTags, std::vector<std::uint8_t>{3});
  EXPECT_EQ(o.Credential->Name(), "b");
  EXPECT_EQ(o.Credential->Payload(), "2");
  EXPECT_EQ(o.QuicConfig, nullptr);  // defaults are the client's to fill
}

TEST(LogArgsTest, FrameHexPrintsTheEncodingOrUnencodable) {
  frame::DataFrame good;
  good.SetCarriage(0x10, base::SharedBytes::Copy("hi"));
  // The inner part 10 02 68 69 is the tag, the length 2 and "hi"; ae 04 wraps those 4 bytes, and
  // bf 06 wraps the resulting 6.
  EXPECT_EQ(fmt::format("{}", FrameHex{&good}), "0xbf 0x06 0xae 0x04 0x10 0x02 0x68 0x69");
  frame::DataFrame bad;
  // 64 is one above the highest tag that can be encoded, 0x3F. SetCarriage takes it, and the
  // failure comes with the encoding.
  bad.SetCarriage(64, base::SharedBytes::Copy("hi"));
  EXPECT_EQ(fmt::format("{}", FrameHex{&bad}), "<unencodable>");
}

}  // namespace
}  // namespace norv::network
