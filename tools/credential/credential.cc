/*
 * Takes a credential from a flag value, a file or the environment, in that order, and reports file
 * problems as errors that name the path. ResolveCredential picks the source and opens the file
 * only when the flag is empty. The file's type, mode and content all come from one open
 * descriptor.
 */
#include "tools/credential/credential.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

namespace filedock::tools {
namespace {

constexpr std::size_t kMaxCredentialFileSize = 64 * 1024;

}  // namespace

norv::base::Result<std::string> ReadCredentialFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    return norv::base::Fail(fmt::format("credential file {}: {}", path, std::strerror(errno)));
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  // The mode of the file opened, not of whatever the name points to later.
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    return norv::base::Fail(fmt::format("credential file {}: {}", path, std::strerror(errno)));
  }
  if (!S_ISREG(st.st_mode)) {
    return norv::base::Fail(fmt::format("credential file {}: not a regular file", path));
  }
  // 0600 and 0400 pass, while 0640 fails on its group-read bit. Execute bits are not looked at.
  if ((st.st_mode & (S_IRGRP | S_IWGRP | S_IROTH | S_IWOTH)) != 0) {
    return norv::base::Fail(fmt::format(
        "credential file {} has mode {:04o}: it must not be readable or writable by group or "
        "others (chmod 600 {})",
        path, st.st_mode & 07777, path));
  }
  // One byte above the limit, so that a file of exactly 65536 bytes passes and a longer one shows
  // itself by filling the buffer.
  std::string text(kMaxCredentialFileSize + 1, '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      return norv::base::Fail(fmt::format("credential file {}: {}", path, std::strerror(errno)));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > kMaxCredentialFileSize) {
    return norv::base::Fail(
        fmt::format("credential file {}: larger than {} bytes", path, kMaxCredentialFileSize));
  }
  text.resize(got);
  // Strips one newline only; a file holding just "\n" becomes empty and fails below.
  if (text.ends_with('\n')) text.pop_back();
  if (text.empty()) return norv::base::Fail(fmt::format("credential file {}: empty", path));
  return text;
}

norv::base::Result<std::string> ResolveCredential(const std::string& flag,
                                                  const std::string& file) {
  if (!flag.empty()) return flag;
  if (!file.empty()) return ReadCredentialFile(file);
  const char* env = std::getenv(kCredentialEnv);
  // An unset variable gives an empty string as a success, not an error.
  return std::string(env != nullptr ? env : "");
}

}  // namespace filedock::tools
