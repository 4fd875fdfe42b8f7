/*
 * Builds loggers from option calls, logs through them into real files in a temporary directory,
 * and compares what landed there with full-line regular expressions. A test takes a directory,
 * builds a logger over it, writes entries and reads the files back through a helper that flushes
 * the writers first. The level table and the current logger belong to the whole process, not to
 * one logger, so the test of the unfilled table depends on running before any construction.
 * Streams are captured where console output or write errors matter, and the fatal case runs in a
 * child process.
 */
#include "filedock/logging/logger.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "norv/rotate/rotating_writer.h"

namespace {

namespace fs = std::filesystem;
using filedock::logging::Level;

// A fresh directory for one test, removed with everything in it. Declare it before the loggers
// that write into it, so that they are destroyed first.
class TempDir {
 public:
  TempDir() {
    // mkdtemp overwrites the six X characters in place and creates the directory, so the template
    // has to be a mutable string. The testing:: qualifier picks the GoogleTest function and not
    // this class.
    std::string tmpl = testing::TempDir() + "logger_XXXXXX";
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    // Rotation work may still be running on other threads. It has to end before the tree is
    // removed, or it could touch files while remove_all walks the directory.
    norv::rotate::WaitForBackgroundWork();
    fs::remove_all(path_);
  }
  // Gives a plain string, and / binds tighter than +, so dir / "app-" + level + ".log" first joins
  // the directory with "app-" and then appends the rest.
  std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// What reached `path` (buffered lines included).
std::string ReadFile(const std::string& path) {
  norv::rotate::FlushAllWriters();
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  // A file that could not be opened adds nothing here, so a missing log comes back as an empty
  // string and fails the caller's comparison instead of throwing.
  ss << in.rdbuf();
  return ss.str();
}

// Checks the shape alone: nineteen characters of date and time, a dot and three digits for the
// milliseconds. It has no capture groups, so it can be spliced into longer patterns.
const char* const kTimeRe = R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3})";

// Must stay the first test of this file: the table is empty until the
// first construction (each test runs in a process of its own under ctest).
TEST(LoggerTest, LevelTableIsFilledByConstruction) {
  // With no table to look in, even "error" falls back to the info level. Building a logger before
  // this line would make the second check fail.
  EXPECT_EQ(filedock::logging::LogLevel("debug"), filedock::logging::kInfoLevel);
  EXPECT_EQ(filedock::logging::LogLevel("error"), filedock::logging::kInfoLevel);
  TempDir dir;
  filedock::logging::NewLogger(filedock::logging::SetPath(dir.path()));
  // The last two rows are names the table lacks: lookup is case-sensitive, so "DEBUG" gives 0 like
  // the unknown "verbose", and not the -1 of "debug".
  const std::pair<const char*, int> rows[] = {{"debug", -1}, {"info", 0},   {"warn", 1},
                                              {"error", 2},  {"dpanic", 3}, {"panic", 4},
                                              {"fatal", 5},  {"DEBUG", 0},  {"verbose", 0}};
  for (const auto& [name, level] : rows)
    EXPECT_EQ(filedock::logging::LogLevel(name), level) << name;
}

