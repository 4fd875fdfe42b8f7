// The client's write path: data frames through WriteFrame to a server on
// loopback that drains the stream, one writer or several.
#include <benchmark/benchmark.h>

#include <memory>
#include <thread>
#include <vector>

#include "norv/network/client.h"
#include "norv/network/frame/data_frame.h"
#include "norv/network/quic/quic.h"
#include "norv/network/tls/tls.h"
#include "tools/norv_mq/self_signed.h"

namespace {

using namespace norv::network;

// A server that accepts one client and reads its stream to the end.
struct DrainServer {
  // Declared before reader, so it is destroyed only after that thread, which uses it, has been
  // joined.
  std::unique_ptr<quic::Listener> listener;
  std::jthread reader;

  DrainServer() {
    tls::Config config;
    config.next_protos = {tls::kNextProto};
    config.certificates = {*filedock::tools::norv_mq::MakeSelfSigned()};
    listener = std::move(*quic::Listener::Listen("127.0.0.1:0", config, {}));
    reader = std::jthread([this] {
      auto conn = listener->Accept();
      if (!conn) return;
      auto stream = (*conn)->AcceptStream();
      if (!stream) return;
      std::vector<std::uint8_t> buf(1 << 16);
      // Drops the bytes; the loop, and so the join in reader's destructor, ends only once Read
      // returns an error.
      while (!(*stream)->Read(buf).error) {}
    });
  }
};

struct Connected {
  DrainServer server;
  std::unique_ptr<Client> client;
  Connected() {
    auto logger = log::New();
    client = NewClient("bench", kClientTypeProtocolGateway,
                       {[logger](ClientOptions& o) { o.Logger = logger; }});
    (void)client->Connect({}, server.listener->Addr());
  }
  // Runs before any member is destroyed, so the client is closed before the server's reader thread
  // is joined.
  ~Connected() { (void)client->Close(); }
};

void BM_WriteFrame(benchmark::State& state) {
  // Shared by the benchmark's threads: thread 0 sets it before the loop, whose start waits for
  // every thread, so the others may use it only inside the loop.
  static Connected* connected = nullptr;
  if (state.thread_index() == 0) connected = new Connected;
  std::vector<std::uint8_t> payload(state.range(0), 0x5A);
  frame::DataFrame frm = frame::NewDataFrame();
  frm.SetCarriage(0x10, norv::base::SharedBytes::Borrow(payload));
  for (auto _ : state) {
    if (!connected->client->WriteFrame(frm)) state.SkipWithError("write failed");
  }
  // Each thread reports its own count and the library adds them up; only payload bytes count, not
  // the frame's overhead.
  state.SetBytesProcessed(state.iterations() * state.range(0));
  state.SetItemsProcessed(state.iterations());
  // Leaving the loop waits for every thread too, so no write is using the client when it is
  // deleted.
  if (state.thread_index() == 0) {
    delete connected;
    connected = nullptr;
  }
}
BENCHMARK(BM_WriteFrame)->Arg(64)->Arg(1024)->Arg(16384)->Threads(1)->Threads(4)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
