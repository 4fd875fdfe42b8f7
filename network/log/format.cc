/*
 * Turns a mangled C++ symbol name into readable text, falling back to the input when it cannot be
 * demangled.
 */
#include "network/log/format.h"

#include <cxxabi.h>

#include <cstdlib>

namespace network::log {

std::string DemangledName(const char* mangled) {
  int status = 0;
  char* out = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  if (out == nullptr) return mangled;
  std::string name(out);
  std::free(out);
  return name;
}

}  // namespace network::log
