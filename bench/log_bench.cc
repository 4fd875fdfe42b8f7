// Lines per second of the application logger against spdlog's basic file
// sink writing lines of the same length, from one and from two threads.
// The application logger rotates its file at 64 MB and gzips the rotated
// copy on its background thread during the run; that work is part of its
// cost here.
//
// The library's logger writes the client's "connected" line (about 110
// bytes) twice: through a logger made in code with a file sink, and through
// one from New with that file added to standard error (run the benchmark
// with standard error sent to /dev/null).
//
//   build-logging/bench/log_bench --benchmark_min_time=1
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>

#include "filedock/logging/logger.h"
#include "norv/network/log/log.h"
#include "norv/rotate/rotating_writer.h"

namespace {

namespace fs = std::filesystem;

const std::string& BenchDir() {
  static const std::string* dir = [] {
    auto* d = new std::string(fs::temp_directory_path() / ("log_bench_" + std::to_string(::getpid())));
    fs::create_directories(*d);
    return d;
  }();
  return *dir;
}

filedock::logging::Logger& AppLogger() {
  static filedock::logging::Logger* log =
      new filedock::logging::Logger(filedock::logging::NewLogger(
          filedock::logging::SetPath(BenchDir() + "/app"), filedock::logging::SetMaxSize(64),
          filedock::logging::SetMaxBackups(1)));
  return *log;
}

// The length of one file line of the application logger for the entry the
// benchmark writes.
std::size_t AppLineLength() {
  static const std::size_t length = [] {
  std::string probe = BenchDir() + "/probe";
  auto log = filedock::logging::NewLogger(filedock::logging::SetPath(probe));
  log.Info("upload recorded", filedock::logging::String("file", "dataset-0001.csv"),
           filedock::logging::Int("size", 1048576));
  (void)log.Sync();
  std::size_t n = fs::file_size(probe + "/app-info.log");
  // Leave the benchmark's own logger current.
  AppLogger();
  return n;
  }();
  return length;
}

spdlog::logger& SpdLogger() {
  static spdlog::logger* log = [] {
    auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(BenchDir() + "/spd.log", true);
    auto* l = new spdlog::logger("bench", sink);
    l->set_level(spdlog::level::info);
    return l;
  }();
  return *log;
}

void BM_LoggingInfoTwoFields(benchmark::State& state) {
  filedock::logging::Logger& log = AppLogger();
  for (auto _ : state) {
    log.Info("upload recorded", filedock::logging::String("file", "dataset-0001.csv"),
             filedock::logging::Int("size", 1048576));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LoggingInfoTwoFields)->Threads(1)->Threads(2)->UseRealTime();

void BM_SpdlogSameLength(benchmark::State& state) {
  // spdlog's line: "[2024-03-05 14:07:09.123] [bench] [info] " (41 bytes),
  // "upload recorded file=dataset-0001.csv size=1048576 " (51 bytes), the
  // padding and "\n": as long as the application logger's line.
  static const std::string pad(AppLineLength() - 41 - 51 - 1, 'x');
  spdlog::logger& log = SpdLogger();
  // The compression of the application logger's last rotated file does not
  // run during this measurement.
  if (state.thread_index() == 0) norv::rotate::WaitForBackgroundWork();
  for (auto _ : state) {
    log.info("upload recorded file={} size={} {}", "dataset-0001.csv", 1048576, pad);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SpdlogSameLength)->Threads(1)->Threads(2)->UseRealTime();

// The client's coloured prefix and "connected" line.
constexpr char kClientPrefix[] = "\x1b[36m[network:client]\x1b[0m ";

void NetworkLine(norv::network::log::Logger& log) {
  log.Infof("{} [{}][{}]({}) is connected to NORV-MQ {}", kClientPrefix, "recorder",
            "Xx1LdV0uXxWq5xgu0hFaZ", "127.0.0.1:52544", "127.0.0.1:9000");
}

void BM_NetworkLoggerFileSink(benchmark::State& state) {
  namespace log = norv::network::log;
  static std::shared_ptr<log::Logger> logger = [] {
    auto sink = log::OpenFileSink(BenchDir() + "/net-sink.log");
    return log::NewLogger({.level = log::kInfoLevel, .sink = sink ? *sink : nullptr});
  }();
  for (auto _ : state) NetworkLine(*logger);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_NetworkLoggerFileSink)->Threads(1)->Threads(2)->UseRealTime();

void BM_NetworkLoggerNewWithOutput(benchmark::State& state) {
  namespace log = norv::network::log;
  static std::shared_ptr<log::Logger> logger = [] {
    auto l = log::New();
    l->SetLevel(log::kInfoLevel);
    l->Output(BenchDir() + "/net-output.log");
    return l;
  }();
  for (auto _ : state) NetworkLine(*logger);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_NetworkLoggerNewWithOutput)->Threads(1)->Threads(2)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  std::size_t app_len = AppLineLength();
  benchmark::AddCustomContext("app_line_bytes", std::to_string(app_len));
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  SpdLogger().flush();
  norv::rotate::WaitForBackgroundWork();
  std::printf("line lengths: logging %zu bytes, spdlog %zu bytes (first lines)\n", app_len,
              [] {
                std::ifstream in(BenchDir() + "/spd.log");
                std::string line;
                std::getline(in, line);
                return line.size() + 1;
              }());
  fs::remove_all(BenchDir());
  return 0;
}
