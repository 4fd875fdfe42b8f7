// The state of an open Spool, shared by its parts: append, sync and done
// (spool.cc) and read (read.cc). Internal to the spool library.
//
// Thread-safety: `mu` guards the segments, the counts and the waits;
// `report_mu` orders the calls of on_pause and is taken before `mu`, never
// while `mu` is held; `close_mu` makes Close idempotent. The fields set by
// Open before the syncer starts and never changed after (opt, dir_fd, id,
// recovery) are read without a lock.
#ifndef FILEDOCK_SPOOL_INTERNAL_IMPL_H_
#define FILEDOCK_SPOOL_INTERNAL_IMPL_H_

#include <sys/uio.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "filedock/spool/format.h"
#include "filedock/spool/internal/files.h"
#include "filedock/spool/spool.h"
#include "norv/base/error.h"
#include "norv/base/mutex.h"
#include "norv/base/thread_annotations.h"

namespace filedock::spool {
namespace internal {

// The least bytes a record takes: its header and the fixed part of its body.
inline constexpr std::size_t kMinRecord = kRecordHeaderSize + kRecordBodyMin;

struct FoundSpool;

}  // namespace internal

struct Spool::Impl {
  // A segment of the spool. Its records end at `size`, apart from the
  // damaged ranges `skips` that Open found.
  struct Segment {
    std::string name;
    std::uint64_t first_seq = 0;
    std::uint64_t size = 0;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> skips;  // [offset, end)
    std::shared_ptr<internal::File> file;  // the active segment's, open for writing
    bool cut_pending = false;  // a failed write left bytes past `size` that are not cut yet
  };

  ~Impl() {
    if (lock_fd >= 0) ::close(lock_fd);
    if (dir_fd >= 0) ::close(dir_fd);
  }

  // The disk refused a write or a sync: appends wait until `retry_at`,
  // then try again.
  struct Trouble {
    norv::base::Error error;
    std::chrono::steady_clock::time_point retry_at;
  };

  norv::base::Status CreateSegmentLocked(std::uint64_t first_seq) NORV_REQUIRES(mu);
  std::vector<std::filesystem::path> TakeDoneSegmentsLocked() NORV_REQUIRES(mu);
  // Replaces the active segment, all of whose records are done, by a new
  // one, and returns the old one's path to delete. When the disk has no
  // room for the new one, the old one is deleted first.
  norv::base::Result<std::vector<std::filesystem::path>> RollDoneLocked() NORV_REQUIRES(mu);
  // A record on its way in: checked, its size and CRC worked out before
  // the lock is taken.
  struct Pending {
    std::string_view transaction_id;
    norv::base::ByteView data;
    std::uint64_t size = 0;
    DataCrc crc;
  };
  // The record of `transaction_id` and `data` checked as Append checks it
  // (kInvalidArgument, kTooLarge), ready for the lock.
  static norv::base::Result<Pending> Prepare(const Options& opt, std::string_view transaction_id,
                                             norv::base::ByteView data);
  // Appends `records` in order (Append's and AppendBatch's body), writing
  // as many as the active segment takes at a time with one write; their
  // sequence numbers go to `seqs` (as many). The count appended: all, or
  // those before the spool was closed; kClosed when none was.
  norv::base::Result<std::size_t> AppendRecords(std::span<const Pending> records,
                                                std::span<std::uint64_t> seqs)
      NORV_EXCLUDES(mu, report_mu);
  // AppendRecords' steps. What a call waits for, counted in waiting_room
  // or waiting_disk, and whether on_pause is to hear of a change.
  struct AppendWait {
    int* waiting = nullptr;
    bool report = false;
    // Waits for what `counter` counts (nothing: null); false when it did already.
    bool Set(int* counter);
  };
  // One turn with the disk not refusing: creates a missing active segment,
  // gives back the room of an all-done one, or writes the records from
  // `*done` on that fit and publishes their sequence numbers. False when
  // none of these can be done: no room.
  bool AppendTurnLocked(std::span<const Pending> records, std::span<std::uint64_t> seqs,
                        std::size_t* done, AppendWait* wait) NORV_REQUIRES(mu);
  // Rolls an active segment whose records are all done and deletes what is
  // done (with `mu` let go for the deletes).
  void GiveBackDoneSegmentLocked(AppendWait* wait) NORV_REQUIRES(mu);
  // Writes the records from `*done` on that fit (in a new segment when
  // `roll`) and advances `*done` past them.
  void WriteFittingLocked(std::span<const Pending> records, std::span<std::uint64_t> seqs,
                          std::size_t* done, bool roll, AppendWait* wait) NORV_REQUIRES(mu);
  // The disk refused a write: appends wait for the retry interval.
  void RefuseLocked(norv::base::Error error, AppendWait* wait) NORV_REQUIRES(mu);
  // Waits for room or for the disk (tells on_pause first when what the
  // call waits for changed, with `mu` let go).
  void WaitForRoomLocked(AppendWait* wait, bool retry_later) NORV_REQUIRES(mu);
  // Writes `records` at the end of the active segment with one write.
  norv::base::Status WriteRecordsLocked(std::span<const Pending> records) NORV_REQUIRES(mu);
  Pause PauseLocked() const NORV_REQUIRES(mu);
  // Open's steps: takes the directory's LOCK; keeps the segments that the
  // scan found (returns the spool id of the first); settles the spool id;
  // sets the sequence numbers and the done marks; opens the active
  // segment and sets the reader at the oldest.
  norv::base::Status LockDirectory();
  norv::base::Result<std::optional<SpoolId>> KeepSegmentsLocked(const internal::FoundSpool& found)
      NORV_REQUIRES(mu);
  norv::base::Status SetId(std::optional<SpoolId> found);
  void RecoverMarksLocked(const internal::FoundSpool& found) NORV_REQUIRES(mu);
  norv::base::Status OpenActiveSegmentLocked() NORV_REQUIRES(mu);
  void SyncLoop() NORV_EXCLUDES(mu, report_mu);
  void ReportPause() NORV_EXCLUDES(mu, report_mu);
  norv::base::Result<std::vector<Entry>> ReadRecords(std::size_t max_records, std::size_t max_bytes)
      NORV_EXCLUDES(mu);

