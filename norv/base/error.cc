#include "norv/base/error.h"

namespace norv::base {

Error Error::New(std::string message, ErrorKind kind, std::uint64_t code) {
  return Error(std::make_shared<const Rep>(Rep{std::move(message), kind, code}));
}

Error EndOfStreamError() { return Error::New("EOF", ErrorKind::kEndOfStream); }

}  // namespace norv::base
