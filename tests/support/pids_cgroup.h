// A cgroup of the pids controller: it caps the tasks (processes and
// threads) of the processes moved into it, so that a test can take from a
// running process the threads it has not started yet. Create() says why
// not where cgroups cannot be made (not root, no pids controller): the
// caller skips. Destroying it moves its processes back and removes it.
#ifndef TESTS_SUPPORT_PIDS_CGROUP_H_
#define TESTS_SUPPORT_PIDS_CGROUP_H_

#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace testing_support {

class PidsCgroup {
 public:
  PidsCgroup() = default;
  ~PidsCgroup() {
    if (dir_.empty()) return;
    std::vector<std::string> pids;
    {
      std::ifstream in(dir_ / "cgroup.procs");
      for (std::string pid; std::getline(in, pid);) pids.push_back(pid);
    }
    for (const std::string& pid : pids) (void)Write(parent_ / "cgroup.procs", pid);
    std::error_code ec;
    std::filesystem::remove(dir_, ec);
  }
  PidsCgroup(const PidsCgroup&) = delete;
  PidsCgroup& operator=(const PidsCgroup&) = delete;

  // Makes the cgroup; "" or why not.
  std::string Create() {
    namespace fs = std::filesystem;
    const fs::path v1 = "/sys/fs/cgroup/pids";
    const fs::path v2 = "/sys/fs/cgroup";
    std::string controllers;
    std::getline(std::ifstream(v2 / "cgroup.controllers"), controllers);
    if (fs::exists(v1 / "cgroup.procs")) {
      parent_ = v1;
    } else if (controllers.find("pids") != std::string::npos &&
               Write(v2 / "cgroup.subtree_control", "+pids")) {
      parent_ = v2;
    } else {
      return "no pids cgroup controller to use";
    }
    const fs::path dir = parent_ / ("filedock_test_" + std::to_string(::getpid()));
    std::error_code ec;
    if (!fs::create_directory(dir, ec) || !fs::exists(dir / "pids.max")) {
      return "cannot make a pids cgroup under " + parent_.string();
    }
    dir_ = dir;
    return {};
  }

  // Moves process `pid`, with all its threads, into the cgroup.
  bool Move(pid_t pid) { return Write(dir_ / "cgroup.procs", std::to_string(pid)); }
  // Caps the tasks in the cgroup at `max` ("max": no cap).
  bool Limit(const std::string& max) { return Write(dir_ / "pids.max", max); }
  // The tasks in the cgroup now.
  long Current() const {
    long n = -1;
    std::ifstream(dir_ / "pids.current") >> n;
    return n;
  }

 private:
  static bool Write(const std::filesystem::path& file, const std::string& text) {
    std::ofstream out(file);
    out << text << std::flush;
    return static_cast<bool>(out);
  }

  std::filesystem::path parent_;
  std::filesystem::path dir_;
};

}  // namespace testing_support

#endif  // TESTS_SUPPORT_PIDS_CGROUP_H_
