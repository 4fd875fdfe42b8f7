/*
 * Serves reads from memory, advancing a position until the data runs out.
 */
#include "base/io.h"

#include <algorithm>
#include <cstring>

namespace base {

ReadResult MemoryReader::Read(std::span<std::uint8_t> buffer) {
  if (buffer.empty()) return {};
  if (pos_ == data_.size()) return {0, EndOfStreamError()};
  std::size_t n = std::min(buffer.size(), data_.size() - pos_);
  // Zero sets no limit; 4 splits ten bytes into reads of 4, 4 and 2.
  if (max_chunk_ != 0) n = std::min(n, max_chunk_);
  std::memcpy(buffer.data(), data_.data() + pos_, n);
  pos_ += n;
  return {n, std::nullopt};
}

}  // namespace base
