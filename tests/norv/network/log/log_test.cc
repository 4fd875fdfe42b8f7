/*
 * Checks loggers by what comes out of them: a test builds one, logs through it, and matches files,
 * captured standard error or a recording sink against patterns. Loggers from Default and New
 * collect settings until their first log call and write coloured lines to standard error and an
 * optional file. Those from NewLogger take their options at once, can write to a sink in place of
 * standard error, and obey later level changes. The environment and standard error belong to the
 * whole process, so the fixture clears the variables around its tests and a capture must start
 * before the output it should see.
 */
#include "norv/network/log/log.h"

#include <sys/stat.h>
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

// Timestamps change on every run, so lines are matched by pattern. Expected text built around this
// is itself a regular expression, and dots, brackets and the like in messages must be escaped.
const char* const kTime = R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3})";

// A fresh lower-case directory (file names from the environment are
// lower-cased).
class TempDir {
 public:
  // The process id keeps parallel test processes apart, and the counter keeps directories within
  // one process apart.
  TempDir() {
    static std::atomic<int> counter{0};
    path_ = testing::TempDir() + "netlog_" + std::to_string(::getpid()) + "_" +
            std::to_string(counter++);
    fs::create_directories(path_);
  }
  // Background work of the rotating writer may still touch files here, so it has to finish before
  // the directory is removed.
  ~TempDir() {
    rotate::WaitForBackgroundWork();
    fs::remove_all(path_);
  }
  // Returns a string, not a filesystem path, so that the result can go straight to setenv and to
  // the logger's setters.
  std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

// A file that can't be opened reads as empty text, so a missing log shows up as a failed match and
// not as an exception.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

const char* const kVars[] = {"NORV_ENABLE_DEBUG", "NORV_LOG_FORMAT", "NORV_LOG_LEVEL",
                             "NORV_LOG_OUTPUT", "NORV_LOG_ERROR_OUTPUT"};

// Clearing before each test keeps the developer's shell from changing results; clearing after it
// keeps one test's settings from reaching the next.
class NetLogTest : public testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : kVars) ::unsetenv(v);
  }
  void TearDown() override {
    for (const char* v : kVars) ::unsetenv(v);
  }
};

// Only the level name is coloured, between two tabs. The message is inserted as a pattern, so
// callers escape it themselves.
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

// Only 1 to 4 have names. The two special values sit at the top of the byte range, 254 and 255,
// and print as empty text like other values outside the names.
TEST(LevelTest, Strings) {
  const std::pair<int, const char*> cases[] = {{1, "DEBUG"}, {2, "INFO"}, {3, "WARN"}, {4, "ERROR"},
                                               {0, ""},      {5, ""},     {254, ""},   {255, ""}};
  for (const auto& [value, text] : cases) {
    EXPECT_EQ(Level(static_cast<std::uint8_t>(value)).String(), text) << value;
  }
  EXPECT_EQ(kNoLevel.value(), 254);
  EXPECT_EQ(kDisabled.value(), 255);
}

// Level names are matched without regard to case, but an unknown one such as "warning" falls back
// to error level. The debug switch is stricter: "true" works and "TRUE" does not. Asking for json
// leaves the line layout as it is.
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
    // The rows share one process environment, so without this a variable set by one row would
    // still hold in the next.
    for (const char* v : kVars) ::unsetenv(v);
    for (const auto& [k, v] : c.env) ::setenv(k, v, 1);
    ::setenv("NORV_LOG_OUTPUT", (dir / "out.log").c_str(), 1);
    auto log = Default(c.debug_arg);
    testing::internal::CaptureStderr();
    LogAll(*log);
    std::string err = testing::internal::GetCapturedStderr();
    std::string want;
    // The map is keyed by level and the list runs in the order LogAll writes. With regex_match the
    // whole text must fit, so an extra, missing or reordered line fails the row.
    for (const char* level : c.levels) want += expected.at(level);
    EXPECT_TRUE(std::regex_match(ReadFile(dir / "out.log"), std::regex(want)))
        << ReadFile(dir / "out.log");
    // Standard error receives the same lines as the file, colours included, although the capture
    // is not a terminal.
    EXPECT_TRUE(std::regex_match(err, std::regex(want))) << err;
  }
}

// The variable's value is lower-cased before the file is opened. Escape codes passed in as
// arguments reach the file untouched.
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
  // Two loggers share one error file. Neither may truncate it, so the lines of both must appear in
  // the order they were logged.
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

