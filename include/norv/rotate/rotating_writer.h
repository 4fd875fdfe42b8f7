// RotatingWriter: an append-only log file that is moved aside when it grows
// past a size limit.
//
// The file is opened on the first write (missing directories are created
// with mode 0744, a new file with mode 0644); a writer that is never written
// to creates nothing. An existing file is appended to while it has room.
// Before a write that would take the file past `max_bytes`, the file is
// renamed to "<name>-<stamp><ext>" beside it, where <name> is the base name
// without its extension and <stamp> is "2024-03-05T14-07-09.123" (local
// time or UTC), and a new file is started; should that name be taken
// already (two rotations within one millisecond), the stamp is moved on by a
// millisecond until it is free, so no rotated copy is overwritten. A single
// write larger than `max_bytes` is refused with an error.
//
// When the file is first opened and after every rotation, a clean-up runs on
// a process-wide background thread, so writers never wait for it: rotated
// files beyond the newest `max_backups` and rotated files whose stamp is
// older than `max_age_days` are deleted (0 disables either limit), and, with
// `compress`, the remaining rotated files are gzipped (".gz" appended).
//
// With `buffer_bytes` set, writes are gathered in memory and reach the file
// when the buffer is full, on Sync, on rotation, at most about 100 ms after
// they were made (a process-wide flusher thread), when the writer is
// destroyed and at normal process exit. Failures found by the flusher are
// passed to `on_background_error`.
//
// Should no thread be had for the clean-up or the flusher (a thread or
// memory limit), clean-ups run on the writing thread and writers made from
// then on write straight through, unbuffered.
//
// Write and Sync may be called from any thread; each writer serialises its
// own writes. Lines from several writers on the same file are not
// interleaved within one write (the file is opened for appending).
#ifndef NORV_ROTATE_ROTATING_WRITER_H_
#define NORV_ROTATE_ROTATING_WRITER_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "norv/base/error.h"
#include "norv/base/time_text.h"

namespace norv::rotate {

using TimePoint = base::TimePoint;

struct WriterOptions {
  std::string filename = {};   // path of the active file
  std::int64_t max_bytes = 0;  // size limit; 0 or less means 100 MiB
  int max_backups = 0;         // rotated files kept; 0 keeps all
  int max_age_days = 0;        // rotated files older are deleted; 0: never
  bool compress = false;       // gzip rotated files
  bool local_time = true;      // stamp rotated names in local time, else UTC
  // The clock used for stamps and the age limit; empty: the system clock.
  std::function<TimePoint()> clock = nullptr;
  std::size_t buffer_bytes = 0;  // 0: every Write goes straight to the file
  std::function<void(const base::Error&)> on_background_error = nullptr;
};

inline constexpr std::int64_t kDefaultMaxBytes = 100 * 1024 * 1024;

class RotatingWriter {
 public:
  explicit RotatingWriter(WriterOptions options);
  ~RotatingWriter();
  RotatingWriter(const RotatingWriter&) = delete;
  RotatingWriter& operator=(const RotatingWriter&) = delete;

  // Appends `data` as one write, rotating first when it would not fit.
  base::Status Write(std::string_view data);
  // Hands buffered writes to the file.
  base::Status Sync();
  // Moves the current file aside now and starts a new one.
  base::Status Rotate();

  const WriterOptions& options() const { return options_; }
  std::int64_t max_bytes() const { return max_bytes_; }

 private:
  struct CleanupState;
  base::Status OpenExistingOrNew(std::size_t incoming);
  base::Status OpenNew();
  base::Status RotateLocked();
  base::Status FlushLocked();
  base::Status WriteFd(std::string_view data);
  friend void FlushAllWriters();
  void ScheduleCleanup();
  TimePoint Now() const;

  const WriterOptions options_;
  const std::int64_t max_bytes_;
  std::shared_ptr<CleanupState> cleanup_;
  std::mutex mu_;
  int fd_ = -1;
  std::int64_t size_ = 0;  // bytes in the file, buffered ones included
  std::string buffer_;
};

// The rotated name of `filename` for the time `t`.
std::string BackupName(std::string_view filename, TimePoint t, bool local_time);

// Blocks until the background clean-up work queued so far has finished.
void WaitForBackgroundWork();

// Hands the buffered writes of every writer to their files.
void FlushAllWriters();

}  // namespace norv::rotate

#endif  // NORV_ROTATE_ROTATING_WRITER_H_
