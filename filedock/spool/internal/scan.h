// The scan of a spool directory: every segment read through, intact
// records told from damage, changing nothing. Open recovers from what it
// finds; Inspect reports it. Internal to the spool library.
#ifndef FILEDOCK_SPOOL_INTERNAL_SCAN_H_
#define FILEDOCK_SPOOL_INTERNAL_SCAN_H_

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "filedock/spool/format.h"
#include "filedock/spool/spool.h"
#include "norv/base/error.h"

namespace filedock::spool::internal {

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

// The directory as a whole: its mark, its segments and what they hold.
struct FoundSpool {
  std::uint64_t done_seq = 0;
  std::vector<FoundSegment> segments;  // oldest first
  std::uint64_t pending = 0;           // intact records past the mark
  // Sequence numbers past the mark that no intact record holds (lost to
  // damage), as ranges [first, last].
  std::vector<std::pair<std::uint64_t, std::uint64_t>> missing;
  std::uint64_t max_seq = 0;        // the highest sequence number any segment has used
  std::optional<BadMark> bad_mark;  // then done_seq is 0
};

// Reads every segment of the spool in `dir`, changing nothing. A "done"
// mark that is no number, or lies past the last record any segment holds,
// is set aside (bad_mark) and the scan counts from 0. Fails for a
// file that is no segment (kNotASegment), a segment of another format
// version (kUnknownFormat) or of another spool, and when the disk refuses
// (kIoError); the message names the file.
norv::base::Result<FoundSpool> ScanSpool(const std::filesystem::path& dir);

// The damage that the scan found, oldest segment first.
std::vector<Damage> DamagesOf(const FoundSpool& found);

}  // namespace filedock::spool::internal

#endif  // FILEDOCK_SPOOL_INTERNAL_SCAN_H_
