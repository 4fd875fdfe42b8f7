/*
 * Appends log data to one file and, when the next write would pass the size limit, renames that
 * file to a stamped copy and starts a new one. Write opens the file on first use, rotates if
 * needed, then buffers or writes through; rotation ends by queueing a clean-up job. A writer's
 * buffer, descriptor and size are shared with the flusher thread under the writer's mu_. Flushing
 * all writers takes the flusher's lock first and the writer's second, and other code must keep
 * that order.
 */
#include "norv/rotate/rotating_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "internal/backup_name.h"
#include "internal/cleanup.h"
#include "norv/base/io.h"
#include "norv/base/thread.h"

namespace norv::rotate {
namespace {

std::string ErrnoText(int err) { return std::strerror(err); }

// lstat does not follow links, so a dangling symlink also counts as taken and is not replaced by a
// rename.
bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

base::Status MakeDirs(const std::string& dir) {
  // Walk down the path creating each missing level with mode 0744.
  std::string path;
  std::size_t pos = 0;
  while (pos <= dir.size()) {
    std::size_t next = dir.find('/', pos);
    if (next == std::string::npos) next = dir.size();
    // Each prefix in turn: "a/b" gives "a", then "a/b". A leading slash gives an empty prefix,
    // which is skipped.
    path = dir.substr(0, next);
    pos = next + 1;
    if (path.empty()) continue;
    if (::mkdir(path.c_str(), 0744) != 0 && errno != EEXIST) {
      // Copied at once, since the formatting calls may change errno.
      int err = errno;
      return base::Fail(fmt::format("can't make directories for new logfile: mkdir {}: {}", path,
                                    ErrnoText(err)));
    }
  }
  struct stat st;
  // EEXIST above is also what mkdir reports for a plain file, so the final path is checked to be a
  // directory.
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return base::Fail(
        fmt::format("can't make directories for new logfile: {} is not a directory", dir));
  }
  return {};
}

// The buffered writers alive, flushed every 100 ms by a thread of their own
// and at process exit. Lives as long as the process.
class Flusher {
 public:
  static Flusher& Get() {
    static Flusher* flusher = new Flusher;
    return *flusher;
  }
  void Add(RotatingWriter* w) {
    std::lock_guard lock(mu_);
    writers_.insert(w);
  }
  void Remove(RotatingWriter* w) {
    std::lock_guard lock(mu_);
    writers_.erase(w);
  }
  template <typename F>
  void ForEach(F&& f) {
    std::lock_guard lock(mu_);
    for (RotatingWriter* w : writers_) f(w);
  }
  // False when no thread could be started for the flusher.
  bool running() const { return running_; }

 private:
  Flusher() {
    std::atexit([] { FlushAllWriters(); });
    // The thread's first call to Get waits until this constructor has finished, so it cannot see a
    // half-built Flusher.
    auto thread = base::StartThread([this] {
      for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        FlushAllWriters();
      }
    });
    if (thread) thread->detach();
    running_ = thread.has_value();
  }
  bool running_ = false;
  std::mutex mu_;
  std::set<RotatingWriter*> writers_;
};

}  // namespace

void FlushAllWriters() {
  Flusher::Get().ForEach([](RotatingWriter* w) {
    std::lock_guard lock(w->mu_);
    if (w->buffer_.empty()) return;
    // The callback runs with the flusher's lock held, so it must not create or destroy a buffered
    // writer: Add and Remove take the same lock.
    if (auto st = w->FlushLocked(); !st && w->options_.on_background_error) {
      w->options_.on_background_error(st.error());
    }
  });
}

// Shared between the writer and its queued job, so a clean-up can still run after the writer is
// destroyed.
struct RotatingWriter::CleanupState {
  WriterOptions options;
  std::atomic<bool> pending{false};
};

namespace {

// Without the flusher nothing would bound how long a line stays buffered:
// such a writer writes straight through.
WriterOptions UnbufferedWithoutFlusher(WriterOptions options) {
  // The flusher is asked for only when buffering is wanted, so creating an unbuffered writer does
  // not start its thread.
  if (options.buffer_bytes > 0 && !Flusher::Get().running()) options.buffer_bytes = 0;
  return options;
}

}  // namespace

RotatingWriter::RotatingWriter(WriterOptions options)
    : options_(UnbufferedWithoutFlusher(std::move(options))),
      max_bytes_(options_.max_bytes > 0 ? options_.max_bytes : kDefaultMaxBytes),
      cleanup_(std::make_shared<CleanupState>()) {
  cleanup_->options = options_;
  if (options_.buffer_bytes > 0) {
    buffer_.reserve(options_.buffer_bytes);
    Flusher::Get().Add(this);
  }
}

RotatingWriter::~RotatingWriter() {
  // Remove waits for a flush pass in progress; after it the flusher no longer reaches this writer,
  // and the last flush can do without mu_.
  if (options_.buffer_bytes > 0) Flusher::Get().Remove(this);
  (void)FlushLocked();
  if (fd_ >= 0) ::close(fd_);
}

TimePoint RotatingWriter::Now() const {
  return options_.clock ? options_.clock() : std::chrono::system_clock::now();
}

