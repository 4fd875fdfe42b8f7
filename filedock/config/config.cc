#include "filedock/config/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "filedock/config/consul/client.h"
#include "norv/base/io.h"
#include "norv/mq_coder/tag.h"

namespace filedock::config {
namespace {

// Closes a descriptor when it goes out of scope, unless released.
class FdCloser {
 public:
  explicit FdCloser(int fd) : fd_(fd) {}
  ~FdCloser() {
    if (fd_ >= 0) ::close(fd_);
  }
  FdCloser(const FdCloser&) = delete;
  FdCloser& operator=(const FdCloser&) = delete;
  int Release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

std::string ErrnoText(int err) { return std::strerror(err); }

const char* KindOf(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISFIFO(mode)) return "a pipe";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a regular file";
}

// The whole file at `path`, refusing what is not a regular file and more
// than kMaxConfigFileSize bytes. Opened without blocking, so that a pipe
// with no writer is refused rather than waited on.
norv::base::Result<std::string> ReadConfigFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return norv::base::Fail(fmt::format("open {}: {}", path, ErrnoText(errno)));
  FdCloser closer(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0)
    return norv::base::Fail(fmt::format("stat {}: {}", path, ErrnoText(errno)));
  if (!S_ISREG(st.st_mode)) {
    return norv::base::Fail(
        fmt::format("config file {}: is {}, not a configuration file", path, KindOf(st.st_mode)));
  }
  const std::string too_large =
      fmt::format("config file {}: larger than {} bytes, the most a configuration file may hold",
                  path, kMaxConfigFileSize);
  if (static_cast<std::uint64_t>(st.st_size) > kMaxConfigFileSize)
    return norv::base::Fail(too_large);
  // The size may change under us: read at most one byte past the limit.
  std::string bytes(kMaxConfigFileSize + 1, '\0');
  std::size_t got = 0;
  while (got < bytes.size()) {
    ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return norv::base::Fail(fmt::format("read {}: {}", path, ErrnoText(errno)));
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > kMaxConfigFileSize) return norv::base::Fail(too_large);
  bytes.resize(got);
  return bytes;
}

// Writes `bytes` to a new 0600 file beside `path` and renames it over
// `path` (see UpdateLocalConfig).
norv::base::Status ReplaceFile(const std::string& path, std::string_view bytes) {
  namespace fs = std::filesystem;
  const fs::path target(path);
  if (path.empty() || !target.has_filename()) {
    return norv::base::Fail(fmt::format("write config file \"{}\": not a file name", path));
  }
  const fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
  // mkostemp creates the name exclusively (O_EXCL), so it never opens an
  // existing file or follows a link planted under that name.
  std::string temp = (dir / ("." + target.filename().string() + ".tmp-XXXXXX")).string();
  int fd = ::mkostemp(temp.data(), O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    return norv::base::Fail(fmt::format("write config file {}: create a temporary file in {}: {}",
                                        path, dir.string(), ErrnoText(errno)));
  }
  FdCloser closer(fd);
  // Removes the temporary file and reports the step that failed with errno.
  auto fail = [&](const char* step) -> norv::base::Status {
    const int err = errno;
    if (int open_fd = closer.Release(); open_fd >= 0) ::close(open_fd);
    ::unlink(temp.c_str());
    return norv::base::Fail(
        fmt::format("write config file {}: {} {}: {}", path, step, temp, ErrnoText(err)));
  };
  if (::fchmod(fd, 0600) != 0) return fail("chmod");  // exactly 0600, whatever the umask
  if (!norv::base::WriteAll(fd, bytes)) return fail("write");
  if (::fsync(fd) != 0) return fail("fsync");
  if (::close(closer.Release()) != 0) return fail("close");
  if (::rename(temp.c_str(), path.c_str()) != 0) return fail("rename");
  // Make the rename itself durable; the new file is in place already, so a
  // failure here is not reported.
  if (int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    (void)::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

}  // namespace

norv::base::Status Validate(const FiledockConfig& config) {
  for (std::size_t i = 0; i < config.Funcs.size(); ++i) {
    const FuncConfig& fn = config.Funcs[i];
    if (fn.DataTag > norv::mq_coder::kMaxSeqId) {
      return norv::base::Fail(fmt::format(
          "config: functions[{}] (name \"{}\"): dataTag {} is out of range: a data frame "
          "carries tags 0-{} only",
          i, fn.Name, fn.DataTag, norv::mq_coder::kMaxSeqId));
    }
  }
  const std::int64_t port = config.Node.Port;
  if ((port != 0 || !config.Funcs.empty()) && (port < 1 || port > 65535)) {
    return norv::base::Fail(
        fmt::format("config: node.port {} is out of range: the port must be 1-65535", port));
  }
  return {};
}

norv::base::Result<FiledockConfig> ParseConfigByFile(const std::string& path) {
  norv::base::Result<std::string> bytes = ReadConfigFile(path);
  if (!bytes) return norv::base::Fail(bytes.error());
  return Load(*bytes);
}

norv::base::Status UpdateLocalConfig(const FiledockConfig& config, const std::string& path) {
  norv::base::Result<std::string> yaml = Encode(config);
  if (!yaml) return norv::base::Fail(yaml.error());
  return ReplaceFile(path, *yaml);
}

std::string RemoteConfigKey(const FiledockConfig& config) {
  return fmt::format("norv-corbelle/norv_filedock/{}/{}", config.Mode, config.Name);
}

norv::base::Status UpdateRemoteConfig(const FiledockConfig& config) {
  auto client = consul::Client::New(fmt::format("{}:{}", config.Consul.Host, config.Consul.Port));
  if (!client) return norv::base::Fail(client.error());
  norv::base::Result<std::string> yaml = Encode(config);
  if (!yaml) return norv::base::Fail(yaml.error());
  return client->Put(RemoteConfigKey(config), *yaml);
}

norv::base::Result<FiledockConfig> GetRemoteConfig(const std::string& address,
                                                   const std::string& key) {
  auto client = consul::Client::New(address);
  if (!client) return norv::base::Fail(client.error());
  auto value = client->Get(key);
  if (!value) return norv::base::Fail(value.error());
  if (!value->has_value()) {
    return norv::base::Fail(fmt::format("consul: key \"{}\" not found", key));
  }
  return Load(**value);
}

}  // namespace filedock::config
