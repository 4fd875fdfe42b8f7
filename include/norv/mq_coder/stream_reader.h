// Reading whole packets off a byte stream.
#ifndef NORV_MQ_CODER_STREAM_READER_H_
#define NORV_MQ_CODER_STREAM_READER_H_

#include <cstddef>
#include <limits>

#include "norv/base/bytes.h"
#include "norv/base/error.h"
#include "norv/base/io.h"

namespace norv::mq_coder {

// The longest length field accepted: a 32-bit length never needs more.
inline constexpr int kMaxLengthFieldBytes = 5;

// ReadPacket's default bound: none beyond what a 32-bit length allows.
inline constexpr std::size_t kNoPacketSizeLimit = std::numeric_limits<std::size_t>::max();

// Reads exactly one top-level packet (tag, length field, value) from
// `reader` and returns its bytes in new shared storage. Blocks until the
// whole packet has arrived.
//
// `max_size` bounds the whole packet, tag and length field included. A
// packet whose length field declares more is refused as soon as that field
// has been read: nothing is allocated for its value and none of it is read.
//
// Errors: a failed read of the tag or of a length byte (end of stream
// included) is returned unchanged; a negative length, or a length field
// longer than kMaxLengthFieldBytes, fails with a message naming the length
// bytes; a packet above `max_size` fails with "coder.ReadPacket: packet of N
// bytes exceeds the limit of M bytes"; a failed read of the value fails with
// "coder parse valBuf error: <read error>"; a stream that ends inside the
// value fails with "coder.ReadPacket: malformed", of kind
// base::ErrorKind::kMalformed. After a failure the stream is no longer at a
// packet boundary.
//
// Memory grows with the bytes that actually arrive: a declared length is
// never allocated in one piece beyond about 1 MiB. Running out of memory
// throws std::bad_alloc, as every allocation of the process does; it is not
// a property of the stream.
base::Result<base::SharedBytes> ReadPacket(base::ByteReader& reader,
                                           std::size_t max_size = kNoPacketSizeLimit);

}  // namespace norv::mq_coder

#endif  // NORV_MQ_CODER_STREAM_READER_H_
