// Loopback throughput of the QUIC transport, with a plain TCP socket as the
// reference, the CPU an idle connection costs, and the CPU and context
// switches per write of a paced small-write flow.
//
//   build/bench/quic_bench
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "norv/network/quic/quic.h"
#include "norv/network/tls/tls.h"

namespace {

using namespace std::chrono_literals;
using norv::network::quic::Config;
using norv::network::quic::Connection;
using norv::network::quic::Listener;
using norv::network::quic::Stream;

// The QUIC upload writes whole chunks, so this must stay a multiple of kChunk (64 MiB / 256 KiB =
// 256 writes); otherwise more bytes would be sent than the target and the reported rate count. The
// TCP loop trims its last write and has no such limit.
constexpr std::size_t kQuicBytes = 64ull << 20;
constexpr std::size_t kTcpBytes = 512ull << 20;
constexpr std::size_t kChunk = 256 * 1024;

// A throwaway certificate for the benchmark's listener.
norv::network::tls::Config ServerTls() {
  // mkdtemp replaces the X's in place, so this has to be a writable array rather than a pointer to
  // a literal.
  char dir[] = "/tmp/quic-bench-XXXXXX";
  if (mkdtemp(dir) == nullptr) std::abort();
  std::string d = dir;
  // The && chain makes the shell's exit status cover each step: template t, key k, then the
  // self-signed certificate c. The certificate's ip_address is the one ConnectPair listens on.
  std::string cmd =
      "cd " + d +
      " && printf 'cn = bench\\nip_address = 127.0.0.1\\ntls_www_server\\nsigning_key\\n"
      "expiration_days = 2\\n' > t && certtool --generate-privkey --key-type=ecdsa "
      "--outfile k >/dev/null 2>&1 && certtool --generate-self-signed --load-privkey k "
      "--template t --outfile c >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) std::abort();
  auto slurp = [](const std::string& path) {
    std::string out;
    FILE* f = std::fopen(path.c_str(), "rb");
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof(buf), f)) > 0) out.append(buf, n);
    std::fclose(f);
    return out;
  };
  norv::network::tls::Config config;
  config.next_protos = {norv::network::tls::kNextProto};
  // Certificate first, then key, both as file contents rather than paths, which is why the
  // directory can be removed right after.
  config.certificates.push_back({slurp(d + "/c"), slurp(d + "/k")});
  std::system(("rm -rf " + d).c_str());
  return config;
}

// Both ends of one connection in this process: what is written to up is read from down. Members
// are destroyed in reverse order, so the streams go first and the listener last.
struct QuicPair {
  std::unique_ptr<Listener> listener;
  std::shared_ptr<Connection> client, server;
  std::shared_ptr<Stream> up, down;
};

QuicPair ConnectPair(const Config& config) {
  QuicPair p;
  // Port 0 lets the system pick a free port; Addr() then tells the client which one.
  p.listener = std::move(*Listener::Listen("127.0.0.1:0", ServerTls(), config));
  auto dev = norv::network::tls::CreateClientTLSConfig(true);
  p.client = *norv::network::quic::Dial(p.listener->Addr(), **dev, config);
  p.up = *p.client->OpenStream();
  std::uint8_t b = 0;
  // Opening a QUIC stream sends nothing by itself, so the peer learns of it only when data
  // arrives. Without this byte AcceptStream would have nothing to return. The byte is read back
  // below so that it does not enter the benchmarks' counts.
  p.up->Write({&b, 1});
  p.server = *p.listener->Accept();
  p.down = *p.server->AcceptStream();
  p.down->Read({&b, 1});
  return p;
}

