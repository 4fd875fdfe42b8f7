#include "filedock/mq/instruction.h"

#include <fmt/format.h>

#include <cmath>
#include <string_view>
#include <utility>

#include "norv/base/format.h"

namespace filedock::mq {
namespace {

using Json = nlohmann::ordered_json;

bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// A JSON number as a double truncated toward zero, when it fits 64 bits.
std::optional<std::int64_t> Truncated(const Json& v) {
  if (!v.is_number()) return std::nullopt;
  const double d = std::trunc(v.get<double>());
  // [-2^63, 2^63): the doubles that convert to a signed 64-bit integer.
  if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) return std::nullopt;
  return static_cast<std::int64_t>(d);
}

// The code of errors for text refused for its form (IsMalformedInstruction).
constexpr norv::base::ErrorDomain kInstructionErrors{"instruction"};
constexpr std::uint64_t kMalformedInstruction = 1;

std::unexpected<norv::base::Error> Malformed(std::string message) {
  return norv::base::Fail(std::move(message), norv::base::ErrorKind::kMalformed, kInstructionErrors,
                          kMalformedInstruction);
}

// Thrown by the parser callback to stop at the first array or object that
// nests too deep; it never leaves DecodeInstruction.
struct TooDeep {};

std::unexpected<norv::base::Error> BadKey(std::string_view key, std::string_view want) {
  return norv::base::Fail(
      fmt::format("DatasetRequest payload: \"{}\" is missing or not a {}", key, want));
}

}  // namespace

bool IsMalformedInstruction(const norv::base::Error& error) {
  return error.Is(kInstructionErrors, kMalformedInstruction);
}

norv::base::Result<InstructionReq> DecodeInstruction(norv::base::ByteView data) {
  const auto* p = reinterpret_cast<const char*>(data.data());
  // All of the text is to be UTF-8. The parser checks the characters it
  // reads, but it takes a NUL byte for the end and reads no further.
  if (!norv::base::IsUtf8(std::string_view(p, data.size()))) {
    return Malformed("instruction is not valid UTF-8");
  }
  // `depth` counts the arrays and objects around the one that starts.
  const Json::parser_callback_t refuse_deep = [](int depth, Json::parse_event_t event, Json&) {
    if (depth >= kMaxInstructionDepth &&
        (event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start)) {
      throw TooDeep{};
    }
    return true;
  };
  Json doc;
  try {
    doc = Json::parse(p, p + data.size(), refuse_deep, /*allow_exceptions=*/false);
  } catch (const TooDeep&) {
    return Malformed(fmt::format("instruction nests deeper than {} levels", kMaxInstructionDepth));
  }
  if (doc.is_discarded()) return norv::base::Fail("instruction is not valid JSON");
  InstructionReq req;
  if (doc.is_null()) return req;
  if (!doc.is_object()) return norv::base::Fail("instruction is not a JSON object");
  for (auto& [key, value] : doc.items()) {
    if (EqualFoldAscii(key, "command")) {
      if (value.is_null()) continue;
      if (value.is_number_integer() && !value.is_number_unsigned()) {
        req.Command = value.get<std::int64_t>();
      } else if (value.is_number_unsigned() &&
                 value.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX)) {
        req.Command = static_cast<std::int64_t>(value.get<std::uint64_t>());
      } else {
        return norv::base::Fail("instruction \"command\" is not an integer");
      }
    } else if (EqualFoldAscii(key, "payload")) {
      req.Payload = std::move(value);
    }
  }
  return req;
}

norv::base::Result<DatasetRequestPayload> ReadDatasetRequest(const Json& payload,
                                                             DatasetRequestPayload* partial) {
  DatasetRequestPayload& out = *partial;
  if (!payload.is_object()) return norv::base::Fail("DatasetRequest payload is not a JSON object");
  auto find = [&](const char* key) -> const Json* {
    auto it = payload.find(key);
    return it == payload.end() ? nullptr : &*it;
  };
  const Json* id = find("datasetId");
  auto dataset_id = id ? Truncated(*id) : std::nullopt;
  if (!dataset_id) return BadKey("datasetId", "number");
  out.DatasetId = *dataset_id;
  const Json* name = find("fileName");
  if (!name || !name->is_string()) return BadKey("fileName", "string");
  out.FileName = name->get<std::string>();
  const Json* size = find("fileSize");
  auto file_size = size ? Truncated(*size) : std::nullopt;
  if (!file_size) return BadKey("fileSize", "number");
  out.FileSize = *file_size;
  const Json* md5 = find("fileMd5");
  if (!md5 || !md5->is_string()) return BadKey("fileMd5", "string");
  out.FileMd5 = md5->get<std::string>();
  return out;
}

}  // namespace filedock::mq
