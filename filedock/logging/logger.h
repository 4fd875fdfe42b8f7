// The application logger: leveled entries with typed fields, one JSON-lines
// file per level, and in development mode a plain-text copy on the console.
//
//   logging::Logger log = logging::NewLogger(logging::SetPath("/var/log/x"),
//                                            logging::SetLevel(logging::kInfoLevel));
//   log.Info("started", logging::String("name", "filedock"), logging::Int("pid", pid));
//   auto sub = log.With(logging::String("component", "db"));
//   sub.Error("insert failed", logging::Error(err));
//
// Routing. Every entry goes to exactly one file, chosen by its level:
// <Path>/<Prefix>-<ErrorFileSuffix> for errors, and likewise for warn, info
// and debug (with the defaults: <cwd>/logs//app-error.log, ...), provided its
// level is at or above Options::Level. A file is created with its first
// entry and rotated by size (see norv/rotate/rotating_writer.h); rotated
// copies are stamped in local time and gzipped. File lines are buffered in
// memory for at most about 100 ms (Sync hands them over at once; Fatal,
// Panic and normal process exit flush them). With Development set, the
// entry is also written to the console: errors to standard error, the rest
// to standard output. DPanic, Panic and Fatal entries are written nowhere;
// Panic then aborts the process and Fatal exits it with status 1.
//
// File line (one JSON object, no spaces, then "\n"):
//   {"level":"info","ts":"2024-03-05 14:07:09.123","caller":"dir/file.cc:42",
//    "msg":"started","name":"filedock","pid":7}
// followed, on error entries, by a "stacktrace" member. Console line:
//   [2024-03-05 14:07:09.123]<TAB>[INFO]<TAB>[dir/file.cc:42]<TAB>started<TAB>{"name": "filedock",
//   "pid": 7}
// with an error entry's stack trace on the following lines.
//
// "ts" is local time; "caller" is the directory and file name of the logging
// call and its line, captured automatically.
//
// A write that fails (a directory that cannot be made, an entry larger than
// the file size limit) is reported on standard error as "<time> write error:
// <text>" and the entry is lost for that output only. No operation throws.
//
// Logger is a cheap copyable handle; all operations may be called from any
// thread at once. NewLogger must complete before other threads log.
#ifndef FILEDOCK_LOGGING_LOGGER_H_
#define FILEDOCK_LOGGING_LOGGER_H_

#include <concepts>
#include <cstdint>
#include <memory>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "filedock/logging/field.h"
#include "filedock/logging/options.h"
#include "norv/base/error.h"

namespace filedock::logging {

namespace internal {
struct Core;
}

// The message of an entry together with the source location of the
// logging call; made implicitly from text at the call site.
struct Message {
  template <typename S>
  requires std::convertible_to<const S&, std::string_view> Message(
      const S& text,  // NOLINT: implicit by design
      std::source_location location = std::source_location::current())
      : text(text), location(location) {}

  std::string_view text;
  std::source_location location;
};

template <typename... F>
concept AllFields = (std::same_as<F, Field> && ...);

class Logger {
 public:
  // A logger without outputs: every entry is dropped.
  Logger() = default;

  template <typename... F>
  requires AllFields<F...>
  void Debug(Message msg, const F&... fields) const { Dispatch(kDebugLevel, msg, fields...); }
  template <typename... F>
  requires AllFields<F...>
  void Info(Message msg, const F&... fields) const { Dispatch(kInfoLevel, msg, fields...); }
  template <typename... F>
  requires AllFields<F...>
  void Warn(Message msg, const F&... fields) const { Dispatch(kWarnLevel, msg, fields...); }
  template <typename... F>
  requires AllFields<F...>
  void Error(Message msg, const F&... fields) const { Dispatch(kErrorLevel, msg, fields...); }
  // Written nowhere.
  template <typename... F>
  requires AllFields<F...>
  void DPanic(Message msg, const F&... fields) const { Dispatch(DPanicLevel, msg, fields...); }
  // Written nowhere; then aborts the process.
  template <typename... F>
  requires AllFields<F...>
  [[noreturn]] void Panic(Message msg, const F&... fields) const {
    Dispatch(PanicLevel, msg, fields...);
    Die(PanicLevel);
  }
  // Written nowhere; then ends the process with status 1.
  template <typename... F>
  requires AllFields<F...>
  [[noreturn]] void Fatal(Message msg, const F&... fields) const {
    Dispatch(FatalLevel, msg, fields...);
    Die(FatalLevel);
  }

  // A child logger that adds `fields` (after this logger's own) to each of
  // its entries and writes through the same outputs.
  template <typename... F>
  requires AllFields<F...> Logger With(const F&... fields)
  const {
    const Field* list[] = {&fields..., nullptr};
    return WithFields(std::span<const Field* const>(list, sizeof...(F)));
  }

  // Whether an entry of `level` would reach at least one output.
  bool Enabled(Level level) const;

  // Hands the lines still buffered in memory to the log files. Without it
  // they reach the files within about 100 ms, and at normal process exit.
  norv::base::Status Sync() const;

  // The entries of `level` (debug to error) logged so far through this
  // logger, its children and the copies of both; entries below the
  // logger's level are not counted, those whose write failed are. 0 for an
  // empty logger. Costs one relaxed atomic load.
  std::uint64_t Entries(Level level) const;

  // The settings the logger was built with (defaults for an empty logger).
  const Options& Opts() const;

  // Path of the file that entries of `level` go to ("" for levels that
  // reach no file, and for an empty logger).
  std::string FileName(Level level) const;

  // Lower-level entry point used by the templates above.
  void Log(Level level, const Message& msg, std::span<const Field* const> fields) const;

 private:
  friend Logger NewLogger(std::vector<Option> options);

  template <typename... F>
  void Dispatch(Level level, const Message& msg, const F&... fields) const {
    const Field* list[] = {&fields..., nullptr};
    Log(level, msg, std::span<const Field* const>(list, sizeof...(F)));
  }
  Logger WithFields(std::span<const Field* const> fields) const;
  [[noreturn]] static void Die(Level level);

  std::shared_ptr<internal::Core> core_;
  std::string json_context_;     // ,"k":v members added by With
  std::string console_context_;  // , "k": v members added by With
};

// Builds a logger from the defaults and `options` applied in order, makes
// it the library's current logger and fills the LogLevel table.
Logger NewLogger(std::vector<Option> options = {});

template <typename... O>
requires(sizeof...(O) > 0 && (std::convertible_to<O, Option> && ...)) Logger
    NewLogger(O&&... options) {
  return NewLogger(std::vector<Option>{Option(std::forward<O>(options))...});
}

// The logger made by the last NewLogger (an empty logger before the first).
Logger CurrentLogger();

}  // namespace filedock::logging

#endif  // FILEDOCK_LOGGING_LOGGER_H_
