/*
 * Maps a recorder's error to a Failure, and a Failure to its fixed text name.
 */
#include "filedock/mq/handling.h"

namespace filedock::mq {

std::string_view FailureName(Failure failure) {
  switch (failure) {
    case Failure::kBadJson:
      return "bad_json";
    case Failure::kBadPayload:
      return "bad_payload";
    case Failure::kUnknownCommand:
      return "unknown_command";
    case Failure::kUnknownDataset:
      return "unknown_dataset";
    case Failure::kRefusedValue:
      return "refused_value";
    case Failure::kDatabaseUnavailable:
      return "database_unavailable";
    case Failure::kUnobservedTag:
      return "unobserved_tag";
    case Failure::kNotSpooled:
      return "not_spooled";
  }
  // Reached only by a value that is no enumerator; without a default case, compilers can warn when
  // a new Failure has no name.
  return {};
}

Failure FailureOf(const norv::base::Error& error) {
  switch (model::ClassOf(error)) {
    case model::DbErrorClass::kNotFound:
      return Failure::kUnknownDataset;
    case model::DbErrorClass::kRefused:
      return Failure::kRefusedValue;
    // Catches every other class, one added later too: it is then counted as
    // "database_unavailable".
    default:
      return Failure::kDatabaseUnavailable;
  }
}

}  // namespace filedock::mq
