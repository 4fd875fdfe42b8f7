// The hand-off from a stream function's frame loop to its handler workers:
// one thread submits trivial tasks to an Executor of 16 workers, in bursts
// of 1, 8 and 64 (as frames come out of one QUIC read), with a pause of
// 2 us per task between bursts; CPU time of the whole process and context
// switches per task, until every task has run.
//
//   build/bench/executor_bench [tasks per run, default 200000]
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdlib>

#include <fmt/format.h>

#include "norv/norv_node/executor.h"

namespace {

struct Usage {
  double cpu_seconds;
  long switches;
};

Usage Now() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  const auto seconds = [](const timeval& tv) { return tv.tv_sec + tv.tv_usec / 1e6; };
  return {seconds(ru.ru_utime) + seconds(ru.ru_stime), ru.ru_nvcsw + ru.ru_nivcsw};
}

void Run(int tasks, int burst) {
  std::atomic<int> done = 0;
  const Usage before = Now();
  const auto start = std::chrono::steady_clock::now();
  {
    norv::norv_node::Executor executor(16, 10000);
    for (int i = 0; i < tasks; i += burst) {
      for (int b = 0; b < burst; ++b) {
        (void)executor.Submit([&] { done.fetch_add(1, std::memory_order_relaxed); });
      }
      const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(2 * burst);
      while (std::chrono::steady_clock::now() < until) {
      }
    }
    executor.Shutdown();
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const Usage after = Now();
  fmt::print("burst {:>2}: {:>8.0f} tasks/s  {:>6.2f} us CPU/task  {:>5.2f} switches/task\n",
             burst, done / seconds, (after.cpu_seconds - before.cpu_seconds) / done * 1e6,
             static_cast<double>(after.switches - before.switches) / done);
}

}  // namespace

int main(int argc, char** argv) {
  const int tasks = argc > 1 ? std::atoi(argv[1]) : 200000;
  for (int burst : {1, 8, 64}) Run(tasks, burst);
  return 0;
}
