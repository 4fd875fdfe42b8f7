// Text forms of byte sequences and names used in the libraries' messages
// and log lines.
#ifndef BASE_FORMAT_H_
#define BASE_FORMAT_H_

#include <string>

#include "base/bytes.h"

namespace base {

// Each byte as 0x and two lower-case hex digits, separated by single spaces:
// {0x7f, 0x80} gives "0x7f 0x80"; no bytes give "".
std::string HexSpaced(ByteView bytes);

// The bytes as decimal numbers in brackets: {1, 2, 3} gives "[1 2 3]".
std::string ByteList(ByteView bytes);

// The readable C++ name behind a mangled symbol or typeid name
// ("N4base5ErrorE" gives "base::Error"); the text itself when it does not
// demangle.
std::string Demangled(const char* mangled);

}  // namespace base

#endif  // BASE_FORMAT_H_
