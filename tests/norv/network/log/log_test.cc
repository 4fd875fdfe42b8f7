#include "norv/network/log/log.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "norv/base/error.h"
#include "norv/network/log/format.h"
#include "norv/rotate/rotating_writer.h"

namespace norv::network::log {
namespace {

namespace fs = std::filesystem;

const char* const kTime = R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3})";

// A fresh lower-case directory (file names from the environment are
// lower-cased).
class TempDir {
 public:
  TempDir() {
    static std::atomic<int> counter{0};
    path_ = testing::TempDir() + "netlog_" + std::to_string(::getpid()) + "_" +
            std::to_string(counter++);
    fs::create_directories(path_);
  }
  ~TempDir() {
    rotate::WaitForBackgroundWork();
    fs::remove_all(path_);
  }
  std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

const char* const kVars[] = {"NORV_ENABLE_DEBUG", "NORV_LOG_FORMAT", "NORV_LOG_LEVEL",
                             "NORV_LOG_OUTPUT", "NORV_LOG_ERROR_OUTPUT"};

class NetLogTest : public testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : kVars) ::unsetenv(v);
  }
  void TearDown() override {
    for (const char* v : kVars) ::unsetenv(v);
  }
};

std::string Line(const char* colour, const char* level, const std::string& msg) {
  return std::string(kTime) + "\t\x1b\\[" + colour + "m" + level + "\x1b\\[0m\t" + msg + "\n";
}

// Logs one entry per level.
void LogAll(Logger& log) {
  log.Debugf("d {}", 1);
  log.Infof("i {}", 2);
  log.Warnf("w {}", 3);
  log.Errorf("e {}", 4);
}

TEST(LevelTest, Strings) {
  const std::pair<int, const char*> cases[] = {{1, "DEBUG"}, {2, "INFO"}, {3, "WARN"}, {4, "ERROR"},
                                               {0, ""},      {5, ""},     {254, ""},   {255, ""}};
  for (const auto& [value, text] : cases) {
    EXPECT_EQ(Level(static_cast<std::uint8_t>(value)).String(), text) << value;
  }
  EXPECT_EQ(kNoLevel.value(), 254);
  EXPECT_EQ(kDisabled.value(), 255);
}

TEST_F(NetLogTest, DefaultFollowsTheEnvironment) {
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, const char*>> env;
    bool debug_arg;
    std::vector<const char*> levels;  // levels that are written
  };
  const Case cases[] = {
      {"nothing set", {}, false, {"ERROR"}},
      {"level Info", {{"NORV_LOG_LEVEL", "Info"}}, false, {"INFO", "WARN", "ERROR"}},
      {"level DEBUG", {{"NORV_LOG_LEVEL", "DEBUG"}}, false, {"DEBUG", "INFO", "WARN", "ERROR"}},
      {"level warn", {{"NORV_LOG_LEVEL", "warn"}}, false, {"WARN", "ERROR"}},
      {"level warning", {{"NORV_LOG_LEVEL", "warning"}}, false, {"ERROR"}},
      {"debug TRUE", {{"NORV_ENABLE_DEBUG", "TRUE"}}, false, {"ERROR"}},
      {"debug true", {{"NORV_ENABLE_DEBUG", "true"}}, false, {"DEBUG", "INFO", "WARN", "ERROR"}},
      {"debug argument", {}, true, {"DEBUG", "INFO", "WARN", "ERROR"}},
      {"json keeps lines",
       {{"NORV_LOG_FORMAT", "json"}, {"NORV_LOG_LEVEL", "warn"}},
       false,
       {"WARN", "ERROR"}},
  };
  const std::map<std::string, std::string> expected = {
      {"DEBUG", Line("35", "DEBUG", "d 1")},
      {"INFO", Line("34", "INFO", "i 2")},
      {"WARN", Line("33", "WARN", "w 3")},
      {"ERROR", Line("31", "ERROR", "e 4")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    for (const char* v : kVars) ::unsetenv(v);
    for (const auto& [k, v] : c.env) ::setenv(k, v, 1);
    ::setenv("NORV_LOG_OUTPUT", (dir / "out.log").c_str(), 1);
    auto log = Default(c.debug_arg);
    testing::internal::CaptureStderr();
    LogAll(*log);
    std::string err = testing::internal::GetCapturedStderr();
    std::string want;
    for (const char* level : c.levels) want += expected.at(level);
    EXPECT_TRUE(std::regex_match(ReadFile(dir / "out.log"), std::regex(want)))
        << ReadFile(dir / "out.log");
    EXPECT_TRUE(std::regex_match(err, std::regex(want))) << err;
  }
}

TEST_F(NetLogTest, OutputNameIsLowerCased) {
  TempDir dir;
  ::setenv("NORV_LOG_OUTPUT", (dir / "Net.LOG").c_str(), 1);
  auto log = Default();
  testing::internal::CaptureStderr();
  log->Errorf("{}connection is closed, err={}", "\033[36m[network:client]\033[0m ", "eof");
  testing::internal::GetCapturedStderr();
  EXPECT_TRUE(std::regex_match(
      ReadFile(dir / "net.log"),
      std::regex(Line("31", "ERROR",
                      "\x1b\\[36m\\[network:client\\]\x1b\\[0m connection is closed, err=eof"))))
      << ReadFile(dir / "net.log");
  EXPECT_FALSE(fs::exists(dir / "Net.LOG"));
}

