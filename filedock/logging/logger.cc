/*
 * Builds loggers over four rotating files, one per level from debug to error, and writes each
 * entry to the file of its own level. NewLogger fills a Core, which copies and children then
 * share, and publishes the logger as the current one. Log filters by level, counts, encodes into a
 * per-thread buffer and writes; in development mode it encodes again for the console. A logger
 * without a Core is valid and drops its entries.
 */
#include "filedock/logging/logger.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <mutex>

#include "filedock/logging/internal/core.h"
#include "filedock/logging/internal/encoder.h"
#include "norv/base/io.h"

namespace filedock::logging {
namespace internal {

std::string FileName(const Options& opts, const std::string& suffix) {
  return opts.Path + "/" + opts.Prefix + "-" + suffix;
}

}  // namespace internal

namespace {

constexpr std::int64_t kMegabyte = 1024 * 1024;

// Standard output or standard error; writes are serialised by a lock so
// lines from several threads never interleave.
class ConsoleWriter {
 public:
  explicit ConsoleWriter(int fd) : fd_(fd) {}
  void Write(std::string_view data) {
    std::lock_guard lock(mu_);
    norv::base::WriteAll(fd_, data);  // nowhere to report a console failure
  }

 private:
  int fd_;
  std::mutex mu_;
};

// Made at first use and kept for the life of the process.
ConsoleWriter& DebugConsole() {
  // Never deleted, so a write made while the process is exiting still finds a live object and
  // mutex.
  static ConsoleWriter* w = new ConsoleWriter(STDOUT_FILENO);
  return *w;
}
ConsoleWriter& ErrorConsole() {
  static ConsoleWriter* w = new ConsoleWriter(STDERR_FILENO);
  return *w;
}

// Guards Current(), which does no locking itself: hold this while using the reference it returns.
// Until NewLogger runs, it refers to a logger without a Core.
std::mutex current_mu;
Logger& Current() {
  static Logger* current = new Logger;
  return *current;
}

// Gives Opts() something to return by reference when the logger has no Core.
const Options& DefaultOptions() {
  static const Options* opts = new Options;
  return *opts;
}

// Levels without a file give -1, so check the result before using it as an index, unless Enabled
// has already accepted the level.
int FileIndexOf(Level level) {
  switch (level) {
    case kErrorLevel:
      return internal::kErrorFile;
    case kWarnLevel:
      return internal::kWarnFile;
    case kInfoLevel:
      return internal::kInfoFile;
    case kDebugLevel:
      return internal::kDebugFile;
    default:
      return -1;
  }
}

// Writes straight to standard error and not through Log, so a failing file cannot cause further
// failing writes.
void ReportWriteError(norv::rotate::TimePoint time, const norv::base::Error& error) {
  std::string line;
  norv::base::AppendTimeText(line, time);
  line.append(" write error: ");
  line.append(error.message());
  line.push_back('\n');
  ErrorConsole().Write(line);
}

std::string DefaultPath() {
  std::string cwd;
  // Given a null buffer, getcwd allocates the result, which must be released with free. If it
  // fails, the path becomes /logs/.
  if (char* dir = ::getcwd(nullptr, 0); dir != nullptr) {
    cwd = dir;
    std::free(dir);
  }
  return cwd + "/logs/";
}

norv::rotate::WriterOptions FileOptions(const Options& opts, const std::string& suffix) {
  norv::rotate::WriterOptions w;
  w.filename = internal::FileName(opts, suffix);
  // MaxSize counts megabytes: 100 becomes 104857600 bytes. Zero or less selects the writer's
  // default, and the division tests for overflow before the multiplication could happen.
  if (opts.MaxSize <= 0) {
    w.max_bytes = norv::rotate::kDefaultMaxBytes;
  } else if (opts.MaxSize > LLONG_MAX / kMegabyte) {
    w.max_bytes = LLONG_MAX;
  } else {
    w.max_bytes = opts.MaxSize * kMegabyte;
  }
  // Clamping before the cast keeps large values from wrapping: negative numbers become 0 and
  // anything above INT_MAX becomes INT_MAX.
  w.max_backups = static_cast<int>(std::clamp<std::int64_t>(opts.MaxBackups, 0, INT_MAX));
  w.max_age_days = static_cast<int>(std::clamp<std::int64_t>(opts.MaxAge, 0, INT_MAX));
  w.compress = true;
  w.local_time = true;
  // Lines are gathered in memory and reach the file within about 100 ms
  // (see RotatingWriter), which keeps a write call off the logging path.
  w.buffer_bytes = 64 * 1024;
  w.on_background_error = [](const norv::base::Error& error) {
    ReportWriteError(std::chrono::system_clock::now(), error);
  };
  return w;
}

// The encoding buffer of this thread, reused from entry to entry.
std::string& LineBuffer() {
  thread_local std::string buffer;
  // clear() keeps the capacity, so swapping with an empty string is what releases the memory left
  // by an unusually long entry. The returned reference is good until this thread's next call,
  // which empties the buffer.
  if (buffer.capacity() > 64 * 1024) std::string().swap(buffer);
  buffer.clear();
  return buffer;
}

}  // namespace

Logger NewLogger(std::vector<Option> options) {
  auto core = std::make_shared<internal::Core>();
  Options& opts = core->opts;
  // Set before the options run, so that an option can replace it.
  opts.Path = DefaultPath();
  for (const Option& option : options) {
    if (option) option(opts);
  }
  // The order must match FileIndex, since the loop position becomes the file's index. The suffixes
  // are read only after all options have been applied.
  const std::string* suffixes[4] = {&opts.ErrorFileSuffix, &opts.WarnFileSuffix,
                                    &opts.InfoFileSuffix, &opts.DebugFileSuffix};
  for (int i = 0; i < 4; ++i) {
    core->files[i] =
        std::make_unique<norv::rotate::RotatingWriter>(FileOptions(opts, *suffixes[i]));
  }
  // Make the process-wide console writers before anyone logs.
  DebugConsole();
  ErrorConsole();
  Logger logger;
  logger.core_ = std::move(core);
  {
    std::lock_guard lock(current_mu);
    // Replaces the current logger for later callers; loggers handed out earlier keep their own
    // Core.
    Current() = logger;
  }
  internal::FillLevelTable();
  return logger;
}

// Returns a copy made under the lock, so a later NewLogger does not change the logger the caller
// holds.
Logger CurrentLogger() {
  std::lock_guard lock(current_mu);
  return Current();
}

// Log indexes its arrays without checking for -1, so this range test is what keeps out levels that
// have no file.
bool Logger::Enabled(Level level) const {
  return core_ != nullptr && level >= kDebugLevel && level <= kErrorLevel &&
         level >= core_->opts.Level;
}

norv::base::Status Logger::Sync() const {
  if (core_ == nullptr) return {};
  norv::base::Status result;
  for (const auto& file : core_->files) {
    // A failure does not stop the loop: if files 1 and 3 fail, all four are still synced and the
    // error of file 1 is returned.
    if (auto st = file->Sync(); !st && result) result = st;
  }
  return result;
}

const Options& Logger::Opts() const { return core_ != nullptr ? core_->opts : DefaultOptions(); }

std::string Logger::FileName(Level level) const {
  int index = FileIndexOf(level);
  if (core_ == nullptr || index < 0) return {};
  return core_->files[index]->options().filename;
}

std::uint64_t Logger::Entries(Level level) const {
  const int index = FileIndexOf(level);
  if (core_ == nullptr || index < 0) return 0;
  return core_->entries[index].load(std::memory_order_relaxed);
}

void Logger::Log(Level level, const Message& msg, std::span<const Field* const> fields) const {
  if (!Enabled(level)) return;
  // Counted before the write, so Entries() includes entries whose write failed.
  core_->entries[FileIndexOf(level)].fetch_add(1, std::memory_order_relaxed);
  internal::Entry entry{
      .level = level,
      .time = std::chrono::system_clock::now(),
      .caller_file = msg.location.file_name(),
      .caller_line = static_cast<unsigned>(msg.location.line()),
      .message = msg.text,
      .stack = {},
  };
  // The entry holds only a view, so this string must outlive both encodings.
  std::string stack;
  if (level >= kErrorLevel) {
    stack = internal::CaptureStack();
    entry.stack = stack;
  }
  // Encode without holding any lock; the writer locks only for the write.
  std::string& line = LineBuffer();
  internal::EncodeFileLine(line, entry, json_context_, fields);
  // A failed write is reported but not returned, and the console line is still written.
  if (auto st = core_->files[FileIndexOf(level)]->Write(line); !st) {
    ReportWriteError(entry.time, st.error());
  }
  if (core_->opts.Development) {
    // The buffer is reused for the console form, so this must come after the file write.
    line.clear();
    internal::EncodeConsoleLine(line, entry, console_context_, fields);
    (level == kErrorLevel ? ErrorConsole() : DebugConsole()).Write(line);
  }
}

// Fields are encoded once here, not at every entry, and in both forms because the separators
// differ. They follow those inherited from the parent, whose own context is unchanged.
Logger Logger::WithFields(std::span<const Field* const> fields) const {
  Logger child = *this;
  for (const Field* f : fields) {
    internal::AppendMember(child.json_context_, *f, false);
    internal::AppendMember(child.console_context_, *f, true);
  }
  return child;
}

void Logger::Die(Level level) {
  // Must come first: recent lines may still be in memory, and abort() runs no destructors or exit
  // handlers that could write them.
  norv::rotate::FlushAllWriters();
  if (level == PanicLevel) std::abort();
  std::exit(1);
}

}  // namespace filedock::logging
