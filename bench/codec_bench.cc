// The codec's data path, side by side with memcpy and protobuf.
//
//   encode   DataFrame::Encode of a frame with a carriage of N bytes
//   decode   ReadPacket + ParseFrame of that frame from an in-memory stream
//   memcpy   copying the frame's bytes once
//   proto    protobuf serialise + parse of the equivalent message
//
// After the runs it prints the ratios the codec is held to: decode bandwidth
// against memcpy at 1 MiB (at least 0.5), and for 64-byte carriages the time
// of encode + decode against protobuf's serialise + parse (at most 1.0),
// from CPU time, and from the medians when run with --benchmark_repetitions.
// The machine may be shared: compare figures from one run only.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "codec_bench.pb.h"
#include "norv/base/io.h"
#include "norv/network/frame/data_frame.h"
#include "norv/network/frame_stream.h"

namespace {

constexpr std::int64_t kSizes[] = {64, 16 << 10, 1 << 20};

norv::network::frame::DataFrame MakeFrame(const std::vector<std::uint8_t>& carriage) {
  norv::network::frame::DataFrame f = norv::network::frame::NewDataFrame();
  f.SetCarriage(0x10, norv::base::SharedBytes::Borrow(carriage));
  f.SetSourceId("Kq8mUo2_b-x3PZrT0aLcd");
  return f;
}

void BM_Encode(benchmark::State& state) {
  const std::vector<std::uint8_t> carriage(state.range(0), 0xA5);
  const auto frame = MakeFrame(carriage);
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto out = frame.Encode().value();
    bytes = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes));
}

void BM_Decode(benchmark::State& state) {
  const std::vector<std::uint8_t> carriage(state.range(0), 0xA5);
  const auto wire = MakeFrame(carriage).Encode().value();
  for (auto _ : state) {
    norv::base::MemoryReader reader(wire);
    auto f = norv::network::ParseFrame(reader);
    if (!f) state.SkipWithError(f.error().message().c_str());
    benchmark::DoNotOptimize(f->get());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(wire.size()));
}

void BM_EncodeDecode(benchmark::State& state) {
  const std::vector<std::uint8_t> carriage(state.range(0), 0xA5);
  const auto frame = MakeFrame(carriage);
  for (auto _ : state) {
    auto wire = frame.Encode().value();
    norv::base::MemoryReader reader(wire);
    auto f = norv::network::ParseFrame(reader);
    benchmark::DoNotOptimize(f->get());
  }
}

void BM_Memcpy(benchmark::State& state) {
  const std::vector<std::uint8_t> carriage(state.range(0), 0xA5);
  const auto src = MakeFrame(carriage).Encode().value();
  std::vector<std::uint8_t> dst(src.size());
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), src.size());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(src.size()));
}

void BM_ProtoRoundTrip(benchmark::State& state) {
  codec_bench::Data msg;
  msg.set_tid("V1StGXR8_Z5jdHi6B-myT");
  msg.set_source_id("Kq8mUo2_b-x3PZrT0aLcd");
  msg.set_tag(0x10);
  msg.set_carriage(std::string(state.range(0), '\xA5'));
  std::string wire;
  for (auto _ : state) {
    wire.clear();
    msg.SerializeToString(&wire);
    codec_bench::Data parsed;
    parsed.ParseFromString(wire);
    benchmark::DoNotOptimize(parsed.carriage().data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(wire.size()));
}

#define SIZES ->Arg(kSizes[0])->Arg(kSizes[1])->Arg(kSizes[2])
BENCHMARK(BM_Encode) SIZES;
BENCHMARK(BM_Decode) SIZES;
BENCHMARK(BM_EncodeDecode) SIZES;
BENCHMARK(BM_ProtoRoundTrip) SIZES;
BENCHMARK(BM_Memcpy) SIZES;

// Keeps each run's figures so that the ratios can be printed at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    // With repetitions, the medians; otherwise the single run.
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      if (!median && run.run_type != Run::RT_Iteration) continue;
      const std::string name = run.run_name.str();
      if (!median && medians_.contains(name)) continue;
      if (median) medians_.insert(name);
      const auto it = run.counters.find("bytes_per_second");
      times_[name] = run.GetAdjustedCPUTime();
      if (it != run.counters.end()) rates_[name] = it->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void PrintRatios() const {
    const std::string mib = fmt::format("/{}", kSizes[2]), small = fmt::format("/{}", kSizes[0]);
    if (auto d = rates_.find("BM_Decode" + mib), m = rates_.find("BM_Memcpy" + mib);
        d != rates_.end() && m != rates_.end()) {
      fmt::print("ratio decode/memcpy bandwidth at 1 MiB: {:.2f} (target >= 0.5)\n",
                 d->second / m->second);
    }
    if (auto o = times_.find("BM_EncodeDecode" + small), p = times_.find("BM_ProtoRoundTrip" + small);
        o != times_.end() && p != times_.end()) {
      fmt::print("ratio encode+decode/protobuf time at 64 B: {:.2f} (target <= 1.0)\n",
                 o->second / p->second);
    }
  }

 private:
  std::map<std::string, double> rates_;
  std::map<std::string, double> times_;
  std::set<std::string> medians_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  benchmark::Shutdown();
  return 0;
}
