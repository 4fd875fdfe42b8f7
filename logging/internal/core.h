// Shared state of one constructed logger and its children.
#ifndef LOGGING_INTERNAL_CORE_H_
#define LOGGING_INTERNAL_CORE_H_

#include <array>
#include <memory>

#include "logging/options.h"
#include "logging/rotate/rotating_writer.h"

namespace logging::internal {

// Index of each level's file writer.
enum FileIndex { kErrorFile = 0, kWarnFile = 1, kInfoFile = 2, kDebugFile = 3 };

struct Core {
  Options opts;  // fixed once the logger is built
  std::array<std::unique_ptr<rotate::RotatingWriter>, 4> files;
};

// Publishes the rows of the LogLevel table (done by every construction).
void FillLevelTable();

// The file writer name for one suffix: Path + "/" + Prefix + "-" + suffix.
std::string FileName(const Options& opts, const std::string& suffix);

}  // namespace logging::internal

#endif  // LOGGING_INTERNAL_CORE_H_
