// The spool's on-disk format: segment headers, records, and the scanner
// that reads a segment back and tells intact records from damage. Used by
// the spool only (spool.h describes the directory around it).
//
// Segment header (kSegmentHeaderSize bytes, little-endian):
//
//   0  8  magic "FDSPOOL\n"
//   8  4  format version (kFormatVersion)
//  12  4  header length (kSegmentHeaderSize): records start there
//  16 16  spool id
//  32  8  sequence number of the segment's first record
//  40  4  CRC-32 (zlib) of bytes 0..39
//
// Record (kRecordHeaderSize + body length bytes; the body is what follows
// the length):
//
//   0  4  magic kRecordMagic
//   4  4  CRC-32 (zlib) of everything after this field: length and body
//   8  4  body length (kRecordBodyMin..kMaxRecordBody)
//  12  8  sequence number
//  20  2  transaction id length n
//  22  n  transaction id bytes
//  22+n   instruction bytes, to the end of the body
#ifndef FILEDOCK_SPOOL_FORMAT_H_
#define FILEDOCK_SPOOL_FORMAT_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "norv/base/bytes.h"
#include "norv/base/function_ref.h"

namespace filedock::spool {

inline constexpr std::string_view kSegmentMagic{"FDSPOOL\n", 8};
inline constexpr std::uint32_t kFormatVersion = 1;
inline constexpr std::size_t kSegmentHeaderSize = 44;

inline constexpr std::uint32_t kRecordMagic = 0xF11EDA7A;  // bytes 7a da 1e f1
inline constexpr std::size_t kRecordHeaderSize = 12;       // magic, CRC, length
inline constexpr std::size_t kRecordBodyMin = 10;          // seq, id length
inline constexpr std::size_t kMaxTransactionId = 0xFFFF;
// No record body is longer: a damaged length cannot send the scanner far.
inline constexpr std::uint32_t kMaxRecordBody = 256u << 20;

using SpoolId = std::array<std::uint8_t, 16>;

struct SegmentHeader {
  std::uint32_t version = kFormatVersion;
  SpoolId spool_id{};
  std::uint64_t first_seq = 0;
};

// The kSegmentHeaderSize bytes of `header` (its version is written as given).
std::string EncodeSegmentHeader(const SegmentHeader& header);

// Bytes a record of an id of `id_size` and data of `data_size` bytes takes.
inline std::size_t RecordSize(std::size_t id_size, std::size_t data_size) {
  return kRecordHeaderSize + kRecordBodyMin + id_size + data_size;
}

// The CRC-32 of an instruction's bytes, and the operator that joins it to
// the CRC of the bytes before it: worked out before the sequence number is
// known, so that a writer holds its lock only for the record's first bytes.
struct DataCrc {
  std::uint32_t crc = 0;
  std::uint32_t combine_op = 0;
  std::size_t size = 0;
};
DataCrc ComputeDataCrc(norv::base::ByteView data);

// Appends to `out` the record up to its data: everything but the last
// `data.size` bytes, which are the data themselves (so a writer may hand
// them to the kernel without copying). `id` is at most kMaxTransactionId
// bytes and the body at most kMaxRecordBody.
void EncodeRecordPrefix(std::uint64_t seq, std::string_view id, const DataCrc& data,
                        std::string* out);
// The whole record appended to `out`.
void EncodeRecord(std::uint64_t seq, std::string_view id, norv::base::ByteView data,
                  std::string* out);

// How a segment's header reads.
enum class HeaderState {
  kOk,
  kTorn,            // shorter than a header, what is there agrees: a crash while creating it
  kNoMagic,         // no segment magic
  kUnknownVersion,  // a format version other than kFormatVersion (header.version)
  kBadHeader,       // magic and version, but a wrong length or checksum
};

// An intact record; `id` and `data` point into the scanned bytes.
struct ScannedRecord {
  std::uint64_t seq = 0;
  std::string_view id;
  norv::base::ByteView data;
  std::uint64_t offset = 0;  // from the start of the segment
  std::uint64_t size = 0;    // header included
};

// Bytes that hold no intact record.
struct ScannedDamage {
  std::uint64_t offset = 0;
  std::uint64_t bytes = 0;
  bool torn_tail = false;  // nothing intact after it in the last segment: cut off
};

struct SegmentScan {
  HeaderState state = HeaderState::kOk;
  SegmentHeader header;  // read when state is kOk (version also for kUnknownVersion)
  std::vector<ScannedRecord> records;
  std::vector<ScannedDamage> damages;
  std::uint64_t records_count = 0;
  std::uint64_t last_seq = 0;  // of the last intact record; 0: none
  // End of the last intact record (the header's end when there is none,
  // 0 when the header is not kOk): a torn tail is cut here.
  std::uint64_t end = 0;
};

// Reads a segment file's bytes. Records are intact when their magic,
// length, CRC and id length agree and their sequence number is above the
// previous record's (at least the header's first_seq). After damage the scan
// moves on byte by byte to the next intact record; damage with nothing
// intact after it is a torn tail when `last_segment`, plain damage
// otherwise. Reads nothing outside `bytes`, whatever they hold. When
// `visit` is given, records are handed to it instead of being collected.
SegmentScan ScanSegment(norv::base::ByteView bytes, bool last_segment);
SegmentScan ScanSegment(norv::base::ByteView bytes, bool last_segment,
                        norv::base::FunctionRef<void(const ScannedRecord&)> visit);

// The fields of the record header at the start of `bytes` (at least
// kRecordHeaderSize + kRecordBodyMin of them) without any check; for a
// reader that knows the record is intact.
struct RecordFields {
  std::uint32_t magic = 0;
  std::uint32_t body_size = 0;
  std::uint64_t seq = 0;
  std::uint16_t id_size = 0;
};
RecordFields PeekRecord(norv::base::ByteView bytes);

// The id as 32 lower-case hex digits, and back (false when `text` is not that).
std::string SpoolIdText(const SpoolId& id);
bool ParseSpoolId(std::string_view text, SpoolId* id);

}  // namespace filedock::spool

#endif  // FILEDOCK_SPOOL_FORMAT_H_
