// Typed fields of log entries: a key and a value, written as one JSON member.
#ifndef FILEDOCK_LOGGING_FIELD_H_
#define FILEDOCK_LOGGING_FIELD_H_

#include <chrono>
#include <cstdint>
#include <string>

#include "norv/base/error.h"

namespace filedock::logging {

// Made by the functions below; the value sits in the member its kind uses.
struct Field {
  enum class Kind : std::uint8_t { kString, kInt, kUint, kFloat, kBool, kDuration };
  std::string key = {};
  Kind kind = Kind::kString;
  std::string text = {};         // kString
  std::int64_t int_value = 0;    // kInt; kDuration in nanoseconds; kBool 0 or 1
  std::uint64_t uint_value = 0;  // kUint
  double float_value = 0;        // kFloat
};

// "key":"value" (JSON-escaped; invalid UTF-8 becomes U+FFFD).
Field String(std::string key, std::string value);
// "key":-12
Field Int(std::string key, std::int64_t value);
// "key":12
Field Uint(std::string key, std::uint64_t value);
// "key":1.5; NaN and infinities as the strings "NaN", "+Inf", "-Inf".
Field Float(std::string key, double value);
// "key":true
Field Bool(std::string key, bool value);
// "key":1.5 (seconds)
Field Duration(std::string key, std::chrono::nanoseconds value);
// "error":"<the error's message>"
Field Error(const norv::base::Error& error);
// "key":"<the error's message>"
Field NamedError(std::string key, const norv::base::Error& error);

}  // namespace filedock::logging

#endif  // FILEDOCK_LOGGING_FIELD_H_
