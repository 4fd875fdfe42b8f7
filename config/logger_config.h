// The application logger built from the configuration's logging section.
#ifndef CONFIG_LOGGER_CONFIG_H_
#define CONFIG_LOGGER_CONFIG_H_

#include "config/config.h"
#include "logging/logger.h"

namespace filedock::config {

// Makes the application logger from `section`: path, prefix, development,
// the four file suffixes, maximum age, backups and size. The section's
// `level` is not consulted: the logger always records from debug up.
logging::Logger LoadLoggerConfig(const LogOptions& section);

}  // namespace filedock::config

#endif  // CONFIG_LOGGER_CONFIG_H_