TEST(LoggerTest, OptionsAndFileNames) {
  TempDir dir;
  auto log = filedock::logging::NewLogger(
      filedock::logging::SetPath(dir.path()), filedock::logging::SetPrefix("svc"),
      filedock::logging::SetErrorFileSuffix("e.txt"), filedock::logging::SetWarnFileSuffix("w.txt"),
      filedock::logging::SetInfoFileSuffix("i.txt"), filedock::logging::SetDebugFileSuffix("d.txt"),
      filedock::logging::SetLevel(filedock::logging::kWarnLevel), filedock::logging::SetMaxSize(5),
      filedock::logging::SetMaxBackups(3), filedock::logging::SetMaxAge(2),
      filedock::logging::SetDevelopment(true));
  const filedock::logging::Options& o = log.Opts();
  EXPECT_EQ(o.Path, dir.path());
  EXPECT_EQ(o.Level, filedock::logging::kWarnLevel);
  EXPECT_EQ(o.MaxSize, 5);
  EXPECT_EQ(o.MaxBackups, 3);
  EXPECT_EQ(o.MaxAge, 2);
  EXPECT_TRUE(o.Development);
  // A name is the path, a slash, the prefix, a hyphen and the suffix of the level, so "svc" and
  // "e.txt" give "svc-e.txt".
  EXPECT_EQ(log.FileName(filedock::logging::kErrorLevel), dir / "svc-e.txt");
  EXPECT_EQ(log.FileName(filedock::logging::kWarnLevel), dir / "svc-w.txt");
  EXPECT_EQ(log.FileName(filedock::logging::kInfoLevel), dir / "svc-i.txt");
  EXPECT_EQ(log.FileName(filedock::logging::kDebugLevel), dir / "svc-d.txt");
  // The fatal level has no file of its own, which shows as an empty name.
  EXPECT_EQ(log.FileName(filedock::logging::FatalLevel), "");

  // An empty path is kept: the files lie at the file-system root.
  auto root = filedock::logging::NewLogger(filedock::logging::SetPath(""));
  // The slash is added even after an empty path. Only the names are asked for here; logging
  // through this logger would write at the root.
  EXPECT_EQ(root.FileName(filedock::logging::kErrorLevel), "/app-error.log");
  EXPECT_EQ(root.FileName(filedock::logging::kDebugLevel), "/app-debug.log");

  // Defaults.
  filedock::logging::Options d =
      filedock::logging::NewLogger(filedock::logging::SetPath(dir.path())).Opts();
  // These options are held as a copy, because the logger they came from was a temporary that ended
  // with its statement.
  EXPECT_EQ(d.Prefix, "app");
  EXPECT_EQ(d.Level, filedock::logging::kDebugLevel);
  EXPECT_EQ(d.MaxSize, 100);
  EXPECT_EQ(d.MaxBackups, 60);
  EXPECT_EQ(d.MaxAge, 30);
  EXPECT_FALSE(d.Development);
}

TEST(LoggerTest, DefaultPathIsLogsUnderWorkingDirectory) {
  TempDir dir;
  fs::path old = fs::current_path();
  fs::current_path(dir.path());
  auto log = filedock::logging::NewLogger();
  // The working directory is shared by the whole process, so it is put back at once. The entries
  // below must still land in the temporary directory, which shows that the default path was fixed
  // when the logger was built.
  fs::current_path(old);
  EXPECT_EQ(log.Opts().Path, dir.path() + "/logs/");
  // The default path ends in a slash and the join adds another. The system treats the two as one,
  // so the single-slash names read below open the same files.
  EXPECT_EQ(log.FileName(filedock::logging::kErrorLevel), dir.path() + "/logs//app-error.log");
  log.Error("e");
  log.Warn("w");
  log.Info("i");
  log.Debug("d");
  for (const char* level : {"error", "warn", "info", "debug"}) {
    std::string text = ReadFile(dir / "logs/app-" + level + ".log");
    EXPECT_TRUE(text.starts_with(std::string(R"({"level":")") + level + "\"")) << text;
  }
}

