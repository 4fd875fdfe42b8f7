/*
 * Writes and reads the spool's segment format in memory: a header, then records, with
 * little-endian integers and a CRC-32 over each. Encoding appends to a string; scanning checks the
 * header, then walks the records in rising sequence order. At a damaged record the scan searches
 * for the next intact one and reports the bytes between, so one bad record does not cost those
 * behind it.
 */
#include "filedock/spool/format.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

namespace filedock::spool {
namespace {

using norv::base::ByteView;

std::uint16_t Load16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
std::uint32_t Load32(const std::uint8_t* p) {
  // The bytes are widened before shifting: a byte of 0x80 or more, promoted to int and shifted by
  // 24, would reach the sign bit.
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
std::uint64_t Load64(const std::uint8_t* p) {
  return static_cast<std::uint64_t>(Load32(p)) | (static_cast<std::uint64_t>(Load32(p + 4)) << 32);
}

void Put16(std::string* out, std::uint16_t v) {
  const char b[2] = {static_cast<char>(v), static_cast<char>(v >> 8)};
  out->append(b, 2);
}
void Put32(std::string* out, std::uint32_t v) {
  const char b[4] = {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                     static_cast<char>(v >> 24)};
  out->append(b, 4);
}
void Put64(std::string* out, std::uint64_t v) {
  Put32(out, static_cast<std::uint32_t>(v));
  Put32(out, static_cast<std::uint32_t>(v >> 32));
}
void Store32(char* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<char>(v >> (8 * i));
}

std::uint32_t Crc(const void* data, std::size_t size, std::uint32_t crc = 0) {
  return static_cast<std::uint32_t>(
      ::crc32(crc, static_cast<const Bytef*>(data), static_cast<uInt>(size)));
}

// Magic 8, version 4, header size 4, spool id 16 and first sequence number 8 bytes: 40 bytes, all
// covered by the CRC.
constexpr std::size_t kCrcOffset = 40;  // of the header's CRC
constexpr std::size_t kMinRecord = kRecordHeaderSize + kRecordBodyMin;

// The version is judged before size and CRC, since another version may arrange the rest
// differently. A header cut short counts as torn only in the last segment; in an earlier one it is
// damage.
HeaderState ReadHeader(ByteView b, bool last_segment, SegmentHeader* header) {
  if (b.empty()) return last_segment ? HeaderState::kTorn : HeaderState::kBadHeader;
  const std::size_t magic_seen = std::min(b.size(), kSegmentMagic.size());
  if (std::memcmp(b.data(), kSegmentMagic.data(), magic_seen) != 0) return HeaderState::kNoMagic;
  if (b.size() >= 12) {
    header->version = Load32(b.data() + 8);
    if (header->version != kFormatVersion) return HeaderState::kUnknownVersion;
  }
  if (b.size() < kSegmentHeaderSize) {
    return last_segment ? HeaderState::kTorn : HeaderState::kBadHeader;
  }
  if (Load32(b.data() + 12) != kSegmentHeaderSize) return HeaderState::kBadHeader;
  if (Crc(b.data(), kCrcOffset) != Load32(b.data() + kCrcOffset)) return HeaderState::kBadHeader;
  std::memcpy(header->spool_id.data(), b.data() + 16, header->spool_id.size());
  header->first_seq = Load64(b.data() + 32);
  return HeaderState::kOk;
}

// Whether an intact record with a sequence number of at least `min_seq`
// starts at `pos`; fills `rec` when so.
bool IntactAt(ByteView b, std::size_t pos, std::uint64_t min_seq, ScannedRecord* rec) {
  // `pos` must not exceed b.size(), or this subtraction wraps.
  const std::size_t left = b.size() - pos;
  if (left < kMinRecord) return false;
  const std::uint8_t* p = b.data() + pos;
  if (Load32(p) != kRecordMagic) return false;
  const std::uint32_t body = Load32(p + 8);
  if (body < kRecordBodyMin || body > kMaxRecordBody || body > left - kRecordHeaderSize) {
    return false;
  }
  const std::uint64_t seq = Load64(p + 12);
  const std::uint16_t id_size = Load16(p + 20);
  if (seq < min_seq || id_size > body - kRecordBodyMin) return false;
  // The CRC starts at the length field, hence the 4 extra bytes. It comes last, so that cheap
  // tests reject most false starts and `body` is known to lie within the buffer.
  if (Crc(p + 8, 4 + std::size_t{body}) != Load32(p + 4)) return false;
  rec->seq = seq;
  rec->id = {reinterpret_cast<const char*>(p + kMinRecord), id_size};
  rec->data = b.subspan(pos + kMinRecord + id_size, body - kRecordBodyMin - id_size);
  rec->offset = pos;
  rec->size = kRecordHeaderSize + body;
  return true;
}

// The first position from `pos` on where an intact record starts, or
// b.size() when there is none.
std::size_t NextIntact(ByteView b, std::size_t pos, std::uint64_t min_seq, ScannedRecord* rec) {
  const auto first = static_cast<std::uint8_t>(kRecordMagic & 0xFF);
  while (b.size() - pos >= kMinRecord) {
    // Searches only positions where a smallest record still fits: with 100 bytes, `pos` 60 and a
    // minimum of 22, that is 19 positions, 60 to 78.
    const void* hit = std::memchr(b.data() + pos, first, b.size() - pos - kMinRecord + 1);
    if (hit == nullptr) break;
    pos = static_cast<std::size_t>(static_cast<const std::uint8_t*>(hit) - b.data());
    if (IntactAt(b, pos, min_seq, rec)) return pos;
    ++pos;
  }
  return b.size();
}

}  // namespace

std::string EncodeSegmentHeader(const SegmentHeader& header) {
  std::string out(kSegmentMagic);
  Put32(&out, header.version);
  Put32(&out, kSegmentHeaderSize);
  out.append(reinterpret_cast<const char*>(header.spool_id.data()), header.spool_id.size());
  Put64(&out, header.first_seq);
  Put32(&out, Crc(out.data(), out.size()));
  return out;
}

// Also prepares zlib's combine operator for this length, so that a record's CRC can be completed
// later without reading the data again.
DataCrc ComputeDataCrc(ByteView data) {
  return {Crc(data.data(), data.size()),
          static_cast<std::uint32_t>(::crc32_combine_gen(static_cast<z_off_t>(data.size()))),
          data.size()};
}

// Appends everything but the data, which the caller must append next. A 3-byte id and 5 bytes of
// data give a body of 10 + 3 + 5 = 18. The id's length must fit in 16 bits.
void EncodeRecordPrefix(std::uint64_t seq, std::string_view id, const DataCrc& data,
                        std::string* out) {
  const std::size_t start = out->size();
  Put32(out, kRecordMagic);
  Put32(out, 0);  // the CRC, once the rest is there
  Put32(out, static_cast<std::uint32_t>(kRecordBodyMin + id.size() + data.size));
  Put64(out, seq);
  Put16(out, static_cast<std::uint16_t>(id.size()));
  out->append(id);
  const std::size_t covered = start + 8;
  const std::uint32_t head = Crc(out->data() + covered, out->size() - covered);
  const auto crc = static_cast<std::uint32_t>(::crc32_combine_op(head, data.crc, data.combine_op));
  Store32(out->data() + start + 4, crc);
}

void EncodeRecord(std::uint64_t seq, std::string_view id, ByteView data, std::string* out) {
  EncodeRecordPrefix(seq, id, ComputeDataCrc(data), out);
  out->append(reinterpret_cast<const char*>(data.data()), data.size());
}

SegmentScan ScanSegment(ByteView bytes, bool last_segment,
                        norv::base::FunctionRef<void(const ScannedRecord&)> visit) {
  SegmentScan scan;
  scan.state = ReadHeader(bytes, last_segment, &scan.header);
  if (scan.state != HeaderState::kOk) return scan;
  std::size_t pos = kSegmentHeaderSize;
  scan.end = pos;
  std::uint64_t min_seq = scan.header.first_seq;
  ScannedRecord rec;
  while (pos < bytes.size()) {
    if (!IntactAt(bytes, pos, min_seq, &rec)) {
      // A hit fills `rec`, so the code below visits it without a second check.
      const std::size_t next = NextIntact(bytes, pos + 1, min_seq, &rec);
      const bool tail = next == bytes.size();
      scan.damages.push_back({pos, next - pos, tail && last_segment});
      pos = next;
      if (tail) break;
    }
    visit(rec);
    ++scan.records_count;
    scan.last_seq = rec.seq;
    pos += rec.size;
    scan.end = pos;
    // Adding 1 would wrap `min_seq` to 0 and let any older number pass.
    if (rec.seq == UINT64_MAX) {  // nothing can follow it
      if (pos < bytes.size()) {
        scan.damages.push_back({pos, bytes.size() - pos, last_segment});
      }
      break;
    }
    // Numbers may skip but never repeat or fall back.
    min_seq = rec.seq + 1;
  }
  return scan;
}

// The collected records are views into `bytes`, which must outlive the result.
SegmentScan ScanSegment(ByteView bytes, bool last_segment) {
  std::vector<ScannedRecord> records;
  SegmentScan scan =
      ScanSegment(bytes, last_segment, [&](const ScannedRecord& r) { records.push_back(r); });
  scan.records = std::move(records);
  return scan;
}

// Checks nothing: the caller must supply at least the 22 fixed bytes.
RecordFields PeekRecord(ByteView bytes) {
  const std::uint8_t* p = bytes.data();
  return {Load32(p), Load32(p + 8), Load64(p + 12), Load16(p + 20)};
}

std::string SpoolIdText(const SpoolId& id) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (std::uint8_t b : id) {
    text += kDigits[b >> 4];
    text += kDigits[b & 0xF];
  }
  return text;
}

// Accepts lowercase digits only, as SpoolIdText writes them. On failure `id` may be partly
// overwritten.
bool ParseSpoolId(std::string_view text, SpoolId* id) {
  if (text.size() != 2 * id->size()) return false;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < id->size(); ++i) {
    const int hi = nibble(text[2 * i]);
    const int lo = nibble(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    (*id)[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return true;
}

}  // namespace filedock::spool
