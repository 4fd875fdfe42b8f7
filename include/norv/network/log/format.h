// Helpers for the log templates' printf verbs that fmt cannot print alone.
//
//   "%s", "%d", "%v" of text and numbers   "{}"
//   "%#x"  one number                      "{:#x}"            (0xbb, 0x3)
//   "%# x" a byte sequence                 "{}" with norv::base::HexSpaced(bytes)  ("0x7f 0x80")
//   "%v"   a byte list                     "{}" with norv::base::ByteList(bytes)   ("[1 2 3]")
//   "%v"   an error                        "{}" with error.message()
//   "%v"   a function value (its address)  "{}" with fmt::ptr(pointer)
//   "%T"   the type of a value             "{}" with norv::network::log::TypeName(value)
#ifndef NORV_NETWORK_LOG_FORMAT_H_
#define NORV_NETWORK_LOG_FORMAT_H_

#include <string>
#include <typeinfo>

#include "norv/base/format.h"

namespace norv::network::log {

// The name of the type of `value` ("norv::base::Error", "int"); for a polymorphic
// value, the name of its dynamic type.
template <typename T>
std::string TypeName(const T& value) {
  return base::Demangled(typeid(value).name());
}

}  // namespace norv::network::log

#endif  // NORV_NETWORK_LOG_FORMAT_H_
