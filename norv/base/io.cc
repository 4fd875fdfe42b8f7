/*
 * Reads from memory in optionally capped chunks and writes whole strings to a file descriptor.
 */
#include "norv/base/io.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace norv::base {

ReadResult MemoryReader::Read(std::span<std::uint8_t> buffer) {
  // Tested before the end of the data, so an empty buffer gives zero bytes and no end-of-stream
  // error.
  if (buffer.empty()) return {};
  if (pos_ == data_.size()) return {0, EndOfStreamError()};
  std::size_t n = std::min(buffer.size(), data_.size() - pos_);
  if (max_chunk_ != 0) n = std::min(n, max_chunk_);
  std::memcpy(buffer.data(), data_.data() + pos_, n);
  pos_ += n;
  return {n, std::nullopt};
}

}  // namespace norv::base

namespace norv::base {

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // write may accept only part of the data; the rest goes round again.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace norv::base
