// The node layer over loopback QUIC, through the development server:
//
//   raw      64-byte writes on a bare QUIC stream to a reader (the transport),
//            and 64-byte data frames written by hand on bare QUIC connections
//            through norv-mq (the transport and the server, no client layer)
//   flow     an access point sends N carriages of 64 B / 16 KiB through
//            norv-mq to a stream function; frames/s and MiB/s at arrival
//   echo     access point -> stream function answering -> back-flow to the
//            access point, one at a time; p50 and p99 round trip
//
//   build/bench/node_bench [frames per flow run, default 200000] [flow|sendbuf|batch]
//
// With "flow" only the 64-byte flow runs, for profiling. With "batch" the
// 64-byte flow runs three times each to a plain handler and to a batch
// inline handler, alternating. With "sendbuf" the
// 64-byte flow runs five times each without and with the access point's send
// buffer, alternating, and prints both medians and their ratio (target: the
// buffer costs at most 10%).
//
// Targets: 64-byte flow at least 0.6x the bare frames through norv-mq, and at least 100k
// frames/s; 16 KiB flow at least 60 MB/s; p99 echo under 2 ms.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <span>
#include <string_view>
#include <thread>
#include <vector>

#include "norv/network/frame/control_frames.h"
#include "norv/network/frame/data_frame.h"
#include "norv/network/frame_stream.h"
#include "norv/network/quic/quic.h"
#include "norv/network/tls/tls.h"
#include "norv/norv_node/access_point.h"
#include "norv/norv_node/stream_function.h"
#include "tools/norv_mq/self_signed.h"
#include "tools/norv_mq/server.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace mq = filedock::tools::norv_mq;

double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

// 64-byte writes on one bare stream; frames/s as the reader sees them.
double RawRate(int frames) {
  norv::network::tls::Config server_tls;
  server_tls.next_protos = {norv::network::tls::kNextProto};
  server_tls.certificates = {*mq::MakeSelfSigned()};
  auto listener = norv::network::quic::Listener::Listen("127.0.0.1:0", server_tls, {});
  if (!listener) std::abort();
  const std::size_t total = static_cast<std::size_t>(frames) * 64;
  Clock::time_point done;
  std::jthread reader([&] {
    auto conn = (*listener)->Accept();
    auto stream = (*conn)->AcceptStream();
    std::vector<std::uint8_t> buf(1 << 16);
    std::size_t got = 0;
    while (got < total) {
      auto r = (*stream)->Read(buf);
      got += r.count;
      if (r.error) break;
    }
    done = Clock::now();
  });
  norv::network::tls::Config client_tls;
  client_tls.next_protos = {norv::network::tls::kNextProto};
  client_tls.insecure_skip_verify = true;
  auto conn = norv::network::quic::Dial((*listener)->Addr(), client_tls, {});
  if (!conn) std::abort();
  auto stream = (*conn)->OpenStream();
  const std::vector<std::uint8_t> frame(64, 0x5A);
  const auto start = Clock::now();
  for (int i = 0; i < frames; ++i) (*stream)->Write(frame);
  reader.join();
  return frames / std::chrono::duration<double>(done - start).count();
}

