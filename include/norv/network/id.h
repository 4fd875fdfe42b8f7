// Random identifiers for clients and transactions.
#ifndef NORV_NETWORK_ID_H_
#define NORV_NETWORK_ID_H_

#include <string>

#include "norv/base/error.h"

namespace norv::network::id {

inline constexpr int kIdLength = 21;
inline constexpr char kAlphabet[] =
    "_-0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";

// A new 21-character identifier: each character is chosen by the low six
// bits of one byte from the operating system's cryptographic random source,
// so all 64 characters of kAlphabet are equally likely. The bytes are fetched
// a block at a time per thread and each is used once (a forked child fetches
// its own). Fails only when the random source does. Thread-safe.
base::Result<std::string> Generate();

// A new client identifier from Generate(). When the random source fails,
// logs "generated id err=<error>" at error level through the library-wide
// network logger and returns an empty text.
std::string New();

}  // namespace norv::network::id

#endif  // NORV_NETWORK_ID_H_
