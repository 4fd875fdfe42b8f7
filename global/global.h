// The service's process-wide values and its fatal-error check.
//
// The start sequence writes the configuration, the logger and the database
// handle once each; every task reads them afterwards. The configuration and
// the logger are set before any endpoint connects, so readers see them
// without locks. The database is opened after the endpoints, so handler
// tasks may run before it exists: they wait for it with WaitForDB().
#ifndef GLOBAL_GLOBAL_H_
#define GLOBAL_GLOBAL_H_

#include <memory>

#include "base/error.h"
#include "config/config.h"
#include "logging/logger.h"
#include "model/db.h"

namespace filedock::global {

// Cfg: the loaded configuration, or null before it is set.
const config::FiledockConfig* Cfg();
void SetCfg(config::FiledockConfig cfg);

// Logger: the application logger, or null before it is set.
const logging::Logger* Logger();
void SetLogger(logging::Logger logger);

// DB: the database handle, or null before it is set.
std::shared_ptr<model::Engine> DB();
void SetDB(std::shared_ptr<model::Engine> db);
// Blocks until the database handle is set and returns it.
std::shared_ptr<model::Engine> WaitForDB();

// Does nothing without an error. Otherwise writes the error's text to
// standard error (no line end), one error record through Logger with the
// text as message and the field "应用名称" = Cfg's name (when both exist),
// and ends the process with status 1.
void Must(const base::Status& status);
template <typename T>
void Must(const base::Result<T>& result) {
  if (!result) Must(base::Status(std::unexpected(result.error())));
}

// Flushes what the process has written (standard streams, Logger) and ends
// it at once with `status`, without running destructors: other tasks may
// still be at work.
[[noreturn]] void Exit(int status);

}  // namespace filedock::global

#endif  // GLOBAL_GLOBAL_H_
