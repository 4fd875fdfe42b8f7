// The network library's logger: printf-style entries at four levels,
// written as single plain-text lines. New and Default make loggers that
// write to standard error as described below; NewLogger makes one
// configured in code, with its own destination (see NewLogger).
//
//   norv::network::log::Errorf("{}connection timeout, err={}, mq addr={}", kPrefix,
//                              err.message(), addr);
//   std::shared_ptr<norv::network::log::Logger> log = norv::network::log::Default();
//   log->Debugf("{}type={}, frame={}", kPrefix, name, norv::base::HexSpaced(bytes));
//
// Templates are fmt templates ("{}"); network/log/format.h maps the
// library's printf verbs onto them.
//
// Line form, the same bytes on every destination:
//   <time> TAB ESC[<colour>m<LEVEL>ESC[0m TAB <message> "\n"
// where <time> is local "2024-03-05 14:07:09.123" and the colours are
// DEBUG 35, INFO 34, WARN 33, ERROR 31. Entries have no caller, fields or
// stack trace. Printf lines are "<time> TAB <text>", with "\n" added when the
// text lacks one, and are written whatever the level.
//
// A New or Default logger is configured with its setters and fixed by its
// first log call: the first Debugf/Infof/Warnf/Errorf builds its outputs
// exactly once (even when several threads make that first call at once),
// and later setter calls change nothing. Log calls may then come from any
// thread. They never report failures to the caller: a failed write is
// reported on standard error as "<time> write error: <text>" and logging
// goes on.
#ifndef NORV_NETWORK_LOG_LOG_H_
#define NORV_NETWORK_LOG_LOG_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "norv/base/error.h"

namespace norv::network::log {

class Level {
 public:
  constexpr Level() = default;
  constexpr explicit Level(std::uint8_t value) : value_(value) {}
  constexpr std::uint8_t value() const { return value_; }
  // "DEBUG", "INFO", "WARN", "ERROR"; "" for every other value.
  std::string_view String() const;
  friend constexpr bool operator==(Level, Level) = default;

 private:
  std::uint8_t value_ = 0;
};

inline constexpr Level kDebugLevel{1};
inline constexpr Level kInfoLevel{2};
inline constexpr Level kWarnLevel{3};
inline constexpr Level kErrorLevel{4};
inline constexpr Level kNoLevel{254};
inline constexpr Level kDisabled{255};

class Logger {
 public:
  virtual ~Logger() = default;

  template <typename... T>
  void Debugf(fmt::format_string<T...> tmpl, T&&... args) {
    Logv(kDebugLevel, tmpl, fmt::make_format_args(args...));
  }
  // Error entries are also copied to this file, which is rotated at 10 MB
  // (30 copies kept for 7 days, stamped in UTC). "" keeps the current value.
  virtual void ErrorOutput(std::string file) = 0;
  template <typename... T>
  void Errorf(fmt::format_string<T...> tmpl, T&&... args) {
    Logv(kErrorLevel, tmpl, fmt::make_format_args(args...));
  }
  template <typename... T>
  void Infof(fmt::format_string<T...> tmpl, T&&... args) {
    Logv(kInfoLevel, tmpl, fmt::make_format_args(args...));
  }
  // All entries also go to this destination: "stdout", "stderr" or a file
  // path (appended to, created with mode 0666). "" keeps the current value.
  virtual void Output(std::string file) = 0;
  template <typename... T>
  void Printf(fmt::format_string<T...> format, T&&... args) {
    Printv(format, fmt::make_format_args(args...));
  }
  // Records the encoding name ("console" by default); the line form stays
  // the one above.
  virtual void SetEncoding(std::string encoding) = 0;
  // The lowest level written; kNoLevel, kDisabled and unknown values mean
  // kErrorLevel (NewLogger's loggers: kDisabled writes nothing). The
  // default is kErrorLevel.
  virtual void SetLevel(Level level) = 0;
  template <typename... T>
  void Warnf(fmt::format_string<T...> tmpl, T&&... args) {
    Logv(kWarnLevel, tmpl, fmt::make_format_args(args...));
  }

