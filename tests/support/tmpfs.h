// A small tmpfs mounted on a fresh directory, for tests of a disk that
// fills: Mount() fails (the caller skips) where mounting is not allowed.
// Unmounted and removed when destroyed.
#ifndef TESTS_SUPPORT_TMPFS_H_
#define TESTS_SUPPORT_TMPFS_H_

#include <sys/mount.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>

#include "tests/support/temp_dir.h"

namespace testing_support {

class Tmpfs {
 public:
  explicit Tmpfs(std::string_view prefix = "filedock_tmpfs") : dir_(prefix) {}
  ~Tmpfs() {
    if (mounted_) ::umount2(dir_.path().c_str(), MNT_DETACH);
  }
  Tmpfs(const Tmpfs&) = delete;
  Tmpfs& operator=(const Tmpfs&) = delete;

  // Mounts a tmpfs of `bytes` (rounded up to pages); "" or why not.
  std::string Mount(std::uint64_t bytes) {
    const std::string opts = "size=" + std::to_string(bytes) + ",mode=0755";
    if (::mount("tmpfs", dir_.path().c_str(), "tmpfs", 0, opts.c_str()) != 0) {
      return std::string("cannot mount a tmpfs: ") + std::strerror(errno);
    }
    mounted_ = true;
    return {};
  }
  // Gives the mounted tmpfs `bytes` in all, keeping what it holds.
  std::string Resize(std::uint64_t bytes) {
    const std::string opts = "size=" + std::to_string(bytes);
    if (::mount("tmpfs", dir_.path().c_str(), "tmpfs", MS_REMOUNT, opts.c_str()) != 0) {
      return std::string("cannot resize the tmpfs: ") + std::strerror(errno);
    }
    return {};
  }

  const std::filesystem::path& path() const { return dir_.path(); }

 private:
  TempDir dir_;  // removed after the unmount
  bool mounted_ = false;
};

}  // namespace testing_support

#endif  // TESTS_SUPPORT_TMPFS_H_
