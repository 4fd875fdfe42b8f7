#include "filedock/spool/spool.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "filedock/spool/format.h"
#include "filedock/spool/internal/files.h"
#include "filedock/spool/internal/impl.h"
#include "filedock/spool/internal/scan.h"
#include "norv/base/mutex.h"
#include "norv/base/thread.h"

namespace filedock::spool {
namespace {

namespace fs = std::filesystem;
using internal::DamagesOf;
using internal::File;
using internal::FoundSegment;
using internal::FoundSpool;
using internal::IoError;
using internal::kDoneFile;
using internal::kIdFile;
using internal::kLockFile;
using internal::kMinRecord;
using internal::PwriteAll;
using internal::PwritevAll;
using internal::ReadIdFile;
using internal::ReplaceSmallFile;
using internal::ScanSpool;
using internal::SegmentName;
using norv::base::ByteView;
using norv::base::Error;
using norv::base::ErrorKind;
using norv::base::Fail;
using norv::base::MutexLock;
using norv::base::Result;
using norv::base::Status;
using Clock = std::chrono::steady_clock;

// The "done" mark is rewritten at most this often (and on Close).
constexpr auto kMarkInterval = std::chrono::milliseconds(200);

}  // namespace

Status Spool::Impl::CreateSegmentLocked(std::uint64_t first_seq) {
  // The active segment ends where its last record ends before another
  // begins: bytes of a failed write past it would read as damage.
  if (!segments.empty() && segments.back().cut_pending) {
    Segment& active = segments.back();
    if (::ftruncate(active.file->fd, static_cast<off_t>(active.size)) != 0) {
      return Fail(IoError("cannot cut a failed write from", opt.dir / active.name, errno));
    }
    active.cut_pending = false;
  }
  const std::string name = SegmentName(first_seq);
  const fs::path path = opt.dir / name;
  // No segment in the list has this name (the active one holds records
  // below it): a file that has it is what a failed creation left.
  const int fd = ::openat(dir_fd, name.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return Fail(IoError("cannot create segment", path, errno));
  auto file = std::make_shared<File>(fd);
  const std::string header = EncodeSegmentHeader({kFormatVersion, id, first_seq});
  auto give_up = [&](std::string_view what, const fs::path& of) {
    const int err = errno;
    (void)::unlinkat(dir_fd, name.c_str(), 0);  // nothing refers to it yet
    return Fail(IoError(what, of, err));
  };
  if (!PwriteAll(fd, header, {}, 0)) return give_up("cannot write segment", path);
  // The name must survive a crash before any record in it counts as durable.
  if (::fsync(dir_fd) != 0) return give_up("cannot sync directory", opt.dir);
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

Result<std::vector<fs::path>> Spool::Impl::RollDoneLocked() {
  if (Status st = CreateSegmentLocked(next_seq); st) return TakeDoneSegmentsLocked();
  // No room for a new segment: the old one goes first, its records all
  // done. Should the new one still fail, the next Append creates it.
  Segment old = std::move(segments.back());
  segments.pop_back();
  disk_bytes -= old.size;
  // Cut first: the syncer or the reader may still hold it open.
  // A cut that fails leaves the room to the unlink below.
  if (old.file) {
    [[maybe_unused]] const int cut = ::ftruncate(old.file->fd, 0);
  }
  if (::unlinkat(dir_fd, old.name.c_str(), 0) != 0) {
    const int err = errno;
    disk_bytes += old.size;
    segments.push_back(std::move(old));
    return Fail(IoError("cannot remove", opt.dir / segments.back().name, err));
  }
  if (Status st = CreateSegmentLocked(next_seq); !st) return Fail(st.error());
  return TakeDoneSegmentsLocked();
}

Status Spool::Impl::WriteRecordsLocked(std::span<const Pending> records) {
  Segment& active = segments.back();
  if (active.cut_pending) {
    if (::ftruncate(active.file->fd, static_cast<off_t>(active.size)) != 0) {
      return Fail(IoError("cannot cut a failed write from", opt.dir / active.name, errno));
    }
    active.cut_pending = false;
  }
  prefix.clear();
  prefix_ends.clear();
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < records.size(); ++i) {
    EncodeRecordPrefix(next_seq + i, records[i].transaction_id, records[i].crc, &prefix);
    prefix_ends.push_back(prefix.size());
    total += records[i].size;
  }
  // The pieces point into `prefix` only once it is whole.
  pieces.clear();
  for (std::size_t i = 0, begin = 0; i < records.size(); begin = prefix_ends[i++]) {
    pieces.push_back({prefix.data() + begin, prefix_ends[i] - begin});
    const ByteView data = records[i].data;
    if (!data.empty()) pieces.push_back({const_cast<std::uint8_t*>(data.data()), data.size()});
  }
  if (!PwritevAll(active.file->fd, pieces, active.size)) {
    const int err = errno;
    // What part of the records reached the file goes again, or the next
    // Open would take it for damage.
    if (::ftruncate(active.file->fd, static_cast<off_t>(active.size)) != 0) {
      active.cut_pending = true;
    }
    return Fail(IoError("cannot write to", opt.dir / active.name, err));
  }
  active.size += total;
  disk_bytes += total;
  bytes_written += total;
  appended += records.size();
  next_seq += records.size();
  done_window.insert(done_window.end(), records.size(), false);
  if (!active.file->unsynced) {
    active.file->unsynced = true;
    unsynced.push_back(active.file);
  }
  if (syncer_idle) sync_cv.Signal();
  data_cv.SignalAll();
  return {};
}

Pause Spool::Impl::PauseLocked() const {
  if (waiting_disk > 0) return Pause::kDiskError;
  return waiting_room > 0 ? Pause::kFull : Pause::kNone;
}

namespace {

// Deletes segment files already taken out of the list. While the disk
// refuses writes, each is cut to nothing first: its room comes back at once,
// not only once every descriptor of it (the syncer's, the reader's) is
// closed.
void RemoveSegmentFiles(const std::vector<fs::path>& paths, bool release_now) {
  for (const fs::path& path : paths) {
    // A cut that fails leaves the room to the unlink.
    if (release_now) {
      [[maybe_unused]] const int cut = ::truncate(path.c_str(), 0);
    }
    (void)::unlink(path.c_str());
  }
}

}  // namespace

// Calls on_pause with the spool's state when it differs from what was told
// last; calls are ordered, so the last one tells the state.
void Spool::Impl::ReportPause() {
  if (!opt.on_pause) return;
  MutexLock report(report_mu);
  Pause pause;
  std::optional<Error> why;
  {
    MutexLock lock(mu);
    pause = PauseLocked();
    if (pause == Pause::kDiskError && write_trouble) why = write_trouble->error;
    if (pause == Pause::kDiskError && sync_trouble) why = sync_trouble->error;
  }
  if (pause == reported) return;
  reported = pause;
  opt.on_pause(pause, why ? &*why : nullptr);
}

void Spool::Impl::SyncLoop() {
  MutexLock lock(mu);
  for (;;) {
    if (!unsynced.empty()) {
      // One flush per interval at most: each one also stalls the other
      // writers of the disk (a database's commits) for as long as it runs.
      const Clock::time_point due = last_sync + opt.sync_interval;
      if (!closed && Clock::now() < due) {
        sync_cv.WaitUntil(mu, due);
        continue;
      }
      // After a failed sync, appends wait; it is tried again once the
      // retry interval has passed (at Close, once more at once).
      if (sync_trouble && !closed && Clock::now() < sync_trouble->retry_at) {
        sync_cv.WaitUntil(mu, sync_trouble->retry_at);
        continue;
      }
      last_sync = Clock::now();
      std::vector<std::shared_ptr<File>> files = std::move(unsynced);
      unsynced.clear();
      for (const auto& f : files) f->unsynced = false;
      const std::uint64_t target = next_seq - 1;
      lock.Unlock();
      std::optional<Error> error;
      std::vector<std::shared_ptr<File>> failed_files;
      for (const auto& f : files) {  // oldest first: a rolled-over segment before the next
        if (::fdatasync(f->fd) == 0) continue;
        if (!error) error = IoError("cannot sync", opt.dir, errno);
        failed_files.push_back(f);
      }
      lock.Lock();
      syncs += files.size();
      const bool had_trouble = sync_trouble.has_value();
      if (error) {
        ++disk_errors;
        sync_trouble = Trouble{std::move(*error), Clock::now() + opt.retry_interval};
        if (!closed) {
          for (const auto& f : failed_files) {
            if (f->unsynced) continue;
            f->unsynced = true;
            unsynced.push_back(f);
          }
        }
      } else {
        if (target > durable_seq) durable_seq = target;
        sync_trouble.reset();
        if (had_trouble) room_cv.SignalAll();
      }
      if (had_trouble != sync_trouble.has_value()) {
        lock.Unlock();
        ReportPause();
        lock.Lock();
      }
      continue;
    }
    const Clock::time_point mark_due = mark_written_at + kMarkInterval;
    if (mark_dirty && (closed || Clock::now() >= mark_due)) {
      const std::uint64_t mark = done_seq;
      mark_dirty = false;
      mark_written_at = Clock::now();
      lock.Unlock();
      const Status st = ReplaceSmallFile(dir_fd, opt.dir, kDoneFile, fmt::format("{}\n", mark));
      lock.Lock();
      // Tried again later; if it never succeeds the records are read again.
      if (!st && !closed) mark_dirty = true;
      continue;
    }
    if (closed) break;
    syncer_idle = true;
    if (mark_dirty) {
      sync_cv.WaitUntil(mu, mark_due);
    } else {
      sync_cv.Wait(mu);
    }
    syncer_idle = false;
  }
}

Status Spool::Impl::LockDirectory() {
  const fs::path& dir = opt.dir;
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Fail(IoError("cannot create", dir, ec.value()));
  dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return Fail(IoError("cannot open", dir, errno));
  lock_fd = ::openat(dir_fd, kLockFile, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (lock_fd < 0) return Fail(IoError("cannot open", dir / kLockFile, errno));
  if (::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) {
      return Fail(fmt::format("spool: {} is in use: another filedock holds its LOCK", dir.string()),
                  ErrorKind::kOther, kSpoolErrors, kSpoolInUse);
    }
    return Fail(IoError("cannot lock", dir / kLockFile, errno));
  }
  return {};
}

Result<std::optional<SpoolId>> Spool::Impl::KeepSegmentsLocked(const FoundSpool& found) {
  const fs::path& dir = opt.dir;
  std::optional<SpoolId> id;
  for (std::size_t i = 0; i < found.segments.size(); ++i) {
    const FoundSegment& seg = found.segments[i];
    const fs::path path = dir / seg.name;
    if (seg.dropped) {
      if (::unlinkat(dir_fd, seg.name.c_str(), 0) != 0) {
        return Fail(IoError("cannot remove", path, errno));
      }
      continue;
    }
    if (!id) id = seg.header.spool_id;
    Segment kept{seg.name, seg.header.first_seq, seg.file_bytes, {}, nullptr};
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
    disk_bytes += kept.size;
    segments.push_back(std::move(kept));
  }
  return id;
}

Status Spool::Impl::SetId(std::optional<SpoolId> found) {
  const fs::path& dir = opt.dir;
  std::optional<SpoolId> kept = found;
  if (!kept) kept = ReadIdFile(dir);
  if (!kept) {
    SpoolId random;
    if (::getrandom(random.data(), random.size(), 0) != static_cast<ssize_t>(random.size())) {
      return Fail(IoError("cannot draw a random id for", dir, errno));
    }
    kept = random;
  }
  id = *kept;
  id_text = SpoolIdText(id);
  if (ReadIdFile(dir) != kept) {
    if (Status st = ReplaceSmallFile(dir_fd, dir, kIdFile, id_text + "\n"); !st) {
      return Fail(st.error());
    }
  }
  return {};
}

void Spool::Impl::RecoverMarksLocked(const FoundSpool& found) {
  const std::uint64_t last = std::max(found.max_seq, found.done_seq);
  next_seq = last + 1;
  durable_seq = last;
  done_seq = found.done_seq;
  read_seq = found.done_seq;
  mark_written_at = Clock::now();
  mark_dirty = found.bad_mark.has_value();  // a mark that can be right, soon
  // Sequence numbers lost to damage count as done, so that the mark moves
  // past them. Right after the mark they move it at once: after a lost
  // mark they may be all that the deleted segments held.
  std::size_t gap = 0;
  if (!found.missing.empty() && found.missing.front().first == done_seq + 1) {
    done_seq = found.missing.front().second;
    mark_dirty = true;
    gap = 1;
  }
  done_window.assign(last - done_seq, false);
  for (; gap < found.missing.size(); ++gap) {
    const auto [first, end] = found.missing[gap];
    for (std::uint64_t seq = first; seq <= end; ++seq) done_window[seq - done_seq - 1] = true;
    done_above += end - first + 1;
  }
}

Status Spool::Impl::OpenActiveSegmentLocked() {
  if (segments.empty()) {
    if (Status st = CreateSegmentLocked(next_seq); !st) return Fail(st.error());
  } else {
    const fs::path path = opt.dir / segments.back().name;
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return Fail(IoError("cannot open", path, errno));
    segments.back().file = std::make_shared<File>(fd);
  }
  for (const fs::path& path : TakeDoneSegmentsLocked()) (void)::unlink(path.c_str());
  // The reader starts at the oldest segment kept.
  read_segment = segments.front().first_seq;
  read_offset = kSegmentHeaderSize;
  return {};
}

Result<std::unique_ptr<Spool>> Spool::Open(Options options) {
  auto impl = std::make_unique<Impl>();
  impl->opt = std::move(options);
  Impl& s = *impl;
  if (s.opt.max_bytes < kSegmentHeaderSize + kMinRecord) {
    return Fail(
        fmt::format("spool: max_bytes {} cannot hold a segment with one record", s.opt.max_bytes),
        ErrorKind::kInvalidArgument);
  }
  if (Status st = s.LockDirectory(); !st) return Fail(st.error());

  Result<FoundSpool> scanned = ScanSpool(s.opt.dir);
  if (!scanned) return Fail(scanned.error());
  const FoundSpool& found = *scanned;
  s.recovery.segments = found.segments.size();
  s.recovery.records = found.pending;
  s.recovery.done_seq = found.done_seq;
  s.recovery.damages = DamagesOf(found);
  s.recovery.bad_mark = found.bad_mark;

  {
    // No other thread sees the spool before the syncer starts; the lock,
    // never contended, lets the analysis check the state built here.
    MutexLock lock(s.mu);
    Result<std::optional<SpoolId>> id = s.KeepSegmentsLocked(found);
    if (!id) return Fail(id.error());
    if (Status st = s.SetId(*id); !st) return Fail(st.error());
    s.RecoverMarksLocked(found);
    if (Status st = s.OpenActiveSegmentLocked(); !st) return Fail(st.error());
  }

  Result<std::thread> syncer = norv::base::StartThread([&s] { s.SyncLoop(); });
  if (!syncer) return Fail(syncer.error());
  s.syncer = std::move(*syncer);
  return std::unique_ptr<Spool>(new Spool(std::move(impl)));
}

Spool::Spool(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Spool::~Spool() { Close(); }

Result<Spool::Impl::Pending> Spool::Impl::Prepare(const Options& opt,
                                                  std::string_view transaction_id, ByteView data) {
  if (transaction_id.size() > kMaxTransactionId) {
    return Fail(fmt::format("spool: a transaction id of {} bytes; at most {} are kept",
                            transaction_id.size(), kMaxTransactionId),
                ErrorKind::kInvalidArgument);
  }
  const std::uint64_t size = RecordSize(transaction_id.size(), data.size());
  if (size - kRecordHeaderSize > kMaxRecordBody || size + kSegmentHeaderSize > opt.max_bytes) {
    return Fail(fmt::format("spool: an instruction of {} bytes never fits in a spool of at most "
                            "{} bytes",
                            data.size(), opt.max_bytes),
                ErrorKind::kInvalidArgument, kSpoolErrors, kTooLarge);
  }
  return Pending{transaction_id, data, size, ComputeDataCrc(data)};
}

Result<std::uint64_t> Spool::Append(std::string_view transaction_id, ByteView data) {
  Result<Impl::Pending> record = Impl::Prepare(impl_->opt, transaction_id, data);
  if (!record) return Fail(record.error());
  std::uint64_t seq = 0;
  Result<std::size_t> appended = impl_->AppendRecords({&*record, 1}, {&seq, 1});
  if (!appended) return Fail(appended.error());
  return seq;
}

Result<std::vector<std::uint64_t>> Spool::AppendBatch(std::span<const Record> records) {
  std::vector<Impl::Pending> pending;
  pending.reserve(records.size());
  for (std::size_t i = 0; i < records.size(); ++i) {
    Result<Impl::Pending> record =
        Impl::Prepare(impl_->opt, records[i].transaction_id, records[i].data);
    if (!record) {
      return Fail(record.error().WithMessage(
          fmt::format("record {} of {}: {}", i + 1, records.size(), record.error().message())));
    }
    pending.push_back(*record);
  }
  std::vector<std::uint64_t> seqs(records.size());
  if (records.empty()) return seqs;
  Result<std::size_t> appended = impl_->AppendRecords(pending, seqs);
  if (!appended) return Fail(appended.error());
  seqs.resize(*appended);
  return seqs;
}

bool Spool::Impl::AppendWait::Set(int* counter) {
  if (waiting == counter) return false;
  if (waiting != nullptr) --*waiting;
  if (counter != nullptr) ++*counter;
  waiting = counter;
  return true;
}

void Spool::Impl::RefuseLocked(Error error, AppendWait* wait) {
  ++disk_errors;
  write_trouble = Trouble{std::move(error), Clock::now() + opt.retry_interval};
  wait->report = true;
}

bool Spool::Impl::AppendTurnLocked(std::span<const Pending> records, std::span<std::uint64_t> seqs,
                                   std::size_t* done, AppendWait* wait) {
  if (segments.empty()) {  // a roll on a full disk could not create the next one
    if (Status st = CreateSegmentLocked(next_seq); !st) RefuseLocked(st.error(), wait);
    return true;
  }
  const std::uint64_t roll_done_bytes = std::min(opt.roll_done_bytes, opt.segment_bytes);
  const std::uint64_t size = records[*done].size;
  const Segment& active = segments.back();
  const bool holds_records = active.size > kSegmentHeaderSize;
  const bool roll = holds_records && active.size + size > opt.segment_bytes;
  const bool fits = disk_bytes + size + (roll ? kSegmentHeaderSize : 0) <= opt.max_bytes;
  // An active segment whose records are all done gives its room back
  // once it is large, and whenever room is short.
  if (holds_records && next_seq - 1 <= done_seq &&
      (active.size >= roll_done_bytes || !fits || write_trouble)) {
    GiveBackDoneSegmentLocked(wait);
    return true;
  }
  if (!fits) return false;
  WriteFittingLocked(records, seqs, done, roll, wait);
  return true;
}

void Spool::Impl::GiveBackDoneSegmentLocked(AppendWait* wait) {
  Result<std::vector<fs::path>> gone = RollDoneLocked();
  if (!gone) {
    RefuseLocked(gone.error(), wait);
    return;
  }
  const bool release_now = write_trouble.has_value();
  mu.Unlock();
  RemoveSegmentFiles(*gone, release_now);
  mu.Lock();
}

void Spool::Impl::WriteFittingLocked(std::span<const Pending> records,
                                     std::span<std::uint64_t> seqs, std::size_t* done, bool roll,
                                     AppendWait* wait) {
  Status st;
  if (roll) st = CreateSegmentLocked(next_seq);
  // The next record fits; so do those after it that the segment and the
  // cap still take.
  std::size_t end = *done + 1;
  if (st) {
    std::uint64_t bytes = records[*done].size;
    const std::uint64_t at = segments.back().size;
    while (end < records.size() && at + bytes + records[end].size <= opt.segment_bytes &&
           disk_bytes + bytes + records[end].size <= opt.max_bytes) {
      bytes += records[end++].size;
    }
    st = WriteRecordsLocked(records.subspan(*done, end - *done));
  }
  if (!st) {
    RefuseLocked(st.error(), wait);
    return;
  }
  // Published: the sequence numbers go to the caller.
  for (std::uint64_t seq = next_seq - (end - *done); *done < end; ++*done) seqs[*done] = seq++;
  if (write_trouble) {
    write_trouble.reset();
    room_cv.SignalAll();  // the others need not wait for their retry
    wait->report = true;
  }
}

void Spool::Impl::WaitForRoomLocked(AppendWait* wait, bool retry_later) {
  const bool for_disk = sync_trouble || retry_later;
  if (wait->Set(for_disk ? &waiting_disk : &waiting_room) || wait->report) {
    wait->report = false;
    mu.Unlock();
    ReportPause();
    mu.Lock();
    return;
  }
  if (retry_later && !sync_trouble) {
    room_cv.WaitUntil(mu, write_trouble->retry_at);
  } else {
    room_cv.Wait(mu);
  }
}

Result<std::size_t> Spool::Impl::AppendRecords(std::span<const Pending> records,
                                               std::span<std::uint64_t> seqs) {
  MutexLock lock(mu);
  AppendWait wait;
  std::optional<Error> error;
  std::size_t done = 0;  // records appended
  // Each turn either writes records, makes room, or waits: for Done
  // (full), for the retry after a refused write, or for a sync to succeed.
  while (done < records.size()) {
    if (closed) {
      if (done == 0) error = Error::New("spool: closed", ErrorKind::kOther, kSpoolErrors, kClosed);
      break;
    }
    const bool retry_later = write_trouble && Clock::now() < write_trouble->retry_at;
    if (!sync_trouble && !retry_later && AppendTurnLocked(records, seqs, &done, &wait)) continue;
    WaitForRoomLocked(&wait, retry_later);
  }
  const bool waited = wait.Set(nullptr);
  lock.Unlock();
  if (waited || wait.report) ReportPause();
  if (error) return Fail(*error);
  return done;
}

void Spool::Done(std::uint64_t seq) {
  Impl& s = *impl_;
  std::vector<fs::path> gone;
  bool room = false;  // while the disk refuses writes: room to try again at once
  {
    MutexLock lock(s.mu);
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
      if (s.syncer_idle) s.sync_cv.Signal();
    }
    gone = s.TakeDoneSegmentsLocked();
    // Room, or an active segment that is all done and can make room.
    room = s.write_trouble && (!gone.empty() || s.done_seq + 1 == s.next_seq);
    if (!room && (s.waiting_room > 0 || s.waiting_disk > 0)) s.room_cv.SignalAll();
  }
  RemoveSegmentFiles(gone, room);  // already out of the count
  if (room) {
    MutexLock lock(s.mu);
    if (s.write_trouble) s.write_trouble->retry_at = Clock::now();
    s.room_cv.SignalAll();
  }
}

void Spool::Close() {
  Impl& s = *impl_;
  MutexLock close(s.close_mu);
  if (s.close_done) return;
  {
    MutexLock lock(s.mu);
    s.closed = true;
    s.sync_cv.SignalAll();
    s.room_cv.SignalAll();
    s.data_cv.SignalAll();
  }
  if (s.syncer.joinable()) s.syncer.join();  // it syncs and writes the mark before it ends
  {
    MutexLock lock(s.mu);
    if (!s.segments.empty()) s.segments.back().file.reset();
    // read_file is the reader's own: a Read still running may use it. The
    // next Read lets go of it, or the spool's end does.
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
  MutexLock lock(s.mu);
  Stats st;
  st.last_seq = s.next_seq - 1;
  st.durable_seq = s.durable_seq;
  st.done_seq = s.done_seq;
  st.backlog = st.last_seq - s.done_seq - s.done_above;
  st.disk_bytes = s.disk_bytes;
  st.appended = s.appended;
  st.bytes_written = s.bytes_written;
  st.syncs = s.syncs;
  st.disk_errors = s.disk_errors;
  st.full = s.PauseLocked() == Pause::kFull;
  st.disk_failing = s.write_trouble.has_value() || s.sync_trouble.has_value();
  return st;
}

}  // namespace filedock::spool