  // The entry points behind the templates above. `level` is one of the
  // four log levels.
  virtual void Logv(Level level, fmt::string_view tmpl, fmt::format_args args) = 0;
  virtual void Printv(fmt::string_view format, fmt::format_args args) = 0;
};

// Called with the level and message of each entry a logger writes, after
// the line has been written.
using Hook = std::function<void(Level level, std::string_view message)>;

// A new logger at error level writing to standard error, with `hooks`.
std::shared_ptr<Logger> New(std::vector<Hook> hooks = {});

// A destination of a logger's lines in place of standard error.
class Sink {
 public:
  virtual ~Sink() = default;
  // One whole line, "\n" included. The logger makes one call at a time.
  virtual void Write(Level level, std::string_view line) = 0;
};

enum class Colour { kAuto, kAlways, kNever };

// Members with braces, so designated initializers may leave any out.
struct LoggerOptions {
  Level level = kErrorLevel;      // kDisabled writes nothing; unknown values mean kErrorLevel
  std::shared_ptr<Sink> sink{};   // null: standard error
  Colour colour = Colour::kAuto;  // kAuto: colour only on standard error that is a terminal
  std::string error_output{};     // "": none; else the rotated error copy, as ErrorOutput
  std::vector<Hook> hooks{};
};

// A new logger configured by `options` alone; nothing comes from the
// environment.
//
// Its lines go to `options.sink` only (standard error when there is none),
// in the line form above. With colour off (kNever; kAuto with a sink, or on
// a standard error that is not a terminal when the logger is made) the
// level is plain and the terminal colour sequences (ESC "[" digits/";" "m")
// are removed from the message, so no line holds an ESC byte; every
// destination and the error copy get the same bytes. Hooks get the message
// as written.
//
// Levels hold everywhere: Printf writes an INFO entry (one trailing "\n" of
// the text dropped) only when info is enabled; kDisabled writes nothing,
// Printf included, and calls no hook.
//   SetLevel     takes effect at once, from any thread.
//   Output       adds a destination as on a New logger, fixed at the first log call.
//   ErrorOutput  sets the error copy before the first log call, as on a New logger.
//   SetEncoding  records the name only.
// Log calls may come from any thread; the sink gets one line at a time.
std::shared_ptr<Logger> NewLogger(LoggerOptions options = {});

// A sink appending to `path` (created with mode 0644 when missing, opened
// O_CLOEXEC); the open error, naming the path, otherwise. The sink may be
// shared by several loggers; a failed write is reported on standard error
// as a logger's are.
base::Result<std::shared_ptr<Sink>> OpenFileSink(const std::string& path);

// A new logger configured from the environment:
//   NORV_LOG_LEVEL    "debug", "info", "warn", "error" in any case; anything
//                     else, or unset, gives error;
//   NORV_LOG_FORMAT   exactly "json": SetEncoding("json");
//   NORV_ENABLE_DEBUG exactly "true": debug level (so does `debug`);
//   NORV_LOG_OUTPUT, NORV_LOG_ERROR_OUTPUT: Output and ErrorOutput, with the
//                     value lower-cased as a whole.
std::shared_ptr<Logger> Default(bool debug = false);

// The library-wide logger, made by Default at program start (debug when
// NORV_ENABLE_DEBUG is "true"); it lives as long as the process.
Logger& DefaultLogger();

// Logging through the library-wide logger.
template <typename... T>
void Debugf(fmt::format_string<T...> tmpl, T&&... args) {
  DefaultLogger().Logv(kDebugLevel, tmpl, fmt::make_format_args(args...));
}
template <typename... T>
void Infof(fmt::format_string<T...> tmpl, T&&... args) {
  DefaultLogger().Logv(kInfoLevel, tmpl, fmt::make_format_args(args...));
}
template <typename... T>
void Warnf(fmt::format_string<T...> tmpl, T&&... args) {
  DefaultLogger().Logv(kWarnLevel, tmpl, fmt::make_format_args(args...));
}
template <typename... T>
void Errorf(fmt::format_string<T...> tmpl, T&&... args) {
  DefaultLogger().Logv(kErrorLevel, tmpl, fmt::make_format_args(args...));
}
template <typename... T>
void Printf(fmt::format_string<T...> format, T&&... args) {
  DefaultLogger().Printv(format, fmt::make_format_args(args...));
}

}  // namespace norv::network::log

#endif  // NORV_NETWORK_LOG_LOG_H_
