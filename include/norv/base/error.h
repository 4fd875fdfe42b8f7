// Error values shared by every library of the project.
//
// An Error is a small immutable value: a message text, a kind that lets
// callers tell general conditions apart without parsing text, and
// optionally a code in a domain. A code means something only within its
// domain (the QUIC transport's, MariaDB's, the spool's...): it is read only
// together with its domain, so equal numbers of two domains are never
// confused. The library that owns a domain defines its ErrorDomain object
// and its codes, and offers named helpers for what its callers decide on
// (spool::IsInUse(e), quic::CloseCodeOf(e)); other code uses those helpers
// rather than numbers. Errors have no equality, and no error value is
// shared for callers to compare against.
//
// Operations that can fail return Result<T> or Status, which are
// std::expected<T, Error> and std::expected<void, Error> marked
// [[nodiscard]]: a caller handles the result, or drops it visibly with a
// cast to void and a comment saying why. Errors never travel as exceptions.
// Errors, and the ErrorDomain objects, may be shared between threads.
#ifndef NORV_BASE_ERROR_H_
#define NORV_BASE_ERROR_H_

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace norv::base {

// General conditions. The detail of a condition (why a connection ended, which
// server error it was) is a code in its domain.
enum class ErrorKind : std::uint8_t {
  kOther = 0,           // none of the conditions below
  kEndOfStream,         // the source finished: nothing more will come from it
  kClosed,              // the channel the operation used (a connection, its
                        // stream) has ended or was closed; its domain tells how
  kCanceled,            // the operation was cancelled by its caller
  kUnavailable,         // a server could not be reached and the request was not
                        // carried out: it may be tried again
  kBufferInsufficient,  // a buffer ended inside the value being read or written
  kMalformed,           // data that breaks its format, such as a stream ending
                        // inside a value
  kInvalidArgument,     // a value the callee cannot take, such as a data tag
                        // above 63
};

// The name of a family of error codes. Domains are compared by identity:
// each owning library defines exactly one, as
//   inline constexpr norv::base::ErrorDomain kSpoolErrors{"spool"};
// and two domains with the same name are still two domains.
class ErrorDomain {
 public:
  explicit constexpr ErrorDomain(std::string_view name) : name_(name) {}
  ErrorDomain(const ErrorDomain&) = delete;
  ErrorDomain& operator=(const ErrorDomain&) = delete;

  constexpr std::string_view name() const { return name_; }

 private:
  std::string_view name_;
};

class Error {
 public:
  // Makes a new, distinct error value without a code.
  static Error New(std::string message, ErrorKind kind = ErrorKind::kOther);
  // Makes a new, distinct error value with `code` in `domain`, which must
  // outlive every error that names it (domains are static objects).
  static Error New(std::string message, ErrorKind kind, const ErrorDomain& domain,
                   std::uint64_t code);
  static Error New(std::string, ErrorKind, const ErrorDomain&&, std::uint64_t) = delete;

  const std::string& message() const { return rep_->message; }
  ErrorKind kind() const { return rep_->kind; }
  bool Is(ErrorKind kind) const { return rep_->kind == kind; }
  // Whether the error carries `code` in `domain`.
  bool Is(const ErrorDomain& domain, std::uint64_t code) const {
    return rep_->domain == &domain && rep_->code == code;
  }
  // The error's code when it is one of `domain`.
  std::optional<std::uint64_t> CodeIn(const ErrorDomain& domain) const {
    if (rep_->domain != &domain) return std::nullopt;
    return rep_->code;
  }
  // The domain of the error's code; null when it has none.
  const ErrorDomain* domain() const { return rep_->domain; }

  // The same error (kind, domain, code) with another message, for a caller
  // that adds context.
  Error WithMessage(std::string message) const;
  // The same error (message, domain, code) of another kind.
  Error WithKind(ErrorKind kind) const;

 private:
  struct Rep {
    std::string message;
    ErrorKind kind;
    const ErrorDomain* domain;
    std::uint64_t code;
  };
  explicit Error(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}
  std::shared_ptr<const Rep> rep_;
};

// std::expected<T, Error> that may not be dropped. It converts from and to
// std::expected and takes std::unexpected as std::expected does.
template <typename T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
  Result(std::expected<T, Error> e)  // NOLINT: implicit, as std::expected's own
      : std::expected<T, Error>(std::move(e)) {}
};

class [[nodiscard]] Status : public std::expected<void, Error> {
 public:
  using std::expected<void, Error>::expected;
  Status(std::expected<void, Error> e)  // NOLINT: implicit, as std::expected's own
      : std::expected<void, Error>(std::move(e)) {}
};

// Shorthand for returning a failure: `return base::Fail("text");`
inline std::unexpected<Error> Fail(std::string message, ErrorKind kind = ErrorKind::kOther) {
  return std::unexpected(Error::New(std::move(message), kind));
}
inline std::unexpected<Error> Fail(std::string message, ErrorKind kind, const ErrorDomain& domain,
                                   std::uint64_t code) {
  return std::unexpected(Error::New(std::move(message), kind, domain, code));
}
std::unexpected<Error> Fail(std::string, ErrorKind, const ErrorDomain&&, std::uint64_t) = delete;
inline std::unexpected<Error> Fail(const Error& error) { return std::unexpected(error); }

// "EOF", of kind kEndOfStream: what byte readers return when their source
// is exhausted.
Error EndOfStreamError();

}  // namespace norv::base

#endif  // NORV_BASE_ERROR_H_