// For a logger from New, the no-level, disabled and zero values all end up as error level, so it
// can't be silenced this way.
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
    // The last call before logging decides. If the earlier debug level survived, the search for
    // DEBUG below would find a line.
    log->SetLevel(c.level);
    log->Output(dir / "out.log");
    log->Output("");  // keeps the file
    testing::internal::CaptureStderr();
    // The first call in here is a Debugf, which none of the rows writes, yet it is enough to fix
    // the settings.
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
    // The one extra line is the late Errorf: the warn row has WARN, ERROR and that one, three in
    // all. The late Debugf must add nothing.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), static_cast<long>(c.levels.size()) + 1);
    EXPECT_FALSE(fs::exists(dir / "other.log"));
    EXPECT_FALSE(fs::exists(dir / "copy.log"));
  }
}

// Printf ignores the level and prints no level column, just time, tab and message. A newline is
// added only where the message lacks one, so the second call doesn't leave a blank line.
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
  // A search, not a full match: the library-wide logger is shared by the process, and whether the
  // Debugf line shows depends on how that was started.
  EXPECT_TRUE(
      std::regex_search(err, std::regex(Line("31", "ERROR", "generated id err=no entropy"))))
      << err;
}

TEST_F(NetLogTest, UnopenableOutputIsReportedAndStderrKept) {
  TempDir dir;
  auto log = New();
  log->Output(dir / "missing/dir/out.log");
  testing::internal::CaptureStderr();
  // The capture begins after Output was called and still holds the complaint, so the file is
  // opened by this first log call. The failure costs only the file; the entry itself still reaches
  // standard error.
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
  // The hook runs on whichever thread is logging, so the test guards its own vector and doesn't
  // count on the logger to serialise hooks.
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
      // Spinning until all eight threads have arrived makes their first log calls collide, which
      // is the moment when the outputs are set up.
      while (ready.load() < 8) {
      }
      for (int i = 0; i < 25; ++i) log->Errorf("t{} i{}", t, i);
    });
  }
  for (auto& t : threads) t.join();
  testing::internal::GetCapturedStderr();
  for (const char* name : {"out.log", "copy.log"}) {
    std::string text = ReadFile(dir / name);
    // Eight threads with 25 entries each give 200 lines. Lines lost or doubled by a second setup
    // would change the count.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 200) << name;
  }
  EXPECT_EQ(seen.size(), 200u);
}

// Keeps what a logger hands it; fails the test when two calls overlap.
class RecordingSink final : public Sink {
 public:
  // The flag is tested before the mutex is taken. Inside the lock two overlapping calls would
  // simply queue, and the overlap this class looks for would stay hidden.
  void Write(Level level, std::string_view line) override {
    EXPECT_FALSE(writing_.exchange(true)) << "two lines at once";
    {
      std::lock_guard lock(mu_);
      levels_.push_back(level);
      text_.append(line);
    }
    writing_ = false;
  }
  // Returns a copy made under the lock, so the caller can compare it while other threads go on
  // logging.
  std::vector<Level> levels() {
    std::lock_guard lock(mu_);
    return levels_;
  }
  std::string text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  std::atomic<bool> writing_{false};
  std::mutex mu_;
  std::vector<Level> levels_;
  std::string text_;
};

// The uncoloured counterpart of Line: the same tabs and the same rule that the message is a
// pattern.
std::string PlainLine(const char* level, const std::string& msg) {
  return std::string(kTime) + "\t" + level + "\t" + msg + "\n";
}

// This is literal text to be logged. Patterns that expect it need their brackets escaped.
const char* const kClientPrefix = "\x1b[36m[network:client]\x1b[0m ";

