// pipe: a stream function that takes its input as one stream.
//
//   pipe host:port             (e.g. the address a norv-mq prints)
//
// The stream function "numberer" has a pipe handler: it runs once, on a
// thread of its own, reads every carriage of tag 0x20 from `in`, and sends a
// numbered copy of each to `out` as a payload frame of tag 0x21; it returns
// once `in` is closed, which Stop does. The access point "source" feeds it.
// What a pipe sends is a new data frame, not an answer: it carries no source
// id, so the server routes it to the stream functions that observe its tag,
// here "sink", and not back to the source. The program checks that the sink
// got what the pipe sent, in order. Exits 0 when all is well, 1 on an error
// or when the sink has not got it all after ten seconds.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "norv/base/bytes.h"
#include "norv/base/chan.h"
#include "norv/base/error.h"
#include "norv/network/client_event.h"
#include "norv/network/frame/data_frame.h"
#include "norv/norv_node/access_point.h"
#include "norv/norv_node/stream_function.h"

namespace node = norv::norv_node;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::uint8_t kInTag = 0x20;
constexpr std::uint8_t kOutTag = 0x21;

int Fail(const std::string& what) {
  std::fprintf(stderr, "pipe: %s\n", what.c_str());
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
  if (argc < 2) return Fail("usage: pipe host:port");
  const std::string addr = argv[1];
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(10);
  std::mutex mu;
  std::vector<std::string> piped, received;  // what the pipe sent, what the sink got; mu
  std::atomic<bool> pipe_returned = false;
  std::atomic<bool> numberer_accepted = false, sink_accepted = false, source_accepted = false;

  // The pipe: Recv waits for the next carriage and has none once `in` is
  // closed; Send waits until the frame is taken to be written.
  auto numberer = node::NewStreamFunction(
      "numberer", {node::WithMqAddr(addr), node::WithObserveDataTags({kInTag})});
  TellWhenAccepted(*numberer, numberer_accepted);
  (void)numberer->SetPipeHandler([&](norv::base::Chan<norv::base::SharedBytes>& in,
                                     norv::base::Chan<norv::network::frame::PayloadFrame>& out) {
    int count = 0;
    while (std::optional<norv::base::SharedBytes> carriage = in.Recv()) {
      const std::string line = std::to_string(++count) + ": " + std::string(carriage->AsText());
      {
        std::lock_guard lock(mu);
        piped.push_back(line);
      }
      if (!out.Send(
              norv::network::frame::PayloadFrame(kOutTag, norv::base::SharedBytes::Copy(line)))) {
        break;  // `out` is closed: the stream function is closing
      }
    }
    pipe_returned = true;
  });

  // The sink: an inline handler, one frame at a time in arrival order; an
  // empty answer sends nothing back.
  auto sink = node::NewStreamFunction(
      "sink", {node::WithMqAddr(addr), node::WithObserveDataTags({kOutTag})});
  TellWhenAccepted(*sink, sink_accepted);
  (void)sink->SetInlineHandler(
      [&](norv::base::SharedBytes carriage, const node::FrameMeta&) -> node::Answer {
        std::lock_guard lock(mu);
        received.emplace_back(carriage.AsText());
        return {};
      });

  auto source = node::NewAccessPoint("source", {node::WithMqAddr(addr)});
  TellWhenAccepted(*source, source_accepted);
  if (auto s = source->SetDataTag(kInTag); !s) return Fail(s.error().message());
  for (auto* fn : {numberer.get(), sink.get()}) {
    if (auto s = fn->Connect(); !s) return Fail("connect: " + s.error().message());
  }
  if (auto s = source->Connect(); !s) return Fail("source: " + s.error().message());
  while (!(numberer_accepted && sink_accepted && source_accepted)) {
    if (Clock::now() > deadline) return Fail("the server did not accept every endpoint");
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

  const std::vector<std::string> texts = {"alpha", "beta", "gamma", "delta", "epsilon"};
  for (const std::string& text : texts) {
    if (auto [n, s] = source->Write(norv::base::AsBytes(text)); !s) {
      return Fail("write: " + s.error().message());
    }
  }
  for (;;) {
    {
      std::lock_guard lock(mu);
      if (received.size() >= texts.size()) break;
    }
    if (Clock::now() > deadline) return Fail("the sink did not get every line");
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

  // Stop closes `in` once the reading has ended; the pipe handler returns.
  (void)numberer->Stop(Clock::now() + std::chrono::seconds(2));
  (void)sink->Stop(Clock::now() + std::chrono::seconds(2));
  if (auto s = source->Close(); !s) return Fail("source close: " + s.error().message());

  std::lock_guard lock(mu);
  for (const std::string& line : received) std::printf("sink got %s\n", line.c_str());
  if (!pipe_returned) return Fail("the pipe handler did not return after Stop");
  if (received != piped) return Fail("the sink did not get what the pipe sent, in order");
  std::printf("pipe: %zu lines sent through the pipe and received\n", piped.size());
  return 0;
}