base::Status RotatingWriter::Write(std::string_view data) {
  std::lock_guard lock(mu_);
  if (static_cast<std::int64_t>(data.size()) > max_bytes_) {
    return base::Fail(
        fmt::format("write length {} exceeds maximum file size {}", data.size(), max_bytes_));
  }
  // With a limit of 100 and 90 bytes in the file, 10 more still fit and 11 cause a rotation.
  if (fd_ < 0) {
    if (auto st = OpenExistingOrNew(data.size()); !st) return st;
  } else if (size_ + static_cast<std::int64_t>(data.size()) > max_bytes_) {
    if (auto st = RotateLocked(); !st) return st;
  }
  // Counts buffered bytes as well, so the limit holds for what the file will contain after the
  // flush.
  size_ += static_cast<std::int64_t>(data.size());
  if (options_.buffer_bytes == 0) return WriteFd(data);
  if (buffer_.size() + data.size() > options_.buffer_bytes) {
    if (auto st = FlushLocked(); !st) return st;
  }
  // Data this large skips the buffer. Order is kept: had anything been buffered, the sum would
  // have passed the limit above and been flushed first.
  if (data.size() >= options_.buffer_bytes) return WriteFd(data);
  buffer_.append(data);
  return {};
}

base::Status RotatingWriter::WriteFd(std::string_view data) {
  if (!base::WriteAll(fd_, data)) {
    int err = errno;
    return base::Fail(fmt::format("write {}: {}", options_.filename, ErrnoText(err)));
  }
  return {};
}

// The buffer is emptied even when the write fails: those lines are lost.
base::Status RotatingWriter::FlushLocked() {
  if (buffer_.empty() || fd_ < 0) return {};
  auto st = WriteFd(buffer_);
  buffer_.clear();
  return st;
}

base::Status RotatingWriter::Sync() {
  std::lock_guard lock(mu_);
  return FlushLocked();
}

base::Status RotatingWriter::Rotate() {
  std::lock_guard lock(mu_);
  return RotateLocked();
}

base::Status RotatingWriter::OpenExistingOrNew(std::size_t incoming) {
  ScheduleCleanup();
  struct stat st;
  if (::stat(options_.filename.c_str(), &st) != 0) {
    // A missing directory is no error here, as OpenNew creates it; for ENOTDIR its MakeDirs gives
    // the more precise message.
    if (errno == ENOENT || errno == ENOTDIR) return OpenNew();
    int err = errno;
    return base::Fail(
        fmt::format("error getting log file info: stat {}: {}", options_.filename, ErrnoText(err)));
  }
  if (st.st_size + static_cast<std::int64_t>(incoming) > max_bytes_) {
    return RotateLocked();
  }
  int fd = ::open(options_.filename.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return OpenNew();  // unusable old file: start a new one
  fd_ = fd;
  // Starts from the existing length, so content from an earlier run counts towards the limit.
  size_ = st.st_size;
  return {};
}

base::Status RotatingWriter::OpenNew() {
  internal::NameParts parts = internal::SplitName(options_.filename);
  if (auto st = MakeDirs(parts.dir); !st) return st;
  mode_t mode = 0644;
  struct stat st;
  if (::stat(options_.filename.c_str(), &st) == 0) {
    mode = st.st_mode & 07777;
    // Never let a rotation overwrite an earlier copy made in the same
    // millisecond: move the stamp on until the name is free.
    TimePoint t = Now();
    std::string backup = BackupName(options_.filename, t, options_.local_time);
    // The ".gz" name is checked too, because compressing this copy later would truncate an older
    // archive of that name. If the stamp ending in .123 is taken, .124 is tried.
    while (Exists(backup) || Exists(backup + ".gz")) {
      t += std::chrono::milliseconds(1);
      backup = BackupName(options_.filename, t, options_.local_time);
    }
    if (::rename(options_.filename.c_str(), backup.c_str()) != 0) {
      int err = errno;
      return base::Fail(fmt::format("can't rename log file: rename {} {}: {}", options_.filename,
                                    backup, ErrnoText(err)));
    }
  }
  int fd = ::open(options_.filename.c_str(), O_CREAT | O_WRONLY | O_APPEND | O_CLOEXEC, mode);
  if (fd < 0) {
    int err = errno;
    return base::Fail(
        fmt::format("can't open new logfile: open {}: {}", options_.filename, ErrnoText(err)));
  }
  // Set only on success: after a failure fd_ stays negative, and the next Write tries to open the
  // file again.
  fd_ = fd;
  size_ = 0;
  return {};
}

base::Status RotatingWriter::RotateLocked() {
  // Flushed before the close, so buffered lines land in the old file, where size_ has already
  // counted them.
  auto flushed = FlushLocked();
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  auto st = OpenNew();
  ScheduleCleanup();
  // A flush error is reported ahead of OpenNew's result, even if the new file is open and usable.
  if (!flushed) return flushed;
  return st;
}

void RotatingWriter::ScheduleCleanup() {
  if (cleanup_->pending.exchange(true)) return;  // one is queued already
  internal::RunInBackground([state = cleanup_, clock = options_.clock] {
    // Cleared before the work starts, so that a rotation during the clean-up queues another;
    // cleared afterwards, that rotation's copy could be missed.
    state->pending.store(false);
    internal::CleanUp(state->options, clock ? clock() : std::chrono::system_clock::now());
  });
}

}  // namespace norv::rotate
