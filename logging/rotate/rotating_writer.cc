/*
 * Appends log data to a file and, when the next write would pass the size limit, renames the file
 * under a time-stamped name and starts a new one. Write opens the file on first use, rotates when
 * needed, then either writes to the descriptor or collects data in a buffer. One process-wide
 * thread flushes the buffered writers; another deletes and compresses old copies, working from
 * shared state instead of the writer, which may be gone by then. Locks are taken in one order: the
 * flusher's mutex, then a writer's.
 */
#include "logging/rotate/rotating_writer.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <deque>
#include <filesystem>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/thread.h"

namespace logging::rotate {
namespace {

namespace fs = std::filesystem;

std::string ErrnoText(int err) { return std::strerror(err); }

// The directory, the name without extension and the extension ("" or
// ".log") of a file path.
struct NameParts {
  std::string dir;
  std::string stem;
  std::string ext;
};

NameParts SplitName(std::string_view filename) {
  NameParts parts;
  std::string_view base = filename;
  if (auto slash = filename.rfind('/'); slash != std::string_view::npos) {
    parts.dir = std::string(filename.substr(0, slash));
    // A file directly under the root, such as "/app.log", leaves an empty directory part, which
    // has to become "/" again.
    if (parts.dir.empty()) parts.dir = "/";
    base = filename.substr(slash + 1);
  } else {
    parts.dir = ".";
  }
  // Only the last dot counts: "app.tar.log" gives the stem "app.tar" and the extension ".log".
  // Without a dot the extension is empty.
  auto dot = base.rfind('.');
  if (dot == std::string_view::npos) dot = base.size();
  parts.stem = std::string(base.substr(0, dot));
  parts.ext = std::string(base.substr(dot));
  return parts;
}

// Parses "2024-03-05T14-07-09.123"; false when `text` is not such a stamp.
bool ParseStamp(std::string_view text, bool local_time, TimePoint* out) {
  // kForm has 23 characters, so this check also keeps the loop's index inside it.
  if (text.size() != 23) return false;
  static constexpr char kForm[] = "dddd-dd-ddTdd-dd-dd.ddd";
  for (std::size_t i = 0; i < text.size(); ++i) {
    bool digit = text[i] >= '0' && text[i] <= '9';
    if (kForm[i] == 'd' ? !digit : text[i] != kForm[i]) return false;
  }
  auto num = [&](std::size_t pos, std::size_t len) {
    int v = 0;
    for (std::size_t i = pos; i < pos + len; ++i) v = v * 10 + (text[i] - '0');
    return v;
  };
  std::tm tm{};
  tm.tm_year = num(0, 4) - 1900;
  tm.tm_mon = num(5, 2) - 1;
  tm.tm_mday = num(8, 2);
  tm.tm_hour = num(11, 2);
  tm.tm_min = num(14, 2);
  tm.tm_sec = num(17, 2);
  // timegm reads the fields as UTC. For a local stamp the result is still wall-clock time, and the
  // offset has to be taken off below.
  std::time_t secs = timegm(&tm);
  if (local_time) {
    // The local offset at that moment (checked once more across a change of
    // offset); localtime_r, unlike mktime, does not re-read the time zone.
    std::tm local{};
    localtime_r(&secs, &local);
    std::time_t guess = secs - local.tm_gmtoff;
    localtime_r(&guess, &local);
    // The second offset is subtracted from the original value, not from guess, or it would count
    // twice. With an offset of 3600 seconds, 14:07:09 becomes 13:07:09 UTC.
    secs -= local.tm_gmtoff;
  }
  *out = std::chrono::system_clock::from_time_t(secs) +
         std::chrono::milliseconds(num(20, 3));
  return true;
}

// lstat does not follow links, so a dangling symbolic link still counts as a taken name.
bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

base::Status MakeDirs(const std::string& dir) {
  // Walk down the path creating each missing level with mode 0744.
  std::string path;
  std::size_t pos = 0;
  // For "/a/b" the prefixes are "", "/a" and "/a/b"; the empty one is skipped. EEXIST is accepted
  // at each level, so a directory that another process creates meanwhile does no harm.
  while (pos <= dir.size()) {
    std::size_t next = dir.find('/', pos);
    if (next == std::string::npos) next = dir.size();
    path = dir.substr(0, next);
    pos = next + 1;
    if (path.empty()) continue;
    if (::mkdir(path.c_str(), 0744) != 0 && errno != EEXIST) {
      int err = errno;
      return base::Fail(fmt::format("can't make directories for new logfile: mkdir {}: {}",
                                    path, ErrnoText(err)));
    }
  }
  // mkdir also reports EEXIST for a plain file, so the final path must be checked to be a
  // directory.
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return base::Fail(fmt::format("can't make directories for new logfile: {} is not a directory", dir));
  }
  return {};
}

// Gzips `src` into `src`.gz with the same permission bits, then removes
// `src`. On failure the partial copy is removed and `src` is kept.
bool CompressFile(const std::string& src) {
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  struct stat st;
  mode_t mode = 0644;
  if (::fstat(in, &st) == 0) mode = st.st_mode & 07777;
  std::string dst = src + ".gz";
  // O_TRUNC replaces whatever an interrupted earlier compression left under this name.
  int out = ::open(dst.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, mode);
  if (out < 0) {
    ::close(in);
    return false;
  }
  gzFile gz = gzdopen(out, "wb");
  bool ok = gz != nullptr;
  // After a successful gzdopen the descriptor belongs to gz and gzclose closes it; only on failure
  // must it be closed here.
  if (!ok) ::close(out);
  char buf[64 * 1024];
  while (ok) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    if (gzwrite(gz, buf, static_cast<unsigned>(n)) != n) ok = false;
  }
  // gzclose writes out the last compressed data, so a full disk may show up only here. The source
  // must not be removed before this has succeeded.
  if (gz != nullptr && gzclose(gz) != Z_OK) ok = false;
  ::close(in);
  if (!ok) {
    ::unlink(dst.c_str());
    return false;
  }
  return ::unlink(src.c_str()) == 0;
}