TEST(LoggerTest, RoutesEachLevelToItsOwnFile) {
  // One threshold with the levels that should pass it. Raising min by one step takes one file
  // away, down to none at the fatal level.
  struct Case {
    Level min;
    std::vector<const char*> written;  // files with one line; the others absent
  };
  const Case cases[] = {
      {filedock::logging::kDebugLevel, {"error", "warn", "info", "debug"}},
      {filedock::logging::kInfoLevel, {"error", "warn", "info"}},
      {filedock::logging::kWarnLevel, {"error", "warn"}},
      {filedock::logging::kErrorLevel, {"error"}},
      {filedock::logging::FatalLevel, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.min));
    TempDir dir;
    auto log = filedock::logging::NewLogger(filedock::logging::SetPath(dir.path()),
                                            filedock::logging::SetLevel(c.min));
    // Outside development mode nothing may reach the console, so both streams are captured around
    // the whole group of calls and must stay empty.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    log.Error("m-error");
    log.Warn("m-warn");
    log.Info("m-info");
    log.Debug("m-debug");
    // Must neither write a file nor end the test: the checks after it run for each threshold.
    log.DPanic("m-dpanic");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    for (const char* level : {"error", "warn", "info", "debug"}) {
      std::string path = dir / "app-" + level + ".log";
      // Both sides are C strings, so one is wrapped in a string_view to compare the text and not
      // the pointers.
      bool want = std::find_if(c.written.begin(), c.written.end(), [&](const char* w) {
                    return std::string_view(w) == level;
                  }) != c.written.end();
      // Existence is checked before ReadFile flushes this level's line, so the file has to be
      // there from the first write even if the line is still buffered.
      ASSERT_EQ(fs::exists(path), want) << level;
      if (!want) continue;
      std::string text = ReadFile(path);
      // Exactly one newline means that the entry arrived once and that no other level's entry was
      // routed here as well.
      EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
      EXPECT_NE(text.find(std::string("\"msg\":\"m-") + level + "\""), std::string::npos) << text;
    }
  }
}

// Entries are counted per level for the logger's whole family; levels the
// logger leaves out, and those that reach no file, are not.
TEST(LoggerTest, EntriesCountEachLevelAcrossChildrenAndCopies) {
  TempDir dir;
  auto log =
      filedock::logging::NewLogger(filedock::logging::SetPath(dir.path()),
                                   filedock::logging::SetLevel(filedock::logging::kInfoLevel));
  auto child = log.With(filedock::logging::String("k", "v"));
  const filedock::logging::Logger copy = child;
  log.Error("one");
  child.Error("two");
  copy.Error("three");
  copy.Warn("w");
  log.Info("i");
  log.Debug("left out");
  log.DPanic("written nowhere");
  // Errors: one each through log, child and copy make 3. The warning came through the copy alone
  // and the info entry through the parent alone, yet both count for the family.
  const std::pair<Level, std::uint64_t> rows[] = {{filedock::logging::kErrorLevel, 3},
                                                  {filedock::logging::kWarnLevel, 1},
                                                  {filedock::logging::kInfoLevel, 1},
                                                  {filedock::logging::kDebugLevel, 0},
                                                  {filedock::logging::DPanicLevel, 0}};
  for (const auto& [level, count] : rows) {
    // Asks the child, which did not log all of these itself, so the counters must be shared and
    // not kept per handle.
    EXPECT_EQ(child.Entries(level), count) << filedock::logging::LevelName(level);
  }
  EXPECT_EQ(filedock::logging::Logger().Entries(filedock::logging::kErrorLevel), 0u);
}

TEST(LoggerTest, ChildFieldsAndExactFileLine) {
  TempDir dir;
  auto log = filedock::logging::NewLogger(filedock::logging::SetPath(dir.path()));
  auto child = log.With(filedock::logging::String("component", "db"));
  auto grandchild = child.With(filedock::logging::Int("shard", 3));
  // Has to stay directly above the logging call: the expected caller line is this line plus one,
  // the line on which the call starts.
  int line = __LINE__ + 1;
  grandchild.Info("同步数据库表结构", filedock::logging::String("table", "file_manager"),
                  filedock::logging::Bool("ok", true));
  log.Info("plain");
  std::string text = ReadFile(dir / "app-info.log");
  // Fields come in a fixed order: those inherited through With, oldest first, then the call's own.
  // The second pattern has no fields at all, so With must leave the parent logger unchanged. The
  // line breaks inside the raw string match the end of each entry.
  std::regex want(
      std::string(R"(\{"level":"info","ts":")") + kTimeRe +
      R"(","caller":"logging/logger_test.cc:)" + std::to_string(line) +
      R"(","msg":"同步数据库表结构","component":"db","shard":3,"table":"file_manager","ok":true\}
\{"level":"info","ts":"[^"]+","caller":"logging/logger_test.cc:\d+","msg":"plain"\}
)");
  EXPECT_TRUE(std::regex_match(text, want)) << text;
  for (const char* other : {"error", "warn", "debug"}) {
    EXPECT_FALSE(fs::exists(dir / "app-" + other + ".log")) << other;
  }
}

