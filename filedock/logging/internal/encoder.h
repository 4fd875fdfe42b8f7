// Line encoders of the application logger.
#ifndef FILEDOCK_LOGGING_INTERNAL_ENCODER_H_
#define FILEDOCK_LOGGING_INTERNAL_ENCODER_H_

#include <source_location>
#include <span>
#include <string>
#include <string_view>

#include "filedock/logging/field.h"
#include "filedock/logging/options.h"
#include "norv/base/time_text.h"

namespace filedock::logging::internal {

struct Entry {
  Level level;
  norv::base::TimePoint time;
  std::string_view caller_file;
  unsigned caller_line = 0;
  std::string_view message;
  std::string_view stack;  // empty: no stack trace
};

// Appends `text` JSON-escaped (without quotes): \" \\ \n \r \t, other
// control bytes as \u00XX, bytes that are not valid UTF-8 as \ufffd.
void AppendEscaped(std::string& out, std::string_view text);

// Appends one member "key":value, preceded by "," (or ", " and with ": "
// when `spaced`).
void AppendMember(std::string& out, const Field& field, bool spaced);

// "dir/file.cc" from "/any/path/dir/file.cc".
std::string_view TrimmedPath(std::string_view file);

// The JSON file line, "\n" included. `context` holds members already
// encoded by AppendMember(spaced=false).
void EncodeFileLine(std::string& out, const Entry& entry, std::string_view context,
                    std::span<const Field* const> fields);

// The console line, "\n" included. `context` holds members encoded by
// AppendMember(spaced=true).
void EncodeConsoleLine(std::string& out, const Entry& entry, std::string_view context,
                       std::span<const Field* const> fields);

// The stack of the calling thread, innermost frame first, without the
// logger's own frames: "function\n\tfile:line" per frame, joined by "\n".
std::string CaptureStack();

}  // namespace filedock::logging::internal

#endif  // FILEDOCK_LOGGING_INTERNAL_ENCODER_H_
