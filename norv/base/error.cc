/*
 * Creates immutable error values, so deriving an error with a new message or kind builds another
 * shared record and leaves the original as it was.
 */
#include "norv/base/error.h"

namespace norv::base {

Error Error::New(std::string message, ErrorKind kind) {
  return Error(std::make_shared<const Rep>(Rep{std::move(message), kind, nullptr, 0}));
}

Error Error::New(std::string message, ErrorKind kind, const ErrorDomain& domain,
                 std::uint64_t code) {
  // Only the domain's address is kept, so the domain must outlive the error.
  return Error(std::make_shared<const Rep>(Rep{std::move(message), kind, &domain, code}));
}

Error Error::WithMessage(std::string message) const {
  return Error(
      std::make_shared<const Rep>(Rep{std::move(message), rep_->kind, rep_->domain, rep_->code}));
}

Error Error::WithKind(ErrorKind kind) const {
  return Error(std::make_shared<const Rep>(Rep{rep_->message, kind, rep_->domain, rep_->code}));
}

Error EndOfStreamError() { return Error::New("EOF", ErrorKind::kEndOfStream); }

}  // namespace norv::base
