/*
 * Hands a spool's records to its reader in sequence order, in batches bounded by count and bytes.
 * Read waits on data_cv until a number past read_seq has been appended; ReadRecords then copies
 * the segment list under mu, reads the files with mu released so that appends and Done can go on,
 * and stores the place it reached for the next call. Reading frees nothing and leaves no trace on
 * disk: after a reopen, reading starts again from the done mark. The buffer and the cached
 * descriptor are used without mu, so two reads must not overlap.
 */
#include "filedock/spool/spool.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "filedock/spool/format.h"
#include "filedock/spool/internal/files.h"
#include "filedock/spool/internal/impl.h"

namespace filedock::spool {
namespace {

namespace fs = std::filesystem;
using internal::File;
using internal::IoError;
using internal::kMinRecord;
using internal::PreadAll;
using norv::base::Error;
using norv::base::Fail;
using norv::base::Result;

// Read fetches the segments in pieces of this size (a larger record whole).
constexpr std::size_t kReadChunk = 256 << 10;

}  // namespace

Result<std::vector<Entry>> Spool::Impl::ReadRecords(std::size_t max_records,
                                                    std::size_t max_bytes) {
  struct Piece {
    std::string name;
    std::uint64_t first_seq;
    std::uint64_t size;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> skips;
    // Set for the active segment only; the shared pointer keeps the descriptor open if a roll or
    // Close lets go of it during the read. Older segments are opened by name below.
    std::shared_ptr<File> file;
  };
  std::vector<Piece> pieces;
  std::uint64_t offset;
  std::uint64_t written;  // every record up to this one is whole in its segment
  std::uint64_t passed;
  {
    norv::base::MutexLock lock(mu);
    // None only while a full disk keeps the next segment from being
    // created; its records were all done.
    if (segments.empty()) return std::vector<Entry>{};
    auto it = std::find_if(segments.begin(), segments.end(),
                           [&](const Segment& g)
                               NORV_REQUIRES(mu) { return g.first_seq >= read_segment; });
    if (it == segments.end()) --it;  // cannot happen: new segments come above it
    // If the segment read last has been deleted, the search lands on a later one, where the saved
    // offset means nothing: start after its header.
    offset = it->first_seq == read_segment ? read_offset : kSegmentHeaderSize;
    for (; it != segments.end(); ++it) {
      pieces.push_back({it->name, it->first_seq, it->size, it->skips, it->file});
    }
    // Taken under the same lock as the sizes above, so both describe the same set of finished
    // writes.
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
    // buf_offset counts within one file; bytes left from the previous segment would pass in_buf at
    // the same offsets here.
    read_buf.clear();
    // Nothing new here yet; the saved offset stays at the end, where a growing segment continues.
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
      // Inside a damaged range, jump to its end and look again, as another may adjoin it.
      // Otherwise the nearest range ahead becomes the limit, so neither a record nor a buffer fill
      // runs into it.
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
        // May read less than count near the limit, so callers first check that count bytes remain
        // before it.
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
      // The minimum body size is tested before it is subtracted: the sizes are unsigned and would
      // wrap.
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
      // The first record goes out whatever its size, or one larger than max_bytes would block the
      // reader for good. With max_bytes 100 and data of 60, 30 and 20 bytes, the first two go out
      // (90) and the third waits for the next call.
      if (!out.empty() && (out.size() >= max_records || data_bytes + data_size > max_bytes)) {
        stopped = true;
        break;
      }
      Entry e;
      e.seq = f.seq;
      if (record_size <= kReadChunk || in_buf(record_size)) {
        if (!in_buf(record_size) && !fill(record_size)) break;
        // Computed after fill, which may move the buffer and leave head dangling. The id follows
        // the fixed part, then the data.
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
  // Numbers with no record to give out, such as those lost to damage, are passed too; otherwise
  // Read would find read_seq behind and loop without waiting.
  if (!stopped && !error) passed = std::max(passed, written);  // read to the end
  if (read_buf.capacity() > 4 * kReadChunk) std::string().swap(read_buf);
  {
    norv::base::MutexLock lock(mu);
    // Stored after an error as well: the offset is then that of the record that failed, so the
    // next call tries it again.
    read_segment = at_segment;
    read_offset = at_offset;
    read_seq = std::max(read_seq, passed);
  }
  // Entries read before the error are returned now; the next call meets the error itself if it
  // persists.
  if (error && out.empty()) return Fail(*error);
  return out;
}

// Returns an empty vector when max_records is 0, at the deadline, once closed, or after a disk
// error. Closing wins over records still unread.
std::vector<Entry> Spool::Read(std::size_t max_records, std::size_t max_bytes,
                               std::chrono::steady_clock::time_point deadline) {
  Impl& s = *impl_;
  if (max_records == 0) return {};
  for (;;) {
    {
      norv::base::MutexLock lock(s.mu);
      if (!s.data_cv.WaitUntil(
              s.mu, deadline,
              [&]() NORV_REQUIRES(s.mu) { return s.closed || s.next_seq - 1 > s.read_seq; }) ||
          s.closed) {
        if (s.closed) s.read_file.reset();  // the reader's own descriptor
        return {};
      }
    }
    Result<std::vector<Entry>> entries = s.ReadRecords(max_records, max_bytes);
    if (!entries) {
      // The disk refused: the record is tried again by a later call; not
      // before the deadline, so that a caller does not spin.
      norv::base::MutexLock lock(s.mu);
      // Only Close ends this wait early; newly appended records do not.
      s.data_cv.WaitUntil(s.mu, deadline, [&]() NORV_REQUIRES(s.mu) { return s.closed; });
      return {};
    }
    if (!entries->empty()) return std::move(*entries);
    // None after all (records done before they were read): wait again.
  }
}

}  // namespace filedock::spool
