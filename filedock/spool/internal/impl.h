// The state of an open Spool, shared by its parts: append, sync and done
// (spool.cc) and read (read.cc). Internal to the spool library.
#ifndef FILEDOCK_SPOOL_INTERNAL_IMPL_H_
#define FILEDOCK_SPOOL_INTERNAL_IMPL_H_

#include <sys/uio.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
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

namespace filedock::spool {
namespace internal {

// The least bytes a record takes: its header and the fixed part of its body.
inline constexpr std::size_t kMinRecord = kRecordHeaderSize + kRecordBodyMin;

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

  norv::base::Status CreateSegmentLocked(std::uint64_t first_seq);
  std::vector<std::filesystem::path> TakeDoneSegmentsLocked();
  // Replaces the active segment, all of whose records are done, by a new
  // one, and returns the old one's path to delete. When the disk has no
  // room for the new one, the old one is deleted first.
  norv::base::Result<std::vector<std::filesystem::path>> RollDoneLocked();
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
                                                std::span<std::uint64_t> seqs);
  // Writes `records` at the end of the active segment with one write.
  norv::base::Status WriteRecordsLocked(std::span<const Pending> records);
  Pause PauseLocked() const;
  void SyncLoop();
  void ReportPause();
  norv::base::Result<std::vector<Entry>> ReadRecords(std::size_t max_records,
                                                     std::size_t max_bytes);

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
  std::uint64_t disk_errors = 0;
  int waiting_room = 0;  // Appends waiting for Done to make room
  int waiting_disk = 0;  // Appends waiting for the disk (a retry, a sync)
  bool closed = false;
  std::optional<Trouble> write_trouble;  // the latest write failed
  std::optional<Trouble> sync_trouble;   // the latest sync failed
  std::vector<std::shared_ptr<internal::File>> unsynced;
  bool syncer_idle = false;
  std::chrono::steady_clock::time_point last_sync{};  // when the latest sync began
  bool mark_dirty = false;
  std::chrono::steady_clock::time_point mark_written_at{};
  // Append's encoding, reused: the records' prefixes back to back, where
  // each ends, and the pieces of the write.
  std::string prefix;
  std::vector<std::size_t> prefix_ends;
  std::vector<iovec> pieces;

  // The reader's position: the segment (by first sequence number) and the
  // offset in it; every record up to read_seq was given out or skipped.
  std::uint64_t read_segment = 0;
  std::uint64_t read_offset = 0;
  std::uint64_t read_seq = 0;
  bool read_failed = false;  // the last Read stopped at a record it could not read
  // Read's own (one reader at a time).
  std::string read_buf;
  std::shared_ptr<internal::File> read_file;
  std::uint64_t read_file_seq = 0;

  std::mutex report_mu;  // orders the calls of on_pause
  Pause reported = Pause::kNone;

  std::mutex close_mu;
  bool close_done = false;
  std::thread syncer;
};

}  // namespace filedock::spool

#endif  // FILEDOCK_SPOOL_INTERNAL_IMPL_H_
