// The tag byte that starts every codec packet.
//
//   bit 7 (MSB)        node packet: the value holds child packets
//   bit 6 (SliceFlag)  slice marker; never set by this codec, ignored on read
//   bits 0-5           sequence id, 0-63
#ifndef MQ_CODER_TAG_H_
#define MQ_CODER_TAG_H_

#include <cstdint>

namespace mq_coder {

inline constexpr std::uint8_t MSB = 0x80;
inline constexpr std::uint8_t SliceFlag = 0x40;
inline constexpr std::uint8_t DropMSB = 0x3F;
inline constexpr std::uint8_t DropMSBArrayFlag = 0x3F;
inline constexpr std::uint8_t kMaxSeqId = 0x3F;

class Tag {
 public:
  constexpr Tag() = default;
  constexpr explicit Tag(std::uint8_t raw) : raw_(raw) {}

  constexpr std::uint8_t SeqId() const { return raw_ & DropMSB; }
  constexpr bool IsNode() const { return (raw_ & MSB) != 0; }
  constexpr bool IsSlice() const { return (raw_ & SliceFlag) != 0; }
  constexpr std::uint8_t Raw() const { return raw_; }

 private:
  std::uint8_t raw_ = 0;
};

constexpr Tag NewTag(std::uint8_t raw) { return Tag(raw); }

}  // namespace mq_coder

#endif  // MQ_CODER_TAG_H_
