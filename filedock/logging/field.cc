/*
 * Builds Field values by setting only the key, the kind and the member that kind uses; the others
 * keep their defaults, so a reader must pick the member by kind.
 */
#include "filedock/logging/field.h"

#include <utility>

namespace filedock::logging {

using Kind = Field::Kind;

Field String(std::string key, std::string value) {
  return {.key = std::move(key), .kind = Kind::kString, .text = std::move(value)};
}
Field Int(std::string key, std::int64_t value) {
  return {.key = std::move(key), .kind = Kind::kInt, .int_value = value};
}
Field Uint(std::string key, std::uint64_t value) {
  return {.key = std::move(key), .kind = Kind::kUint, .uint_value = value};
}
Field Float(std::string key, double value) {
  return {.key = std::move(key), .kind = Kind::kFloat, .float_value = value};
}
Field Bool(std::string key, bool value) {
  return {.key = std::move(key), .kind = Kind::kBool, .int_value = value ? 1 : 0};
}
// The count stays in whole nanoseconds: 1500 ms is held as 1500000000 and becomes 1.5 when
// encoded.
Field Duration(std::string key, std::chrono::nanoseconds value) {
  return {.key = std::move(key), .kind = Kind::kDuration, .int_value = value.count()};
}
Field Error(const norv::base::Error& error) { return NamedError("error", error); }
// Stores a copy of the message as a string field, so the field does not depend on the error object
// afterwards.
Field NamedError(std::string key, const norv::base::Error& error) {
  return String(std::move(key), error.message());
}

}  // namespace filedock::logging
