// Byte streams as the codec and the network client see them.
#ifndef NORV_BASE_IO_H_
#define NORV_BASE_IO_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "norv/base/bytes.h"
#include "norv/base/error.h"

namespace norv::base {

// The result of a read into a caller's buffer: the number of bytes stored
// and, when the read failed or the source ended, the error. A read may
// return bytes together with an error (the source ended right after them).
struct ReadResult {
  std::size_t count = 0;
  std::optional<Error> error;
};

// A source of bytes: a QUIC stream, a socket, a memory buffer.
//
// Read blocks until it can store at least one byte into `buffer` or fails,
// and returns what it stored. At the end of the source it returns
// EndOfStreamError(), possibly together with the last bytes. A read into an
// empty buffer returns at once with a count of 0. Implementations may be
// used by one reading thread at a time.
class ByteReader {
 public:
  virtual ~ByteReader() = default;
  virtual ReadResult Read(std::span<std::uint8_t> buffer) = 0;
};

// A ByteReader over bytes in memory (not owned); reads hand out at most
// `max_chunk` bytes each (0: no limit), so tests can split the input.
class MemoryReader final : public ByteReader {
 public:
  explicit MemoryReader(ByteView data, std::size_t max_chunk = 0)
      : data_(data), max_chunk_(max_chunk) {}
  ReadResult Read(std::span<std::uint8_t> buffer) override;
  std::size_t remaining() const { return data_.size() - pos_; }
  // Starts again from the first byte.
  void Rewind() { pos_ = 0; }

 private:
  ByteView data_;
  std::size_t pos_ = 0;
  std::size_t max_chunk_;
};

// Writes all of `data` to file descriptor `fd`, retrying short and
// interrupted writes; false, with errno set, on failure.
bool WriteAll(int fd, std::string_view data);

}  // namespace norv::base

#endif  // NORV_BASE_IO_H_
