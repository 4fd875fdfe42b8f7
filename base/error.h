// Error values shared by every library of the project.
//
// An Error is a small immutable value: a message text, a kind that lets
// callers tell transport conditions apart without parsing text, and a code
// (for example the application error code a QUIC connection was closed with).
// Copies share one representation, and two Errors compare equal only when
// they are copies of the same value, so a library can publish a shared error
// (such as the codec's ErrBufferInsufficient) that callers compare against by
// identity. Two errors made separately never compare equal, even with the
// same text.
//
// Operations that can fail return Result<T> (std::expected<T, Error>) or
// Status (std::expected<void, Error>). Errors never travel as exceptions.
#ifndef BASE_ERROR_H_
#define BASE_ERROR_H_

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace base {

enum class ErrorKind : std::uint8_t {
  kOther = 0,
  kEndOfStream,       // the peer finished its side of the stream
  kIdleTimeout,       // the transport's idle timeout fired
  kApplicationClose,  // the connection was closed with an application code
  kConnectionClosed,  // use of a connection that is already closed
  kCanceled,          // the operation was cancelled by its caller
  kUnavailable,       // a server could not be reached and the request was not
                      // carried out: it may be tried again
};

class Error {
 public:
  // Makes a new, distinct error value.
  static Error New(std::string message, ErrorKind kind = ErrorKind::kOther,
                   std::uint64_t code = 0);

  const std::string& message() const { return rep_->message; }
  ErrorKind kind() const { return rep_->kind; }
  std::uint64_t code() const { return rep_->code; }
  bool Is(ErrorKind kind) const { return rep_->kind == kind; }

  // Identity: true only for copies of one value.
  friend bool operator==(const Error& a, const Error& b) {
    return a.rep_ == b.rep_;
  }

 private:
  struct Rep {
    std::string message;
    ErrorKind kind;
    std::uint64_t code;
  };
  explicit Error(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}
  std::shared_ptr<const Rep> rep_;
};

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

// Shorthand for returning a failure: `return base::Fail("text");`
inline std::unexpected<Error> Fail(std::string message,
                                   ErrorKind kind = ErrorKind::kOther,
                                   std::uint64_t code = 0) {
  return std::unexpected(Error::New(std::move(message), kind, code));
}
inline std::unexpected<Error> Fail(const Error& error) {
  return std::unexpected(error);
}

// The end-of-stream error that byte readers return when their source is
// exhausted; shared, so callers may compare against it.
const Error& ErrEndOfStream();

}  // namespace base

#endif  // BASE_ERROR_H_
