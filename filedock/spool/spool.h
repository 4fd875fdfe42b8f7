// The spool: received instructions kept on local disk until they are
// recorded, so that neither a database outage nor the death of the process
// loses one.
//
//   auto spool = spool::Spool::Open({.dir = "spool"});  // recovers what is there
//   std::uint64_t seq = *(*spool)->Append(transaction_id, data);  // any thread
//   ...
//   for (spool::Entry& e : (*spool)->Read(1000, 1 << 20, deadline)) {  // one reader
//     ... record e ...
//     (*spool)->Done(e.seq);                             // any order, any thread
//   }
//
// Layout. A spool is a directory holding segment files named by the
// sequence number of their first record ("00000000000000000001.seg"), a
// file "done" holding the sequence number below which every record is
// done, and a file "LOCK" that one process at a time holds (flock): a
// second process that opens the same directory is refused. A segment
// starts with a header (magic "FDSPOOL\n", format version, the spool's id,
// the first sequence number, a CRC-32 of the header) and holds records
// back to back; each record is its magic, a CRC-32 of what follows it, its
// length, its sequence number, the transaction id and the instruction's
// bytes (spool/format.h). Numbers are little-endian.
//
// Durability. Append writes the record into the active segment (the page
// cache: the record survives the death of the process from then on) and
// returns; Read may give it out at once. A thread of the spool's own makes
// what was written durable with one fdatasync for everything appended
// meanwhile, at most once per Options::sync_interval: a power loss takes
// at most the records appended since the last sync. Records are not held
// back until they are durable: what a reader does with a record (a row
// committed in a database) is durable on its own, and a record lost
// before its sync is lost whether or not it was read; holding it back
// would only add the sync, and its contention with the database's own
// syncs on the same disk, to every record's way. So a reader must not
// take a record's sequence number as an identity that outlives a power
// loss: after one, numbers from the lost tail may be given again. A record
// is never rewritten: Done moves the
// "done" mark (rewritten by rename, at most a few times a second), and a
// segment whose records are all done is deleted; the active one too, once
// it holds Options::roll_done_bytes (or the disk is full): a new segment
// takes its place, so that an idle spool gives its room back.
//
// Recovery. Open reads every segment and checks every record's CRC. A
// record cut short at the end of the last segment (a crash mid-write) is
// cut off; a damaged record anywhere else is skipped up to the next intact
// record; each is reported in Recovery with its segment and offset.
// Records after the "done" mark come back from Read, oldest first, with
// their sequence numbers; new records continue the numbering. A "done"
// mark that cannot be right (not a number, or past the last record the
// segments hold) is damage too, reported in Recovery::bad_mark: every
// record there is read again. A segment of another format version, or a
// file that is no segment, makes Open fail with a message naming it: a
// spool is never misread.
//
// Room. The segments may take at most Options::max_bytes. An Append that
// does not fit waits until Done frees a segment; an instruction larger
// than the cap could never fit and is refused. The disk may fill first, or
// fail: an Append whose write the disk refuses (no space, a quota, an I/O
// error), or that comes while the latest sync failed, waits too, keeping
// what the spool holds, and tries again every Options::retry_interval
// (at once when Done frees room) until a write (and the sync after a
// failed one) succeeds. on_pause tells
// when appends begin to wait, why, and when they go on.
//
// Thread-safety. Append, AppendBatch, Done, stats() and Close may be called from any
// number of threads. Read is for one thread at a time. A Spool must outlive
// the calls into it; destroying it closes it.
#ifndef FILEDOCK_SPOOL_SPOOL_H_
#define FILEDOCK_SPOOL_SPOOL_H_

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "norv/base/bytes.h"
#include "norv/base/error.h"

