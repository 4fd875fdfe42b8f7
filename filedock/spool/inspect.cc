/*
 * Describes a spool directory without taking its lock or writing to it: Inspect copies what one
 * ScanSpool call found into an Inspection, and falls back on the ID file only when no segment
 * header gives the spool id.
 */
#include "filedock/spool/spool.h"

#include <cerrno>
#include <optional>
#include <system_error>

#include "filedock/spool/format.h"
#include "filedock/spool/internal/files.h"
#include "filedock/spool/internal/scan.h"

namespace filedock::spool {

using internal::DamagesOf;
using internal::FoundSegment;
using internal::FoundSpool;
using internal::IoError;
using internal::ReadIdFile;
using internal::ScanSpool;
using norv::base::Fail;
using norv::base::Result;
namespace fs = std::filesystem;

Result<Inspection> Inspect(const fs::path& dir) {
  std::error_code ec;
  if (!fs::is_directory(dir, ec))
    return Fail(IoError("no spool at", dir, ec ? ec.value() : ENOTDIR));
  Result<FoundSpool> found = ScanSpool(dir);
  if (!found) return Fail(found.error());
  Inspection in;
  in.done_seq = found->done_seq;
  in.pending = found->pending;
  in.bad_mark = found->bad_mark;
  in.damages = DamagesOf(*found);
  std::optional<SpoolId> id;
  for (const FoundSegment& seg : found->segments) {
    // A dropped segment's header was never read, so its default spool id must not be taken for the
    // real one; the segment shows up in `damages` instead.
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
