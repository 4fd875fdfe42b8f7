// The service's configuration: one YAML document, kept in a local file or
// under a key of the Consul key/value store.
//
// Keys are written in the field order below. Keys marked "omitempty" are
// left out when their value is empty text, zero, an empty list or a section
// whose values are all empty; every other key is always written. On reading,
// unknown keys (including keys that differ only in letter case) are ignored
// and missing keys leave their field empty; a value that does not fit its
// field's type (text in a number field, a dataTag above 255, a negative
// mqType) fails the decoding.
//
// A decoded configuration is then checked against what the service can use
// (Validate): values that would only fail later, when the endpoints connect
// or a frame is sent, are refused at load with the key that holds them.
#ifndef FILEDOCK_CONFIG_CONFIG_H_
#define FILEDOCK_CONFIG_CONFIG_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "norv/base/error.h"

namespace filedock::config {

// Where the configuration is pushed. All keys omitempty.
struct ConsulConfig {
  std::string Host;               // host
  std::int64_t Port = 0;          // port
  std::int64_t Interval = 0;      // interval
  std::int64_t Timeout = 0;       // timeout
  std::int64_t Deregister = 0;    // deregister
  std::vector<std::string> Tags;  // tags

  bool operator==(const ConsulConfig&) const = default;
};

struct DbConfig {
  std::string Conn;       // conn: data source name of the SQL driver
  std::string DriveName;  // drive_name: SQL driver name ("mysql")

  bool operator==(const DbConfig&) const = default;
};

// The application logger's settings.
struct LogOptions {
  std::string Path;             // path
  std::string Prefix;           // prefix
  std::string ErrorFileSuffix;  // errorFileSuffix
  std::string WarnFileSuffix;   // warnFileSuffix
  std::string InfoFileSuffix;   // infoFileSuffix
  std::string DebugFileSuffix;  // debugFileSuffix
  std::string Level;            // level (not used: the logger records debug up)
  std::int64_t MaxSize = 0;     // maxSize
  std::int64_t MaxBackups = 0;  // maxBackups
  std::int64_t MaxAge = 0;      // maxAge
  bool Development = false;     // development

  bool operator==(const LogOptions&) const = default;
};

// Object-store settings, carried and written back only.
struct MinioConfig {
  std::string Protocol;         // protocol
  std::string Endpoint;         // endpoint
  std::string AccessKeyId;      // accessKeyId
  std::string SecretAccessKey;  // secretAccessKey
  std::string Bucket;           // bucket

  bool operator==(const MinioConfig&) const = default;
};

// The message-queue server.
struct NorvNode {
  std::string Host;       // host
  std::int64_t Port = 0;  // port
  std::string Token;      // token (omitempty): "name:payload" credential

  bool operator==(const NorvNode&) const = default;
};

// One message-queue endpoint.
struct FuncConfig {
  std::string Name;          // name
  std::uint8_t DataTag = 0;  // dataTag
  std::uint64_t MqType = 0;  // mqType: 2 = stream function, else access point

  bool operator==(const FuncConfig&) const = default;
};

struct FiledockConfig {
  std::string Name;               // name
  std::string Mode;               // mode
  ConsulConfig Consul;            // consul (omitempty)
  DbConfig Db;                    // db
  LogOptions Logging;             // logging
  MinioConfig Minio;              // minio
  NorvNode Node;                  // node (omitempty)
  std::vector<FuncConfig> Funcs;  // functions (omitempty)

  bool operator==(const FiledockConfig&) const = default;
};

// The largest configuration file ParseConfigByFile reads (1 MiB); a real
// one is a few hundred bytes.
inline constexpr std::size_t kMaxConfigFileSize = std::size_t{1} << 20;

// Decodes a YAML document and validates the result. An empty document gives
// an empty configuration.
norv::base::Result<FiledockConfig> Load(std::string_view yaml);

// Checks what decoding alone lets through, naming the key at fault:
//   - every functions entry's dataTag is 0-63, the tags a data frame can
//     carry (a tag travels as a 6-bit sequence id);
//   - node.port is 1-65535; 0 (unset) is allowed only while no functions
//     entry needs the node.
norv::base::Status Validate(const FiledockConfig& config);

// Encodes the configuration as one YAML document.
norv::base::Result<std::string> Encode(const FiledockConfig& config);

// Reads and decodes the file at `path`. Refuses, naming the path, anything
// that is not a regular file (a directory, a device such as /dev/zero, a
// pipe) without reading it, and a file larger than kMaxConfigFileSize.
norv::base::Result<FiledockConfig> ParseConfigByFile(const std::string& path);

// Writes the configuration as YAML to `path` with permission bits 0600.
// The bytes go to a new file in the same directory (a unique name, created
// exclusively, never through a symbolic link), which is synced and then
// renamed over `path`: an existing file keeps neither its content nor its
// mode, an existing symbolic link is replaced rather than followed, and
// readers see the old or the new document, never a part. On failure `path`
// is left as it was.
norv::base::Status UpdateLocalConfig(const FiledockConfig& config, const std::string& path);

// Pushes the configuration as YAML to the Consul agent at
// "<consul.host>:<consul.port>" under the key
// "norv-corbelle/norv_filedock/<mode>/<name>".
norv::base::Status UpdateRemoteConfig(const FiledockConfig& config);

// Fetches and decodes the document stored under `key` at the Consul agent
// at `address` ("host:port" or "http://host:port"). An absent key is an
// error that names the key.
norv::base::Result<FiledockConfig> GetRemoteConfig(const std::string& address,
                                                   const std::string& key);

// The key under which UpdateRemoteConfig stores `config`.
std::string RemoteConfigKey(const FiledockConfig& config);

}  // namespace filedock::config

#endif  // FILEDOCK_CONFIG_CONFIG_H_
