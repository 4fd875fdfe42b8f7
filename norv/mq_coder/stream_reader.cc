#include "norv/mq_coder/stream_reader.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

#include "norv/base/format.h"
#include "norv/mq_coder/var_codec.h"

namespace norv::mq_coder {
namespace {

// The first allocation for a value: up to 1 MiB plus room for the small
// parts of a frame around a 1 MiB carriage. Beyond it, storage at most
// doubles with the bytes received.
constexpr std::size_t kFirstChunk = (1u << 20) + 4096;
// Readers that return neither bytes nor an error this many times in a row
// are broken; give up rather than spin.
constexpr int kMaxEmptyReads = 100;

// A malloc'ed buffer that grows without zero-filling and, for large sizes,
// without copying (realloc can remap pages).
class GrowBuffer {
 public:
  ~GrowBuffer() { std::free(data_); }
  std::uint8_t* data() { return data_; }
  std::size_t size() const { return size_; }
  void Reserve(std::size_t capacity) {
    if (capacity <= capacity_) return;
    void* p = std::realloc(data_, capacity);
    if (p == nullptr) throw std::bad_alloc();
    data_ = static_cast<std::uint8_t*>(p);
    capacity_ = capacity;
  }
  std::size_t capacity() const { return capacity_; }
  void Append(const std::uint8_t* bytes, std::size_t n) {
    Reserve(size_ + n);
    std::memcpy(data_ + size_, bytes, n);
    size_ += n;
  }
  void Grow(std::size_t n) { size_ += n; }
  base::SharedBytes Release() {
    std::uint8_t* data = std::exchange(data_, nullptr);
    const base::ByteView view(data, size_);
    size_ = capacity_ = 0;
    std::shared_ptr<std::uint8_t> owner(data, [](std::uint8_t* p) { std::free(p); });
    return base::SharedBytes::Share(std::move(owner), view);
  }

 private:
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// Fills `dst` from the stream. A read that reports an error fails with
// that error unchanged, even if it also delivered bytes.
base::Status ReadHeaderBytes(base::ByteReader& reader, std::span<std::uint8_t> dst) {
  int empty_reads = 0;
  while (!dst.empty()) {
    base::ReadResult r = reader.Read(dst);
    if (r.error) return std::unexpected(*r.error);
    dst = dst.subspan(r.count);
    empty_reads = r.count == 0 ? empty_reads + 1 : 0;
    if (empty_reads == kMaxEmptyReads) {
      return base::Fail("multiple Read calls return no data or error");
    }
  }
  return {};
}

// Reads into `dst` until it is full or the stream ends; adds the bytes read
// to *count and returns whether the stream ended.
base::Result<bool> ReadValue(base::ByteReader& reader, std::span<std::uint8_t> dst,
                             std::size_t* count) {
  std::size_t got = 0;
  int empty_reads = 0;
  while (got < dst.size()) {
    base::ReadResult r = reader.Read(dst.subspan(got));
    got += r.count;
    *count += r.count;
    if (r.error) {
      if (r.error->Is(base::ErrorKind::kEndOfStream)) return true;
      return base::Fail(fmt::format("coder parse valBuf error: {}", r.error->message()));
    }
    empty_reads = r.count == 0 ? empty_reads + 1 : 0;
    if (empty_reads == kMaxEmptyReads) {
      return base::Fail("coder parse valBuf error: multiple Read calls return no data or error");
    }
  }
  return false;
}

std::unexpected<base::Error> Malformed() {
  return base::Fail("coder.ReadPacket: malformed", base::ErrorKind::kMalformed);
}

}  // namespace

base::Result<base::SharedBytes> ReadPacket(base::ByteReader& reader, std::size_t max_size) {
  // Every packet has a tag and at least one length byte, so the first two
  // bytes can be asked for at once; further length bytes one at a time,
  // never reading past the packet.
  std::uint8_t header[1 + kMaxLengthFieldBytes];
  if (auto s = ReadHeaderBytes(reader, {header, 2}); !s) return std::unexpected(s.error());
  std::size_t header_len = 2;
  while (header[header_len - 1] & 0x80) {
    if (header_len == sizeof(header)) {
      return base::Fail(fmt::format("coder.ReadPacket() get lenBuf=({}), length field too long",
                                    base::HexSpaced({header + 1, header_len - 1})));
    }
    if (auto s = ReadHeaderBytes(reader, {header + header_len, 1}); !s) {
      return std::unexpected(s.error());
    }
    ++header_len;
  }
  const base::ByteView len_buf(header + 1, header_len - 1);
  encoding::DecodeCursor cursor;
  std::int32_t length = 0;
  if (auto s = encoding::DecodePVarInt32(&cursor, len_buf, &length); !s) {
    return std::unexpected(s.error());
  }
  if (length < 0) {
    return base::Fail(fmt::format("coder.ReadPacket() get lenBuf=({}), decode len=({})",
                                  base::HexSpaced(len_buf), length));
  }

  const auto total = static_cast<std::size_t>(length);
  if (header_len + total > max_size) {  // total < 2^31: no overflow
    return base::Fail(
        fmt::format("coder.ReadPacket: packet of {} bytes exceeds the limit of {} "
                    "bytes",
                    header_len + total, max_size));
  }
  std::size_t count = 0;
  if (total <= kFirstChunk) {  // the usual case: one allocation, one pass
    const std::size_t size = header_len + total;
    auto storage = std::make_shared_for_overwrite<std::uint8_t[]>(size);
    std::memcpy(storage.get(), header, header_len);
    auto ended = ReadValue(reader, {storage.get() + header_len, total}, &count);
    if (!ended) return std::unexpected(ended.error());
    if (count < total) return Malformed();
    const base::ByteView view(storage.get(), size);
    return base::SharedBytes::Share(std::move(storage), view);
  }
  GrowBuffer out;
  out.Reserve(header_len + kFirstChunk);
  out.Append(header, header_len);
  while (count < total) {
    if (out.size() == out.capacity()) {
      out.Reserve(header_len + std::min(total, 2 * count));
    }
    const std::size_t room = std::min(out.capacity() - out.size(), total - count);
    const std::size_t before = count;
    auto ended = ReadValue(reader, {out.data() + out.size(), room}, &count);
    out.Grow(count - before);
    if (!ended) return std::unexpected(ended.error());
    if (*ended) break;
  }
  if (count < total) return Malformed();
  return out.Release();
}

}  // namespace norv::mq_coder
