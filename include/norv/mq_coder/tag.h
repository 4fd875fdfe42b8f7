// The tag byte that starts every codec packet.
//
//   bit 7 (kNodeFlag)   node packet: the value holds child packets
//   bit 6 (kSliceFlag)  slice marker; never set by this codec, ignored on read
//   bits 0-5            sequence id, 0-63 (kSeqIdMask)
#ifndef NORV_MQ_CODER_TAG_H_
#define NORV_MQ_CODER_TAG_H_

#include <cstdint>

namespace norv::mq_coder {

inline constexpr std::uint8_t kNodeFlag = 0x80;
inline constexpr std::uint8_t kSliceFlag = 0x40;
inline constexpr std::uint8_t kSeqIdMask = 0x3F;
inline constexpr std::uint8_t kMaxSeqId = 0x3F;

class Tag {
 public:
  constexpr Tag() = default;
  constexpr explicit Tag(std::uint8_t raw) : raw_(raw) {}

  constexpr std::uint8_t seq_id() const { return raw_ & kSeqIdMask; }
  constexpr bool is_node() const { return (raw_ & kNodeFlag) != 0; }
  constexpr bool is_slice() const { return (raw_ & kSliceFlag) != 0; }
  constexpr std::uint8_t raw() const { return raw_; }

 private:
  std::uint8_t raw_ = 0;
};

constexpr Tag NewTag(std::uint8_t raw) { return Tag(raw); }

}  // namespace norv::mq_coder

#endif  // NORV_MQ_CODER_TAG_H_