// Deletes and compresses the rotated copies of `options.filename`.
void CleanUp(const WriterOptions& options, TimePoint now) {
  // Copies are limited by number first, then by age, and only the survivors are compressed, so no
  // work goes into files about to be deleted.
  NameParts parts = SplitName(options.filename);
  std::string prefix = parts.stem + "-";
  struct Backup {
    TimePoint time;
    std::string name;  // file name inside the directory
  };
  std::vector<Backup> backups;
  std::error_code ec;
  // An error while reading the directory ends the scan; the copies found up to then are still
  // handled.
  for (fs::directory_iterator it(parts.dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    if (!it->is_regular_file(type_ec)) continue;
    std::string name = it->path().filename().string();
    if (!name.starts_with(prefix)) continue;
    std::string_view rest = std::string_view(name).substr(prefix.size());
    std::string gz_ext = parts.ext + ".gz";
    std::string_view stamp;
    // The compressed form is tested first because an empty extension matches any ending: for a log
    // named "app", ".gz" would otherwise stay in the stamp and the copy would be ignored.
    if (rest.ends_with(gz_ext)) {
      stamp = rest.substr(0, rest.size() - gz_ext.size());
    } else if (rest.ends_with(parts.ext)) {
      stamp = rest.substr(0, rest.size() - parts.ext.size());
    } else {
      continue;
    }
    TimePoint t;
    // The stamp tells copies from other files: next to "app.log", a file named "app-notes.log"
    // matches prefix and extension but is left alone.
    if (ParseStamp(stamp, options.local_time, &t)) backups.push_back({t, name});
  }
  // Newest first, as the count limit below needs. At equal times the longer ".gz" name precedes
  // its uncompressed twin.
  std::sort(backups.begin(), backups.end(), [](const Backup& a, const Backup& b) {
    return a.time != b.time ? a.time > b.time : a.name > b.name;
  });
  auto remove = [&](const Backup& b) { ::unlink((parts.dir + "/" + b.name).c_str()); };

  if (options.max_backups > 0 &&
      static_cast<std::size_t>(options.max_backups) < backups.size()) {
    // A copy and its compressed form count once.
    std::set<std::string> kept;
    std::vector<Backup> remaining;
    for (const Backup& b : backups) {
      std::string key = b.name;
      if (key.ends_with(".gz")) key.resize(key.size() - 3);
      // The set only grows, so once it passes the limit every older copy goes. With a limit of 2
      // and c.log, b.log.gz, b.log, a.log, its size runs 1, 2, 2, 3 and only a.log is removed.
      kept.insert(key);
      if (kept.size() > static_cast<std::size_t>(options.max_backups)) {
        remove(b);
      } else {
        remaining.push_back(b);
      }
    }
    backups = std::move(remaining);
  }
  if (options.max_age_days > 0) {
    TimePoint cutoff = now - std::chrono::hours(24) * options.max_age_days;
    std::vector<Backup> remaining;
    for (const Backup& b : backups) {
      // A copy exactly as old as the limit is kept.
      if (b.time < cutoff) {
        remove(b);
      } else {
        remaining.push_back(b);
      }
    }
    backups = std::move(remaining);
  }
  if (options.compress) {
    for (const Backup& b : backups) {
      // A failed compression leaves the plain copy in place, and a later clean-up tries it again.
      if (!b.name.ends_with(".gz")) CompressFile(parts.dir + "/" + b.name);
    }
  }
}

// The one background thread that runs clean-ups. It lives as long as the
// process: it is never joined and its state is never freed. Should no
// thread be had for it, each job runs on the thread that posts it.
class Worker {
 public:
  Worker() {
    // The other members are initialised before this body runs, so the thread may use them at once.
    // Run does not read inline_, which is set only after the thread has started.
    auto thread = base::StartThread([this] { Run(); });
    if (thread) thread->detach();
    inline_ = !thread;
  }

  void Post(std::function<void()> job) {
    // The job then runs while the posting writer still holds its mutex, so a job must not lock a
    // writer.
    if (inline_) {
      job();
      return;
    }
    std::lock_guard lock(mu_);
    jobs_.push_back(std::move(job));
    // Run and WaitIdle wait on the same condition variable; waking just one waiter could pick
    // WaitIdle and leave the job lying.
    cv_.notify_all();
  }

  void WaitIdle() {
    std::unique_lock lock(mu_);
    // busy_ covers the job that has left the queue but is still running.
    cv_.wait(lock, [&] { return jobs_.empty() && !busy_; });
  }

 private:
  void Run() {
    // Clean-up and compression give way to the threads that log.
    ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 10);
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return !jobs_.empty(); });
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      busy_ = true;
      // The job runs unlocked so that Post, called from a logging thread, does not wait for a
      // whole clean-up.
      lock.unlock();
      job();
      // Destroys what the job captured before the worker reports itself idle, and outside the
      // lock.
      job = nullptr;
      lock.lock();
      busy_ = false;
      cv_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  bool busy_ = false;
  bool inline_ = false;  // no thread: Post runs the job itself
};