namespace filedock::spool {

// The spool's error codes, in the domain kSpoolErrors
// (Error::CodeIn(kSpoolErrors); IsInUse for the one its callers decide on).
inline constexpr norv::base::ErrorDomain kSpoolErrors{"spool"};
inline constexpr std::uint64_t kSpoolInUse = 1;     // another process holds the directory
inline constexpr std::uint64_t kUnknownFormat = 2;  // a segment of another format version
inline constexpr std::uint64_t kNotASegment = 3;    // a file that is no segment
inline constexpr std::uint64_t kTooLarge = 4;       // a record larger than max_bytes
inline constexpr std::uint64_t kClosed = 5;         // Append after Close
inline constexpr std::uint64_t kIoError = 6;        // the disk refused a read or a write

// Whether `error` says another process holds the spool's directory.
inline bool IsInUse(const norv::base::Error& error) { return error.Is(kSpoolErrors, kSpoolInUse); }

// Why appends wait.
enum class Pause {
  kNone,       // they do not
  kFull,       // the spool holds max_bytes
  kDiskError,  // the disk refused a write or a sync
};

struct Options {
  std::filesystem::path dir;                  // created when missing
  std::uint64_t max_bytes = 1ull << 30;       // the segments' total size at most
  std::uint64_t segment_bytes = 64ull << 20;  // a new segment begins past this
  // An active segment whose records are all done is replaced by a new one
  // once it holds this many bytes (at most segment_bytes is used).
  std::uint64_t roll_done_bytes = 1ull << 20;
  // Called when appends begin to wait (kFull, kDiskError), when the reason
  // changes, and when they go on (kNone, with no error); `error` is what the
  // disk said, for kDiskError. On the thread that saw it, never under the
  // spool's locks held by the caller. Calls never overlap and the last one
  // tells the state; it must not call Append.
  std::function<void(Pause pause, const norv::base::Error* error)> on_pause = nullptr;
  // How long a write or sync that the disk refused waits before it is
  // tried again.
  std::chrono::milliseconds retry_interval{1000};
  // The least time between two syncs (0: sync whenever anything was
  // written since the last one). A longer one means fewer device flushes
  // and a longer stretch of appends that a power loss can take.
  std::chrono::milliseconds sync_interval{10};
};

// One instruction to append (AppendBatch); the views must stay valid for
// the call.
struct Record {
  std::string_view transaction_id;
  norv::base::ByteView data;
};

// One instruction as it was appended.
struct Entry {
  std::uint64_t seq = 0;       // 1, 2, ... in the order of Append, for the life of the directory
  std::string transaction_id;  // the frame's; may be empty
  std::string data;            // the instruction's bytes
};

// A damaged record that Open skipped or cut off.
struct Damage {
  std::string segment;       // file name within the directory
  std::uint64_t offset = 0;  // of the damage, from the start of the segment
  std::uint64_t bytes = 0;   // skipped or cut off
  bool torn_tail = false;    // cut short at the end of the last segment
};

// A "done" mark that cannot be right: every record is read again.
struct BadMark {
  std::string file;   // within the directory
  std::string value;  // as found, at most 64 bytes of it
  std::string why;    // "not a number", "past the last record 50"
};

// What Open found.
struct Recovery {
  std::uint64_t segments = 0;  // segment files read
  std::uint64_t records = 0;   // intact records not yet done: Read gives them first
  std::uint64_t done_seq = 0;  // the "done" mark taken (0 when it was bad)
  std::vector<Damage> damages;
  std::optional<BadMark> bad_mark;
};

// What the spool counts since Open; any thread, at any time.
struct Stats {
  std::uint64_t last_seq = 0;       // the newest record's (0: the spool never held one)
  std::uint64_t durable_seq = 0;    // every record up to this one is synced
  std::uint64_t done_seq = 0;       // every record up to this one is done
  std::uint64_t backlog = 0;        // records not yet done
  std::uint64_t disk_bytes = 0;     // of the segment files
  std::uint64_t appended = 0;       // records appended since Open
  std::uint64_t bytes_written = 0;  // since Open, headers included
  std::uint64_t syncs = 0;          // fdatasync calls since Open
  std::uint64_t disk_errors = 0;    // writes and syncs the disk refused since Open
  bool full = false;                // an Append is waiting for room
  bool disk_failing = false;        // the latest write or sync was refused
};

class Spool {
 public:
  // Opens (creating when missing) the spool in options.dir and recovers
  // what it holds; starts the thread that makes appends durable.
  static norv::base::Result<std::unique_ptr<Spool>> Open(Options options);

  ~Spool();
  Spool(const Spool&) = delete;
  Spool& operator=(const Spool&) = delete;

  // Appends one instruction with the transaction id of its frame (at most
  // 65535 bytes; empty for none); returns its sequence number. Waits while
  // the spool is full or the disk refuses it (see Room). Fails, appending
  // nothing, after Close (kClosed) and for an instruction that could never
  // fit (kTooLarge).
  norv::base::Result<std::uint64_t> Append(std::string_view transaction_id,
                                           norv::base::ByteView data);

  // Appends `records` in order, as Append would one after another, but
  // with one lock and one write for as many as the active segment takes:
  // one write in all unless the batch crosses into a new segment or waits
  // for room part way. Another thread's Append may land between those
  // parts, never inside one. Returns the records' sequence numbers in
  // order: all of them, or those appended before Close when Close came
  // while the batch waited (the rest are not appended). Fails, appending
  // nothing, when any record could never fit (kTooLarge) or has too long
  // a transaction id (the error names the record, from 1), and after Close
  // (kClosed).
  norv::base::Result<std::vector<std::uint64_t>> AppendBatch(std::span<const Record> records);

  // The next records not yet read, oldest first: at most
  // `max_records` (at least one when any is there) and about `max_bytes`
  // of data. Waits until one is there, `deadline` passes or the spool is
  // closed; returns none then. A record that cannot be read back (the disk
  // failed) ends the batch early and is returned again by the next call.
  std::vector<Entry> Read(std::size_t max_records, std::size_t max_bytes,
                          std::chrono::steady_clock::time_point deadline);

  // Marks the record `seq` done: recorded, reported or skipped for good.
  // Records not marked are read again after the next Open, and so are
  // records marked out of order above the first one not marked (the mark
  // on disk is one number). After Close it changes nothing.
  void Done(std::uint64_t seq);

  // Refuses further appends, wakes Read, makes what was appended durable,
  // writes the "done" mark and stops the spool's thread. Idempotent.
  void Close();

  // The spool's id: random, made when its directory was first opened,
  // kept in every segment header.
  const std::string& id() const;
  const Recovery& recovery() const;
  Stats stats() const;

 private:
  struct Impl;
  explicit Spool(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Reads the spool in `dir` without opening it for writing (a running
// filedock may hold it): its segments, their records, the "done" mark and
// the damage found, as Open would find them. For `filedock spool`.
struct SegmentInfo {
  std::string name;
  std::uint64_t bytes = 0;
  std::uint32_t version = 0;
  std::uint64_t first_seq = 0;
  std::uint64_t last_seq = 0;  // 0: no intact record
  std::uint64_t records = 0;
};
struct Inspection {
  std::string id;
  std::uint64_t done_seq = 0;
  std::vector<SegmentInfo> segments;
  std::vector<Damage> damages;
  std::optional<BadMark> bad_mark;  // then done_seq is 0: Open reads every record again
  std::uint64_t pending = 0;        // intact records past the "done" mark
};
norv::base::Result<Inspection> Inspect(const std::filesystem::path& dir);

}  // namespace filedock::spool

#endif  // FILEDOCK_SPOOL_SPOOL_H_
