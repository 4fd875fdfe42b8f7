#include "filedock/spool/spool.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "filedock/spool/format.h"
#include "norv/base/io.h"
#include "norv/base/thread.h"

namespace filedock::spool {
namespace {

namespace fs = std::filesystem;
using norv::base::ByteView;
using norv::base::Error;
using norv::base::ErrorKind;
using norv::base::Fail;
using norv::base::Result;
using norv::base::Status;
using Clock = std::chrono::steady_clock;

// The "done" mark is rewritten at most this often (and on Close).
constexpr auto kMarkInterval = std::chrono::milliseconds(200);
// Read fetches the segments in pieces of this size (a larger record whole).
constexpr std::size_t kReadChunk = 256 << 10;
constexpr std::size_t kMinRecord = kRecordHeaderSize + kRecordBodyMin;

constexpr const char* kDoneFile = "done";
constexpr const char* kIdFile = "ID";
constexpr const char* kLockFile = "LOCK";

Error IoError(std::string_view what, const fs::path& path, int err) {
  return Error::New(fmt::format("spool: {} {}: {}", what, path.string(), std::strerror(err)),
                    ErrorKind::kOther, kIoError);
}

std::string SegmentName(std::uint64_t first_seq) { return fmt::format("{:020}.seg", first_seq); }

bool ParseSegmentName(std::string_view name, std::uint64_t* seq) {
  if (name.size() != 24 || !name.ends_with(".seg")) return false;
  if (!std::all_of(name.begin(), name.begin() + 20, [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  return std::from_chars(name.data(), name.data() + 20, *seq).ec == std::errc{};
}

// A file descriptor, closed with its last owner.
struct File {
  explicit File(int fd) : fd(fd) {}
  ~File() {
    if (fd >= 0) ::close(fd);
  }
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  int fd;
  bool unsynced = false;  // written since the syncer last took it (under the spool's lock)
};

// The whole of a small file, or nothing when it cannot be read.
std::optional<std::string> ReadSmallFile(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buf[256];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || text.size() > 4096) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

// Replaces `name` in the directory by `text` (a temporary file renamed over
// it). Not synced: what these files hold can be had again.
Status ReplaceSmallFile(int dir_fd, const fs::path& dir, const std::string& name,
                        std::string_view text) {
  const std::string tmp = name + ".tmp";
  const int fd = ::openat(dir_fd, tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return Fail(IoError("cannot create", dir / tmp, errno));
  const bool written = norv::base::WriteAll(fd, text);
  const int err = errno;
  ::close(fd);
  if (!written) return Fail(IoError("cannot write", dir / tmp, err));
  if (::renameat(dir_fd, tmp.c_str(), dir_fd, name.c_str()) != 0) {
    return Fail(IoError("cannot rename into", dir / name, errno));
  }
  return {};
}

// The "done" mark: a decimal number. A missing or unreadable mark is 0: the
// records are read again, which costs time but loses nothing.
std::uint64_t ReadDoneMark(const fs::path& dir) {
  const std::optional<std::string> text = ReadSmallFile(dir / kDoneFile);
  std::uint64_t mark = 0;
  if (text) (void)std::from_chars(text->data(), text->data() + text->size(), mark);
  return mark;
}

std::optional<SpoolId> ReadIdFile(const fs::path& dir) {
  std::optional<std::string> text = ReadSmallFile(dir / kIdFile);
  SpoolId id;
  if (!text) return std::nullopt;
  while (!text->empty() && (text->back() == '\n' || text->back() == '\r')) text->pop_back();
  if (!ParseSpoolId(*text, &id)) return std::nullopt;
  return id;
}

// One segment file as the scan of the directory found it.
struct FoundSegment {
  std::string name;
  std::uint64_t name_seq = 0;  // the sequence number its name gives
  std::uint64_t file_bytes = 0;
  bool dropped = false;  // a header cut short at the end of the spool: no segment yet
  SegmentHeader header;
  std::uint64_t last_seq = 0;
  std::uint64_t records = 0;
  std::uint64_t end = 0;
  std::vector<ScannedDamage> damages;
};

struct FoundSpool {
  std::uint64_t done_seq = 0;
  std::vector<FoundSegment> segments;  // oldest first
  std::uint64_t pending = 0;           // intact records past the mark
  // Sequence numbers past the mark that no intact record holds (lost to
  // damage), as ranges [first, last].
  std::vector<std::pair<std::uint64_t, std::uint64_t>> missing;
  std::uint64_t max_seq = 0;  // the highest sequence number any segment has used
};

// The bytes of a file, mapped read-only for the scan.
class MappedFile {
 public:
  MappedFile() = default;
  ~MappedFile() {
    if (addr_ != nullptr) ::munmap(addr_, size_);
  }
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  Status Map(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Fail(IoError("cannot open", path, errno));
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      const int err = errno;
      ::close(fd);
      return Fail(IoError("cannot stat", path, err));
    }
    size_ = static_cast<std::size_t>(st.st_size);
    if (size_ > 0) {
      void* addr = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd, 0);
      if (addr == MAP_FAILED) {
        const int err = errno;
        ::close(fd);
        return Fail(IoError("cannot map", path, err));
      }
      addr_ = addr;
      (void)::madvise(addr_, size_, MADV_SEQUENTIAL);  // a hint only
    }
    ::close(fd);
    return {};
  }
  ByteView bytes() const { return {static_cast<const std::uint8_t*>(addr_), size_}; }

 private:
  void* addr_ = nullptr;
  std::size_t size_ = 0;
};

// Reads every segment of the spool in `dir`, changing nothing.
Result<FoundSpool> ScanSpool(const fs::path& dir) {
  FoundSpool found;
  found.done_seq = ReadDoneMark(dir);
  std::error_code ec;
  std::vector<std::pair<std::uint64_t, std::string>> names;
  for (const fs::directory_entry& e : fs::directory_iterator(dir, ec)) {
    std::uint64_t seq = 0;
    std::string name = e.path().filename().string();
    if (ParseSegmentName(name, &seq)) names.emplace_back(seq, std::move(name));
  }
  if (ec) return Fail(IoError("cannot list", dir, ec.value()));
  std::sort(names.begin(), names.end());

  std::optional<SpoolId> id;
  std::uint64_t prev = found.done_seq;  // the last sequence number accounted for
  for (std::size_t i = 0; i < names.size(); ++i) {
    const fs::path path = dir / names[i].second;
    MappedFile file;
    if (Status st = file.Map(path); !st) return Fail(st.error());
    FoundSegment seg;
    seg.name = names[i].second;
    seg.name_seq = names[i].first;
    seg.file_bytes = file.bytes().size();
    if (seg.name_seq > 0) found.max_seq = std::max(found.max_seq, seg.name_seq - 1);
    const bool last = i + 1 == names.size();
    SegmentScan scan = ScanSegment(file.bytes(), last, [&](const ScannedRecord& r) {
      if (r.seq <= found.done_seq) return;
      ++found.pending;
      if (r.seq > prev + 1) found.missing.emplace_back(prev + 1, r.seq - 1);
      prev = std::max(prev, r.seq);
    });
    switch (scan.state) {
      case HeaderState::kOk:
        break;
      case HeaderState::kTorn:
        seg.dropped = true;
        found.segments.push_back(std::move(seg));
        continue;
      case HeaderState::kNoMagic:
        return Fail(fmt::format("spool: {} is not a spool segment: it does not begin with the "
                                "segment magic; move it out of the spool directory",
                                path.string()),
                    ErrorKind::kOther, kNotASegment);
      case HeaderState::kUnknownVersion:
        return Fail(
            fmt::format("spool: {} was written in spool format version {}; this filedock "
                        "reads version {}: open the spool with a filedock that reads "
                        "version {}",
                        path.string(), scan.header.version, kFormatVersion, scan.header.version),
            ErrorKind::kOther, kUnknownFormat);
      case HeaderState::kBadHeader:
        return Fail(fmt::format("spool: {} is not a spool segment: its header is cut short or "
                                "does not match its checksum",
                                path.string()),
                    ErrorKind::kOther, kNotASegment);
    }
    if (id && *id != scan.header.spool_id) {
      return Fail(fmt::format("spool: {} belongs to spool {}, not to spool {} of the segments "
                              "before it",
                              path.string(), SpoolIdText(scan.header.spool_id), SpoolIdText(*id)),
                  ErrorKind::kOther, kNotASegment);
    }
    id = scan.header.spool_id;
    seg.header = scan.header;
    seg.last_seq = scan.last_seq;
    seg.records = scan.records_count;
    seg.end = scan.end;
    seg.damages = std::move(scan.damages);
    found.max_seq = std::max(found.max_seq, seg.last_seq);
    if (seg.header.first_seq > 0) found.max_seq = std::max(found.max_seq, seg.header.first_seq - 1);
    found.segments.push_back(std::move(seg));
  }
  if (found.max_seq > prev) found.missing.emplace_back(prev + 1, found.max_seq);
  return found;
}

std::vector<Damage> DamagesOf(const FoundSpool& found) {
  std::vector<Damage> damages;
  for (const FoundSegment& seg : found.segments) {
    if (seg.dropped) {
      damages.push_back({seg.name, 0, seg.file_bytes, true});
      continue;
    }
    for (const ScannedDamage& d : seg.damages) {
      damages.push_back({seg.name, d.offset, d.bytes, d.torn_tail});
    }
  }
  return damages;
}

// Writes all of `head` then `data` at `offset`, retrying short and
// interrupted writes.
bool PwriteAll(int fd, std::string_view head, ByteView data, std::uint64_t offset) {
  iovec iov[2] = {{const_cast<char*>(head.data()), head.size()},
                  {const_cast<std::uint8_t*>(data.data()), data.size()}};
  int first = 0;
  while (first < 2) {
    const ssize_t n = ::pwritev(fd, iov + first, 2 - first, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    offset += static_cast<std::uint64_t>(n);
    auto left = static_cast<std::size_t>(n);
    while (first < 2 && left >= iov[first].iov_len) {
      left -= iov[first].iov_len;
      ++first;
    }
    if (first < 2) {
      iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + left;
      iov[first].iov_len -= left;
    }
  }
  return true;
}

// Reads exactly `size` bytes at `offset`; false, with errno set (0 when the
// file ends first), otherwise.
bool PreadAll(int fd, void* buf, std::size_t size, std::uint64_t offset) {
  auto* p = static_cast<char*>(buf);
  while (size > 0) {
    const ssize_t n = ::pread(fd, p, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = 0;
      return false;
    }
    p += n;
    size -= static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
  return true;
}

}  // namespace

struct Spool::Impl {
  // A segment of the spool. Its records end at `size`, apart from the
  // damaged ranges `skips` that Open found.
  struct Segment {
    std::string name;
    std::uint64_t first_seq = 0;
    std::uint64_t size = 0;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> skips;  // [offset, end)
    std::shared_ptr<File> file;  // the active segment's, open for writing
  };

  ~Impl() {
    if (lock_fd >= 0) ::close(lock_fd);
    if (dir_fd >= 0) ::close(dir_fd);
  }

  Status CreateSegmentLocked(std::uint64_t first_seq);
  std::vector<fs::path> TakeDoneSegmentsLocked();
  void SyncLoop();
  void ReportFull();
  Result<std::vector<Entry>> ReadRecords(std::size_t max_records, std::size_t max_bytes);

  Options opt;
  int dir_fd = -1;
  int lock_fd = -1;
  SpoolId id{};
  std::string id_text;
  Recovery recovery;

  mutable std::mutex mu;
  std::condition_variable room_cv;  // Appends waiting for room
  std::condition_variable data_cv;  // Read waiting for a record
  std::condition_variable sync_cv;  // the syncer waiting for work
  std::deque<Segment> segments;     // oldest first; the last is the active one
  std::uint64_t next_seq = 1;
  std::uint64_t durable_seq = 0;
  std::uint64_t done_seq = 0;
  std::deque<bool> done_window;  // done_seq + 1 + i is done (or lost) when [i]
  std::uint64_t done_above = 0;  // true entries in done_window
  std::uint64_t disk_bytes = 0;
  std::uint64_t appended = 0;
  std::uint64_t bytes_written = 0;
  std::uint64_t syncs = 0;
  int waiting = 0;  // Appends waiting for room
  bool closed = false;
  std::optional<Error> failed;  // a sync failed: what was written may not be on disk
  std::vector<std::shared_ptr<File>> unsynced;
  bool syncer_idle = false;
  Clock::time_point last_sync{};  // when the latest sync began
  bool mark_dirty = false;
  Clock::time_point mark_written_at{};
  std::string prefix;  // Append's encoding, reused

  // The reader's position: the segment (by first sequence number) and the
  // offset in it; every record up to read_seq was given out or skipped.
  std::uint64_t read_segment = 0;
  std::uint64_t read_offset = 0;
  std::uint64_t read_seq = 0;
  bool read_failed = false;  // the last Read stopped at a record it could not read
  // Read's own (one reader at a time).
  std::string read_buf;
  std::shared_ptr<File> read_file;
  std::uint64_t read_file_seq = 0;

  std::mutex report_mu;  // orders the calls of on_full
  bool reported_full = false;

  std::mutex close_mu;
  bool close_done = false;
  std::thread syncer;
};

Status Spool::Impl::CreateSegmentLocked(std::uint64_t first_seq) {
  const std::string name = SegmentName(first_seq);
  const fs::path path = opt.dir / name;
  const int fd = ::openat(dir_fd, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return Fail(IoError("cannot create segment", path, errno));
  auto file = std::make_shared<File>(fd);
  const std::string header = EncodeSegmentHeader({kFormatVersion, id, first_seq});
  if (!PwriteAll(fd, header, {}, 0)) {
    const int err = errno;
    (void)::unlinkat(dir_fd, name.c_str(), 0);  // nothing refers to it yet
    return Fail(IoError("cannot write segment", path, err));
  }
  // The name must survive a crash before any record in it counts as durable.
  if (::fsync(dir_fd) != 0) return Fail(IoError("cannot sync directory", opt.dir, errno));
  if (!segments.empty()) segments.back().file.reset();  // the syncer keeps what it still needs
  segments.push_back({name, first_seq, header.size(), {}, file});
  file->unsynced = true;
  unsynced.push_back(std::move(file));
  disk_bytes += header.size();
  bytes_written += header.size();
  return {};
}

// Removes from the list the segments whose records are all done (never the
// active one) and returns their paths, for the caller to delete once it has
// let go of the lock.
std::vector<fs::path> Spool::Impl::TakeDoneSegmentsLocked() {
  std::vector<fs::path> gone;
  while (segments.size() > 1 && segments[1].first_seq - 1 <= done_seq) {
    gone.push_back(opt.dir / segments.front().name);
    disk_bytes -= segments.front().size;
    segments.pop_front();
  }
  return gone;
}

// Calls on_full with the spool's state when it differs from what was told
// last; calls are ordered, so the last one tells the state.
void Spool::Impl::ReportFull() {
  if (!opt.on_full) return;
  std::lock_guard report(report_mu);
  bool full;
  {
    std::lock_guard lock(mu);
    full = waiting > 0;
  }
  if (full == reported_full) return;
  reported_full = full;
  opt.on_full(full);
}

void Spool::Impl::SyncLoop() {
  std::unique_lock lock(mu);
  for (;;) {
    if (!unsynced.empty()) {
      // One flush per interval at most: each one also stalls the other
      // writers of the disk (a database's commits) for as long as it runs.
      const Clock::time_point due = last_sync + opt.sync_interval;
      if (!closed && Clock::now() < due) {
        sync_cv.wait_until(lock, due);
        continue;
      }
      last_sync = Clock::now();
      std::vector<std::shared_ptr<File>> files = std::move(unsynced);
      unsynced.clear();
      for (const auto& f : files) f->unsynced = false;
      const std::uint64_t target = next_seq - 1;
      lock.unlock();
      std::optional<Error> error;
      for (const auto& f : files) {  // oldest first: a rolled-over segment before the next
        if (::fdatasync(f->fd) != 0 && !error) error = IoError("cannot sync", opt.dir, errno);
      }
      lock.lock();
      syncs += files.size();
      if (error) {
        if (!failed) failed = *error;
        room_cv.notify_all();
      } else if (target > durable_seq) {
        durable_seq = target;
      }
      continue;
    }
    const Clock::time_point mark_due = mark_written_at + kMarkInterval;
    if (mark_dirty && (closed || Clock::now() >= mark_due)) {
      const std::uint64_t mark = done_seq;
      mark_dirty = false;
      mark_written_at = Clock::now();
      lock.unlock();
      const Status st = ReplaceSmallFile(dir_fd, opt.dir, kDoneFile, fmt::format("{}\n", mark));
      lock.lock();
      // Tried again later; if it never succeeds the records are read again.
      if (!st && !closed) mark_dirty = true;
      continue;
    }
    if (closed) break;
    syncer_idle = true;
    if (mark_dirty) {
      sync_cv.wait_until(lock, mark_due);
    } else {
      sync_cv.wait(lock);
    }
    syncer_idle = false;
  }
}

Result<std::unique_ptr<Spool>> Spool::Open(Options options) {
  auto impl = std::make_unique<Impl>();
  impl->opt = std::move(options);
  Impl& s = *impl;
  const fs::path& dir = s.opt.dir;
  if (s.opt.max_bytes < kSegmentHeaderSize + kMinRecord) {
    return Fail(
        fmt::format("spool: max_bytes {} cannot hold a segment with one record", s.opt.max_bytes),
        ErrorKind::kInvalidArgument);
  }
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Fail(IoError("cannot create", dir, ec.value()));
  s.dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (s.dir_fd < 0) return Fail(IoError("cannot open", dir, errno));
  s.lock_fd = ::openat(s.dir_fd, kLockFile, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (s.lock_fd < 0) return Fail(IoError("cannot open", dir / kLockFile, errno));
  if (::flock(s.lock_fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) {
      return Fail(fmt::format("spool: {} is in use: another filedock holds its LOCK", dir.string()),
                  ErrorKind::kOther, kSpoolInUse);
    }
    return Fail(IoError("cannot lock", dir / kLockFile, errno));
  }

  Result<FoundSpool> scanned = ScanSpool(dir);
  if (!scanned) return Fail(scanned.error());
  FoundSpool& found = *scanned;
  s.recovery.segments = found.segments.size();
  s.recovery.records = found.pending;
  s.recovery.done_seq = found.done_seq;
  s.recovery.damages = DamagesOf(found);

  std::optional<SpoolId> id;
  for (std::size_t i = 0; i < found.segments.size(); ++i) {
    const FoundSegment& seg = found.segments[i];
    const fs::path path = dir / seg.name;
    if (seg.dropped) {
      if (::unlinkat(s.dir_fd, seg.name.c_str(), 0) != 0) {
        return Fail(IoError("cannot remove", path, errno));
      }
      continue;
    }
    if (!id) id = seg.header.spool_id;
    Impl::Segment kept{seg.name, seg.header.first_seq, seg.file_bytes, {}, nullptr};
    for (const ScannedDamage& d : seg.damages) {
      if (!d.torn_tail) kept.skips.emplace_back(d.offset, d.offset + d.bytes);
    }
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return Fail(IoError("cannot open", path, errno));
    File file(fd);
    if (seg.end < seg.file_bytes && !seg.damages.empty() && seg.damages.back().torn_tail) {
      if (::ftruncate(fd, static_cast<off_t>(seg.end)) != 0) {
        return Fail(IoError("cannot cut the torn tail of", path, errno));
      }
      kept.size = seg.end;
    }
    // What a process that died had written is in the page cache; on disk
    // before it counts as durable.
    if (::fdatasync(fd) != 0) return Fail(IoError("cannot sync", path, errno));
    s.disk_bytes += kept.size;
    s.segments.push_back(std::move(kept));
  }

  if (!id) id = ReadIdFile(dir);
  if (!id) {
    SpoolId random;
    if (::getrandom(random.data(), random.size(), 0) != static_cast<ssize_t>(random.size())) {
      return Fail(IoError("cannot draw a random id for", dir, errno));
    }
    id = random;
  }
  s.id = *id;
  s.id_text = SpoolIdText(s.id);
  if (ReadIdFile(dir) != id) {
    if (Status st = ReplaceSmallFile(s.dir_fd, dir, kIdFile, s.id_text + "\n"); !st) {
      return Fail(st.error());
    }
  }

  const std::uint64_t last = std::max(found.max_seq, found.done_seq);
  s.next_seq = last + 1;
  s.durable_seq = last;
  s.done_seq = found.done_seq;
  s.read_seq = found.done_seq;
  s.mark_written_at = Clock::now();
  // Sequence numbers lost to damage count as done, so that the mark moves
  // past them. Right after the mark they move it at once: after a lost
  // mark they may be all that the deleted segments held.
  std::size_t gap = 0;
  if (!found.missing.empty() && found.missing.front().first == s.done_seq + 1) {
    s.done_seq = found.missing.front().second;
    s.mark_dirty = true;
    gap = 1;
  }
  s.done_window.assign(last - s.done_seq, false);
  for (; gap < found.missing.size(); ++gap) {
    const auto [first, end] = found.missing[gap];
    for (std::uint64_t seq = first; seq <= end; ++seq) s.done_window[seq - s.done_seq - 1] = true;
    s.done_above += end - first + 1;
  }
  if (s.segments.empty()) {
    if (Status st = s.CreateSegmentLocked(s.next_seq); !st) return Fail(st.error());
  } else {
    const fs::path path = dir / s.segments.back().name;
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return Fail(IoError("cannot open", path, errno));
    s.segments.back().file = std::make_shared<File>(fd);
  }
  for (const fs::path& path : s.TakeDoneSegmentsLocked()) (void)::unlink(path.c_str());
  s.read_segment = s.segments.front().first_seq;
  s.read_offset = kSegmentHeaderSize;

  Result<std::thread> syncer = norv::base::StartThread([&s] { s.SyncLoop(); });
  if (!syncer) return Fail(syncer.error());
  s.syncer = std::move(*syncer);
  return std::unique_ptr<Spool>(new Spool(std::move(impl)));
}

Spool::Spool(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Spool::~Spool() { Close(); }

Result<std::uint64_t> Spool::Append(std::string_view transaction_id, ByteView data) {
  Impl& s = *impl_;
  if (transaction_id.size() > kMaxTransactionId) {
    return Fail(fmt::format("spool: a transaction id of {} bytes; at most {} are kept",
                            transaction_id.size(), kMaxTransactionId),
                ErrorKind::kInvalidArgument);
  }
  const std::uint64_t size = RecordSize(transaction_id.size(), data.size());
  if (size - kRecordHeaderSize > kMaxRecordBody || size + kSegmentHeaderSize > s.opt.max_bytes) {
    return Fail(fmt::format("spool: an instruction of {} bytes never fits in a spool of at most "
                            "{} bytes",
                            data.size(), s.opt.max_bytes),
                ErrorKind::kInvalidArgument, kTooLarge);
  }
  const DataCrc crc = ComputeDataCrc(data);

  std::unique_lock lock(s.mu);
  bool waited = false;
  std::optional<Error> error;
  bool roll = false;
  for (;;) {
    if (s.closed) {
      error = Error::New("spool: closed", ErrorKind::kOther, kClosed);
      break;
    }
    if (s.failed) {
      error = *s.failed;
      break;
    }
    const Impl::Segment& active = s.segments.back();
    const bool holds_records = active.size > kSegmentHeaderSize;
    roll = holds_records && active.size + size > s.opt.segment_bytes;
    if (s.disk_bytes + size + (roll ? kSegmentHeaderSize : 0) <= s.opt.max_bytes) break;
    if (holds_records && s.next_seq - 1 <= s.done_seq) {
      // Everything is done but the active segment fills the spool: a new
      // one lets it go.
      if (Status st = s.CreateSegmentLocked(s.next_seq); !st) {
        error = st.error();
        break;
      }
      std::vector<fs::path> gone = s.TakeDoneSegmentsLocked();
      lock.unlock();
      for (const fs::path& path : gone) (void)::unlink(path.c_str());
      lock.lock();
      continue;
    }
    if (!waited) {
      waited = true;
      ++s.waiting;
      lock.unlock();
      s.ReportFull();
      lock.lock();
      continue;
    }
    s.room_cv.wait(lock);
  }

  std::uint64_t seq = 0;
  if (!error) {
    seq = s.next_seq;
    Status st;
    if (roll) st = s.CreateSegmentLocked(seq);
    if (st) {
      Impl::Segment& active = s.segments.back();
      s.prefix.clear();
      EncodeRecordPrefix(seq, transaction_id, crc, &s.prefix);
      if (!PwriteAll(active.file->fd, s.prefix, data, active.size)) {
        error = IoError("cannot write to", s.opt.dir / active.name, errno);
        // A record cut short would be taken for damage at the next Open.
        if (::ftruncate(active.file->fd, static_cast<off_t>(active.size)) != 0 && !s.failed) {
          s.failed = IoError("cannot cut a failed write from", s.opt.dir / active.name, errno);
        }
      } else {
        active.size += size;
        s.disk_bytes += size;
        s.bytes_written += size;
        ++s.appended;
        ++s.next_seq;
        s.done_window.push_back(false);
        if (!active.file->unsynced) {
          active.file->unsynced = true;
          s.unsynced.push_back(active.file);
        }
        if (s.syncer_idle) s.sync_cv.notify_one();
        s.data_cv.notify_all();
      }
    } else {
      error = st.error();
    }
  }
  if (waited) --s.waiting;
  lock.unlock();
  if (waited) s.ReportFull();
  if (error) return Fail(*error);
  return seq;
}

Result<std::vector<Entry>> Spool::Impl::ReadRecords(std::size_t max_records,
                                                    std::size_t max_bytes) {
  struct Piece {
    std::string name;
    std::uint64_t first_seq;
    std::uint64_t size;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> skips;
    std::shared_ptr<File> file;
  };
  std::vector<Piece> pieces;
  std::uint64_t offset;
  std::uint64_t written;  // every record up to this one is whole in its segment
  std::uint64_t passed;
  {
    std::lock_guard lock(mu);
    auto it = std::find_if(segments.begin(), segments.end(),
                           [&](const Segment& g) { return g.first_seq >= read_segment; });
    if (it == segments.end()) --it;  // cannot happen: the active one is never deleted
    offset = it->first_seq == read_segment ? read_offset : kSegmentHeaderSize;
    for (; it != segments.end(); ++it) {
      pieces.push_back({it->name, it->first_seq, it->size, it->skips, it->file});
    }
    written = next_seq - 1;
    passed = std::max(read_seq, done_seq);  // records done unread are not given out
  }

  std::vector<Entry> out;
  std::size_t data_bytes = 0;
  std::uint64_t at_segment = pieces.front().first_seq;
  std::uint64_t at_offset = offset;
  std::optional<Error> error;
  bool stopped = false;
  std::uint64_t buf_offset = 0;  // of read_buf's bytes in the current piece
  for (std::size_t k = 0; k < pieces.size() && !stopped; ++k) {
    Piece& piece = pieces[k];
    if (k > 0) offset = kSegmentHeaderSize;
    at_segment = piece.first_seq;
    at_offset = offset;
    read_buf.clear();
    if (offset >= piece.size) continue;
    if (!piece.file) {
      if (read_file_seq != piece.first_seq || !read_file) {
        const fs::path path = opt.dir / piece.name;
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
          // Deleted meanwhile: all its records were done.
          if (errno == ENOENT) continue;
          error = IoError("cannot open", path, errno);
          break;
        }
        read_file = std::make_shared<File>(fd);
        read_file_seq = piece.first_seq;
      }
      piece.file = read_file;
    }
    const int fd = piece.file->fd;
    while (offset < piece.size) {
      std::uint64_t limit = piece.size;
      bool skipped = false;
      for (const auto& [from, to] : piece.skips) {
        if (offset >= from && offset < to) {
          offset = to;
          skipped = true;
          break;
        }
        if (from > offset) limit = std::min(limit, from);
      }
      if (skipped) {
        at_offset = offset;
        continue;
      }
      // The record's header, from read_buf or read afresh.
      auto in_buf = [&](std::uint64_t count) {
        return offset >= buf_offset && offset + count <= buf_offset + read_buf.size();
      };
      auto fill = [&](std::uint64_t count) {
        const std::size_t want = static_cast<std::size_t>(
            std::min<std::uint64_t>(limit - offset, std::max<std::uint64_t>(count, kReadChunk)));
        read_buf.resize(want);
        buf_offset = offset;
        if (!PreadAll(fd, read_buf.data(), want, offset)) {
          read_buf.clear();
          error = IoError("cannot read", opt.dir / piece.name, errno != 0 ? errno : EIO);
          return false;
        }
        return true;
      };
      if (limit - offset < kMinRecord) {
        error = IoError("cannot read a record of", opt.dir / piece.name, EIO);
        break;
      }
      if (!in_buf(kMinRecord) && !fill(kMinRecord)) break;
      const auto* head =
          reinterpret_cast<const std::uint8_t*>(read_buf.data()) + (offset - buf_offset);
      const RecordFields f = PeekRecord({head, kMinRecord});
      const std::uint64_t record_size = kRecordHeaderSize + std::uint64_t{f.body_size};
      if (f.magic != kRecordMagic || f.body_size < kRecordBodyMin || record_size > limit - offset ||
          f.id_size > f.body_size - kRecordBodyMin) {
        error = IoError("cannot read a record of", opt.dir / piece.name, EIO);
        break;
      }
      if (f.seq > written) {
        passed = std::max(passed, f.seq - 1);
        stopped = true;
        break;
      }
      if (f.seq <= passed) {  // done before Open, or given out already
        offset += record_size;
        at_offset = offset;
        continue;
      }
      const std::size_t data_size = f.body_size - kRecordBodyMin - f.id_size;
      if (!out.empty() && (out.size() >= max_records || data_bytes + data_size > max_bytes)) {
        stopped = true;
        break;
      }
      Entry e;
      e.seq = f.seq;
      if (record_size <= kReadChunk || in_buf(record_size)) {
        if (!in_buf(record_size) && !fill(record_size)) break;
        const char* p = read_buf.data() + (offset - buf_offset) + kMinRecord;
        e.transaction_id.assign(p, f.id_size);
        e.data.assign(p + f.id_size, data_size);
      } else {
        // A large record goes straight into its entry.
        e.transaction_id.resize(f.id_size);
        e.data.resize(data_size);
        const std::uint64_t at = offset + kMinRecord;
        if (!PreadAll(fd, e.transaction_id.data(), f.id_size, at) ||
            !PreadAll(fd, e.data.data(), data_size, at + f.id_size)) {
          error = IoError("cannot read", opt.dir / piece.name, errno != 0 ? errno : EIO);
          break;
        }
      }
      data_bytes += data_size;
      passed = f.seq;
      offset += record_size;
      at_offset = offset;
      out.push_back(std::move(e));
    }
    if (error) break;
  }
  if (!stopped && !error) passed = std::max(passed, written);  // read to the end
  if (read_buf.capacity() > 4 * kReadChunk) std::string().swap(read_buf);
  {
    std::lock_guard lock(mu);
    read_segment = at_segment;
    read_offset = at_offset;
    read_seq = std::max(read_seq, passed);
  }
  if (error && out.empty()) return Fail(*error);
  return out;
}

std::vector<Entry> Spool::Read(std::size_t max_records, std::size_t max_bytes,
                               std::chrono::steady_clock::time_point deadline) {
  Impl& s = *impl_;
  if (max_records == 0) return {};
  for (;;) {
    {
      std::unique_lock lock(s.mu);
      if (!s.data_cv.wait_until(lock, deadline,
                                [&] { return s.closed || s.next_seq - 1 > s.read_seq; }) ||
          s.closed) {
        return {};
      }
    }
    Result<std::vector<Entry>> entries = s.ReadRecords(max_records, max_bytes);
    if (!entries) {
      // The disk refused: the record is tried again by a later call; not
      // before the deadline, so that a caller does not spin.
      std::unique_lock lock(s.mu);
      s.data_cv.wait_until(lock, deadline, [&] { return s.closed; });
      return {};
    }
    if (!entries->empty()) return std::move(*entries);
    // None after all (records done before they were read): wait again.
  }
}

void Spool::Done(std::uint64_t seq) {
  Impl& s = *impl_;
  std::vector<fs::path> gone;
  {
    std::lock_guard lock(s.mu);
    if (s.closed || seq <= s.done_seq || seq >= s.next_seq) return;
    const std::uint64_t index = seq - s.done_seq - 1;
    if (s.done_window[index]) return;
    s.done_window[index] = true;
    ++s.done_above;
    if (index != 0) return;
    while (!s.done_window.empty() && s.done_window.front()) {
      s.done_window.pop_front();
      ++s.done_seq;
      --s.done_above;
    }
    if (!s.mark_dirty) {
      s.mark_dirty = true;
      if (s.syncer_idle) s.sync_cv.notify_one();
    }
    gone = s.TakeDoneSegmentsLocked();
    // Room, or an active segment that is all done and can make room.
    if (s.waiting > 0) s.room_cv.notify_all();
  }
  for (const fs::path& path : gone) (void)::unlink(path.c_str());  // already out of the count
}

void Spool::Close() {
  Impl& s = *impl_;
  std::lock_guard close(s.close_mu);
  if (s.close_done) return;
  {
    std::lock_guard lock(s.mu);
    s.closed = true;
    s.sync_cv.notify_all();
    s.room_cv.notify_all();
    s.data_cv.notify_all();
  }
  if (s.syncer.joinable()) s.syncer.join();  // it syncs and writes the mark before it ends
  {
    std::lock_guard lock(s.mu);
    s.segments.back().file.reset();
    s.read_file.reset();
  }
  if (s.lock_fd >= 0) {
    ::close(s.lock_fd);  // the directory is free for the next Open
    s.lock_fd = -1;
  }
  s.close_done = true;
}

const std::string& Spool::id() const { return impl_->id_text; }

const Recovery& Spool::recovery() const { return impl_->recovery; }

Stats Spool::stats() const {
  const Impl& s = *impl_;
  std::lock_guard lock(s.mu);
  Stats st;
  st.last_seq = s.next_seq - 1;
  st.durable_seq = s.durable_seq;
  st.done_seq = s.done_seq;
  st.backlog = st.last_seq - s.done_seq - s.done_above;
  st.disk_bytes = s.disk_bytes;
  st.appended = s.appended;
  st.bytes_written = s.bytes_written;
  st.syncs = s.syncs;
  st.full = s.waiting > 0;
  return st;
}

Result<Inspection> Inspect(const fs::path& dir) {
  std::error_code ec;
  if (!fs::is_directory(dir, ec))
    return Fail(IoError("no spool at", dir, ec ? ec.value() : ENOTDIR));
  Result<FoundSpool> found = ScanSpool(dir);
  if (!found) return Fail(found.error());
  Inspection in;
  in.done_seq = found->done_seq;
  in.pending = found->pending;
  in.damages = DamagesOf(*found);
  std::optional<SpoolId> id;
  for (const FoundSegment& seg : found->segments) {
    if (seg.dropped) continue;
    if (!id) id = seg.header.spool_id;
    in.segments.push_back({seg.name, seg.file_bytes, seg.header.version, seg.header.first_seq,
                           seg.last_seq, seg.records});
  }
  if (!id) id = ReadIdFile(dir);
  if (id) in.id = SpoolIdText(*id);
  return in;
}

}  // namespace filedock::spool
