// Small tests on raw tag bytes.
#ifndef NORV_MQ_CODER_UTILS_H_
#define NORV_MQ_CODER_UTILS_H_

#include <cstdint>

namespace norv::mq_coder::utils {

// True when bit 7 of a packet's tag byte is set: the packet is a node whose
// value holds child packets.
constexpr bool IsNodePacket(std::uint8_t tag) { return (tag & 0x80) != 0; }

}  // namespace norv::mq_coder::utils

#endif  // NORV_MQ_CODER_UTILS_H_
