// Any bytes as the carriage of a data frame, through the instruction
// decoder the handler runs first, then the reading of a DatasetRequest's
// payload and the abridging of what the records would show. Text that
// decodes is UTF-8 and nests no deeper than the limit; text that is not
// UTF-8 is refused as malformed; an abridged value is short and stays
// UTF-8.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "filedock/mq/instruction.h"
#include "norv/base/format.h"

namespace {

using Json = nlohmann::ordered_json;

// The nesting of `v` (a scalar: 0), walked without recursion.
int Depth(const Json& v) {
  int deepest = 0;
  std::vector<std::pair<const Json*, int>> todo = {{&v, 1}};
  while (!todo.empty()) {
    auto [j, d] = todo.back();
    todo.pop_back();
    if (!j->is_structured()) continue;
    deepest = std::max(deepest, d);
    for (const Json& child : *j) todo.push_back({&child, d + 1});
  }
  return deepest;
}

void CheckAbridged(std::string_view text) {
  const std::string shown = norv::base::Abridged(text);
  // The kept bytes, the mark and the length's digits.
  if (shown.size() > norv::base::kShownValueLimit + 32) __builtin_trap();
  if (norv::base::IsUtf8(text) && !norv::base::IsUtf8(shown)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  CheckAbridged(text);
  auto req = filedock::mq::DecodeInstruction(norv::base::ByteView(data, size));
  if (!req) {
    if (!norv::base::IsUtf8(text) && !filedock::mq::IsMalformedInstruction(req.error())) {
      __builtin_trap();
    }
    return 0;
  }
  if (!norv::base::IsUtf8(text)) __builtin_trap();
  // The payload sits one level below the instruction's object.
  if (Depth(req->Payload) > filedock::mq::kMaxInstructionDepth - 1) __builtin_trap();
  (void)req->Payload.dump();  // what a record or a debug line could print
  filedock::mq::DatasetRequestPayload payload;
  (void)filedock::mq::ReadDatasetRequest(req->Payload, &payload);
  CheckAbridged(payload.FileName);
  return 0;
}
