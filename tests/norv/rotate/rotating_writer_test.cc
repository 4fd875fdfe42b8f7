#include "norv/rotate/rotating_writer.h"

#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace norv::rotate {
namespace {

namespace fs = std::filesystem;
using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::seconds;

class TempDir {
 public:
  TempDir() {
    std::string tmpl = testing::TempDir() + "rotate_XXXXXX";
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

std::string ReadFile(const std::string& path) {
  if (path.ends_with(".gz")) {
    gzFile gz = gzopen(path.c_str(), "rb");
    std::string out;
    char buf[4096];
    int n;
    while ((n = gzread(gz, buf, sizeof buf)) > 0) out.append(buf, n);
    gzclose(gz);
    return out;
  }
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// A settable clock, read by the writer and by its background clean-up.
class FakeClock {
 public:
  void Advance(std::chrono::nanoseconds d) { ns_ += d.count(); }
  std::function<TimePoint()> Fn() {
    return [this] { return TimePoint(std::chrono::nanoseconds(ns_.load())); };
  }

 private:
  // 2024-03-05 14:07:09.123 UTC.
  std::atomic<std::int64_t> ns_{(1709647629LL * 1000 + 123) * 1000 * 1000};
};

TEST(RotatingWriterTest, BackupNames) {
  TimePoint t = std::chrono::system_clock::from_time_t(1709647629) + milliseconds(7);
  // 1709647629 is 2024-03-05 14:07:09 UTC.
  EXPECT_EQ(BackupName("/var/log/x/app-error.log", t, false),
            "/var/log/x/app-error-2024-03-05T14-07-09.007.log");
  EXPECT_EQ(BackupName("plain", t, false), "plain-2024-03-05T14-07-09.007");
  EXPECT_EQ(BackupName("a.b/c.tar.gz", t, false), "a.b/c.tar-2024-03-05T14-07-09.007.gz");

  std::time_t secs = 1709647629;
  std::tm tm{};
  localtime_r(&secs, &tm);
  char local[64];
  std::strftime(local, sizeof local, "app-%Y-%m-%dT%H-%M-%S.007.log", &tm);
  EXPECT_EQ(BackupName("app.log", t, true), local);
}

TEST(RotatingWriterTest, OpensLazilyWithModes) {
  TempDir dir;
  mode_t old = ::umask(022);
  {
    RotatingWriter w({.filename = dir / "a/b/app.log"});
    EXPECT_FALSE(fs::exists(dir / "a"));
    ASSERT_TRUE(w.Write("one\n"));
    ASSERT_TRUE(w.Write("two\n"));
    EXPECT_TRUE(w.Sync());
  }
  ::umask(old);
  struct stat st;
  ASSERT_EQ(::stat((dir / "a/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0744u);
  ASSERT_EQ(::stat((dir / "a/b/app.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(ReadFile(dir / "a/b/app.log"), "one\ntwo\n");

  // A new writer appends to the existing file while it has room.
  RotatingWriter again({.filename = dir / "a/b/app.log"});
  ASSERT_TRUE(again.Write("three\n"));
  EXPECT_EQ(ReadFile(dir / "a/b/app.log"), "one\ntwo\nthree\n");
  WaitForBackgroundWork();
}

TEST(RotatingWriterTest, RefusesOversizedWritesAndDefaultsMaximum) {
  TempDir dir;
  RotatingWriter w({.filename = dir / "app.log", .max_bytes = 10});
  auto st = w.Write("01234567890");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "write length 11 exceeds maximum file size 10");
  EXPECT_FALSE(fs::exists(dir / "app.log"));
  EXPECT_TRUE(w.Write("0123456789"));

  RotatingWriter unlimited({.filename = dir / "other.log"});
  EXPECT_EQ(unlimited.max_bytes(), 100 * 1024 * 1024);
  WaitForBackgroundWork();
}

TEST(RotatingWriterTest, ReportsDirectoryThatCannotBeMade) {
  TempDir dir;
  std::ofstream(dir / "file") << "x";
  RotatingWriter w({.filename = dir / "file/sub/app.log"});
  auto st = w.Write("line\n");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("can't make directories for new logfile"))
      << st.error().message();
  WaitForBackgroundWork();
}

TEST(RotatingWriterTest, RotatesBeforeOverflowAndCompresses) {
  TempDir dir;
  FakeClock clock;
  RotatingWriter w({.filename = dir / "app-info.log",
                    .max_bytes = 20,
                    .compress = true,
                    .local_time = false,
                    .clock = clock.Fn()});
  std::string all;
  for (int i = 0; i < 7; ++i) {
    std::string line = "line " + std::to_string(i) + "\n";  // 7 bytes
    all += line;
    ASSERT_TRUE(w.Write(line));
    clock.Advance(seconds(1));
  }
  WaitForBackgroundWork();
  // Two lines fit in 20 bytes, so the third write rotates: 3 copies + active.
  EXPECT_EQ(Names(dir.path()),
            (std::vector<std::string>{"app-info-2024-03-05T14-07-11.123.log.gz",
                                      "app-info-2024-03-05T14-07-13.123.log.gz",
                                      "app-info-2024-03-05T14-07-15.123.log.gz", "app-info.log"}));
  std::string joined;
  for (const auto& name : Names(dir.path())) joined += ReadFile(dir / name);
  // The active file sorts last and holds the newest line.
  EXPECT_EQ(joined, all);
  EXPECT_EQ(ReadFile(dir / "app-info.log"), "line 6\n");
}

TEST(RotatingWriterTest, RotationsInOneMillisecondKeepEveryCopy) {
  TempDir dir;
  FakeClock clock;
  RotatingWriter w({.filename = dir / "x.log", .local_time = false, .clock = clock.Fn()});
  ASSERT_TRUE(w.Write("a"));
  ASSERT_TRUE(w.Rotate());
  ASSERT_TRUE(w.Write("b"));
  ASSERT_TRUE(w.Rotate());
  WaitForBackgroundWork();
  EXPECT_EQ(Names(dir.path()),
            (std::vector<std::string>{"x-2024-03-05T14-07-09.123.log",
                                      "x-2024-03-05T14-07-09.124.log", "x.log"}));
  EXPECT_EQ(ReadFile(dir / "x-2024-03-05T14-07-09.123.log"), "a");
  EXPECT_EQ(ReadFile(dir / "x-2024-03-05T14-07-09.124.log"), "b");
}

TEST(RotatingWriterTest, CleansUpByCountAndAge) {
  struct Case {
    const char* name;
    int max_backups;
    int max_age_days;
    std::vector<std::string> kept;  // rotated copies left, besides x.log
  };
  // Rotated copies present before the writer opens the file: stamps 1, 3,
  // 10 and 40 days before the clock; one of them already compressed.
  const std::vector<std::string> old = {
      "x-2024-03-04T14-07-09.123.log", "x-2024-03-02T14-07-09.123.log.gz",
      "x-2024-02-24T14-07-09.123.log", "x-2024-01-25T14-07-09.123.log"};
  const Case cases[] = {
      {"no limits", 0, 0, old},        {"count", 2, 0, {old[0], old[1]}},
      {"age", 0, 7, {old[0], old[1]}}, {"count and age", 1, 30, {old[0]}},
      {"age keeps all", 0, 50, old},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    for (const auto& name : old) std::ofstream(dir / name) << "old";
    std::ofstream(dir / "unrelated-2020-01-01T00-00-00.000.log") << "keep";
    std::ofstream(dir / "x-notastamp.log") << "keep";
    FakeClock clock;
    RotatingWriter w({.filename = dir / "x.log",
                      .max_backups = c.max_backups,
                      .max_age_days = c.max_age_days,
                      .local_time = false,
                      .clock = clock.Fn()});
    ASSERT_TRUE(w.Write("new\n"));
    WaitForBackgroundWork();
    std::vector<std::string> want = c.kept;
    want.push_back("unrelated-2020-01-01T00-00-00.000.log");
    want.push_back("x-notastamp.log");
    want.push_back("x.log");
    std::sort(want.begin(), want.end());
    EXPECT_EQ(Names(dir.path()), want);
  }
}

TEST(RotatingWriterTest, AgeLimitReadsLocalStamps) {
  TempDir dir;
  TimePoint now = std::chrono::system_clock::now();
  std::string fresh = "x-" + base::BackupStamp(now - hours(24 * 6 + 23), true) + ".log";
  std::string stale = "x-" + base::BackupStamp(now - hours(24 * 7 + 1), true) + ".log";
  std::ofstream(dir / fresh) << "old";
  std::ofstream(dir / stale) << "old";
  RotatingWriter w({.filename = dir / "x.log", .max_age_days = 7});
  ASSERT_TRUE(w.Write("new\n"));
  WaitForBackgroundWork();
  EXPECT_EQ(Names(dir.path()), (std::vector<std::string>{fresh, "x.log"}));
}

TEST(RotatingWriterTest, CountLimitAppliesAfterRotation) {
  TempDir dir;
  FakeClock clock;
  RotatingWriter w({.filename = dir / "x.log",
                    .max_bytes = 4,
                    .max_backups = 2,
                    .compress = true,
                    .local_time = false,
                    .clock = clock.Fn()});
  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE(w.Write(std::to_string(i) + "abc"));
    clock.Advance(hours(1));
    WaitForBackgroundWork();
  }
  // Each write after the first rotates, stamped with the clock at that time.
  EXPECT_EQ(Names(dir.path()),
            (std::vector<std::string>{"x-2024-03-05T18-07-09.123.log.gz",
                                      "x-2024-03-05T19-07-09.123.log.gz", "x.log"}));
  EXPECT_EQ(ReadFile(dir / "x-2024-03-05T19-07-09.123.log.gz"), "4abc");
  EXPECT_EQ(ReadFile(dir / "x.log"), "5abc");
}

TEST(RotatingWriterTest, BufferedWrites) {
  TempDir dir;
  FakeClock clock;
  {
    RotatingWriter w({.filename = dir / "x.log",
                      .max_bytes = 20,
                      .local_time = false,
                      .clock = clock.Fn(),
                      .buffer_bytes = 8});
    ASSERT_TRUE(w.Write("aaa\n"));
    EXPECT_EQ(ReadFile(dir / "x.log"), "");  // opened, nothing written yet
    ASSERT_TRUE(w.Sync());
    EXPECT_EQ(ReadFile(dir / "x.log"), "aaa\n");
    ASSERT_TRUE(w.Write("bbb\n"));
    ASSERT_TRUE(w.Write("ccccc\n"));  // does not fit the buffer: bbb goes out
    EXPECT_EQ(ReadFile(dir / "x.log"), "aaa\nbbb\n");
    ASSERT_TRUE(w.Write("dddddddddd\n"));  // larger than the buffer, past 20 bytes
    EXPECT_EQ(ReadFile(dir / "x-2024-03-05T14-07-09.123.log"), "aaa\nbbb\nccccc\n");
    EXPECT_EQ(ReadFile(dir / "x.log"), "dddddddddd\n");
    ASSERT_TRUE(w.Write("e\n"));
  }
  // Destroying the writer flushes it.
  EXPECT_EQ(ReadFile(dir / "x.log"), "dddddddddd\ne\n");

  // The process-wide flusher hands lines over without any call.
  RotatingWriter w({.filename = dir / "y.log", .buffer_bytes = 1024});
  ASSERT_TRUE(w.Write("later\n"));
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (ReadFile(dir / "y.log").empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(ReadFile(dir / "y.log"), "later\n");
  WaitForBackgroundWork();
}

TEST(RotatingWriterTest, ConcurrentWritersLoseNoLines) {
  TempDir dir;
  RotatingWriter w({.filename = dir / "x.log", .max_bytes = 1000});
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&w, t] {
      for (int i = 0; i < 200; ++i) ASSERT_TRUE(w.Write(fmt::format("{}-{:04d}\n", t, i)));
    });
  }
  for (auto& t : threads) t.join();
  WaitForBackgroundWork();
  std::size_t lines = 0;
  for (const auto& name : Names(dir.path())) {
    std::string text = ReadFile(dir / name);
    EXPECT_LE(text.size(), 1000u);
    lines += std::count(text.begin(), text.end(), '\n');
  }
  EXPECT_EQ(lines, 800u);
}

}  // namespace
}  // namespace norv::rotate
