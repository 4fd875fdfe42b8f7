// norv-mq's resident memory while one client streams one large data frame to
// it: the server's resident set before, its peak while the frame arrives, and
// how the client's connection ended.
//
//   build/bench/frame_memory_bench build/tools/norv_mq/norv-mq [MiB, default 192]
//                                  [further norv-mq flags, e.g. --max-frame-size N]
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "norv/network/client_type.h"
#include "norv/network/frame/control_frames.h"
#include "norv/network/frame/data_frame.h"
#include "norv/network/frame_stream.h"
#include "norv/network/quic/quic.h"
#include "norv/network/tls/tls.h"

namespace {

using namespace std::chrono_literals;

// A field of /proc/<pid>/status in KiB (VmRSS, VmHWM), or -1.
long StatusKiB(pid_t pid, const std::string& field) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    fmt::print(stderr, "usage: {} <norv-mq binary> [MiB] [norv-mq flags...]\n", argv[0]);
    return 2;
  }
  const std::size_t mib = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 192;
  std::vector<const char*> args = {argv[1], "--addr", "127.0.0.1:0"};
  for (int i = 3; i < argc; ++i) args.push_back(argv[i]);
  args.push_back(nullptr);

  int out[2];
  if (pipe(out) != 0) return 1;
  const pid_t pid = fork();
  if (pid < 0) return 1;
  if (pid == 0) {
    dup2(out[1], STDERR_FILENO);
    close(out[0]);
    execv(argv[1], const_cast<char* const*>(args.data()));
    _exit(127);
  }
  close(out[1]);
  FILE* log = fdopen(out[0], "r");
  char line[256] = {};
  const std::string prefix = "norv-mq: listening on ";
  if (std::fgets(line, sizeof(line), log) == nullptr || std::string(line).rfind(prefix, 0) != 0) {
    fmt::print(stderr, "norv-mq did not start: {}\n", line);
    kill(pid, SIGKILL);
    return 1;
  }
  std::string addr = std::string(line).substr(prefix.size());
  addr.erase(addr.find('\n'));

  auto tls = norv::network::tls::CreateClientTLSConfig(/*dev=*/true);
  auto conn = norv::network::quic::Dial(addr, **tls, {});
  if (!conn) return 1;
  auto stream = (*conn)->OpenStream();
  if (!stream) return 1;
  namespace frame = norv::network::frame;
  auto hello = frame::NewHandshakeFrame("big", "big-id", norv::network::kClientTypeProtocolGateway,
                                        {}, "none", "");
  if ((*stream)->Write(hello.Encode().value()).error || !norv::network::ParseFrame(**stream))
    return 1;

  frame::DataFrame data = frame::NewDataFrame();
  data.SetCarriage(0x10, norv::base::SharedBytes::Copy(std::string(mib << 20, 'x')));
  const norv::base::SharedBytes bytes = data.Encode().value();
  std::this_thread::sleep_for(200ms);
  const long before = StatusKiB(pid, "VmRSS");

  std::atomic<bool> done = false;
  long peak = before;
  std::thread sampler([&] {
    while (!done) {
      peak = std::max(peak, StatusKiB(pid, "VmRSS"));
      std::this_thread::sleep_for(5ms);
    }
  });
  const auto start = std::chrono::steady_clock::now();
  auto written = (*stream)->Write(bytes);
  const auto wrote = std::chrono::steady_clock::now() - start;
  std::this_thread::sleep_for(2s);  // let the server take in (and route) what arrived
  done = true;
  sampler.join();
  const long hwm = StatusKiB(pid, "VmHWM");
  const long after = StatusKiB(pid, "VmRSS");

  std::string ending = "open";
  if (written.error) {
    ending = fmt::format("ended, code {:#x}: {}",
                         norv::network::quic::CloseCodeOf(*written.error).value_or(0),
                         written.error->message());
  }
  fmt::print("frame of {} bytes, {} of them written in {} ms; connection {}\n", bytes.size(),
             written.count, std::chrono::duration_cast<std::chrono::milliseconds>(wrote).count(),
             ending);
  fmt::print("norv-mq resident KiB: before {}, peak {} (VmHWM {}), after {}\n", before, peak, hwm,
             after);
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  std::fclose(log);
  return 0;
}
