/*
 * Works out from the files alone which records are pending, which sequence numbers are missing and
 * which bytes are damaged. ScanSpool reads the done mark and passes it to ScanWithMark, which maps
 * the segments one at a time in sequence order and runs ScanSegment over each. Only facts about
 * the records are kept, so each mapping can go at the end of its turn. ScanSpool then checks the
 * mark against the highest number seen and scans again from 0 if it does not hold. DamagesOf
 * flattens the result into one list.
 */
#include "filedock/spool/internal/scan.h"

#include <algorithm>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "filedock/spool/internal/files.h"

namespace filedock::spool::internal {

namespace fs = std::filesystem;
using norv::base::ErrorKind;
using norv::base::Fail;
using norv::base::Result;
using norv::base::Status;

namespace {

// A mark no spool reaches (2^63 records); one above it would make the
// numbering wrap.
constexpr std::uint64_t kMarkLimit = std::uint64_t{1} << 63;

// The scan with `mark` as the "done" mark.
Result<FoundSpool> ScanWithMark(const fs::path& dir, std::uint64_t mark) {
  FoundSpool found;
  found.done_seq = mark;
  std::error_code ec;
  std::vector<std::pair<std::uint64_t, std::string>> names;
  for (const fs::directory_entry& e : fs::directory_iterator(dir, ec)) {
    std::uint64_t seq = 0;
    std::string name = e.path().filename().string();
    // Other entries, such as the done mark and the lock file, are passed over.
    if (ParseSegmentName(name, &seq)) names.emplace_back(seq, std::move(name));
  }
  if (ec) return Fail(IoError("cannot list", dir, ec.value()));
  std::sort(names.begin(), names.end());

  std::optional<SpoolId> id;
  // Starting at the mark keeps numbers already done from being counted as missing.
  std::uint64_t prev = found.done_seq;  // the last sequence number accounted for
  for (std::size_t i = 0; i < names.size(); ++i) {
    const fs::path path = dir / names[i].second;
    MappedFile file;
    if (Status st = file.Map(path); !st) return Fail(st.error());
    FoundSegment seg;
    seg.name = names[i].second;
    seg.name_seq = names[i].first;
    seg.file_bytes = file.bytes().size();
    // A segment named N implies that the numbers below N were used, even if its header turns out
    // torn. The test for 0 keeps N - 1 from wrapping.
    if (seg.name_seq > 0) found.max_seq = std::max(found.max_seq, seg.name_seq - 1);
    const bool last = i + 1 == names.size();
    SegmentScan scan = ScanSegment(file.bytes(), last, [&](const ScannedRecord& r) {
      // With a mark of 5 and records 4, 6 and 9, record 4 is skipped, `pending` becomes 2 and the
      // gap 7..8 goes to `missing`. `prev` carries over from segment to segment, so gaps between
      // files are found too.
      if (r.seq <= found.done_seq) return;
      ++found.pending;
      if (r.seq > prev + 1) found.missing.emplace_back(prev + 1, r.seq - 1);
      prev = std::max(prev, r.seq);
    });
    switch (scan.state) {
      case HeaderState::kOk:
        break;
      case HeaderState::kTorn:
        // A torn header leaves no id or records to use, so the segment is kept only by name and
        // size; its name has already counted towards max_seq.
        seg.dropped = true;
        found.segments.push_back(std::move(seg));
        continue;
      case HeaderState::kNoMagic:
        return Fail(fmt::format("spool: {} is not a spool segment: it does not begin with the "
                                "segment magic; move it out of the spool directory",
                                path.string()),
                    ErrorKind::kOther, kSpoolErrors, kNotASegment);
      case HeaderState::kUnknownVersion:
        return Fail(
            fmt::format("spool: {} was written in spool format version {}; this filedock "
                        "reads version {}: open the spool with a filedock that reads "
                        "version {}",
                        path.string(), scan.header.version, kFormatVersion, scan.header.version),
            ErrorKind::kOther, kSpoolErrors, kUnknownFormat);
      case HeaderState::kBadHeader:
        return Fail(fmt::format("spool: {} is not a spool segment: its header is cut short or "
                                "does not match its checksum",
                                path.string()),
                    ErrorKind::kOther, kSpoolErrors, kNotASegment);
    }
    // Every segment with a readable header must carry the same spool id; a file from another spool
    // would mix two numberings.
    if (id && *id != scan.header.spool_id) {
      return Fail(fmt::format("spool: {} belongs to spool {}, not to spool {} of the segments "
                              "before it",
                              path.string(), SpoolIdText(scan.header.spool_id), SpoolIdText(*id)),
                  ErrorKind::kOther, kSpoolErrors, kNotASegment);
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
  // Numbers lost at the end have no later record to reveal them. If the last record is 9 and an
  // empty segment named 13 follows, max_seq is 12 and 10..12 are missing.
  if (found.max_seq > prev) found.missing.emplace_back(prev + 1, found.max_seq);
  return found;
}

}  // namespace

Result<FoundSpool> ScanSpool(const fs::path& dir) {
  DoneMark mark = ReadDoneMark(dir);
  Result<FoundSpool> found = ScanWithMark(dir, mark.seq);
  if (!found) return found;
  // Without a readable segment, max_seq is no evidence against the mark, so only kMarkLimit can
  // rule it out.
  const bool any_segment = std::any_of(found->segments.begin(), found->segments.end(),
                                       [](const FoundSegment& seg) { return !seg.dropped; });
  std::string why;
  if (mark.bad) {
    why = mark.bad->empty() ? "unreadable or empty" : "not a number";
  } else if (mark.seq > kMarkLimit || (any_segment && mark.seq > found->max_seq)) {
    why = fmt::format("past the last record {}", found->max_seq);
    // Setting `bad` sends this mark down the same path as an unparsable one. A mark of 50 over
    // records ending at 40 would otherwise hide all of them as done.
    mark.bad = fmt::format("{}", mark.seq);
  }
  if (!mark.bad) return found;
  // No mark can be trusted: every record there is read again (their
  // transaction ids keep that from recording one twice).
  found = ScanWithMark(dir, 0);
  // The second result replaces the first whole, so no counts or gaps worked out from the bad mark
  // remain.
  if (!found) return found;
  std::string shown = std::move(*mark.bad);
  if (shown.ends_with('\n')) shown.pop_back();
  // The file may hold anything, so at most 64 bytes of it are passed on.
  if (shown.size() > 64) shown.resize(64);
  found->bad_mark = BadMark{kDoneFile, std::move(shown), std::move(why)};
  return found;
}

std::vector<Damage> DamagesOf(const FoundSpool& found) {
  std::vector<Damage> damages;
  for (const FoundSegment& seg : found.segments) {
    if (seg.dropped) {
      // Nothing in a dropped segment was usable, so its whole length from offset 0 counts as one
      // torn range.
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

}  // namespace filedock::spool::internal
