// YAML decoding and encoding of FiledockConfig.
//
// Each section type has one table of its keys (Schema<S>::fields): the key
// text, the member it holds and whether the encoder leaves it out when
// empty. The decoder and the encoder both walk that table, so a key is
// spelled once and the encoder writes keys in table order.

#include <yaml-cpp/yaml.h>

#include <charconv>
#include <cstdint>
#include <exception>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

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

// ---- the key tables ----------------------------------------------------

// Whether the encoder leaves out a key whose value equals its type's zero
// value (empty text, 0, an empty list, a section whose values are all empty).
enum class Omit { kNever, kIfEmpty };

// One key of section S: its text, whether it is left out when empty, and
// the decoder and encoder of the member it holds. Made by Key<&S::Member>.
template <typename S>
struct Field {
  const char* key;
  Omit omit;
  void (*decode)(const YAML::Node&, S*);
  bool (*is_empty)(const S&);
  void (*encode)(YAML::Emitter&, const S&);
};

// Each section type specialises Schema with `what`, its name in decoding
// errors, and `fields`, its keys in the order they are written.
template <typename S>
struct Schema;

template <typename T>
inline constexpr bool kIsList = false;
template <typename T>
inline constexpr bool kIsList<std::vector<T>> = true;

// Decoding a section: unknown keys are ignored, a key given twice takes the
// later value, a null section leaves every field as it was.
template <typename S>
void DecodeSection(const YAML::Node& node, S* out) {
  ForEachEntry(node, Schema<S>::what, [&](const std::string& k, const YAML::Node& v) {
    for (const Field<S>& field : Schema<S>::fields) {
      if (k == field.key) {
        field.decode(v, out);
        return;
      }
    }
  });
}

template <typename T>
void DecodeValue(const YAML::Node& node, T* out) {
  if constexpr (std::is_same_v<T, std::string>) {
    DecodeText(node, out);
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    DecodeInt64(node, out);
  } else if constexpr (std::is_same_v<T, std::uint64_t>) {
    DecodeUint64(node, out);
  } else if constexpr (std::is_same_v<T, std::uint8_t>) {
    DecodeUint8(node, out);
  } else if constexpr (std::is_same_v<T, bool>) {
    DecodeBool(node, out);
  } else if constexpr (kIsList<T>) {
    DecodeList(node, out, DecodeValue<typename T::value_type>);
  } else {
    DecodeSection(node, out);
  }
}

template <typename T>
void EmitValue(YAML::Emitter& out, const T& v);

template <typename S>
void EmitSection(YAML::Emitter& out, const S& s) {
  out << YAML::BeginMap;
  for (const Field<S>& field : Schema<S>::fields) {
    if (field.omit == Omit::kIfEmpty && field.is_empty(s)) continue;
    out << YAML::Key << field.key << YAML::Value;
    field.encode(out, s);
  }
  out << YAML::EndMap;
}

template <typename T>
void EmitValue(YAML::Emitter& out, const T& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    EmitText(out, v);
  } else if constexpr (std::is_same_v<T, std::uint8_t>) {
    out << static_cast<std::int64_t>(v);         // a number, not a character
  } else if constexpr (std::is_integral_v<T>) {  // bool, int64, uint64
    out << v;
  } else if constexpr (kIsList<T>) {
    out << YAML::BeginSeq;
    for (const auto& item : v) EmitValue(out, item);
    out << YAML::EndSeq;
  } else {
    EmitSection(out, v);
  }
}

template <typename M>
struct MemberOf;
template <typename S, typename T>
struct MemberOf<T S::*> {
  using Struct = S;
  using Type = T;
};

template <auto member>
constexpr Field<typename MemberOf<decltype(member)>::Struct> Key(const char* key,
                                                                 Omit omit = Omit::kNever) {
  using S = typename MemberOf<decltype(member)>::Struct;
  using T = typename MemberOf<decltype(member)>::Type;
  return {key, omit, [](const YAML::Node& node, S* s) { DecodeValue(node, &(s->*member)); },
          [](const S& s) { return s.*member == T{}; },
          [](YAML::Emitter& out, const S& s) { EmitValue(out, s.*member); }};
}

