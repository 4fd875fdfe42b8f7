#include "filedock/config/logger_config.h"

namespace filedock::config {

logging::Logger LoadLoggerConfig(const LogOptions& s) {
  // The level is given as a value: the by-name table is empty until the
  // first logger exists.
  return logging::NewLogger(
      logging::SetPath(s.Path), logging::SetPrefix(s.Prefix),
      logging::SetDevelopment(s.Development), logging::SetDebugFileSuffix(s.DebugFileSuffix),
      logging::SetWarnFileSuffix(s.WarnFileSuffix), logging::SetErrorFileSuffix(s.ErrorFileSuffix),
      logging::SetInfoFileSuffix(s.InfoFileSuffix), logging::SetMaxAge(s.MaxAge),
      logging::SetMaxBackups(s.MaxBackups), logging::SetMaxSize(s.MaxSize),
      logging::SetLevel(logging::kDebugLevel));
}

}  // namespace filedock::config
