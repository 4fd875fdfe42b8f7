// Stream buffers of the QUIC transport.
#ifndef NORV_NETWORK_QUIC_BUFFERS_H_
#define NORV_NETWORK_QUIC_BUFFERS_H_

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <vector>

#include "norv/base/bytes.h"

namespace norv::network::quic::internal {

// A growable ring of received bytes.
class ByteRing {
 public:
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  void Append(base::ByteView data);
  // Moves up to out.size() bytes out; returns the count.
  std::size_t Take(std::span<std::uint8_t> out);
  void Clear() { head_ = size_ = 0; }

 private:
  std::vector<std::uint8_t> buf_;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

// Bytes written to a stream, kept until the peer acknowledges them. Storage
// comes in fixed chunks that never move, so the transport may hold pointers
// into them until the bytes are acknowledged.
class SendBuffer {
 public:
  static constexpr std::size_t kChunk = 64 * 1024;

  std::uint64_t end() const { return end_; }
  std::uint64_t sent() const { return sent_; }
  std::uint64_t unsent() const { return end_ - sent_; }
  std::uint64_t acked() const { return acked_; }
  // Appends in two steps, for a writer that copies without holding the lock
  // that guards this buffer: Reserve (locked) makes room for `n` bytes past
  // end(), n <= kChunk, and returns where they go, in at most two pieces that
  // stay put; the caller fills them (unlocked), then calls Commit(n) (locked).
  // Only one reservation may be open at a time.
  std::size_t Reserve(std::size_t n, std::span<std::uint8_t> out[2]);
  void Commit(std::size_t n) { end_ += n; }
  // Up to out.size() pieces of the unsent bytes, in order; returns the count.
  std::size_t Gather(std::span<base::ByteView> out) const;
  void MarkSent(std::uint64_t count) { sent_ += count; }
  // The peer has acknowledged everything below `offset`.
  void Ack(std::uint64_t offset);

 private:
  std::deque<std::unique_ptr<std::uint8_t[]>> chunks_;
  std::uint64_t base_ = 0;  // stream offset of chunks_.front()
  std::uint64_t sent_ = 0;
  std::uint64_t end_ = 0;
  std::uint64_t acked_ = 0;
};

}  // namespace norv::network::quic::internal

#endif  // NORV_NETWORK_QUIC_BUFFERS_H_