TEST(LoggerTest, ErrorEntriesCarryStackTrace) {
  TempDir dir;
  auto log = filedock::logging::NewLogger(filedock::logging::SetPath(dir.path()));
  log.Error("启动错误", filedock::logging::Error(norv::base::Error::New("no config")));
  std::string text = ReadFile(dir / "app-error.log");
  // Inside JSON the stack's line breaks and tabs are escaped, so the pattern looks for a backslash
  // followed by n or t. The trace must contain the test body's function followed by its place in
  // this file.
  std::regex want(
      std::string(R"(\{"level":"error","ts":")") + kTimeRe +
      R"(","caller":"logging/logger_test.cc:\d+","msg":"启动错误","error":"no config","stacktrace":"[^"]*LoggerTest_ErrorEntriesCarryStackTrace_Test::TestBody\(\)\\n\\t[^"]*logger_test.cc:\d+[^"]*"\}
)");
  EXPECT_TRUE(std::regex_match(text, want)) << text;
}

TEST(LoggerTest, DevelopmentWritesConsoleLines) {
  TempDir dir;
  auto log = filedock::logging::NewLogger(filedock::logging::SetPath(dir.path()),
                                          filedock::logging::SetDevelopment(true));
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  int line = __LINE__ + 1;
  log.Info("hello", filedock::logging::String("k", "v"));
  log.Warn("careful");
  log.Error("bad", filedock::logging::Int("code", 5));
  // Info and warn entries go to standard output and errors to standard error, so each stream is
  // matched separately, in full.
  std::string out = testing::internal::GetCapturedStdout();
  std::string err = testing::internal::GetCapturedStderr();
  std::regex want_out(std::string(R"(\[)") + kTimeRe +
                      R"(\]	\[INFO\]	\[logging/logger_test.cc:)" + std::to_string(line) +
                      R"(\]	hello	\{"k": "v"\}
\[[^\]]+\]	\[WARN\]	\[logging/logger_test.cc:\d+\]	careful
)");
  EXPECT_TRUE(std::regex_match(out, want_out)) << out;
  // On the console the stack follows its entry as real lines, with a tab before each file
  // position. The last group spells out the newline because a dot does not match one in this regex
  // grammar.
  std::regex want_err(
      std::string(R"(\[)") + kTimeRe +
      R"(\]	\[ERROR\]	\[logging/logger_test.cc:\d+\]	bad	\{"code": 5\}
[^\n]*LoggerTest_DevelopmentWritesConsoleLines_Test::TestBody\(\)
	[^\n]*logger_test.cc:\d+
(.|\n)*
)");
  EXPECT_TRUE(std::regex_match(err, want_err)) << err;
  // The files get the entries too.
  EXPECT_TRUE(ReadFile(dir / "app-info.log").starts_with(R"({"level":"info")"));
  EXPECT_TRUE(ReadFile(dir / "app-error.log").starts_with(R"({"level":"error")"));
}

