/*
 * Builds log fields by value: the key is moved in, kind is set and one value member is filled to
 * match, so a reader must check kind before picking a member.
 */
#include "logging/field.h"

#include <utility>

namespace logging {

Field String(std::string key, std::string value) {
  Field f;
  f.key = std::move(key);
  f.kind = Field::Kind::kString;
  f.text = std::move(value);
  return f;
}

Field Int(std::string key, std::int64_t value) {
  Field f;
  f.key = std::move(key);
  f.kind = Field::Kind::kInt;
  f.int_value = value;
  return f;
}

Field Uint(std::string key, std::uint64_t value) {
  Field f;
  f.key = std::move(key);
  f.kind = Field::Kind::kUint;
  f.uint_value = value;
  return f;
}

Field Float(std::string key, double value) {
  Field f;
  f.key = std::move(key);
  f.kind = Field::Kind::kFloat;
  f.float_value = value;
  return f;
}

// Shares int_value with Int and Duration; kind alone tells true from the integer 1.
Field Bool(std::string key, bool value) {
  Field f;
  f.key = std::move(key);
  f.kind = Field::Kind::kBool;
  f.int_value = value ? 1 : 0;
  return f;
}

// Held as a nanosecond count: 1500 ms converts on the call and is stored as 1500000000.
Field Duration(std::string key, std::chrono::nanoseconds value) {
  Field f;
  f.key = std::move(key);
  f.kind = Field::Kind::kDuration;
  f.int_value = value.count();
  return f;
}

Field Error(const base::Error& error) { return NamedError("error", error); }

// Keeps the message text alone, as a kString field.
Field NamedError(std::string key, const base::Error& error) {
  return String(std::move(key), error.message());
}

}  // namespace logging
