/*
 * Turns an Entry and its fields into one line of text by appending to a string the caller owns.
 * Both line encoders write their fixed parts first, then the context unchanged, then each field
 * through AppendMember, then the stack if there is one. Every member brings its own leading
 * separator, which is why encoded members can be joined by plain concatenation. Nothing here locks
 * or keeps state.
 */
#include "filedock/logging/internal/encoder.h"

#include <cmath>

#include <fmt/format.h>

#include "norv/base/format.h"

namespace filedock::logging::internal {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// A value outside the named levels leaves the switch and gives an empty text.
std::string_view LevelUpper(Level level) {
  switch (level) {
    case kDebugLevel:
      return "DEBUG";
    case kInfoLevel:
      return "INFO";
    case kWarnLevel:
      return "WARN";
    case kErrorLevel:
      return "ERROR";
    case DPanicLevel:
      return "DPANIC";
    case PanicLevel:
      return "PANIC";
    case FatalLevel:
      return "FATAL";
  }
  return "";
}

template <typename Int>
void AppendInt(std::string& out, Int value) {
  // The digits live inside `text`, so it has to stay alive until the append is done.
  fmt::format_int text(value);
  out.append(text.data(), text.size());
}

void AppendQuoted(std::string& out, std::string_view text) {
  out.push_back('"');
  AppendEscaped(out, text);
  out.push_back('"');
}

void AppendFloat(std::string& out, double v) {
  if (std::isnan(v)) {
    out.append("\"NaN\"");
  } else if (std::isinf(v)) {
    out.append(v > 0 ? "\"+Inf\"" : "\"-Inf\"");
  } else {
    // Writes the shortest decimal text that reads back as the same double, so 0.1 stays 0.1.
    fmt::format_to(std::back_inserter(out), "{}", v);
  }
}

// Appends the path unescaped, for the console; the JSON line needs the escaped form and builds its
// own.
void AppendCaller(std::string& out, const Entry& entry) {
  out.append(TrimmedPath(entry.caller_file));
  out.push_back(':');
  AppendInt(out, entry.caller_line);
}

}  // namespace

// Each round consumes at least one byte: a run of plain ASCII, one escaped ASCII byte, or one
// UTF-8 sequence. For a"b it copies a, writes \" and copies b.
void AppendEscaped(std::string& out, std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      // Copy the run of bytes that need no escaping in one go.
      std::size_t j = i;
      while (j < text.size()) {
        unsigned char d = static_cast<unsigned char>(text[j]);
        if (d >= 0x80 || d < 0x20 || d == '"' || d == '\\') break;
        ++j;
      }
      // An empty run means the byte at i itself needs escaping, and the switch below handles it.
      if (j > i) {
        out.append(text.data() + i, j - i);
        i = j;
        continue;
      }
      switch (c) {
        case '"':
          out.append("\\\"");
          break;
        case '\\':
          out.append("\\\\");
          break;
        case '\n':
          out.append("\\n");
          break;
        case '\r':
          out.append("\\r");
          break;
        case '\t':
          out.append("\\t");
          break;
        default:
          out.append("\\u00");
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
      }
      ++i;
      continue;
    }
    // Length 0 marks an invalid sequence. Only one byte is skipped, so decoding can pick up again
    // at the next byte, and each bad byte gets its own replacement.
    std::size_t n = norv::base::Utf8SequenceLength(text.substr(i));
    if (n == 0) {
      out.append("\\ufffd");
      ++i;
    } else {
      out.append(text.data() + i, n);
      i += n;
    }
  }
}

void AppendMember(std::string& out, const Field& field, bool spaced) {
  out.append(spaced ? ", " : ",");
  AppendQuoted(out, field.key);
  out.append(spaced ? ": " : ":");
  switch (field.kind) {
    case Field::Kind::kString:
      AppendQuoted(out, field.text);
      break;
    case Field::Kind::kInt:
      AppendInt(out, field.int_value);
      break;
    case Field::Kind::kUint:
      AppendInt(out, field.uint_value);
      break;
    case Field::Kind::kFloat:
      AppendFloat(out, field.float_value);
      break;
    case Field::Kind::kBool:
      out.append(field.int_value != 0 ? "true" : "false");
      break;
    case Field::Kind::kDuration:
      // A double holds whole nanoseconds exactly up to 2^53, about 104 days; longer durations may
      // be rounded.
      AppendFloat(out, static_cast<double>(field.int_value) / 1e9);
      break;
  }
}

// The result is a view into `file` and lives no longer than it. Paths with fewer than two slashes
// come back whole, such as file.cc or dir/file.cc.
std::string_view TrimmedPath(std::string_view file) {
  auto last = file.rfind('/');
  // With the only slash at 0, last - 1 would wrap round and the second search would find that same
  // slash, cutting /file.cc to file.cc.
  if (last == std::string_view::npos || last == 0) return file;
  auto before = file.rfind('/', last - 1);
  if (before == std::string_view::npos) return file;
  return file.substr(before + 1);
}

void EncodeFileLine(std::string& out, const Entry& entry, std::string_view context,
                    std::span<const Field* const> fields) {
  out.append("{\"level\":\"");
  out.append(LevelName(entry.level));
  out.append("\",\"ts\":\"");
  norv::base::AppendTimeText(out, entry.time);
  out.append("\",\"caller\":\"");
  AppendEscaped(out, TrimmedPath(entry.caller_file));
  out.push_back(':');
  AppendInt(out, entry.caller_line);
  out.append("\",\"msg\":");
  AppendQuoted(out, entry.message);
  // The context already starts with a comma and is already escaped; escaping it again would
  // corrupt it.
  out.append(context);
  for (const Field* f : fields) AppendMember(out, *f, false);
  if (!entry.stack.empty()) {
    out.append(",\"stacktrace\":");
    // Escaping turns the stack's line breaks into \n, so they do not split the record.
    AppendQuoted(out, entry.stack);
  }
  out.append("}\n");
}

void EncodeConsoleLine(std::string& out, const Entry& entry, std::string_view context,
                       std::span<const Field* const> fields) {
  out.push_back('[');
  norv::base::AppendTimeText(out, entry.time);
  out.append("]\t[");
  out.append(LevelUpper(entry.level));
  out.append("]\t[");
  AppendCaller(out, entry);
  out.append("]\t");
  out.append(entry.message);
  // The braces are written only when there is a member, which also guarantees the two characters
  // erased below. A context of `, "a": 1` ends up as {"a": 1}.
  if (!context.empty() || !fields.empty()) {
    out.append("\t{");
    const std::size_t first = out.size();
    out.append(context);
    for (const Field* f : fields) AppendMember(out, *f, true);
    out.erase(first, 2);  // the first member's ", "
    out.push_back('}');
  }
  if (!entry.stack.empty()) {
    out.push_back('\n');
    out.append(entry.stack);
  }
  out.push_back('\n');
}

}  // namespace filedock::logging::internal
