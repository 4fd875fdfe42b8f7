/*
 * Maps levels to names and back through one constant table, and builds the closures that write a
 * single setting into an Options. Each closure owns a copy of its argument, so an Option can
 * outlive the call that made it; values are stored unchecked. Looking up a level by name depends
 * on a process-wide flag that FillLevelTable raises, while looking up a name by level works from
 * the start.
 */
#include "filedock/logging/options.h"

#include <array>
#include <atomic>
#include <utility>

#include "filedock/logging/internal/core.h"

namespace filedock::logging {
namespace {

struct NamedLevel {
  std::string_view name;
  Level level;
};

constexpr std::array<NamedLevel, 7> kLevels = {{
    {"debug", kDebugLevel},
    {"info", kInfoLevel},
    {"warn", kWarnLevel},
    {"error", kErrorLevel},
    {"dpanic", DPanicLevel},
    {"panic", PanicLevel},
    {"fatal", FatalLevel},
}};

// The name table holds fixed rows, so "filling" it is publishing a flag.
std::atomic<bool> level_table_filled{false};

}  // namespace

namespace internal {
// The release store pairs with the acquire load in LogLevel. Nothing lowers the flag again, so
// repeated calls change nothing.
void FillLevelTable() { level_table_filled.store(true, std::memory_order_release); }
}  // namespace internal

std::string_view LevelName(Level level) {
  for (const auto& row : kLevels) {
    if (row.level == level) return row.name;
  }
  return {};
}

Level LogLevel(std::string_view name) {
  // Until the flag is raised even a known name gives the default: "error" yields 0 before and 2
  // after.
  if (!level_table_filled.load(std::memory_order_acquire)) return kInfoLevel;
  for (const auto& row : kLevels) {
    // The match is exact and case-sensitive, so "WARN" falls through to kInfoLevel.
    if (row.name == name) return row.level;
  }
  return kInfoLevel;
}

Option SetPath(std::string path) {
  // Assigned by copy, so applying the same option twice stores the same path both times.
  return [v = std::move(path)](Options& o) { o.Path = v; };
}
Option SetPrefix(std::string prefix) {
  return [v = std::move(prefix)](Options& o) { o.Prefix = v; };
}
Option SetErrorFileSuffix(std::string suffix) {
  return [v = std::move(suffix)](Options& o) { o.ErrorFileSuffix = v; };
}
Option SetWarnFileSuffix(std::string suffix) {
  return [v = std::move(suffix)](Options& o) { o.WarnFileSuffix = v; };
}
Option SetInfoFileSuffix(std::string suffix) {
  return [v = std::move(suffix)](Options& o) { o.InfoFileSuffix = v; };
}
Option SetDebugFileSuffix(std::string suffix) {
  return [v = std::move(suffix)](Options& o) { o.DebugFileSuffix = v; };
}
Option SetLevel(Level level) {
  return [level](Options& o) { o.Level = level; };
}
Option SetMaxSize(std::int64_t megabytes) {
  return [megabytes](Options& o) { o.MaxSize = megabytes; };
}
Option SetMaxBackups(std::int64_t count) {
  return [count](Options& o) { o.MaxBackups = count; };
}
Option SetMaxAge(std::int64_t days) {
  return [days](Options& o) { o.MaxAge = days; };
}
Option SetDevelopment(bool development) {
  return [development](Options& o) { o.Development = development; };
}

}  // namespace filedock::logging