template <>
struct Schema<ConsulConfig> {
  using S = ConsulConfig;
  static constexpr std::string_view what = "the consul section";
  static constexpr Field<S> fields[] = {
      Key<&S::Host>("host", Omit::kIfEmpty),
      Key<&S::Port>("port", Omit::kIfEmpty),
      Key<&S::Interval>("interval", Omit::kIfEmpty),
      Key<&S::Timeout>("timeout", Omit::kIfEmpty),
      Key<&S::Deregister>("deregister", Omit::kIfEmpty),
      Key<&S::Tags>("tags", Omit::kIfEmpty),
  };
};

template <>
struct Schema<DbConfig> {
  using S = DbConfig;
  static constexpr std::string_view what = "the db section";
  static constexpr Field<S> fields[] = {
      Key<&S::Conn>("conn"),
      Key<&S::DriveName>("drive_name"),
  };
};

template <>
struct Schema<LogOptions> {
  using S = LogOptions;
  static constexpr std::string_view what = "the logging section";
  static constexpr Field<S> fields[] = {
      Key<&S::Path>("path"),
      Key<&S::Prefix>("prefix"),
      Key<&S::ErrorFileSuffix>("errorFileSuffix"),
      Key<&S::WarnFileSuffix>("warnFileSuffix"),
      Key<&S::InfoFileSuffix>("infoFileSuffix"),
      Key<&S::DebugFileSuffix>("debugFileSuffix"),
      Key<&S::Level>("level"),
      Key<&S::MaxSize>("maxSize"),
      Key<&S::MaxBackups>("maxBackups"),
      Key<&S::MaxAge>("maxAge"),
      Key<&S::Development>("development"),
  };
};

template <>
struct Schema<MinioConfig> {
  using S = MinioConfig;
  static constexpr std::string_view what = "the minio section";
  static constexpr Field<S> fields[] = {
      Key<&S::Protocol>("protocol"),       Key<&S::Endpoint>("endpoint"),
      Key<&S::AccessKeyId>("accessKeyId"), Key<&S::SecretAccessKey>("secretAccessKey"),
      Key<&S::Bucket>("bucket"),
  };
};

template <>
struct Schema<NorvNode> {
  using S = NorvNode;
  static constexpr std::string_view what = "the node section";
  static constexpr Field<S> fields[] = {
      Key<&S::Host>("host"),
      Key<&S::Port>("port"),
      Key<&S::Token>("token", Omit::kIfEmpty),
  };
};

template <>
struct Schema<FuncConfig> {
  using S = FuncConfig;
  static constexpr std::string_view what = "a functions entry";
  static constexpr Field<S> fields[] = {
      Key<&S::Name>("name"),
      Key<&S::DataTag>("dataTag"),
      Key<&S::MqType>("mqType"),
  };
};

template <>
struct Schema<FiledockConfig> {
  using S = FiledockConfig;
  static constexpr std::string_view what = "a configuration";
  static constexpr Field<S> fields[] = {
      Key<&S::Name>("name"),
      Key<&S::Mode>("mode"),
      Key<&S::Consul>("consul", Omit::kIfEmpty),
      Key<&S::Db>("db"),
      Key<&S::Logging>("logging"),
      Key<&S::Minio>("minio"),
      Key<&S::Node>("node", Omit::kIfEmpty),
      Key<&S::Funcs>("functions", Omit::kIfEmpty),
  };
};

}  // namespace

norv::base::Result<FiledockConfig> Load(std::string_view yaml) {
  FiledockConfig config;
  try {
    DecodeSection(YAML::Load(std::string(yaml)), &config);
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
    EmitSection(out, config);
    if (!out.good()) return norv::base::Fail(fmt::format("yaml: {}", out.GetLastError()));
    std::string text = out.c_str();
    text.push_back('\n');
    return text;
  } catch (const std::exception& e) {
    return norv::base::Fail(fmt::format("yaml: {}", e.what()));
  }
}

}  // namespace filedock::config
