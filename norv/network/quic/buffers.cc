/*
 * Holds the bytes of a stream in both directions. Received data goes through a ring that grows
 * when full. Data to send passes through Reserve, Commit, Gather, MarkSent and Ack over a list of
 * fixed chunks.
 */
#include "buffers.h"

#include <algorithm>
#include <cstring>

namespace norv::network::quic::internal {

void ByteRing::Append(base::ByteView data) {
  if (data.empty()) return;
  if (size_ + data.size() > buf_.size()) {
    std::size_t cap = std::max<std::size_t>(64 * 1024, buf_.size());
    while (cap < size_ + data.size()) cap *= 2;
    std::vector<std::uint8_t> grown(cap);
    // Take unwraps the old content to the front of the new array but leaves size_ at 0, so n
    // restores it below.
    std::size_t n = Take({grown.data(), size_});
    buf_.swap(grown);
    head_ = 0;
    size_ = n;
  }
  std::size_t tail = (head_ + size_) % buf_.size();
  std::size_t first = std::min(data.size(), buf_.size() - tail);
  std::memcpy(buf_.data() + tail, data.data(), first);
  std::memcpy(buf_.data(), data.data() + first, data.size() - first);
  size_ += data.size();
}

std::size_t ByteRing::Take(std::span<std::uint8_t> out) {
  std::size_t n = std::min(out.size(), size_);
  if (n == 0) return 0;
  std::size_t first = std::min(n, buf_.size() - head_);
  std::memcpy(out.data(), buf_.data() + head_, first);
  std::memcpy(out.data() + first, buf_.data(), n - first);
  head_ = (head_ + n) % buf_.size();
  size_ -= n;
  if (size_ == 0) head_ = 0;
  return n;
}

std::size_t SendBuffer::Reserve(std::size_t n, std::span<std::uint8_t> out[2]) {
  std::size_t pieces = 0;
  std::uint64_t at = end_;
  while (n > 0) {
    std::uint64_t used = at - base_;
    std::size_t in_chunk = used % kChunk;
    while (used / kChunk >= chunks_.size()) {
      chunks_.push_back(std::make_unique_for_overwrite<std::uint8_t[]>(kChunk));
    }
    // With in_chunk at 65,000 and n of 1,000, the first piece gets 536 bytes and the next chunk
    // the other 464.
    std::size_t take = std::min(n, kChunk - in_chunk);
    out[pieces++] = {chunks_[used / kChunk].get() + in_chunk, take};
    at += take;
    n -= take;
  }
  return pieces;
}

std::size_t SendBuffer::Gather(std::span<base::ByteView> out) const {
  std::size_t count = 0;
  std::uint64_t at = sent_;
  while (count < out.size() && at < end_) {
    std::uint64_t rel = at - base_;
    std::size_t in_chunk = rel % kChunk;
    std::size_t n = std::min<std::uint64_t>(kChunk - in_chunk, end_ - at);
    out[count++] = {chunks_[rel / kChunk].get() + in_chunk, n};
    at += n;
  }
  return count;
}

void SendBuffer::Ack(std::uint64_t offset) {
  acked_ = std::max(acked_, offset);
  // Chunks not fully sent must stay, because Gather computes sent_ - base_ unsigned and would wrap
  // if base_ passed sent_.
  while (!chunks_.empty() && base_ + kChunk <= acked_ && base_ + kChunk <= sent_) {
    chunks_.pop_front();
    base_ += kChunk;
  }
}

}  // namespace norv::network::quic::internal
