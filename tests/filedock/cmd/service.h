// Running the filedock program in the tests of the command: a scratch
// directory, waiting until the service serves, its resident memory.
#ifndef TESTS_FILEDOCK_CMD_SERVICE_H_
#define TESTS_FILEDOCK_CMD_SERVICE_H_

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"

namespace filedock::testing_cmd {

// A scratch directory of the command's tests.
class TempDir : public testing_support::TempDir {
 public:
  TempDir() : testing_support::TempDir("filedock_cmd_test") {}
};

// Waits until `p` has gone through its start sequence and waits for its
// signal (it catches SIGTERM from then on); false when it ended first or
// `within` passed.
inline bool WaitServing(testing_support::Subprocess& p,
                        std::chrono::milliseconds within = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < deadline) {
    if (p.Catches(SIGTERM)) return true;
    if (p.Wait(std::chrono::milliseconds(0))) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// The resident set size of process `pid` in KiB (VmRSS), or -1.
inline long ResidentKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// Memory figures mean little under the sanitizers, which keep freed memory
// in quarantine and add shadow memory.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif

}  // namespace filedock::testing_cmd

#endif  // TESTS_FILEDOCK_CMD_SERVICE_H_
