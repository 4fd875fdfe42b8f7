// Any bytes as a spool segment through the scanner that Open runs. The
// first byte says whether it is the last segment. Every record lies inside
// the input and encodes back to the very bytes it was read from; records
// and damage cover what follows the header without gap or overlap, in
// rising sequence numbers; only damage at the end of the last segment is
// a torn tail.
#include <cstddef>
#include <cstdint>
#include <string>

#include "filedock/spool/format.h"

namespace {

using filedock::spool::ScannedDamage;
using filedock::spool::ScannedRecord;

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool last = (data[0] & 1) != 0;
  const norv::base::ByteView bytes(data + 1, size - 1);
  const auto scan = filedock::spool::ScanSegment(bytes, last);
  Check(scan.records.size() == scan.records_count);
  if (scan.state != filedock::spool::HeaderState::kOk) {
    Check(scan.records.empty() && scan.damages.empty());
    return 0;
  }
  Check(bytes.size() >= filedock::spool::kSegmentHeaderSize);

  std::uint64_t at = filedock::spool::kSegmentHeaderSize;  // covered up to here
  std::uint64_t end = at;
  std::size_t r = 0;
  std::size_t d = 0;
  std::uint64_t min_seq = scan.header.first_seq;
  std::string encoded;
  while (r < scan.records.size() || d < scan.damages.size()) {
    if (r < scan.records.size() && scan.records[r].offset == at) {
      const ScannedRecord& rec = scan.records[r++];
      Check(rec.size <= bytes.size() - at && rec.seq >= min_seq);
      min_seq = rec.seq + 1;
      encoded.clear();
      filedock::spool::EncodeRecord(rec.seq, rec.id, rec.data, &encoded);
      Check(encoded.size() == rec.size);
      Check(encoded.compare(0, encoded.size(), reinterpret_cast<const char*>(bytes.data() + at),
                            rec.size) == 0);
      at += rec.size;
      end = at;
    } else {
      Check(d < scan.damages.size());
      const ScannedDamage& dmg = scan.damages[d++];
      Check(dmg.offset == at && dmg.bytes > 0 && dmg.bytes <= bytes.size() - at);
      at += dmg.bytes;
      Check(dmg.torn_tail == (last && at == bytes.size()));
    }
  }
  Check(at == bytes.size());
  Check(scan.end == end);
  Check(scan.last_seq == (scan.records.empty() ? 0 : scan.records.back().seq));
  return 0;
}
