// YAML decoding and encoding of FiledockConfig.

#include <yaml-cpp/yaml.h>

#include <charconv>
#include <cstdint>
#include <exception>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "filedock/config/config.h"

namespace filedock::config {
namespace {

// ---- decoding ----------------------------------------------------------

// Thrown only inside this file and turned into an error value by Load.
struct DecodeError {
  std::string message;
};

[[noreturn]] void Reject(const YAML::Node& node, std::string_view what) {
  std::string value = node.IsScalar() ? fmt::format("\"{}\"", node.Scalar())
                      : node.IsMap()  ? std::string("a mapping")
                                      : std::string("a sequence");
  throw DecodeError{
      fmt::format("yaml: line {}: cannot decode {} as {}", node.Mark().line + 1, value, what)};
}

// A scalar that was quoted or tagged !!str is text, never a number or bool.
bool IsPlain(const YAML::Node& node) { return node.Tag() == "?" || node.Tag().empty(); }

// Parses an unsigned number: decimal digits, or a 0x / 0o / 0b prefixed
// number.
std::optional<std::uint64_t> ParseMagnitude(std::string_view s) {
  int base = 10;
  if (s.size() > 2 && s[0] == '0') {
    char p = s[1];
    if (p == 'x' || p == 'X') base = 16;
    if (p == 'o' || p == 'O') base = 8;
    if (p == 'b' || p == 'B') base = 2;
    if (base != 10) s.remove_prefix(2);
  }
  if (s.empty()) return std::nullopt;
  std::uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude, base);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return magnitude;
}

// Parses a plain integer scalar: optional sign, then a magnitude as above.
std::optional<std::int64_t> ParseInt(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  std::optional<std::uint64_t> magnitude = ParseMagnitude(s);
  if (!magnitude) return std::nullopt;
  constexpr std::uint64_t kMax = std::numeric_limits<std::int64_t>::max();
  if (negative) {
    if (*magnitude > kMax + 1) return std::nullopt;
    return static_cast<std::int64_t>(0 - *magnitude);
  }
  if (*magnitude > kMax) return std::nullopt;
  return static_cast<std::int64_t>(*magnitude);
}

void DecodeText(const YAML::Node& node, std::string* out) {
  if (node.IsNull()) return;
  if (!node.IsScalar()) Reject(node, "text");
  *out = node.Scalar();
}

void DecodeInt64(const YAML::Node& node, std::int64_t* out) {
  if (node.IsNull()) return;
  std::optional<std::int64_t> v;
  if (node.IsScalar() && IsPlain(node)) v = ParseInt(node.Scalar());
  if (!v) Reject(node, "a signed 64-bit integer");
  *out = *v;
}

void DecodeUint64(const YAML::Node& node, std::uint64_t* out) {
  if (node.IsNull()) return;
  std::optional<std::uint64_t> v;
  if (node.IsScalar() && IsPlain(node)) {
    std::string_view s = node.Scalar();
    if (!s.empty() && s[0] == '+') s.remove_prefix(1);
    v = ParseMagnitude(s);
  }
  if (!v) Reject(node, "an unsigned 64-bit integer");
  *out = *v;
}

void DecodeUint8(const YAML::Node& node, std::uint8_t* out) {
  if (node.IsNull()) return;
  std::optional<std::int64_t> v;
  if (node.IsScalar() && IsPlain(node)) v = ParseInt(node.Scalar());
  if (!v || *v < 0 || *v > 255) Reject(node, "an unsigned 8-bit integer");
  *out = static_cast<std::uint8_t>(*v);
}

void DecodeBool(const YAML::Node& node, bool* out) {
  if (node.IsNull()) return;
  if (node.IsScalar() && IsPlain(node)) {
    const std::string& s = node.Scalar();
    for (const char* t : {"true", "True", "TRUE", "yes", "Yes", "YES", "on", "On", "ON"}) {
      if (s == t) {
        *out = true;
        return;
      }
    }
    for (const char* f : {"false", "False", "FALSE", "no", "No", "NO", "off", "Off", "OFF"}) {
      if (s == f) {
        *out = false;
        return;
      }
    }
  }
  Reject(node, "a boolean");
}

// Calls visit(key, value) for each entry of a mapping; null is an empty one.
template <typename Visit>
void ForEachEntry(const YAML::Node& node, std::string_view what, Visit visit) {
  if (node.IsNull()) return;
  if (!node.IsMap()) Reject(node, what);
  for (const auto& entry : node) {
    if (!entry.first.IsScalar()) continue;
    visit(entry.first.Scalar(), entry.second);
  }
}

template <typename T, typename DecodeOne>
void DecodeList(const YAML::Node& node, std::vector<T>* out, DecodeOne one) {
  if (node.IsNull()) return;
  if (!node.IsSequence()) Reject(node, "a list");
  out->clear();
  for (const auto& item : node) {
    T value{};
    one(item, &value);
    out->push_back(std::move(value));
  }
}

void DecodeConsul(const YAML::Node& node, ConsulConfig* c) {
  ForEachEntry(node, "the consul section", [&](const std::string& k, const YAML::Node& v) {
    if (k == "host")
      DecodeText(v, &c->Host);
    else if (k == "port")
      DecodeInt64(v, &c->Port);
    else if (k == "interval")
      DecodeInt64(v, &c->Interval);
    else if (k == "timeout")
      DecodeInt64(v, &c->Timeout);
    else if (k == "deregister")
      DecodeInt64(v, &c->Deregister);
    else if (k == "tags")
      DecodeList(v, &c->Tags, DecodeText);
  });
}

void DecodeDb(const YAML::Node& node, DbConfig* c) {
  ForEachEntry(node, "the db section", [&](const std::string& k, const YAML::Node& v) {
    if (k == "conn")
      DecodeText(v, &c->Conn);
    else if (k == "drive_name")
      DecodeText(v, &c->DriveName);
  });
}

void DecodeLogging(const YAML::Node& node, LogOptions* c) {
  ForEachEntry(node, "the logging section", [&](const std::string& k, const YAML::Node& v) {
    if (k == "path")
      DecodeText(v, &c->Path);
    else if (k == "prefix")
      DecodeText(v, &c->Prefix);
    else if (k == "errorFileSuffix")
      DecodeText(v, &c->ErrorFileSuffix);
    else if (k == "warnFileSuffix")
      DecodeText(v, &c->WarnFileSuffix);
    else if (k == "infoFileSuffix")
      DecodeText(v, &c->InfoFileSuffix);
    else if (k == "debugFileSuffix")
      DecodeText(v, &c->DebugFileSuffix);
    else if (k == "level")
      DecodeText(v, &c->Level);
    else if (k == "maxSize")
      DecodeInt64(v, &c->MaxSize);
    else if (k == "maxBackups")
      DecodeInt64(v, &c->MaxBackups);
    else if (k == "maxAge")
      DecodeInt64(v, &c->MaxAge);
    else if (k == "development")
      DecodeBool(v, &c->Development);
  });
}

void DecodeMinio(const YAML::Node& node, MinioConfig* c) {
  ForEachEntry(node, "the minio section", [&](const std::string& k, const YAML::Node& v) {
    if (k == "protocol")
      DecodeText(v, &c->Protocol);
    else if (k == "endpoint")
      DecodeText(v, &c->Endpoint);
    else if (k == "accessKeyId")
      DecodeText(v, &c->AccessKeyId);
    else if (k == "secretAccessKey")
      DecodeText(v, &c->SecretAccessKey);
    else if (k == "bucket")
      DecodeText(v, &c->Bucket);
  });
}

void DecodeNode(const YAML::Node& node, NorvNode* c) {
  ForEachEntry(node, "the node section", [&](const std::string& k, const YAML::Node& v) {
    if (k == "host")
      DecodeText(v, &c->Host);
    else if (k == "port")
      DecodeInt64(v, &c->Port);
    else if (k == "token")
      DecodeText(v, &c->Token);
  });
}

void DecodeFunc(const YAML::Node& node, FuncConfig* c) {
  ForEachEntry(node, "a functions entry", [&](const std::string& k, const YAML::Node& v) {
    if (k == "name")
      DecodeText(v, &c->Name);
    else if (k == "dataTag")
      DecodeUint8(v, &c->DataTag);
    else if (k == "mqType")
      DecodeUint64(v, &c->MqType);
  });
}

void DecodeRoot(const YAML::Node& node, FiledockConfig* c) {
  ForEachEntry(node, "a configuration", [&](const std::string& k, const YAML::Node& v) {
    if (k == "name")
      DecodeText(v, &c->Name);
    else if (k == "mode")
      DecodeText(v, &c->Mode);
    else if (k == "consul")
      DecodeConsul(v, &c->Consul);
    else if (k == "db")
      DecodeDb(v, &c->Db);
    else if (k == "logging")
      DecodeLogging(v, &c->Logging);
    else if (k == "minio")
      DecodeMinio(v, &c->Minio);
    else if (k == "node")
      DecodeNode(v, &c->Node);
    else if (k == "functions")
      DecodeList(v, &c->Funcs, DecodeFunc);
  });
}

// ---- encoding ----------------------------------------------------------

// Text that a reader would take for something else (a number, a boolean,
// null, nothing) is written in double quotes so that it reads back as text.
bool NeedsQuotes(const std::string& s) {
  if (s.empty()) return true;
  try {
    YAML::Node n = YAML::Load(s);
    if (!n.IsScalar() || n.Scalar() != s) return true;
  } catch (const YAML::Exception&) {
    return true;
  }
  if (ParseInt(s)) return true;
  static constexpr std::string_view kSpecial[] = {
      "~",     "null", "Null", "NULL", "true", "True", "TRUE", "false", "False",
      "FALSE", "yes",  "Yes",  "YES",  "no",   "No",   "NO",   "on",    "On",
      "ON",    "off",  "Off",  "OFF",  "y",    "Y",    "n",    "N"};
  for (std::string_view word : kSpecial) {
    if (s == word) return true;
  }
  // Floats such as 1.5, 1e3, .inf
  double d;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
  if (ec == std::errc() && end == s.data() + s.size()) return true;
  return s.front() == '.' || s.front() == ' ' || s.back() == ' ';
}

void EmitText(YAML::Emitter& out, const std::string& s) {
  if (NeedsQuotes(s)) out << YAML::DoubleQuoted;
  out << s;
}

void EmitTextKey(YAML::Emitter& out, const char* key, const std::string& v) {
  out << YAML::Key << key << YAML::Value;
  EmitText(out, v);
}

void EmitIntKey(YAML::Emitter& out, const char* key, std::int64_t v) {
  out << YAML::Key << key << YAML::Value << v;
}

bool IsEmpty(const ConsulConfig& c) { return c == ConsulConfig{}; }
bool IsEmpty(const NorvNode& c) { return c == NorvNode{}; }

void EmitConsul(YAML::Emitter& out, const ConsulConfig& c) {
  out << YAML::BeginMap;
  if (!c.Host.empty()) EmitTextKey(out, "host", c.Host);
  if (c.Port != 0) EmitIntKey(out, "port", c.Port);
  if (c.Interval != 0) EmitIntKey(out, "interval", c.Interval);
  if (c.Timeout != 0) EmitIntKey(out, "timeout", c.Timeout);
  if (c.Deregister != 0) EmitIntKey(out, "deregister", c.Deregister);
  if (!c.Tags.empty()) {
    out << YAML::Key << "tags" << YAML::Value << YAML::BeginSeq;
    for (const std::string& tag : c.Tags) EmitText(out, tag);
    out << YAML::EndSeq;
  }
  out << YAML::EndMap;
}

void EmitDocument(YAML::Emitter& out, const FiledockConfig& c) {
  out << YAML::BeginMap;
  EmitTextKey(out, "name", c.Name);
  EmitTextKey(out, "mode", c.Mode);
  if (!IsEmpty(c.Consul)) {
    out << YAML::Key << "consul" << YAML::Value;
    EmitConsul(out, c.Consul);
  }

  out << YAML::Key << "db" << YAML::Value << YAML::BeginMap;
  EmitTextKey(out, "conn", c.Db.Conn);
  EmitTextKey(out, "drive_name", c.Db.DriveName);
  out << YAML::EndMap;

  const LogOptions& l = c.Logging;
  out << YAML::Key << "logging" << YAML::Value << YAML::BeginMap;
  EmitTextKey(out, "path", l.Path);
  EmitTextKey(out, "prefix", l.Prefix);
  EmitTextKey(out, "errorFileSuffix", l.ErrorFileSuffix);
  EmitTextKey(out, "warnFileSuffix", l.WarnFileSuffix);
  EmitTextKey(out, "infoFileSuffix", l.InfoFileSuffix);
  EmitTextKey(out, "debugFileSuffix", l.DebugFileSuffix);
  EmitTextKey(out, "level", l.Level);
  EmitIntKey(out, "maxSize", l.MaxSize);
  EmitIntKey(out, "maxBackups", l.MaxBackups);
  EmitIntKey(out, "maxAge", l.MaxAge);
  out << YAML::Key << "development" << YAML::Value << l.Development;
  out << YAML::EndMap;

  const MinioConfig& m = c.Minio;
  out << YAML::Key << "minio" << YAML::Value << YAML::BeginMap;
  EmitTextKey(out, "protocol", m.Protocol);
  EmitTextKey(out, "endpoint", m.Endpoint);
  EmitTextKey(out, "accessKeyId", m.AccessKeyId);
  EmitTextKey(out, "secretAccessKey", m.SecretAccessKey);
  EmitTextKey(out, "bucket", m.Bucket);
  out << YAML::EndMap;

  if (!IsEmpty(c.Node)) {
    out << YAML::Key << "node" << YAML::Value << YAML::BeginMap;
    EmitTextKey(out, "host", c.Node.Host);
    EmitIntKey(out, "port", c.Node.Port);
    if (!c.Node.Token.empty()) EmitTextKey(out, "token", c.Node.Token);
    out << YAML::EndMap;
  }

  if (!c.Funcs.empty()) {
    out << YAML::Key << "functions" << YAML::Value << YAML::BeginSeq;
    for (const FuncConfig& f : c.Funcs) {
      out << YAML::BeginMap;
      EmitTextKey(out, "name", f.Name);
      EmitIntKey(out, "dataTag", f.DataTag);
      out << YAML::Key << "mqType" << YAML::Value << f.MqType;
      out << YAML::EndMap;
    }
    out << YAML::EndSeq;
  }
  out << YAML::EndMap;
}

}  // namespace

norv::base::Result<FiledockConfig> Load(std::string_view yaml) {
  FiledockConfig config;
  try {
    DecodeRoot(YAML::Load(std::string(yaml)), &config);
  } catch (const DecodeError& e) {
    return norv::base::Fail(e.message);
  } catch (const YAML::Exception& e) {
    return norv::base::Fail(fmt::format("yaml: {}", e.what()));
  }
  if (auto valid = Validate(config); !valid) return norv::base::Fail(valid.error());
  return config;
}

norv::base::Result<std::string> Encode(const FiledockConfig& config) {
  try {
    YAML::Emitter out;
    out.SetBoolFormat(YAML::TrueFalseBool);
    out.SetBoolFormat(YAML::LowerCase);
    EmitDocument(out, config);
    if (!out.good()) return norv::base::Fail(fmt::format("yaml: {}", out.GetLastError()));
    std::string text = out.c_str();
    text.push_back('\n');
    return text;
  } catch (const std::exception& e) {
    return norv::base::Fail(fmt::format("yaml: {}", e.what()));
  }
}

}  // namespace filedock::config
