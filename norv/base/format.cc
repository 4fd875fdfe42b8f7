/*
 * Renders bytes and text for output: hex and decimal byte lists, UTF-8 checks, length-limited text
 * and demangled names. The UTF-8 check and the shortening step through text with the same sequence
 * measure, so they agree on what counts as one character.
 */
#include "norv/base/format.h"

#include <cxxabi.h>

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace norv::base {

std::string HexSpaced(ByteView bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  // Four characters per byte plus a separator, so the string does not grow while it is filled.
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

std::string ByteList(ByteView bytes) { return fmt::format("[{}]", fmt::join(bytes, " ")); }

// Returns the byte length of the valid sequence at the front, or 0 when the text is empty, cut
// short or malformed. Lead bytes 0xC0 and 0xC1 are refused because they could only start overlong
// forms.
std::size_t Utf8SequenceLength(std::string_view text) {
  if (text.empty()) return 0;
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  auto cont = [&](std::size_t i) { return i < text.size() && (b(i) & 0xC0) == 0x80; };
  const unsigned char c = b(0);
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    if (c == 0xE0 && b(1) < 0xA0) return 0;  // overlong
    if (c == 0xED && b(1) > 0x9F) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (c == 0xF0 && b(1) < 0x90) return 0;  // overlong
    if (c == 0xF4 && b(1) > 0x8F) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

bool IsUtf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    const std::size_t n = Utf8SequenceLength(text.substr(i));
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// The limit covers the kept text, not the appended note. With limit 3, "a€b" (5 bytes) keeps 1
// byte, since the 3-byte euro sign would reach 4, and gives "a…(5 bytes)".
std::string Abridged(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  // Whole sequences up to the limit; a byte that starts none counts alone.
  std::size_t cut = 0;
  while (cut < limit) {
    const std::size_t n = std::max<std::size_t>(Utf8SequenceLength(text.substr(cut)), 1);
    if (cut + n > limit) break;
    cut += n;
  }
  return fmt::format("{}…({} bytes)", text.substr(0, cut), text.size());
}

std::string Demangled(const char* mangled) {
  int status = 0;
  char* out = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  if (out == nullptr) return mangled;
  std::string name(out);
  // __cxa_demangle allocates its result with malloc, so it is released with free.
  std::free(out);
  return name;
}

}  // namespace norv::base
