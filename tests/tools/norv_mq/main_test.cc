// The norv-mq program: it serves until SIGTERM, then sends its clients away
// and exits with status 0; --max-frame-size bounds the frames it takes;
// slow HTTP clients do not silence its /ping.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "norv/network/client.h"
#include "norv/network/frame/control_frames.h"
#include "norv/network/frame/data_frame.h"
#include "norv/network/frame_stream.h"
#include "norv/network/quic/quic.h"
#include "norv/network/tls/tls.h"
#include "tests/support/slow_http_clients.h"
#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"
#include "tools/norv_mq/reset_key.h"
#include "tools/norv_mq/server.h"

namespace filedock::tools::norv_mq {
namespace {

namespace frame = norv::network::frame;

TEST(NorvMqProgramTest, SigtermSendsClientsAwayAndExitsZero) {
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    dup2(out[1], STDERR_FILENO);
    close(out[0]);
    execl(NORV_MQ_BINARY, NORV_MQ_BINARY, "--addr", "127.0.0.1:0", "--credential", "app:pw",
          "--max-frame-size", "4096", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(out[1]);
  // Never leave the server behind when an assertion ends the test early.
  struct Reaper {
    pid_t pid;
    ~Reaper() {
      if (pid > 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
      }
    }
  } reaper{pid};
  FILE* log = fdopen(out[0], "r");
  char line[256] = {};
  ASSERT_NE(std::fgets(line, sizeof(line), log), nullptr);
  std::string text = line;
  const std::string prefix = "norv-mq: listening on ";
  ASSERT_EQ(text.rfind(prefix, 0), 0u) << text;
  std::string addr = text.substr(prefix.size(), text.find('\n') - prefix.size());

  auto tls = norv::network::tls::CreateClientTLSConfig(/*dev=*/true);
  auto conn = norv::network::quic::Dial(addr, **tls, {});
  ASSERT_TRUE(conn.has_value()) << conn.error().message();
  auto stream = (*conn)->OpenStream();
  ASSERT_TRUE(stream.has_value());
  auto hello = frame::NewHandshakeFrame("c", "c-id", kClientTypeSource, {}, "app", "pw");
  ASSERT_FALSE((*stream)->Write(hello.Encode().value()).error);
  auto accepted = norv::network::ParseFrame(**stream);
  ASSERT_TRUE(accepted.has_value());
  EXPECT_EQ((*accepted)->type(), frame::kTagOfAcceptedFrame);

  // A second client declares a frame of 4097 bytes (a value of 4094 after
  // the tag and two length bytes) and is closed with 0xC0.
  auto big_conn = norv::network::quic::Dial(addr, **tls, {});
  ASSERT_TRUE(big_conn.has_value()) << big_conn.error().message();
  auto big = (*big_conn)->OpenStream();
  ASSERT_TRUE(big.has_value());
  ASSERT_FALSE((*big)->Write(hello.Encode().value()).error);
  ASSERT_TRUE(norv::network::ParseFrame(**big).has_value());
  const std::uint8_t header[] = {0xBF, 0x9F, 0x7E};
  ASSERT_FALSE((*big)->Write(header).error);
  auto refused = norv::network::ParseFrame(**big);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(norv::network::quic::CloseCodeOf(refused.error()), kCodeUnknown);
  EXPECT_NE(refused.error().message().find("packet of 4097 bytes exceeds the limit of 4096"),
            std::string::npos)
      << refused.error().message();

  kill(pid, SIGTERM);
  auto goaway = norv::network::ParseFrame(**stream);
  ASSERT_TRUE(goaway.has_value()) << goaway.error().message();
  EXPECT_EQ((*goaway)->type(), frame::kTagOfGoawayFrame);
  auto end = norv::network::ParseFrame(**stream);
  ASSERT_FALSE(end.has_value());
  EXPECT_EQ(norv::network::quic::CloseCodeOf(end.error()), kCodeGoaway);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  reaper.pid = 0;
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  std::fclose(log);
}

// The tag of the server's answer to a handshake with `user`:`password`.
frame::Type HandshakeAnswer(const std::string& addr, const char* user, const char* password) {
  auto tls = norv::network::tls::CreateClientTLSConfig(/*dev=*/true);
  auto conn = norv::network::quic::Dial(addr, **tls, {});
  if (!conn) return 0;
  auto stream = (*conn)->OpenStream();
  if (!stream) return 0;
  auto hello = frame::NewHandshakeFrame("c", "c-id", kClientTypeSource, {}, user, password);
  if ((*stream)->Write(hello.Encode().value()).error) return 0;
  auto answer = norv::network::ParseFrame(**stream);
  return answer ? (*answer)->type() : frame::Type{};
}

// The credential comes from --credential, --credential-file (only when its
// owner alone may read and write it) or NORV_CREDENTIAL; a flag wins over
// the variable.
TEST(NorvMqProgramTest, TakesTheCredentialFromFlagFileOrEnvironment) {
  namespace fs = std::filesystem;
  const struct {
    const char* name;
    std::vector<std::string> args;  // the file's path is "cred"
    const char* env;                // NORV_CREDENTIAL, or none
    fs::perms mode;                 // of the file "cred", holding "app:pw\n"
    const char* refusal;            // on standard error when it does not start
  } cases[] = {
      {"environment", {}, "app:pw", fs::perms::owner_read, nullptr},
      {"file",
       {"--credential-file", "cred"},
       "app:other",
       fs::perms::owner_read | fs::perms::owner_write,
       nullptr},
      {"flag", {"--credential", "app:pw"}, "app:other", fs::perms::owner_read, nullptr},
      {"file readable by group",
       {"--credential-file", "cred"},
       nullptr,
       fs::perms::owner_read | fs::perms::group_read,
       "cred has mode 0440"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::TempDir dir("norv_mq_main_test");
    std::ofstream(dir.path() / "cred") << "app:pw\n";
    fs::permissions(dir.path() / "cred", c.mode);
    std::vector<std::string> argv = {NORV_MQ_BINARY, "--addr", "127.0.0.1:0"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    std::vector<std::string> env;
    if (c.env != nullptr) env.push_back(std::string("NORV_CREDENTIAL=") + c.env);
    testing_support::Subprocess mq(argv, dir.path(), env);
    ASSERT_GT(mq.pid(), 0);
    if (c.refusal != nullptr) {
      EXPECT_EQ(mq.Wait(std::chrono::seconds(10)), 1);
      EXPECT_NE(mq.Stderr().find(c.refusal), std::string::npos) << mq.Stderr();
      continue;
    }
    const std::string prefix = "norv-mq: listening on ";
    std::string err;
    for (int i = 0; i < 500 && err.find('\n') == std::string::npos; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      err = mq.Stderr();
    }
    ASSERT_EQ(err.rfind(prefix, 0), 0u) << err;
    const std::string addr = err.substr(prefix.size(), err.find('\n') - prefix.size());
    EXPECT_EQ(HandshakeAnswer(addr, "app", "pw"), frame::kTagOfAcceptedFrame);
    EXPECT_EQ(HandshakeAnswer(addr, "app", "other"), frame::kTagOfRejectedFrame);
  }
}

// --hold takes seconds from 0 to a day; anything else stops the start.
TEST(NorvMqProgramTest, RefusesAHoldOutOfRange) {
  for (const char* hold : {"-1", "nan", "inf", "86401", "soon"}) {
    SCOPED_TRACE(hold);
    testing_support::TempDir dir("norv_mq_main_test");
    testing_support::Subprocess mq({NORV_MQ_BINARY, "--addr", "127.0.0.1:0", "--hold", hold},
                                   dir.path(), {});
    ASSERT_GT(mq.pid(), 0);
    const std::optional<int> status = mq.Wait(std::chrono::seconds(10));
    ASSERT_TRUE(status.has_value());
    EXPECT_NE(*status, 0);
    EXPECT_NE(mq.Stderr().find("--hold"), std::string::npos) << mq.Stderr();
  }
}

// Clients that drip a header a line at a time, and hundreds that send
// nothing, do not keep /ping from answering; the dripping ones are closed
// when their request has not arrived whole in time (2 s).
TEST(NorvMqProgramTest, PingIsAnsweredWhileSlowClientsHoldConnections) {
  using namespace std::chrono_literals;
  testing_support::TempDir dir;
  testing_support::Subprocess mq({NORV_MQ_BINARY, "--addr", "127.0.0.1:0", "--http", "127.0.0.1:0"},
                                 dir.path());
  const std::string mark = "norv-mq: http on ";
  std::string err;
  for (int i = 0; i < 500 && (err = mq.Stderr()).find(mark) == std::string::npos; ++i) {
    std::this_thread::sleep_for(20ms);
  }
  const auto at = err.find(mark);
  ASSERT_NE(at, std::string::npos) << err;
  const std::string http = err.substr(at + mark.size(), err.find('\n', at) - at - mark.size());

  testing_support::SlowHttpClients hostile(http, /*dripping=*/4, /*idle=*/300);
  ASSERT_EQ(hostile.dripping(), 4);
  ASSERT_EQ(hostile.idle(), 300);
  int answered = 0;
  for (int i = 0; i < 5; ++i) {
    answered += testing_support::PingAnswered(http);
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(answered, 5);
  for (int i = 0; i < 200 && hostile.dripping_closed() < 4; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(hostile.dripping_closed(), 4) << "dripping clients outlived the request deadline";
  ::kill(mq.pid(), SIGTERM);
  EXPECT_EQ(mq.Wait(10s), 0) << mq.Stderr();
}

// A key file is made with mode 0600 and read back the same; one that others
// could read, a link, or one of another size is refused.
TEST(NorvMqProgramTest, ResetKeyFileIsKeptPrivate) {
  namespace fs = std::filesystem;
  testing_support::TempDir dir("norv_mq_main_test");
  const std::string made = (dir.path() / "made.key").string();
  auto first = LoadOrCreateResetKey(made);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_EQ(fs::status(made).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  auto again = LoadOrCreateResetKey(made);
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_EQ(*again, *first);

  const struct {
    const char* name;
    std::function<void(const fs::path&)> make;
    const char* refusal;
  } cases[] = {
      {"readable by group",
       [&](const fs::path& p) {
         fs::copy_file(made, p);
         fs::permissions(p, fs::perms::owner_read | fs::perms::group_read);
       },
       "has mode 0440"},
      {"a link", [&](const fs::path& p) { fs::create_symlink(made, p); }, "not a regular file"},
      {"too short",
       [&](const fs::path& p) {
         std::ofstream(p) << "short";
         fs::permissions(p, fs::perms::owner_read);
       },
       "must hold 32 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = dir.path() / c.name;
    c.make(path);
    auto key = LoadOrCreateResetKey(path.string());
    ASSERT_FALSE(key.has_value());
    EXPECT_NE(key.error().message().find(c.refusal), std::string::npos) << key.error().message();
  }
}

// A port on 127.0.0.1 that nothing uses (just released).
int FreePort() {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  close(fd);
  return port;
}

// Waits until `mq` reports that it listens.
bool Listening(const testing_support::Subprocess& mq) {
  for (int i = 0; i < 1000; ++i) {
    if (mq.Stderr().find("stateless-reset key") != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Polls `pred` until it holds or `within` passes; its last value.
bool Eventually(const std::function<bool()>& pred,
                std::chrono::milliseconds within = std::chrono::seconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

using norv::network::ClientState;

bool Up(ClientState state) {
  return state == ClientState::kConnected || state == ClientState::kAccepted ||
         state == ClientState::kTransportData || state == ClientState::kBackFlow;
}

// norv-mq killed -9 and started again on the same address with the same
// reset key file: the connections of its earlier run are reset at their next
// packet, and clients, idle (a keep-alive each second) or writing, leave
// their connected state and reconnect within seconds. Prints the times.
TEST(NorvMqProgramTest, RestartWithTheSameResetKeyResetsTheEarlierConnections) {
  using namespace std::chrono_literals;
  using Clock = std::chrono::steady_clock;
  namespace fs = std::filesystem;
  testing_support::TempDir dir("norv_mq_main_test");
  const std::string addr = "127.0.0.1:" + std::to_string(FreePort());
  const std::vector<std::string> argv = {NORV_MQ_BINARY, "--addr", addr, "--reset-key-file",
                                         "reset.key"};
  std::optional<testing_support::Subprocess> mq(std::in_place, argv, dir.path());
  ASSERT_TRUE(Listening(*mq)) << mq->Stderr();
  const fs::path key_file = dir.path() / "reset.key";
  EXPECT_EQ(fs::file_size(key_file), 32u);
  EXPECT_EQ(fs::status(key_file).permissions(), fs::perms::owner_read | fs::perms::owner_write);

  // A bare connection (the library's defaults), and two clients.
  auto tls = norv::network::tls::CreateClientTLSConfig(/*dev=*/true);
  auto conn = norv::network::quic::Dial(addr, **tls, {});
  ASSERT_TRUE(conn.has_value()) << conn.error().message();
  auto stream = (*conn)->OpenStream();
  ASSERT_TRUE(stream.has_value());
  norv::network::ClientOption keep_alive = [](norv::network::ClientOptions& o) {
    o.QuicConfig = std::make_shared<norv::network::quic::Config>();
    o.QuicConfig->keep_alive_period = 1s;  // as filedock's endpoints
  };
  struct Watched {
    const char* name;
    std::unique_ptr<norv::network::Client> client;
    std::optional<Clock::time_point> down, back;  // the watcher's
  } clients[] = {
      {"idle", norv::network::NewClient("idle", kClientTypeSource, {keep_alive})},
      {"writing", norv::network::NewClient("writing", kClientTypeSource)},
  };
  for (auto& c : clients) {
    ASSERT_TRUE(c.client->Connect({}, addr));
    ASSERT_TRUE(Eventually([&] { return c.client->state() == ClientState::kAccepted; }));
  }
  // Joined when the test ends, also by a failed assertion.
  std::jthread writer([&](std::stop_token stop) {  // about 500 frames a second, errors and all
    while (!stop.stop_requested()) {
      auto frm = frame::NewDataFrame();
      frm.SetCarriage(1, norv::base::SharedBytes::Copy(norv::base::AsBytes("frame")));
      (void)clients[1].client->WriteFrame(frm);
      std::this_thread::sleep_for(2ms);
    }
  });

  const auto killed = Clock::now();
  mq.reset();  // SIGKILL
  // When each client is first seen down, and then accepted again.
  std::mutex watched_mu;  // guards down and back
  std::jthread watcher([&](std::stop_token stop) {
    while (!stop.stop_requested()) {
      const auto now = Clock::now();
      {
        std::lock_guard lock(watched_mu);
        for (auto& c : clients) {
          const ClientState state = c.client->state();
          if (!c.down && !Up(state)) c.down = now;
          if (c.down && !c.back && state == ClientState::kAccepted) c.back = now;
        }
      }
      std::this_thread::sleep_for(5ms);
    }
  });
  std::this_thread::sleep_for(1s);
  mq.emplace(argv, dir.path());
  ASSERT_TRUE(Listening(*mq)) << mq->Stderr();
  const auto restarted = Clock::now();

  // The bare connection learns of the restart at its next packet.
  ASSERT_FALSE((*stream)->Write(norv::base::AsBytes("after the restart")).error);
  std::uint8_t buf[16];
  auto r = (*stream)->Read(buf);
  ASSERT_TRUE(r.error.has_value());
  EXPECT_TRUE(norv::network::quic::IsConnectionClosed(*r.error)) << r.error->message();
  EXPECT_NE(r.error->message().find("stateless reset"), std::string::npos) << r.error->message();

  EXPECT_TRUE(Eventually(
      [&] {
        std::lock_guard lock(watched_mu);
        return clients[0].back && clients[1].back;
      },
      10s));
  watcher.request_stop();
  watcher.join();
  writer.request_stop();
  writer.join();
  for (auto& c : clients) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.down && c.back);
    EXPECT_GE(c.client->stats().redials, 1u);
    std::printf("%s client: down %.2f s after the kill; accepted again %.2f s after the restart\n",
                c.name, std::chrono::duration<double>(*c.down - killed).count(),
                std::chrono::duration<double>(*c.back - restarted).count());
  }
}

}  // namespace
}  // namespace filedock::tools::norv_mq