TEST(LoggerTest, FailedWritesAreReportedAndLoggingGoesOn) {
  TempDir dir;
  // A regular file stands where a directory would be needed, so creating "blocker/logs" must fail.
  // The temporary stream closes at the end of the statement.
  std::ofstream(dir / "blocker") << "x";
  auto broken = filedock::logging::NewLogger(filedock::logging::SetPath(dir / "blocker/logs"));
  auto big = filedock::logging::NewLogger(filedock::logging::SetPath(dir.path()),
                                          filedock::logging::SetMaxSize(1));
  testing::internal::CaptureStderr();
  broken.Info("lost");
  // The message alone is 1024 * 1024 = 1048576 bytes, exactly the limit that a maximum size of 1
  // gives, so the JSON around it pushes the line over.
  big.Info(std::string(1024 * 1024, 'x'));
  big.Info("kept");
  std::string err = testing::internal::GetCapturedStderr();
  // Exactly two reports in call order: the directory failure, then the oversized line. The "kept"
  // entry adds none, so one refused write does not spoil the next.
  std::regex want(std::string(kTimeRe) +
                  " write error: can't make directories for new logfile: [^\n]*\n" + kTimeRe +
                  " write error: write length \\d+ exceeds maximum file size 1048576\n");
  EXPECT_TRUE(std::regex_match(err, want)) << err;
  EXPECT_NE(ReadFile(dir / "app-info.log").find("\"msg\":\"kept\""), std::string::npos);
}

TEST(LoggerTest, FatalIsWrittenNowhereAndExits) {
  // The "threadsafe" death test runs this body again in a new process, so the
  // directory has a fixed name that the parent and the child both log to.
  const fs::path dir = fs::path(testing::TempDir()) / "logger_fatal_test";
  // Clears what an earlier run may have left. The child process runs this too, and exits inside
  // EXPECT_EXIT without reaching the checks below.
  fs::remove_all(dir);
  fs::create_directories(dir);
  auto log = filedock::logging::NewLogger(filedock::logging::SetPath(dir.string()));
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(log.Fatal("gone"), testing::ExitedWithCode(1), "");
  // Has to come before the next entry, so that anything found here could only stem from the fatal
  // call.
  EXPECT_TRUE(fs::is_empty(dir));
  log.Error("written");  // the same logger in this process does write there
  ASSERT_TRUE(log.Sync());
  EXPECT_FALSE(fs::is_empty(dir));
  fs::remove_all(dir);
  EXPECT_FALSE(filedock::logging::Logger().Enabled(filedock::logging::kErrorLevel));
  filedock::logging::Logger().Error("dropped");  // an empty logger writes nothing
}

TEST(LoggerTest, CurrentLoggerIsTheLastBuilt) {
  TempDir dir;
  auto first = filedock::logging::NewLogger(filedock::logging::SetPath(dir / "a"));
  auto second = filedock::logging::NewLogger(filedock::logging::SetPath(dir / "b"));
  // The first logger is still alive, so the current one is chosen by order of construction and not
  // by which loggers remain.
  EXPECT_EQ(filedock::logging::CurrentLogger().Opts().Path, dir / "b");
  filedock::logging::CurrentLogger().Warn("via current");
  EXPECT_TRUE(fs::exists(dir / "b/app-warn.log"));
  EXPECT_TRUE(second.Sync());
}

TEST(LoggerConcurrencyTest, LinesFromManyThreadsStayWhole) {
  TempDir dir;
  auto log = filedock::logging::NewLogger(filedock::logging::SetPath(dir.path()));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The thread number is captured by value because the loop changes it while threads run. The
    // logger is shared by reference and outlives them, as they are joined below.
    threads.emplace_back([&log, t] {
      auto child = log.With(filedock::logging::Int("thread", t));
      for (int i = 0; i < 300; ++i) child.Info("entry", filedock::logging::Int("i", i));
    });
  }
  for (auto& t : threads) t.join();
  std::istringstream lines(ReadFile(dir / "app-info.log"));
  // A line torn or mixed with another thread's would not match as a whole. The order of the lines
  // is left open, since the threads race.
  std::regex want(std::string(R"(\{"level":"info","ts":")") + kTimeRe +
                  R"(","caller":"logging/logger_test.cc:\d+","msg":"entry","thread":\d,"i":\d+\})");
  int count = 0;
  for (std::string line; std::getline(lines, line); ++count) {
    ASSERT_TRUE(std::regex_match(line, want)) << line;
  }
  // 4 threads with 300 entries each make 1200, so no line may be lost or doubled.
  EXPECT_EQ(count, 1200);
}

}  // namespace