// The same 64-byte flow through norv-mq without the client and node layers:
// two bare QUIC connections that speak the frames by hand.
double RawThroughServer(const std::string& addr, int frames) {
  norv::network::tls::Config tls;
  tls.next_protos = {norv::network::tls::kNextProto};
  tls.insecure_skip_verify = true;
  auto open = [&](const char* name, std::uint8_t type, std::vector<std::uint8_t> tags) {
    auto conn = norv::network::quic::Dial(addr, tls, {});
    if (!conn) std::abort();
    auto stream = (*conn)->OpenStream();
    if (!stream) std::abort();
    const norv::network::frame::HandshakeFrame hello(
        name, name, type, norv::base::SharedBytes::Copy(norv::base::ByteView(tags)), "", "");
    (void)(*stream)->Write(hello.Encode().value());
    auto accepted = norv::network::ParseFrame(**stream);
    if (!accepted) std::abort();
    return std::make_pair(*conn, *stream);
  };
  auto [sink_conn, sink] = open("raw-sink", mq::kClientTypeStreamFunction, {0x10});
  auto [source_conn, source] = open("raw-source", mq::kClientTypeSource, {});
  Clock::time_point done;
  std::jthread reader([&, sink = sink] {
    for (int i = 0; i < frames; ++i) {
      if (!norv::network::ParseFrame(*sink)) break;
    }
    done = Clock::now();
  });
  const std::vector<std::uint8_t> carriage(64, 0xA5);
  norv::network::frame::DataFrame frame = norv::network::frame::NewDataFrame();
  frame.SetCarriage(0x10, norv::base::SharedBytes::Borrow(carriage));
  const norv::base::SharedBytes wire = frame.Encode().value();
  const auto start = Clock::now();
  for (int i = 0; i < frames; ++i) (void)source->Write(wire);
  reader.join();
  return frames / std::chrono::duration<double>(done - start).count();
}

struct Counter {
  std::mutex mu;
  std::condition_variable cv;
  std::size_t count = 0;
  void Add(std::size_t n = 1) {
    {
      std::lock_guard lock(mu);
      count += n;
    }
    cv.notify_all();
  }
  void WaitFor(std::size_t n) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, std::chrono::seconds(120), [&] { return count >= n; });
  }
};

// Frames/s from the first write to the last arrival at the stream function.
double FlowRate(const std::string& addr, std::size_t size, int frames, bool buffered = false,
                bool batch = false) {
  Counter arrived;
  auto sink = norv::norv_node::NewStreamFunction(
      "sink", {norv::norv_node::WithMqAddr(addr), norv::norv_node::WithObserveDataTags({0x10})});
  if (batch) {
    (void)sink->SetInlineBatchHandler(
        [&](std::span<const norv::norv_node::InFrame> in, std::span<norv::norv_node::Answer>) {
          arrived.Add(in.size());
        });
  } else {
    (void)sink->SetHandler([&](norv::base::SharedBytes) -> norv::norv_node::Answer {
      arrived.Add();
      return {};
    });
  }
  if (!sink->Connect()) std::abort();
  std::vector<norv::norv_node::Option> options = {norv::norv_node::WithMqAddr(addr)};
  if (buffered) options.push_back(norv::norv_node::WithSendBuffer());
  auto source = norv::norv_node::NewAccessPoint("source", options);
  if (!source->SetDataTag(0x10)) std::abort();
  if (!source->Connect()) std::abort();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // both accepted
  const std::vector<std::uint8_t> carriage(size, 0xA5);
  const auto start = Clock::now();
  for (int i = 0; i < frames; ++i) (void)source->Write(carriage);
  arrived.WaitFor(frames);
  const double rate = arrived.count / Seconds(start);
  (void)source->Close();
  (void)sink->Close();
  return rate;
}

// Round trips of one 64-byte carriage at a time, in microseconds, sorted.
std::vector<double> Echo(const std::string& addr, int rounds) {
  auto echo = norv::norv_node::NewStreamFunction(
      "echo", {norv::norv_node::WithMqAddr(addr), norv::norv_node::WithObserveDataTags({0x11})});
  (void)echo->SetHandler([](norv::base::SharedBytes in) -> norv::norv_node::Answer {
    return {0x12, in.ToVector()};
  });
  if (!echo->Connect()) std::abort();
  Counter back;
  auto source = norv::norv_node::NewAccessPoint("pinger", {norv::norv_node::WithMqAddr(addr)});
  if (!source->SetDataTag(0x11)) std::abort();
  source->SetReceiveHandler([&](std::uint8_t, norv::base::SharedBytes) { back.Add(); });
  if (!source->Connect()) std::abort();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const std::vector<std::uint8_t> carriage(64, 0x42);
  std::vector<double> micros;
  for (int i = 0; i < rounds; ++i) {
    const auto start = Clock::now();
    (void)source->Write(carriage);
    back.WaitFor(i + 1);
    micros.push_back(Seconds(start) * 1e6);
  }
  (void)source->Close();
  (void)echo->Close();
  std::sort(micros.begin(), micros.end());
  return micros;
}

}  // namespace

