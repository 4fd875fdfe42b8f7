// Hex helpers for byte-exact tests: Hex("BF 12 0a") and ToHex(bytes).
#ifndef TESTS_SUPPORT_HEX_H_
#define TESTS_SUPPORT_HEX_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "norv/base/bytes.h"

namespace testing_support {

inline std::vector<std::uint8_t> Hex(std::string_view text) {
  std::vector<std::uint8_t> out;
  int nibbles = 0;
  std::uint8_t cur = 0;
  for (char c : text) {
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else continue;
    cur = static_cast<std::uint8_t>(cur << 4 | v);
    if (++nibbles == 2) {
      out.push_back(cur);
      nibbles = 0;
      cur = 0;
    }
  }
  return out;
}

inline std::string ToHex(norv::base::ByteView bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i) out.push_back(' ');
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 15]);
  }
  return out;
}

// An owning buffer for decoder input.
inline norv::base::SharedBytes HexBytes(std::string_view text) {
  return norv::base::SharedBytes::Adopt(Hex(text));
}

}  // namespace testing_support

#endif  // TESTS_SUPPORT_HEX_H_
