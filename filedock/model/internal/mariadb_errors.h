// MariaDB's error numbers (the server's and Connector/C's, as mysql_errno()
// gives them) as the codes of the model's errors. Internal to the model
// library: nothing outside it reads these numbers; ClassOf (model/store.h)
// turns them into what callers decide on.
#ifndef FILEDOCK_MODEL_INTERNAL_MARIADB_ERRORS_H_
#define FILEDOCK_MODEL_INTERNAL_MARIADB_ERRORS_H_

#include <cstdint>
#include <string>

#include "norv/base/error.h"

namespace filedock::model::internal {

inline constexpr norv::base::ErrorDomain kMariaDbErrors{"mariadb"};

// An error with MariaDB's error number `code`.
inline norv::base::Error MariaDbError(std::string message, std::uint64_t code,
                                      norv::base::ErrorKind kind = norv::base::ErrorKind::kOther) {
  return norv::base::Error::New(std::move(message), kind, kMariaDbErrors, code);
}

// MariaDB's error number of `error`; 0 when it carries none.
inline std::uint64_t MariaDbCodeOf(const norv::base::Error& error) {
  return error.CodeIn(kMariaDbErrors).value_or(0);
}

// Whether `code` is one of Connector/C's own errors (2000-2999): the server
// could not be reached, or the connection broke or lost its answer, as
// opposed to an error the server sent.
constexpr bool IsClientError(std::uint64_t code) { return code >= 2000 && code < 3000; }

}  // namespace filedock::model::internal

#endif  // FILEDOCK_MODEL_INTERNAL_MARIADB_ERRORS_H_