  Options opt;
  int dir_fd = -1;
  int lock_fd = -1;
  SpoolId id{};
  std::string id_text;
  Recovery recovery;

  mutable norv::base::Mutex mu;
  norv::base::CondVar room_cv;                       // Appends waiting for room
  norv::base::CondVar data_cv;                       // Read waiting for a record
  norv::base::CondVar sync_cv;                       // the syncer waiting for work
  std::deque<Segment> segments NORV_GUARDED_BY(mu);  // oldest first; the last is the active one
  std::uint64_t next_seq NORV_GUARDED_BY(mu) = 1;
  std::uint64_t durable_seq NORV_GUARDED_BY(mu) = 0;
  std::uint64_t done_seq NORV_GUARDED_BY(mu) = 0;
  std::deque<bool> done_window NORV_GUARDED_BY(mu);  // done_seq + 1 + i is done (or lost) when [i]
  std::uint64_t done_above NORV_GUARDED_BY(mu) = 0;  // true entries in done_window
  std::uint64_t disk_bytes NORV_GUARDED_BY(mu) = 0;
  std::uint64_t appended NORV_GUARDED_BY(mu) = 0;
  std::uint64_t bytes_written NORV_GUARDED_BY(mu) = 0;
  std::uint64_t syncs NORV_GUARDED_BY(mu) = 0;
  std::uint64_t disk_errors NORV_GUARDED_BY(mu) = 0;
  int waiting_room NORV_GUARDED_BY(mu) = 0;  // Appends waiting for Done to make room
  int waiting_disk NORV_GUARDED_BY(mu) = 0;  // Appends waiting for the disk (a retry, a sync)
  bool closed NORV_GUARDED_BY(mu) = false;
  std::optional<Trouble> write_trouble NORV_GUARDED_BY(mu);  // the latest write failed
  std::optional<Trouble> sync_trouble NORV_GUARDED_BY(mu);   // the latest sync failed
  std::vector<std::shared_ptr<internal::File>> unsynced NORV_GUARDED_BY(mu);
  bool syncer_idle NORV_GUARDED_BY(mu) = false;
  std::chrono::steady_clock::time_point last_sync
      NORV_GUARDED_BY(mu) = {};  // when the latest sync began
  bool mark_dirty NORV_GUARDED_BY(mu) = false;
  std::chrono::steady_clock::time_point mark_written_at NORV_GUARDED_BY(mu) = {};
  // Append's encoding, reused: the records' prefixes back to back, where
  // each ends, and the pieces of the write.
  std::string prefix NORV_GUARDED_BY(mu);
  std::vector<std::size_t> prefix_ends NORV_GUARDED_BY(mu);
  std::vector<iovec> pieces NORV_GUARDED_BY(mu);

  // The reader's position: the segment (by first sequence number) and the
  // offset in it; every record up to read_seq was given out or skipped.
  std::uint64_t read_segment NORV_GUARDED_BY(mu) = 0;
  std::uint64_t read_offset NORV_GUARDED_BY(mu) = 0;
  std::uint64_t read_seq NORV_GUARDED_BY(mu) = 0;
  bool read_failed NORV_GUARDED_BY(mu) =
      false;  // the last Read stopped at a record it could not read
  // Read's own (one reader at a time), used without the lock; Close never
  // touches them, since a Read may be running. A Read that finds the spool
  // closed lets go of read_file.
  std::string read_buf;
  std::shared_ptr<internal::File> read_file;
  std::uint64_t read_file_seq = 0;

  norv::base::Mutex report_mu;  // orders the calls of on_pause; taken before mu
  Pause reported NORV_GUARDED_BY(report_mu) = Pause::kNone;

  norv::base::Mutex close_mu;
  bool close_done NORV_GUARDED_BY(close_mu) = false;
  std::thread syncer;  // started by Open, joined by Close
};

}  // namespace filedock::spool

#endif  // FILEDOCK_SPOOL_INTERNAL_IMPL_H_
