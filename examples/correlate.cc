// correlate: pair each answer with the request it answers, by transaction id.
//
//   correlate host:port        (e.g. the address a norv-mq prints)
//
// The access point "asker" has a send buffer (WithSendBuffer), so Send returns
// the transaction id of each request it sends under tag 0x12. The stream
// function "squarer" answers each request, a number, with its square under
// tag 0x13. The server routes every answer back to the asker as back-flow,
// with the transaction id of the frame it answers (BackFlowMeta). The program
// prints each request with its answer, and checks that every id got exactly
// one answer, the right one. At the end Flush and Close say what the server
// had not acknowledged. Exits 0 when all is well, 1 on an error or when the
// answers are not all in after ten seconds.
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "norv/base/bytes.h"
#include "norv/base/error.h"
#include "norv/network/client_event.h"
#include "norv/norv_node/access_point.h"
#include "norv/norv_node/stream_function.h"

namespace node = norv::norv_node;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::uint8_t kRequestTag = 0x12;
constexpr std::uint8_t kAnswerTag = 0x13;
constexpr int kRequests = 8;

int Fail(const std::string& what) {
  std::fprintf(stderr, "correlate: %s\n", what.c_str());
  return 1;
}

// Sets `accepted` once the server has accepted the endpoint's handshake:
// only then does it route frames to it (set before Connect).
template <typename Endpoint>
void TellWhenAccepted(Endpoint& endpoint, std::atomic<bool>& accepted) {
  endpoint.SetEventHandler([&accepted](const norv::network::ClientEvent& event) {
    if (event.kind == norv::network::ClientEventKind::kConnected) accepted = true;
  });
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Fail("usage: correlate host:port");
  const std::string addr = argv[1];
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(10);

  // The stream function: a plain handler, run on worker threads, so the
  // answers may come back in any order.
  std::atomic<bool> squarer_accepted = false, asker_accepted = false;
  auto squarer = node::NewStreamFunction(
      "squarer", {node::WithMqAddr(addr), node::WithObserveDataTags({kRequestTag})});
  TellWhenAccepted(*squarer, squarer_accepted);
  (void)squarer->SetHandler([](norv::base::SharedBytes request) -> node::Answer {
    long n = 0;
    std::from_chars(request.AsText().data(), request.AsText().data() + request.size(), n);
    const std::string square = std::to_string(n * n);
    return {kAnswerTag, {square.begin(), square.end()}};
  });
  if (auto s = squarer->Connect(); !s) return Fail("squarer: " + s.error().message());

  // The access point. The back-flow handler runs on the client's frame loop
  // and may run before Send has returned the id it answers: it only records.
  std::mutex mu;
  std::map<std::string, std::vector<std::string>> answers;  // by transaction id; mu
  auto asker = node::NewAccessPoint("asker", {node::WithMqAddr(addr), node::WithSendBuffer()});
  TellWhenAccepted(*asker, asker_accepted);
  if (auto s = asker->SetDataTag(kRequestTag); !s) return Fail(s.error().message());
  asker->SetBackFlowHandler(
      [&](std::uint8_t, norv::base::SharedBytes answer, const node::BackFlowMeta& meta) {
        std::lock_guard lock(mu);
        answers[std::string(meta.transaction_id)].emplace_back(answer.AsText());
      });
  if (auto s = asker->Connect(); !s) return Fail("asker: " + s.error().message());
  while (!(squarer_accepted && asker_accepted)) {
    if (Clock::now() > deadline) return Fail("the server did not accept both endpoints");
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

  std::map<std::string, int> requests;  // the number sent, by transaction id
  for (int n = 1; n <= kRequests; ++n) {
    const std::string text = std::to_string(n);
    norv::base::Result<std::string> id = asker->Send(norv::base::AsBytes(text));
    if (!id) return Fail("send: " + id.error().message());
    requests[*id] = n;
  }

  // Wait for an answer to every request.
  for (;;) {
    std::size_t answered = 0;
    {
      std::lock_guard lock(mu);
      for (const auto& [id, n] : requests) answered += answers.contains(id) ? 1 : 0;
    }
    if (answered == requests.size()) break;
    if (Clock::now() > deadline) {
      return Fail(std::to_string(requests.size() - answered) + " requests unanswered");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

  // Flush waits until the server acknowledged every frame held; Close
  // flushes too, and fails when something stays unacknowledged.
  const node::Unacknowledged left = asker->Flush(Clock::now() + std::chrono::seconds(2));
  std::printf("unacknowledged after Flush: %llu frames, %llu bytes\n",
              static_cast<unsigned long long>(left.frames),
              static_cast<unsigned long long>(left.bytes));
  (void)squarer->Stop(Clock::now() + std::chrono::seconds(2));
  const norv::base::Status closed = asker->Close();
  if (!closed) std::printf("asker close: %s\n", closed.error().message().c_str());

  // Every id: exactly one answer, the square of what it asked.
  int faults = 0;
  std::lock_guard lock(mu);
  for (const auto& [id, got] : answers) {
    const auto request = requests.find(id);
    if (request == requests.end()) {
      std::fprintf(stderr, "correlate: an answer for id %s, never sent\n", id.c_str());
      ++faults;
      continue;
    }
    const int n = request->second;
    std::printf("%s: %d -> %s\n", id.c_str(), n, got.front().c_str());
    if (got.size() != 1 || got.front() != std::to_string(n * n)) {
      std::fprintf(stderr, "correlate: %s: %zu answers, the first %s\n", id.c_str(), got.size(),
                   got.front().c_str());
      ++faults;
    }
  }
  if (faults > 0 || left.frames != 0 || !closed) return Fail("failed");
  std::printf("correlate: %d requests, each answered once\n", kRequests);
  return 0;
}
