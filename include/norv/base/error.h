// Error values shared by every library of the project.
//
// An Error is a small immutable value: a message text, a kind that lets
// callers tell conditions apart without parsing text, and a code (for example
// the application error code a QUIC connection was closed with). Callers tell
// errors apart by kind and code only; Errors have no equality, and no error
// value is shared for callers to compare against.
//
// Operations that can fail return Result<T> or Status, which are
// std::expected<T, Error> and std::expected<void, Error> marked
// [[nodiscard]]: a caller handles the result, or drops it visibly with a
// cast to void and a comment saying why. Errors never travel as exceptions.
#ifndef NORV_BASE_ERROR_H_
#define NORV_BASE_ERROR_H_

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace norv::base {

enum class ErrorKind : std::uint8_t {
  kOther = 0,
  kEndOfStream,         // the peer finished its side of the stream
  kIdleTimeout,         // the transport's idle timeout fired
  kApplicationClose,    // the connection was closed with an application code
  kConnectionClosed,    // use of a connection that is already closed
  kCanceled,            // the operation was cancelled by its caller
  kUnavailable,         // a server could not be reached and the request was not
                        // carried out: it may be tried again
  kBufferInsufficient,  // a buffer ended inside the number or packet header
                        // being read or written (the codec)
  kMalformed,           // a stream ended inside a packet's value (the codec)
  kInvalidArgument,     // a value the wire cannot carry, such as a data tag
                        // above 63
};

class Error {
 public:
  // Makes a new, distinct error value.
  static Error New(std::string message, ErrorKind kind = ErrorKind::kOther, std::uint64_t code = 0);

  const std::string& message() const { return rep_->message; }
  ErrorKind kind() const { return rep_->kind; }
  std::uint64_t code() const { return rep_->code; }
  bool Is(ErrorKind kind) const { return rep_->kind == kind; }

 private:
  struct Rep {
    std::string message;
    ErrorKind kind;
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
inline std::unexpected<Error> Fail(std::string message, ErrorKind kind = ErrorKind::kOther,
                                   std::uint64_t code = 0) {
  return std::unexpected(Error::New(std::move(message), kind, code));
}
inline std::unexpected<Error> Fail(const Error& error) { return std::unexpected(error); }

// "EOF", of kind kEndOfStream: what byte readers return when their source
// is exhausted.
Error EndOfStreamError();

}  // namespace norv::base

#endif  // NORV_BASE_ERROR_H_