void BM_QuicBulkUpload64MiB(benchmark::State& state) {
  QuicPair p = ConnectPair({});
  std::mutex mu;
  std::condition_variable cv;
  std::uint64_t received = 0;
  std::thread reader([&] {
    std::vector<std::uint8_t> buf(kChunk);
    for (;;) {
      auto r = p.down->Read(buf);
      {
        std::lock_guard lock(mu);
        // Counted before the error is checked, so bytes returned together with an error are not
        // lost.
        received += r.count;
      }
      cv.notify_one();
      if (r.error) return;
    }
  });
  std::vector<std::uint8_t> data(kChunk, 0x5a);
  std::uint64_t target = 0;
  for (auto _ : state) {
    for (std::size_t sent = 0; sent < kQuicBytes; sent += kChunk) {
      if (p.up->Write(data).error) {
        state.SkipWithError("write failed");
        break;
      }
    }
    // The target is cumulative because received is never reset: the second iteration waits for 128
    // MiB in all. Waiting for the reader puts delivery in the measured time, not just the
    // acceptance of the writes.
    target += kQuicBytes;
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return received >= target; });
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kQuicBytes));
  (void)p.client->CloseWithError(0, "");  // the measurement is over
  // Read failing is the reader's only way out, so the close has to come before this join.
  reader.join();
}
BENCHMARK(BM_QuicBulkUpload64MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_TcpLoopback512MiB(benchmark::State& state) {
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  socklen_t len = sizeof(addr);
  // The address was bound with port 0; this fetches the port the kernel chose, for connect to use.
  getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  listen(listener, 1);
  int client = socket(AF_INET, SOCK_STREAM, 0);
  // The kernel completes the handshake through the listen backlog, so connect can return before
  // accept is called on this same thread.
  connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  int server = accept(listener, nullptr, nullptr);
  std::vector<std::uint8_t> data(kChunk, 0x5a);
  for (auto _ : state) {
    // Writing needs its own thread: with both ends on one, write would block for good once the
    // socket buffers filled.
    std::thread writer([&] {
      for (std::size_t sent = 0; sent < kTcpBytes;) {
        ssize_t n = write(client, data.data(), std::min(kChunk, kTcpBytes - sent));
        if (n <= 0) return;
        sent += static_cast<std::size_t>(n);
      }
    });
    std::vector<std::uint8_t> buf(kChunk);
    for (std::size_t got = 0; got < kTcpBytes;) {
      ssize_t n = read(server, buf.data(), buf.size());
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    writer.join();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTcpBytes));
  close(client);
  close(server);
  close(listener);
}
BENCHMARK(BM_TcpLoopback512MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// User plus system time of the whole process, all threads included. For example, 1.25 s user and
// 0.50 s system give 1 + 0 + 750000 / 1e6 = 1.75.
double CpuSeconds() {
  rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec +
         (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// An open connection with keep-alives every 200 ms and nothing else to do:
// the process's CPU time per second of wall time.
void BM_QuicIdleConnectionCpu(benchmark::State& state) {
  Config config;
  config.keep_alive_period = 200ms;
  QuicPair p = ConnectPair(config);
  double cpu = 0;
  double wall = 0;
  for (auto _ : state) {
    double before = CpuSeconds();
    auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(2s);
    // The sleep can overrun, so the measured time is the divisor, not the nominal 2 s.
    wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    cpu += CpuSeconds() - before;
  }
  // For example, 0.004 s of CPU over 2 s of wall time reports 2 ms per second.
  state.counters["cpu_ms_per_s"] = 1000 * cpu / wall;
}
BENCHMARK(BM_QuicIdleConnectionCpu)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

long VoluntarySwitches() {
  rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_nvcsw;
}

// 64-byte writes paced at 2,000 a second for one second, each read by the
// peer: the process's CPU time and voluntary context switches per write,
// both sides and their I/O threads included.
void BM_QuicPaced64B(benchmark::State& state) {
  constexpr int kFrames = 2000;
  constexpr auto kGap = 500us;
  QuicPair p = ConnectPair({});
  std::thread reader([&] {
    std::vector<std::uint8_t> buf(kChunk);
    while (!p.down->Read(buf).error) {
    }
  });
  const std::vector<std::uint8_t> frame(64, 0x5a);
  double cpu = 0;
  long switches = 0;
  int frames = 0;
  for (auto _ : state) {
    double before = CpuSeconds();
    long switches_before = VoluntarySwitches();
    auto next = std::chrono::steady_clock::now();
    for (int i = 0; i < kFrames; ++i) {
      // Deadlines advance from the previous deadline, not from the current time, so one late
      // wake-up does not shift the rest: a write due at 1.0 ms that runs at 1.2 ms is still
      // followed by one due at 1.5 ms.
      next += kGap;
      std::this_thread::sleep_until(next);
      if (p.up->Write(frame).error) {
        state.SkipWithError("write failed");
        break;
      }
    }
    cpu += CpuSeconds() - before;
    switches += VoluntarySwitches() - switches_before;
    frames += kFrames;
  }
  // For example, 0.05 s of CPU over 2,000 frames is 25 µs per frame.
  state.counters["cpu_us_per_frame"] = 1e6 * cpu / frames;
  state.counters["vcsw_per_frame"] = static_cast<double>(switches) / frames;
  (void)p.client->CloseWithError(0, "");  // the measurement is over
  reader.join();
}
BENCHMARK(BM_QuicPaced64B)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
