#include "mq_coder/stream_reader.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

#include "base/format.h"
#include "mq_coder/encoding/var_codec.h"

namespace mq_coder {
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

// One read call into a one-byte buffer. A read that reports an error fails,
// even if it delivered the byte.
base::Result<std::uint8_t> readByte(base::ByteReader& reader) {
  std::uint8_t b = 0;
  for (int i = 0; i < kMaxEmptyReads; ++i) {
    base::ReadResult r = reader.Read(std::span<std::uint8_t>(&b, 1));
    if (r.error) return std::unexpected(*r.error);
    if (r.count == 1) return b;
  }
  return base::Fail("multiple Read calls return no data or error");
}

}  // namespace

const base::Error& ErrMalformed() {
  static const base::Error kErr = base::Error::New("coder.ReadPacket: malformed");
  return kErr;
}

base::Result<base::SharedBytes> ReadPacket(base::ByteReader& reader) {
  std::uint8_t header[1 + kMaxLengthFieldBytes];
  auto tag = readByte(reader);
  if (!tag) return std::unexpected(tag.error());
  header[0] = *tag;
  std::size_t header_len = 1;
  for (;;) {
    auto b = readByte(reader);
    if (!b) return std::unexpected(b.error());
    header[header_len++] = *b;
    if ((*b & 0x80) == 0) break;
    if (header_len == sizeof(header)) {
      return base::Fail(fmt::format("coder.ReadPacket() get lenBuf=({}), length field too long",
                                    base::HexSpaced({header + 1, header_len - 1})));
    }
  }
  const base::ByteView len_buf(header + 1, header_len - 1);
  encoding::VarCodec codec;
  std::int32_t length = 0;
  if (auto s = encoding::DecodePVarInt32(&codec, len_buf, &length); !s) {
    return std::unexpected(s.error());
  }
  if (length < 0) {
    return base::Fail(fmt::format("coder.ReadPacket() get lenBuf=({}), decode len=({})",
                                  base::HexSpaced(len_buf), length));
  }

  const auto total = static_cast<std::size_t>(length);
  GrowBuffer out;
  out.Reserve(header_len + std::min(total, kFirstChunk));
  out.Append(header, header_len);
  std::size_t count = 0;
  int empty_reads = 0;
  while (count < total) {
    if (out.size() == out.capacity()) {
      out.Reserve(header_len + std::min(total, std::max(2 * count, kFirstChunk)));
    }
    const std::size_t room = std::min(out.capacity() - out.size(), total - count);
    base::ReadResult r = reader.Read(std::span<std::uint8_t>(out.data() + out.size(), room));
    out.Grow(r.count);
    count += r.count;
    if (r.error) {
      if (r.error->Is(base::ErrorKind::kEndOfStream)) break;
      return base::Fail(fmt::format("coder parse valBuf error: {}", r.error->message()));
    }
    if (r.count == 0 && ++empty_reads >= kMaxEmptyReads) {
      return base::Fail("coder parse valBuf error: multiple Read calls return no data or error");
    }
    if (r.count != 0) empty_reads = 0;
  }
  if (count < total) return base::Fail(ErrMalformed());
  return out.Release();
}

}  // namespace mq_coder
