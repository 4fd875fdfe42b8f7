// Text forms of byte sequences and names used in the libraries' messages
// and log lines.
#ifndef NORV_BASE_FORMAT_H_
#define NORV_BASE_FORMAT_H_

#include <cstddef>
#include <string>
#include <string_view>

#include "norv/base/bytes.h"

namespace norv::base {

// Each byte as 0x and two lower-case hex digits, separated by single spaces:
// {0x7f, 0x80} gives "0x7f 0x80"; no bytes give "".
std::string HexSpaced(ByteView bytes);

// The bytes as decimal numbers in brackets: {1, 2, 3} gives "[1 2 3]".
std::string ByteList(ByteView bytes);

// Length of the well-formed UTF-8 sequence (RFC 3629: no overlong forms,
// surrogates or values above U+10FFFF) at the start of `text`: 1 to 4, or 0
// when `text` is empty or does not start with one.
std::size_t Utf8SequenceLength(std::string_view text);

// Whether all of `text` is well-formed UTF-8.
bool IsUtf8(std::string_view text);

// How much of a value that comes from outside (a name in a request, a
// server's message) a log line or message shows.
inline constexpr std::size_t kShownValueLimit = 256;

// `text` when it is at most `limit` bytes long. A longer text is cut to at
// most `limit` bytes, at a UTF-8 character boundary, and followed by
// "…(<length> bytes)" with the whole text's length:
// Abridged(std::string(10485760, 'a')) gives 256 'a' then "…(10485760 bytes)".
std::string Abridged(std::string_view text, std::size_t limit = kShownValueLimit);

// The readable C++ name behind a mangled symbol or typeid name
// ("N4base5ErrorE" gives "base::Error"); the text itself when it does not
// demangle.
std::string Demangled(const char* mangled);

}  // namespace norv::base

#endif  // NORV_BASE_FORMAT_H_
