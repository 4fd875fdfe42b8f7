#include "mq/handler.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/format.h"
#include "global/global.h"
#include "logging/field.h"
#include "model/db.h"
#include "mq/instruction.h"

namespace filedock::mq {
namespace {

std::atomic<int> g_attempts{RetryPolicy{}.attempts};
std::atomic<std::int64_t> g_first_backoff_ms{RetryPolicy{}.first_backoff.count()};
std::atomic<std::int64_t> g_max_backoff_ms{RetryPolicy{}.max_backoff.count()};

// Client-side errors of MariaDB Connector/C (2000-2999): the server could
// not be reached or the connection broke. A read can always be tried again;
// a write only when the model says it was not carried out, so that a row is
// never inserted twice.
bool ConnectionTrouble(const base::Error& e) { return e.code() >= 2000 && e.code() < 3000; }
bool NotCarriedOut(const base::Error& e) { return e.Is(base::ErrorKind::kUnavailable); }

// Runs `op` until it succeeds, fails for a reason `retriable` refuses, or
// the attempts are used up.
template <typename Op>
auto WithRetries(bool (*retriable)(const base::Error&), Op op) -> decltype(op()) {
  auto backoff = std::chrono::milliseconds(g_first_backoff_ms.load());
  const auto max_backoff = std::chrono::milliseconds(g_max_backoff_ms.load());
  const int attempts = g_attempts.load();
  for (int attempt = 1;; ++attempt) {
    auto result = op();
    if (result || attempt >= attempts || !retriable(result.error())) return result;
    std::this_thread::sleep_for(backoff);
    backoff = std::min(backoff * 2, max_backoff);
  }
}

const std::string& AppName() {
  static const std::string none;
  const config::FiledockConfig* cfg = global::Cfg();
  return cfg ? cfg->Name : none;
}

// The record Must would write, plus what identifies the instruction; the
// instruction is then skipped. Values from the instruction are abridged.
void Report(const base::Error& error, const DatasetRequestPayload& req) {
  const logging::Logger* log = global::Logger();
  if (log == nullptr) return;
  log->Error(base::Abridged(error.message()), logging::String("应用名称", AppName()),
             logging::Int("datasetId", req.DatasetId),
             logging::String("fileName", base::Abridged(req.FileName)));
}

void RecordFile(const nlohmann::ordered_json& payload) {
  DatasetRequestPayload req;
  auto read = ReadDatasetRequest(payload, &req);
  if (!read) return Report(read.error(), req);

  std::shared_ptr<model::Engine> db = global::WaitForDB();
  auto dataset = WithRetries(ConnectionTrouble, [&] { return db->GetDatasetById(req.DatasetId); });
  if (!dataset) return Report(dataset.error(), req);

  model::FileManager row;
  row.FileName = req.FileName;
  row.Scene = fmt::format("{}", dataset->CategoryId);
  row.DatasetId = dataset->DatasetId;
  row.FileSize = req.FileSize;
  row.FileMd5 = req.FileMd5;
  row.Creator = 0;
  auto inserted = WithRetries(NotCarriedOut, [&] { return db->InsertFileManager(row); });
  if (!inserted) return Report(inserted.error(), req);
}

}  // namespace

void SetRetryPolicy(RetryPolicy policy) {
  g_attempts = policy.attempts;
  g_first_backoff_ms = policy.first_backoff.count();
  g_max_backoff_ms = policy.max_backoff.count();
}

void ReportInvalidInstruction(const base::Error& error, base::ByteView data,
                              std::optional<std::uint8_t> tag) {
  const logging::Logger* log = global::Logger();
  if (log == nullptr) return;
  const std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
  if (tag) {
    log->Error(base::Abridged(error.message()), logging::String("应用名称", AppName()),
               logging::Uint("dataTag", *tag), logging::String("instruction", base::Abridged(text)));
  } else {
    log->Error(base::Abridged(error.message()), logging::String("应用名称", AppName()),
               logging::String("instruction", base::Abridged(text)));
  }
}

std::pair<std::uint8_t, base::SharedBytes> handler(base::ByteView data) {
  auto req = DecodeInstruction(data);
  if (!req && req.error().code() == kMalformedInstruction) {
    ReportInvalidInstruction(req.error(), data);
  } else if (req && req->Command == DatasetRequest) {
    RecordFile(req->Payload);
  }
  return {kHandlerReplyTag, base::SharedBytes()};
}

}  // namespace filedock::mq
