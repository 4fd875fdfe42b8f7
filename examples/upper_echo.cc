// upper_echo: both endpoint roles on one message-queue server.
//
//   upper_echo [host:port]     (default 127.0.0.1:9000, e.g. a norv-mq)
//
// The stream function "upper" observes data tag 0x10 and answers each
// carriage with its upper-case copy under tag 0x11. The access point
// "source" sends a few texts under tag 0x10 and prints the answers the
// server routes back to it (the back-flow). Exits 0 once every text has
// been answered, 1 on an error or after ten seconds without all answers.
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "norv/base/bytes.h"
#include "norv/base/error.h"
#include "norv/norv_node/access_point.h"
#include "norv/norv_node/stream_function.h"

namespace {

constexpr std::uint8_t kRequestTag = 0x10;
constexpr std::uint8_t kAnswerTag = 0x11;

std::string Upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// Prints a failed step; true when `status` is a success.
bool Check(const norv::base::Status& status, const char* step) {
  if (!status) std::fprintf(stderr, "upper_echo: %s: %s\n", step, status.error().message().c_str());
  return status.has_value();
}

}  // namespace

int main(int argc, char** argv) {
  const std::string addr = argc > 1 ? argv[1] : "127.0.0.1:9000";

  // The stream function. Tags and handler are set before Connect. The
  // handler runs once per received frame, on a pool of worker threads; a
  // non-empty answer goes back to the frame's source.
  auto upper = norv::norv_node::NewStreamFunction(
      "upper",
      {norv::norv_node::WithMqAddr(addr), norv::norv_node::WithObserveDataTags({kRequestTag})});
  auto handler = [](norv::base::SharedBytes carriage) -> norv::norv_node::Answer {
    const std::string answer = Upper(carriage.AsText());
    return {kAnswerTag, std::vector<std::uint8_t>(answer.begin(), answer.end())};
  };
  if (!Check(upper->SetHandler(handler), "set handler") ||
      !Check(upper->Connect(), "stream function connect")) {
    return 1;
  }

  // The access point. Write sends under its data tag; the receive handler
  // gets the back-flow on the client's frame loop, so it stays short.
  std::mutex mu;
  std::condition_variable answered;
  std::set<std::string> answers;  // guarded by mu
  auto source = norv::norv_node::NewAccessPoint("source", {norv::norv_node::WithMqAddr(addr)});
  if (!Check(source->SetDataTag(kRequestTag), "set data tag")) return 1;
  source->SetReceiveHandler([&](std::uint8_t tag, norv::base::SharedBytes carriage) {
    std::printf("back-flow, tag 0x%02x: %.*s\n", tag, static_cast<int>(carriage.size()),
                carriage.AsText().data());
    std::lock_guard lock(mu);
    answers.emplace(carriage.AsText());
    answered.notify_all();
  });
  if (!Check(source->Connect(), "access point connect")) return 1;

  // Connect returns once the handshake is written, and the server routes a
  // frame only to stream functions it has accepted: so a text is sent again
  // until its answer has come back.
  const std::vector<std::string> texts = {"hello", "stream function", "back-flow"};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    std::vector<std::string> unanswered;
    {
      std::lock_guard lock(mu);
      for (const std::string& text : texts) {
        if (!answers.contains(Upper(text))) unanswered.push_back(text);
      }
    }
    if (unanswered.empty()) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      std::fprintf(stderr, "upper_echo: %zu of %zu texts unanswered\n", unanswered.size(),
                   texts.size());
      return 1;
    }
    for (const std::string& text : unanswered) {
      Check(source->Write(norv::base::AsBytes(text)).second,
            "write");  // the client redials by itself
    }
    std::unique_lock lock(mu);
    answered.wait_for(lock, std::chrono::milliseconds(300),
                      [&] { return answers.size() == texts.size(); });
  }

  // Destroying the endpoints would close them too.
  Check(source->Close(), "access point close");
  Check(upper->Close(), "stream function close");
  return 0;
}