int main(int argc, char** argv) {
  const int frames = argc > 1 ? std::atoi(argv[1]) : 200000;
  ::setenv("NORV_LOG_LEVEL", "error", 0);
  mq::Options options;
  options.addr = "127.0.0.1:0";
  // Each flow run sends its whole burst at once, faster than the sink takes
  // it in. Queues large enough for a burst keep the sink from being cut off
  // as a straggler, which is not what these runs measure.
  options.max_queued_frames = std::size_t{1} << 22;
  options.max_queued_bytes = std::size_t{1} << 30;
  auto server = mq::Server::Start(std::move(options));
  if (!server) {
    fmt::print(stderr, "{}\n", server.error().message());
    return 1;
  }
  const std::string addr = (*server)->Addr();
  if (argc > 2 && std::string_view(argv[2]) == "flow") {
    fmt::print("flow through norv-mq, 64 B        {:>10.0f} frames/s\n",
               FlowRate(addr, 64, frames));
    return 0;
  }
  if (argc > 2 && std::string_view(argv[2]) == "batch") {
    for (int run = 0; run < 3; ++run) {
      fmt::print("flow through norv-mq, 64 B, plain handler        {:>10.0f} frames/s\n",
                 FlowRate(addr, 64, frames));
      fmt::print("flow through norv-mq, 64 B, batch inline handler {:>10.0f} frames/s\n",
                 FlowRate(addr, 64, frames, false, true));
    }
    return 0;
  }
  if (argc > 2 && std::string_view(argv[2]) == "sendbuf") {
    std::vector<double> off, on;
    for (int run = 0; run < 5; ++run) {
      off.push_back(FlowRate(addr, 64, frames, false));
      on.push_back(FlowRate(addr, 64, frames, true));
    }
    std::sort(off.begin(), off.end());
    std::sort(on.begin(), on.end());
    fmt::print("flow through norv-mq, 64 B, send buffer off  median {:>10.0f} frames/s ({:.0f})\n",
               off[2], fmt::join(off, " "));
    fmt::print("flow through norv-mq, 64 B, send buffer on   median {:>10.0f} frames/s ({:.0f})\n",
               on[2], fmt::join(on, " "));
    fmt::print("ratio on / off: {:.2f} (target >= 0.90)\n", on[2] / off[2]);
    return 0;
  }

  const double raw = RawRate(frames);
  const double raw_server = RawThroughServer(addr, frames);
  const double small = FlowRate(addr, 64, frames);
  const double large = FlowRate(addr, 16 << 10, std::max(frames / 20, 1000));
  const auto echo = Echo(addr, 2000);
  const auto pct = [&](double p) { return echo[static_cast<std::size_t>(p * (echo.size() - 1))]; };

  fmt::print("raw QUIC stream, 64 B writes      {:>10.0f} frames/s\n", raw);
  fmt::print("bare frames through norv-mq, 64 B {:>10.0f} frames/s\n", raw_server);
  fmt::print("flow through norv-mq, 64 B        {:>10.0f} frames/s  {:>7.1f} MiB/s\n", small,
             small * 64 / (1 << 20));
  fmt::print("flow through norv-mq, 16 KiB      {:>10.0f} frames/s  {:>7.1f} MiB/s\n", large,
             large * 16 / 1024);
  fmt::print("echo round trip, 64 B             p50 {:.0f} us  p99 {:.0f} us\n", pct(0.50),
             pct(0.99));
  fmt::print("ratio 64 B flow / bare frames through norv-mq: {:.2f} (target >= 0.6)\n",
             small / raw_server);
  return 0;
}
