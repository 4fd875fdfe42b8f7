/*
 * Renders bytes and symbol names as text, keeping nothing between calls.
 */
#include "base/format.h"

#include <cxxabi.h>

#include <cstdlib>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace base {

std::string HexSpaced(ByteView bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  // n bytes need 5n - 1 characters: two fill 9 of the 10 reserved.
  out.reserve(bytes.size() * 5);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i != 0) out.push_back(' ');
    out.push_back('0');
    out.push_back('x');
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 0x0F]);
  }
  return out;
}

std::string ByteList(ByteView bytes) {
  return fmt::format("[{}]", fmt::join(bytes, " "));
}

std::string Demangled(const char* mangled) {
  int status = 0;
  char* out = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  if (out == nullptr) return mangled;
  std::string name(out);
  // __cxa_demangle allocates its result with malloc, so it is copied first and released with free.
  std::free(out);
  return name;
}

}  // namespace base