TEST_F(NetLogTest, ErrorCopyHoldsErrorLinesOnly) {
  TempDir dir;
  ::setenv("NORV_LOG_ERROR_OUTPUT", (dir / "Errors.log").c_str(), 1);
  ::setenv("NORV_LOG_LEVEL", "debug", 1);
  auto first = Default();
  auto second = Default();
  testing::internal::CaptureStderr();
  first->Warnf("not copied");
  first->Errorf("one {}", 1);
  second->Errorf("two {}", 2);
  first->Infof("not copied");
  testing::internal::GetCapturedStderr();
  EXPECT_TRUE(
      std::regex_match(ReadFile(dir / "errors.log"),
                       std::regex(Line("31", "ERROR", "one 1") + Line("31", "ERROR", "two 2"))))
      << ReadFile(dir / "errors.log");
}

TEST_F(NetLogTest, SettersAndTheFirstLogCall) {
  struct Case {
    const char* name;
    Level level;
    std::vector<const char*> levels;
  };
  const Case cases[] = {
      {"NoLevel", kNoLevel, {"ERROR"}},
      {"Disabled", kDisabled, {"ERROR"}},
      {"zero", Level(0), {"ERROR"}},
      {"Warn", kWarnLevel, {"WARN", "ERROR"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto log = New();
    log->SetLevel(kDebugLevel);
    log->SetLevel(c.level);
    log->Output(dir / "out.log");
    log->Output("");  // keeps the file
    testing::internal::CaptureStderr();
    LogAll(*log);
    // Fixed by the first log call: none of these has any effect.
    log->SetLevel(kDebugLevel);
    log->Output(dir / "other.log");
    log->ErrorOutput(dir / "copy.log");
    log->Debugf("late");
    log->Errorf("late");
    testing::internal::GetCapturedStderr();
    std::string text = ReadFile(dir / "out.log");
    EXPECT_EQ(text.find("DEBUG"), std::string::npos) << text;
    for (const char* level : c.levels) EXPECT_NE(text.find(level), std::string::npos) << level;
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), static_cast<long>(c.levels.size()) + 1);
    EXPECT_FALSE(fs::exists(dir / "other.log"));
    EXPECT_FALSE(fs::exists(dir / "copy.log"));
  }
}

TEST_F(NetLogTest, PrintfAlwaysWrites) {
  auto log = New();  // error level
  testing::internal::CaptureStderr();
  log->Printf("{}[{}] is reconnecting to NORV-MQ {}...", "client", "id", "127.0.0.1:9000");
  log->Printf("ends with newline\n");
  Printf("library-wide {}", 7);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(std::regex_match(
      err,
      std::regex(std::string(kTime) +
                 "\tclient\\[id\\] is reconnecting to NORV-MQ 127\\.0\\.0\\.1:9000\\.\\.\\.\n" +
                 kTime + "\tends with newline\n" + kTime + "\tlibrary-wide 7\n")))
      << err;
}

TEST_F(NetLogTest, LibraryWideLoggerWritesErrorsToStderr) {
  testing::internal::CaptureStderr();
  Errorf("generated id err={}", base::Error::New("no entropy").message());
  Debugf("hidden unless NORV_ENABLE_DEBUG was true at start");
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(
      std::regex_search(err, std::regex(Line("31", "ERROR", "generated id err=no entropy"))))
      << err;
}

TEST_F(NetLogTest, UnopenableOutputIsReportedAndStderrKept) {
  TempDir dir;
  auto log = New();
  log->Output(dir / "missing/dir/out.log");
  testing::internal::CaptureStderr();
  log->Errorf("still here");
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(std::regex_match(
      err, std::regex(std::string(kTime) + " open log output .*missing/dir/out.log: .*\n" +
                      Line("31", "ERROR", "still here"))))
      << err;
}

TEST_F(NetLogTest, FirstCallsFromManyThreadsBuildOnce) {
  TempDir dir;
  std::vector<std::string> seen;
  std::mutex seen_mu;
  auto log = New({[&](Level level, std::string_view msg) {
    std::lock_guard lock(seen_mu);
    seen.emplace_back(msg);
  }});
  log->Output(dir / "out.log");
  log->ErrorOutput(dir / "copy.log");
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  testing::internal::CaptureStderr();
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      ready++;
      while (ready.load() < 8) {
      }
      for (int i = 0; i < 25; ++i) log->Errorf("t{} i{}", t, i);
    });
  }
  for (auto& t : threads) t.join();
  testing::internal::GetCapturedStderr();
  for (const char* name : {"out.log", "copy.log"}) {
    std::string text = ReadFile(dir / name);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 200) << name;
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(FormatTest, TypeNames) {
  EXPECT_EQ(TypeName(base::Error::New("x")), "norv::base::Error");
  EXPECT_EQ(TypeName(42), "int");
  struct Base {
    virtual ~Base() = default;
  };
  struct Derived : Base {};
  Derived d;
  const Base& b = d;
  EXPECT_NE(TypeName(b).find("Derived"), std::string::npos) << TypeName(b);
}

}  // namespace
}  // namespace norv::network::log