Worker& TheWorker() {
  static Worker* worker = new Worker;
  return *worker;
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
  // Waits for a running ForEach to end, so after it returns no flush can still be using the
  // writer. The destructor relies on this.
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
    // Writes out lines still buffered at a normal exit, also when no flusher thread could be
    // started.
    std::atexit([] { FlushAllWriters(); });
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
    // The callback runs with the flusher's mutex held, so it must not create or destroy a buffered
    // writer: both would lock that mutex again.
    if (auto st = w->FlushLocked(); !st && w->options_.on_background_error) {
      w->options_.on_background_error(st.error());
    }
  });
}

// Owned jointly by the writer and its queued job, so the job can finish after the writer is
// destroyed. pending is true from queueing until the job starts.
struct RotatingWriter::CleanupState {
  WriterOptions options;
  std::atomic<bool> pending{false};
};

// "logs/app.log" becomes "logs/app-<stamp>.log", with the directory kept as written. The stamp
// must have the form ParseStamp accepts, or CleanUp will not recognise the copy.
std::string BackupName(std::string_view filename, TimePoint t, bool local_time) {
  NameParts parts = SplitName(filename);
  std::string dir = filename.find('/') == std::string_view::npos
                        ? std::string()
                        : std::string(filename.substr(0, filename.rfind('/') + 1));
  return dir + parts.stem + "-" + BackupStamp(t, local_time) + parts.ext;
}

void WaitForBackgroundWork() { TheWorker().WaitIdle(); }

// write may take only part of the data, so the rest is offered again. On failure errno is still
// that of write, which WriteFd reports, and earlier parts remain in the file.
bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

namespace {

// Without the flusher nothing would bound how long a line stays buffered:
// such a writer writes straight through.
WriterOptions UnbufferedWithoutFlusher(WriterOptions options) {
  // The flusher is asked for only when buffering is wanted, so unbuffered writers never start its
  // thread.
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
    // Registered last, because the flusher thread may visit the writer immediately.
    Flusher::Get().Add(this);
  }
}

RotatingWriter::~RotatingWriter() {
  // Must come first: the flush and close below run without the writer's mutex.
  if (options_.buffer_bytes > 0) Flusher::Get().Remove(this);
  (void)FlushLocked();
  if (fd_ >= 0) ::close(fd_);
}

TimePoint RotatingWriter::Now() const {
  return options_.clock ? options_.clock() : std::chrono::system_clock::now();
}

