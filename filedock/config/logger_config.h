// The application logger built from the configuration's logging section.
#ifndef FILEDOCK_CONFIG_LOGGER_CONFIG_H_
#define FILEDOCK_CONFIG_LOGGER_CONFIG_H_

#include "filedock/config/config.h"
#include "filedock/logging/logger.h"

namespace filedock::config {

// Makes the application logger from `section`: path, prefix, development,
// the four file suffixes, maximum age, backups and size. The section's
// `level` is not consulted: the logger always records from debug up.
logging::Logger LoadLoggerConfig(const LogOptions& section);

}  // namespace filedock::config

#endif  // FILEDOCK_CONFIG_LOGGER_CONFIG_H_
