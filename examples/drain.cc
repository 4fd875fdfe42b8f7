// drain: stop a busy stream function without losing what it has taken in.
//
//   drain host:port            (e.g. the address a norv-mq prints)
//
// The stream function "slow" answers each frame of tag 0x14 after 5 ms, on
// 4 worker threads (Options::HandlerWorkers), so a burst of 200 frames from
// the access point "burst" piles up in front of it. Once the first answers
// are back, Stop(deadline) drains it: it stops reading (the server holds the
// rest back), lets every frame already taken in run and answer, then closes.
// The program prints the StopResult and checks that every frame taken in was
// answered and that each answer reached the access point; frames the server
// still held back were never taken in, and get no answer. Exits 0 when all is
// well, 1 on an error or when the answers are not all back after ten seconds.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>

#include "norv/base/bytes.h"
#include "norv/base/error.h"
#include "norv/network/client_event.h"
#include "norv/norv_node/access_point.h"
#include "norv/norv_node/options.h"
#include "norv/norv_node/stream_function.h"

namespace node = norv::norv_node;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::uint8_t kRequestTag = 0x14;
constexpr std::uint8_t kAnswerTag = 0x15;
constexpr int kBurst = 200;

int Fail(const std::string& what) {
  std::fprintf(stderr, "drain: %s\n", what.c_str());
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

// Waits until `done()` or `deadline`; true when done.
template <typename Done>
bool WaitUntil(Done done, Clock::time_point deadline) {
  while (!done()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Fail("usage: drain host:port");
  const std::string addr = argv[1];
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(10);

  // An option is a function that edits the Options record.
  std::atomic<bool> slow_accepted = false, burst_accepted = false;
  auto slow = node::NewStreamFunction(
      "slow", {node::WithMqAddr(addr), node::WithObserveDataTags({kRequestTag}),
               [](node::Options& o) { o.HandlerWorkers = 4; }});
  TellWhenAccepted(*slow, slow_accepted);
  (void)slow->SetHandler([](norv::base::SharedBytes request) -> node::Answer {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return {kAnswerTag, request.ToVector()};
  });
  if (auto s = slow->Connect(); !s) return Fail("slow: " + s.error().message());

  // The access point counts the answers routed back to it.
  std::atomic<std::size_t> answers = 0;
  auto burst = node::NewAccessPoint("burst", {node::WithMqAddr(addr)});
  TellWhenAccepted(*burst, burst_accepted);
  if (auto s = burst->SetDataTag(kRequestTag); !s) return Fail(s.error().message());
  burst->SetReceiveHandler([&](std::uint8_t, norv::base::SharedBytes) { ++answers; });
  if (auto s = burst->Connect(); !s) return Fail("burst: " + s.error().message());
  if (!WaitUntil([&] { return slow_accepted && burst_accepted; }, deadline)) {
    return Fail("the server did not accept both endpoints");
  }

  for (int i = 0; i < kBurst; ++i) {
    const std::string text = "frame " + std::to_string(i);
    if (auto [n, s] = burst->Write(norv::base::AsBytes(text)); !s) {
      return Fail("write: " + s.error().message());
    }
  }
  if (!WaitUntil([&] { return answers > 0; }, deadline)) return Fail("no answer came back");

  // Drain: every frame taken in gets its handler call and its answer, unless
  // the deadline comes first.
  const node::StopResult r = slow->Stop(Clock::now() + std::chrono::seconds(5));
  std::printf(
      "received %zu, finished while stopping %zu, answers sent %zu (failed %zu),\n"
      "dropped %zu (abandoned %zu), bytes unread %llu, delivered %s\n",
      r.received, r.finished_while_stopping, r.answers_sent, r.answers_failed, r.dropped,
      r.abandoned, static_cast<unsigned long long>(r.bytes_unread), r.delivered ? "yes" : "no");

  // The server acknowledged the answers (delivered); wait for it to route
  // them all back to the access point.
  WaitUntil([&] { return answers >= r.answers_sent; }, deadline);
  std::printf("the access point got %zu answers for %d frames sent\n", answers.load(), kBurst);
  if (auto s = burst->Close(); !s) return Fail("burst close: " + s.error().message());

  if (r.dropped != 0 || r.answers_failed != 0 || r.answers_sent != r.received) {
    return Fail("a frame taken in was not answered");
  }
  if (!r.delivered || r.bytes_unread != 0) return Fail("the close lost what the server sent");
  if (answers != r.answers_sent) return Fail("an answer did not reach the access point");
  return 0;
}
