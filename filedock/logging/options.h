// Levels and settings of the application logger.
#ifndef FILEDOCK_LOGGING_OPTIONS_H_
#define FILEDOCK_LOGGING_OPTIONS_H_

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace filedock::logging {

// The level of an entry. Only the first four ever reach an output; the
// three above error are accepted by no output (see Logger).
enum Level : std::int8_t {
  kDebugLevel = -1,
  kInfoLevel = 0,
  kWarnLevel = 1,
  kErrorLevel = 2,
  DPanicLevel = 3,
  PanicLevel = 4,
  FatalLevel = 5,
};

// Lower-case name ("debug", "info", ...); "" for values outside the table.
std::string_view LevelName(Level level);

// The level named `name` ("debug" -1, "info" 0, "warn" 1, "error" 2,
// "dpanic" 3, "panic" 4, "fatal" 5). The table is empty until the first
// NewLogger has completed, and a name not in it gives kInfoLevel.
Level LogLevel(std::string_view name);

// The logger's settings. NewLogger starts from the defaults below and
// applies the given options in order.
struct Options {
  // Directory of the log files. Default: the absolute working directory
  // followed by "/logs/" (just "/logs/" when it cannot be determined).
  std::string Path;
  std::string Prefix = "app";  // first part of every file name
  std::string ErrorFileSuffix = "error.log";
  std::string WarnFileSuffix = "warn.log";
  std::string InfoFileSuffix = "info.log";
  std::string DebugFileSuffix = "debug.log";
  logging::Level Level = kDebugLevel;  // lowest level written
  std::int64_t MaxSize = 100;          // megabytes per file; 0 means 100
  std::int64_t MaxBackups = 60;        // rotated files kept per file; 0: all
  std::int64_t MaxAge = 30;            // days a rotated file is kept; 0: forever
  bool Development = false;            // also write to the console
};

// An option stores one value into Options and does nothing else.
using Option = std::function<void(Options&)>;

Option SetPath(std::string path);  // an empty path is kept: files at "/"
Option SetPrefix(std::string prefix);
Option SetErrorFileSuffix(std::string suffix);
Option SetWarnFileSuffix(std::string suffix);
Option SetInfoFileSuffix(std::string suffix);
Option SetDebugFileSuffix(std::string suffix);
Option SetLevel(Level level);
Option SetMaxSize(std::int64_t megabytes);
Option SetMaxBackups(std::int64_t count);
Option SetMaxAge(std::int64_t days);
Option SetDevelopment(bool development);

}  // namespace filedock::logging

#endif  // FILEDOCK_LOGGING_OPTIONS_H_