// With a sink set, standard error stays empty, while a file given to Output still gets every line.
// Printf here counts as an INFO entry with a level column, unlike with New.
TEST_F(NetLogTest, NewLoggerWritesToItsSinkOnly) {
  TempDir dir;
  auto sink = std::make_shared<RecordingSink>();
  std::vector<std::string> hooked;
  auto log = NewLogger({.level = kDebugLevel,
                        .sink = sink,
                        .error_output = dir / "errors.log",
                        .hooks = {[&](Level, std::string_view msg) { hooked.emplace_back(msg); }}});
  log->Output(dir / "out.log");
  ::setenv("NORV_LOG_LEVEL", "error", 1);  // not read
  testing::internal::CaptureStderr();
  LogAll(*log);
  log->Printf("p {}\n", 5);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  const std::string want = PlainLine("DEBUG", "d 1") + PlainLine("INFO", "i 2") +
                           PlainLine("WARN", "w 3") + PlainLine("ERROR", "e 4") +
                           PlainLine("INFO", "p 5");
  EXPECT_TRUE(std::regex_match(sink->text(), std::regex(want))) << sink->text();
  EXPECT_EQ(sink->levels(),
            (std::vector{kDebugLevel, kInfoLevel, kWarnLevel, kErrorLevel, kInfoLevel}));
  EXPECT_TRUE(std::regex_match(ReadFile(dir / "out.log"), std::regex(want)))
      << ReadFile(dir / "out.log");
  EXPECT_TRUE(std::regex_match(ReadFile(dir / "errors.log"), std::regex(PlainLine("ERROR", "e 4"))))
      << ReadFile(dir / "errors.log");
  // Hooks get the bare message, without time, level or line end: "p 5\n" arrives as "p 5".
  EXPECT_EQ(hooked, (std::vector<std::string>{"d 1", "i 2", "w 3", "e 4", "p 5"}));
}

