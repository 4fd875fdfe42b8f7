/*
 * Moves the configuration between its struct form and YAML text, which is kept in a local file or
 * under a Consul key. Both readers end in Load and both writers start from Encode, so the two
 * stores share one format. Failures at any step come back as error results for the caller to
 * check.
 */
#include "config/config.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "config/consul/client.h"

namespace filedock::config {
namespace {

// Replaces the file's content in place. The mode 0600 applies only when the call creates the file;
// an existing one keeps its permissions.
base::Status WriteWhole(const std::string& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return base::Fail(fmt::format("open {}: {}", path, std::strerror(errno)));
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first because close may overwrite errno.
      int err = errno;
      ::close(fd);
      return base::Fail(fmt::format("write {}: {}", path, std::strerror(err)));
    }
    // A write may take fewer bytes than offered, so the loop goes on with the rest.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  // Some file systems report a write error only at close, so its result counts too.
  if (::close(fd) != 0) return base::Fail(fmt::format("close {}: {}", path, std::strerror(errno)));
  return {};
}

}  // namespace

base::Result<FiledockConfig> ParseConfigByFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Fail(fmt::format("open {}: {}", path, std::strerror(errno)));
  std::ostringstream bytes;
  bytes << in.rdbuf();
  if (in.bad()) return base::Fail(fmt::format("read {}: {}", path, std::strerror(errno)));
  return Load(bytes.str());
}

base::Status UpdateLocalConfig(const FiledockConfig& config, const std::string& path) {
  // Encoding comes before the file is opened, so a failure here leaves the old content untouched.
  base::Result<std::string> yaml = Encode(config);
  if (!yaml) return base::Fail(yaml.error());
  return WriteWhole(path, *yaml);
}

// Mode "dev" and Name "a" give "norv-corbelle/norv_filedock/dev/a"; changing either field makes
// UpdateRemoteConfig write to another key.
std::string RemoteConfigKey(const FiledockConfig& config) {
  return fmt::format("norv-corbelle/norv_filedock/{}/{}", config.Mode, config.Name);
}

base::Status UpdateRemoteConfig(const FiledockConfig& config) {
  auto client = consul::Client::New(fmt::format("{}:{}", config.Consul.Host, config.Consul.Port));
  if (!client) return base::Fail(client.error());
  base::Result<std::string> yaml = Encode(config);
  if (!yaml) return base::Fail(yaml.error());
  return client->Put(RemoteConfigKey(config), *yaml);
}

base::Result<FiledockConfig> GetRemoteConfig(const std::string& address, const std::string& key) {
  auto client = consul::Client::New(address);
  if (!client) return base::Fail(client.error());
  auto value = client->Get(key);
  if (!value) return base::Fail(value.error());
  // The outer result tells whether the request worked, the inner optional whether the key exists.
  if (!value->has_value()) {
    return base::Fail(fmt::format("consul: key \"{}\" not found", key));
  }
  return Load(**value);
}

}  // namespace filedock::config
