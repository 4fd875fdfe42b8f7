// The JSON instructions that reach the service in data frames.
//
//   {"command": 10, "payload": {"datasetId": 3, "fileName": "a.bin",
//                               "fileSize": 1024, "fileMd5": "..."}}
//
// "command" and "payload" are matched without regard to letter case (the
// last of several matching keys wins); "command" must be a JSON integer
// literal. Payload keys are matched exactly, and payload numbers are read as
// doubles and truncated toward zero.
//
// An instruction nests at most kMaxInstructionDepth arrays and objects
// (counting the top-level object): deeper text is refused while it is
// parsed, before a deep value exists, since copying or printing such a value
// recurses once per level.
#ifndef FILEDOCK_MQ_INSTRUCTION_H_
#define FILEDOCK_MQ_INSTRUCTION_H_

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "norv/base/bytes.h"
#include "norv/base/error.h"

namespace filedock::mq {

inline constexpr std::int64_t kDatasetRequest = 10;
inline constexpr std::int64_t kDatasetResponse = 11;

// Far beyond any real instruction (a DatasetRequest nests two levels).
inline constexpr int kMaxInstructionDepth = 256;

struct InstructionReq {
  std::int64_t Command = 0;
  nlohmann::ordered_json Payload;  // any JSON value; null when absent
};

// Decodes an instruction; fails on text that is not JSON, on a top-level
// value that is not an object, and on a "command" that is not an integer
// literal within 64 bits; fails with an error for which
// IsMalformedInstruction holds on text that is not UTF-8 or nests too deep.
norv::base::Result<InstructionReq> DecodeInstruction(norv::base::ByteView data);

// Whether an error of DecodeInstruction refuses text for its form (not
// UTF-8, or nested deeper than kMaxInstructionDepth): such text is
// reported. Its other errors mean text that is no instruction.
bool IsMalformedInstruction(const norv::base::Error& error);

// The payload of a DatasetRequest.
struct DatasetRequestPayload {
  std::int64_t DatasetId = 0;
  std::string FileName;
  std::int64_t FileSize = 0;
  std::string FileMd5;
};

// Reads a DatasetRequest's payload. Fails, naming the key, when the payload
// is not an object or a key is missing or of another JSON type; `partial`
// receives what could be read, for the error record.
norv::base::Result<DatasetRequestPayload> ReadDatasetRequest(const nlohmann::ordered_json& payload,
                                                             DatasetRequestPayload* partial);

}  // namespace filedock::mq

#endif  // FILEDOCK_MQ_INSTRUCTION_H_
