// Application error codes carried by the close of a QUIC connection between
// a client and the message-queue server: codes of the domain
// norv::network::quic::kCloseCodes, read from an error with
// quic::CloseCodeOf (network/quic/quic.h).
#ifndef NORV_NETWORK_NORV_ERR_H_
#define NORV_NETWORK_NORV_ERR_H_

#include <cstdint>

namespace norv::network::norv_err {

using ErrorCode = std::uint64_t;

inline constexpr ErrorCode kErrorCodeClientAbort = 0x00;  // the client closed itself
inline constexpr ErrorCode kErrorCodeUnknown = 0xC0;      // a read error of no known kind
inline constexpr ErrorCode kErrorCodeClosed = 0xC1;
inline constexpr ErrorCode kErrorCodeBeforeHandler = 0xC2;
inline constexpr ErrorCode kErrorCodeMainHandler = 0xC3;
inline constexpr ErrorCode kErrorCodeAfterHandler = 0xC4;
inline constexpr ErrorCode kErrorCodeHandshake = 0xC5;  // the handshake failed
inline constexpr ErrorCode kErrorCodeDuplicateName = 0xC6;
inline constexpr ErrorCode kErrorCodeRejected = 0xCC;  // the server rejected the client
inline constexpr ErrorCode kErrorCodeUnknownClient = 0xCD;
inline constexpr ErrorCode kErrorCodeData = 0xCE;
inline constexpr ErrorCode kErrorCodeGoaway = 0xCF;  // the server sent the client away

}  // namespace norv::network::norv_err

#endif  // NORV_NETWORK_NORV_ERR_H_
