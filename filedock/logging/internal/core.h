// Shared state of one constructed logger and its children.
#ifndef FILEDOCK_LOGGING_INTERNAL_CORE_H_
#define FILEDOCK_LOGGING_INTERNAL_CORE_H_

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>

#include "filedock/logging/options.h"
#include "norv/rotate/rotating_writer.h"

namespace filedock::logging::internal {

// Index of each level's file writer.
enum FileIndex { kErrorFile = 0, kWarnFile = 1, kInfoFile = 2, kDebugFile = 3 };

struct Core {
  Options opts;  // fixed once the logger is built
  std::array<std::unique_ptr<norv::rotate::RotatingWriter>, 4> files;
  std::array<std::atomic<std::uint64_t>, 4> entries{};  // logged, by FileIndex
};

// Publishes the rows of the LogLevel table (done by every construction).
void FillLevelTable();

// The file writer name for one suffix: Path + "/" + Prefix + "-" + suffix.
std::string FileName(const Options& opts, const std::string& suffix);

}  // namespace filedock::logging::internal

#endif  // FILEDOCK_LOGGING_INTERNAL_CORE_H_