base::Status RotatingWriter::Write(std::string_view data) {
  std::lock_guard lock(mu_);
  // Checked before anything is opened or rotated, since such data would not fit even an empty
  // file.
  if (static_cast<std::int64_t>(data.size()) > max_bytes_) {
    return base::Fail(fmt::format("write length {} exceeds maximum file size {}",
                                  data.size(), max_bytes_));
  }
  if (fd_ < 0) {
    if (auto st = OpenExistingOrNew(data.size()); !st) return st;
  } else if (size_ + static_cast<std::int64_t>(data.size()) > max_bytes_) {
    // With a limit of 100 and 90 bytes in the file, 10 more still fit while 11 cause a rotation.
    if (auto st = RotateLocked(); !st) return st;
  }
  // Counts buffered bytes as well, so the size limit holds before they reach the file.
  size_ += static_cast<std::int64_t>(data.size());
  if (options_.buffer_bytes == 0) return WriteFd(data);
  // With a buffer of 4096 bytes holding 4000, a line of 200 flushes the 4000 and is then buffered;
  // one of 5000 flushes them and is written directly, which keeps the lines in order.
  if (buffer_.size() + data.size() > options_.buffer_bytes) {
    if (auto st = FlushLocked(); !st) return st;
  }
  if (data.size() >= options_.buffer_bytes) return WriteFd(data);
  buffer_.append(data);
  return {};
}

base::Status RotatingWriter::WriteFd(std::string_view data) {
  if (!WriteAll(fd_, data)) {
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

// Hands the buffer to the kernel; no fsync is issued.
base::Status RotatingWriter::Sync() {
  std::lock_guard lock(mu_);
  return FlushLocked();
}

base::Status RotatingWriter::Rotate() {
  std::lock_guard lock(mu_);
  return RotateLocked();
}

base::Status RotatingWriter::OpenExistingOrNew(std::size_t incoming) {
  // Handles copies left by earlier runs, even if this writer never rotates.
  ScheduleCleanup();
  struct stat st;
  if (::stat(options_.filename.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return OpenNew();
    int err = errno;
    return base::Fail(fmt::format("error getting log file info: stat {}: {}",
                                  options_.filename, ErrnoText(err)));
  }
  if (st.st_size + static_cast<std::int64_t>(incoming) > max_bytes_) {
    // No file is open here, so this amounts to moving the old file aside and opening a new one.
    return RotateLocked();
  }
  int fd = ::open(options_.filename.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return OpenNew();  // unusable old file: start a new one
  fd_ = fd;
  size_ = st.st_size;
  return {};
}

// Expects fd_ to be closed already. On failure fd_ stays negative, and the next Write tries to
// open the file again.
base::Status RotatingWriter::OpenNew() {
  NameParts parts = SplitName(options_.filename);
  if (auto st = MakeDirs(parts.dir); !st) return st;
  mode_t mode = 0644;
  struct stat st;
  if (::stat(options_.filename.c_str(), &st) == 0) {
    mode = st.st_mode & 07777;
    // Never let a rotation overwrite an earlier copy made in the same
    // millisecond: move the stamp on until the name is free.
    TimePoint t = Now();
    std::string backup = BackupName(options_.filename, t, options_.local_time);
    // The ".gz" name is tested too, because compressing the new copy would overwrite it. If only
    // the compressed copy for .123 exists, the new one gets .124.
    while (Exists(backup) || Exists(backup + ".gz")) {
      t += std::chrono::milliseconds(1);
      backup = BackupName(options_.filename, t, options_.local_time);
    }
    if (::rename(options_.filename.c_str(), backup.c_str()) != 0) {
      int err = errno;
      return base::Fail(fmt::format("can't rename log file: rename {} {}: {}",
                                    options_.filename, backup, ErrnoText(err)));
    }
  }
  int fd = ::open(options_.filename.c_str(), O_CREAT | O_WRONLY | O_APPEND | O_CLOEXEC, mode);
  if (fd < 0) {
    int err = errno;
    return base::Fail(fmt::format("can't open new logfile: open {}: {}",
                                  options_.filename, ErrnoText(err)));
  }
  fd_ = fd;
  size_ = 0;
  return {};
}

base::Status RotatingWriter::RotateLocked() {
  // The buffered lines belong to the old file and must be written before it is closed.
  auto flushed = FlushLocked();
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  auto st = OpenNew();
  // Follows the rename, so that the clean-up sees the new copy.
  ScheduleCleanup();
  if (!flushed) return flushed;
  return st;
}

void RotatingWriter::ScheduleCleanup() {
  if (cleanup_->pending.exchange(true)) return;  // one is queued already
  TheWorker().Post([state = cleanup_, clock = options_.clock] {
    // Cleared before the scan: a rotation during the scan can then queue another clean-up, and its
    // copy is not overlooked.
    state->pending.store(false);
    CleanUp(state->options, clock ? clock() : std::chrono::system_clock::now());
  });
}

}  // namespace logging::rotate