// Colour appears only on request: the automatic choice gives plain text for a sink and for
// standard error that is no terminal.
TEST_F(NetLogTest, NewLoggerColourChoice) {
  struct Case {
    const char* name;
    Colour colour;
    bool to_sink;
    bool coloured;
  };
  const Case cases[] = {
      {"auto with a sink", Colour::kAuto, true, false},
      {"auto on a standard error that is no terminal", Colour::kAuto, false, false},
      {"never", Colour::kNever, true, false},
      {"never on standard error", Colour::kNever, false, false},
      {"always", Colour::kAlways, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto sink = std::make_shared<RecordingSink>();
    testing::internal::CaptureStderr();  // before the logger looks at standard error
    auto log = NewLogger({.sink = c.to_sink ? sink : nullptr,
                          .colour = c.colour,
                          .error_output = dir / "errors.log"});
    // The tail tries a code with two parameters, one with none, and a lone escape character at the
    // very end. Plain output must drop all three along with the coloured prefix, while coloured
    // output keeps them.
    log->Errorf("{}connection is closed, err={}\x1b[1;4m\x1b[m\x1b", kClientPrefix, "eof");
    std::string err = testing::internal::GetCapturedStderr();
    const std::string line = c.to_sink ? sink->text() : err;
    EXPECT_EQ(c.to_sink ? err : sink->text(), "");
    // The error file follows the same colour choice as the main destination, so both hold the same
    // line.
    EXPECT_EQ(ReadFile(dir / "errors.log"), line);
    if (c.coloured) {
      EXPECT_TRUE(std::regex_match(
          line, std::regex(Line("31", "ERROR",
                                "\x1b\\[36m\\[network:client\\]\x1b\\[0m connection is closed, "
                                "err=eof\x1b\\[1;4m\x1b\\[m\x1b"))))
          << line;
    } else {
      EXPECT_TRUE(std::regex_match(
          line,
          std::regex(PlainLine("ERROR", "\\[network:client\\] connection is closed, err=eof"))))
          << line;
      EXPECT_EQ(line.find('\x1b'), std::string::npos) << line;
    }
  }
}

// Here disabled means silent, and Printf ranks as INFO, so warn level hides it. At info level
// LogAll gives three lines and Printf a fourth.
TEST_F(NetLogTest, NewLoggerLevelsHoldForPrintfAndDisabled) {
  struct Case {
    const char* name;
    Level level;
    std::vector<Level> written;  // of LogAll then a Printf
  };
  const Case cases[] = {
      {"disabled", kDisabled, {}},
      {"error", kErrorLevel, {kErrorLevel}},
      {"unknown means error", kNoLevel, {kErrorLevel}},
      {"warn hides Printf", kWarnLevel, {kWarnLevel, kErrorLevel}},
      {"info shows Printf", kInfoLevel, {kInfoLevel, kWarnLevel, kErrorLevel, kInfoLevel}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto sink = std::make_shared<RecordingSink>();
    int hooked = 0;
    auto log = NewLogger({.level = c.level,
                          .sink = sink,
                          .error_output = dir / "errors.log",
                          .hooks = {[&](Level, std::string_view) { ++hooked; }}});
    testing::internal::CaptureStderr();
    LogAll(*log);
    log->Printf("p");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(sink->levels(), c.written);
    // Hooks run for written entries only; a filtered one doesn't reach them.
    EXPECT_EQ(hooked, static_cast<int>(c.written.size()));
    // The error file doesn't exist while nothing has been written, so a disabled logger leaves no
    // empty file behind.
    EXPECT_EQ(fs::exists(dir / "errors.log"), !c.written.empty());
  }
}

TEST_F(NetLogTest, NewLoggerSetLevelHoldsAtOnce) {
  auto sink = std::make_shared<RecordingSink>();
  auto log = NewLogger({.sink = sink});
  log->Errorf("a");
  log->Infof("hidden");
  // The level is changed from another thread to show that it isn't tied to the one that logs. The
  // join orders the change before the next call, which makes the result certain.
  std::thread([&] { log->SetLevel(kInfoLevel); }).join();
  log->Infof("b");
  log->Printf("c");
  log->SetLevel(kDisabled);
  log->Errorf("hidden");
  log->Printf("hidden");
  // Disabling is not final: a later level brings the logger back. Of the nine log calls, four may
  // appear.
  log->SetLevel(kWarnLevel);
  log->Infof("hidden");
  log->Warnf("d");
  EXPECT_TRUE(
      std::regex_match(sink->text(), std::regex(PlainLine("ERROR", "a") + PlainLine("INFO", "b") +
                                                PlainLine("INFO", "c") + PlainLine("WARN", "d"))))
      << sink->text();
}

// The sink itself fails the test if two writes overlap, so the logger has to serialise them. Order
// between threads isn't fixed, so only the total is checked: 4 threads, 50 rounds, 2 lines each.
TEST_F(NetLogTest, NewLoggerLinesFromManyThreads) {
  auto sink = std::make_shared<RecordingSink>();
  auto log = NewLogger({.level = kInfoLevel, .sink = sink});
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        log->Errorf("t{} i{}", t, i);
        log->Printf("t{} p{}", t, i);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(sink->levels().size(), 400u);
}

TEST_F(NetLogTest, OpenFileSink) {
  TempDir dir;
  auto missing = OpenFileSink(dir / "missing/out.log");
  ASSERT_FALSE(missing.has_value());
  // The message must name the path, so that a reader can tell which file failed to open.
  EXPECT_NE(missing.error().message().find(dir / "missing/out.log"), std::string::npos)
      << missing.error().message();

  {
    // The temporary stream closes at the end of this statement, so the old line is in the file
    // before the sink opens it.
    std::ofstream(dir / "old.log") << "kept\n";
    auto sink = OpenFileSink(dir / "old.log");
    ASSERT_TRUE(sink.has_value()) << sink.error().message();
    // Both loggers are temporaries that share one sink. The second can still write after the first
    // is gone, and both append below the old content.
    NewLogger({.sink = *sink})->Errorf("e {}", 1);
    NewLogger({.sink = *sink})->Errorf("e {}", 2);
  }
  EXPECT_TRUE(std::regex_match(
      ReadFile(dir / "old.log"),
      std::regex("kept\n" + PlainLine("ERROR", "e 1") + PlainLine("ERROR", "e 2"))))
      << ReadFile(dir / "old.log");

  // The mask would hide permission bits that the sink asks for. It applies to the whole process,
  // so the old one is put back right after the file is made.
  const mode_t umask = ::umask(0);  // the mode as asked for
  auto made = OpenFileSink(dir / "new.log");
  ::umask(umask);
  ASSERT_TRUE(made.has_value()) << made.error().message();
  const fs::perms perms = fs::status(dir / "new.log").permissions();
  // Removes the bits of mode 0644 and expects nothing to be left. A narrower mode passes as well;
  // any execute bit or write access for others fails.
  EXPECT_EQ(perms & ~(fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                      fs::perms::others_read),
            fs::perms::none);
}

TEST(FormatTest, TypeNames) {
  EXPECT_EQ(TypeName(base::Error::New("x")), "norv::base::Error");
  EXPECT_EQ(TypeName(42), "int");
  struct Base {
    virtual ~Base() = default;
  };
  struct Derived : Base {};
  Derived d;
  // The virtual destructor makes the type polymorphic, so the name comes from the object and not
  // from the reference. Only part of it is compared, as a type local to a function has that
  // function in its full name.
  const Base& b = d;
  EXPECT_NE(TypeName(b).find("Derived"), std::string::npos) << TypeName(b);
}

}  // namespace
}  // namespace norv::network::log
