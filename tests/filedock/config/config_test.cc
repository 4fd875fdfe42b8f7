/*
 * Checks how a configuration moves between YAML text, the config struct and files on disk. The
 * tests at the top work on strings: Load decodes a document, Encode writes it back, and the
 * results are compared as structs, as key order or as exact text. The LocalFileTest fixture then
 * gives a test a directory of its own, where UpdateLocalConfig writes and ParseConfigByFile reads.
 * Mode, file type and link count are taken from the file system there, so the way a file is
 * replaced is tested along with its content. Both groups start from the same full document, which
 * sets all the sections.
 */
#include "filedock/config/config.h"
#include "filedock/config/logger_config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

namespace filedock::config {
namespace {

// Some values are written in a form the encoder does not reproduce: a hex number, an inline list
// and a quoted connection string. A round trip of this document can therefore be compared by
// value, but not with this text.
constexpr char kFull[] = R"(
name: filedock
mode: dev
consul:
  host: 127.0.0.1
  port: 8500
  interval: 5
  timeout: 3
  deregister: 30
  tags: [a, b]
db:
  conn: "root:secret@tcp(127.0.0.1:3306)/filedock?charset=utf8mb4"
  drive_name: mysql
logging:
  path: ./logs
  prefix: app
  errorFileSuffix: error.log
  warnFileSuffix: warn.log
  infoFileSuffix: info.log
  debugFileSuffix: debug.log
  level: error
  maxSize: 10
  maxBackups: 5
  maxAge: 30
  development: true
minio:
  protocol: http
  endpoint: 127.0.0.1:9000
  accessKeyId: key
  secretAccessKey: secret
  bucket: files
node:
  host: 127.0.0.1
  port: 9000
  token: "token:abc"
functions:
  - name: recorder
    dataTag: 0x21
    mqType: 2
  - name: notifier
    dataTag: 63
    mqType: 1
)";

// yaml-cpp walks a mapping in document order, so the result can be compared for the order of the
// keys as well as their presence. Scalar() returns the key's text without converting it.
std::vector<std::string> KeysOf(const YAML::Node& map) {
  std::vector<std::string> keys;
  for (const auto& entry : map) keys.push_back(entry.first.Scalar());
  return keys;
}

using Keys = std::vector<std::string>;
// Shared by the full and the nearly empty document: no key of this section may be omitted, so the
// same eleven names have to appear in both cases.
const Keys kLoggingKeys = {"path",           "prefix",          "errorFileSuffix", "warnFileSuffix",
                           "infoFileSuffix", "debugFileSuffix", "level",           "maxSize",
                           "maxBackups",     "maxAge",          "development"};
const Keys kMinioKeys = {"protocol", "endpoint", "accessKeyId", "secretAccessKey", "bucket"};

// The chain is Load, Encode, Load. The whole-struct comparison catches a field that the encoder
// drops or writes under another name, even where no expectation here mentions that field.
TEST(ConfigTest, DecodesEveryFieldAndRoundTripsInKeyOrder) {
  auto cfg = Load(kFull);
  // Has to be an ASSERT: the lines below dereference cfg, which holds no configuration after a
  // failed load.
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(cfg->Name, "filedock");
  EXPECT_EQ(cfg->Consul.Port, 8500);
  EXPECT_EQ(cfg->Consul.Tags, (Keys{"a", "b"}));
  EXPECT_EQ(cfg->Db.DriveName, "mysql");
  EXPECT_EQ(cfg->Logging.Level, "error");
  EXPECT_EQ(cfg->Logging.MaxAge, 30);
  EXPECT_TRUE(cfg->Logging.Development);
  EXPECT_EQ(cfg->Minio.SecretAccessKey, "secret");
  EXPECT_EQ(cfg->Node.Token, "token:abc");
  ASSERT_EQ(cfg->Funcs.size(), 2u);
  // The document spells this tag in hex, which the decoder must accept: 0x21 is 2 * 16 + 1 = 33,
  // and 33 is what the encoder prints.
  EXPECT_EQ(cfg->Funcs[0].DataTag, 0x21);
  EXPECT_EQ(cfg->Funcs[0].MqType, 2u);
  EXPECT_EQ(cfg->Funcs[1].DataTag, 63);

  auto yaml = Encode(*cfg);
  ASSERT_TRUE(yaml);
  auto again = Load(*yaml);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(*again, *cfg);

  // Read with yaml-cpp directly, since the order of the written keys is lost once the text has
  // become a struct.
  YAML::Node doc = YAML::Load(*yaml);
  EXPECT_EQ(KeysOf(doc),
            (Keys{"name", "mode", "consul", "db", "logging", "minio", "node", "functions"}));
  EXPECT_EQ(KeysOf(doc["consul"]),
            (Keys{"host", "port", "interval", "timeout", "deregister", "tags"}));
  EXPECT_EQ(KeysOf(doc["db"]), (Keys{"conn", "drive_name"}));
  EXPECT_EQ(KeysOf(doc["logging"]), kLoggingKeys);
  EXPECT_EQ(KeysOf(doc["minio"]), kMinioKeys);
  EXPECT_EQ(KeysOf(doc["node"]), (Keys{"host", "port", "token"}));
  EXPECT_EQ(KeysOf(doc["functions"][0]), (Keys{"name", "dataTag", "mqType"}));
}

// With just a name set, consul, node and functions disappear from the output, while mode, db,
// logging and minio stay although they are empty. Code that changes the encoder must keep the two
// kinds of section apart.
TEST(ConfigTest, OmitsEmptyKeysOnlyWhereAllowed) {
  auto cfg = Load("name: x\n");
  ASSERT_TRUE(cfg);
  EXPECT_TRUE(cfg->Funcs.empty());
  auto yaml = Encode(*cfg);
  ASSERT_TRUE(yaml);
  YAML::Node doc = YAML::Load(*yaml);
  EXPECT_EQ(KeysOf(doc), (Keys{"name", "mode", "db", "logging", "minio"}));
  EXPECT_EQ(KeysOf(doc["db"]), (Keys{"conn", "drive_name"}));
  EXPECT_EQ(KeysOf(doc["logging"]), kLoggingKeys);
  EXPECT_EQ(KeysOf(doc["minio"]), kMinioKeys);
  // Compares the written text, so a zero has to appear as 0 and a false as false; a key with an
  // empty value would not pass.
  EXPECT_EQ(doc["logging"]["maxSize"].Scalar(), "0");
  EXPECT_EQ(doc["logging"]["development"].Scalar(), "false");

  // A partly set section keeps only its set omittable keys; node keeps host
  // and port even when zero, and drops an empty token.
  cfg->Consul.Timeout = 7;
  cfg->Node.Port = 9000;
  doc = YAML::Load(*Encode(*cfg));
  // One non-zero member brings the section back. Timeout 7 is written, while the empty host and
  // tag list and the zero port, interval and deregister are still left out.
  EXPECT_EQ(KeysOf(doc["consul"]), (Keys{"timeout"}));
  EXPECT_EQ(KeysOf(doc["node"]), (Keys{"host", "port"}));
}

// Plain YAML would read these strings as a number, a boolean, a comment, a null or a list entry,
// so the encoder has to quote them. Without quotes, everything from " #" on in the connection
// string would be lost as a comment.
TEST(ConfigTest, TextThatLooksLikeOtherValuesStaysText) {
  FiledockConfig cfg;
  cfg.Name = "123";
  cfg.Mode = "true";
  cfg.Db.Conn = "a: b # c";
  cfg.Minio.Bucket = "null";
  // YAML strips blanks around a plain value, so the two outer spaces survive only inside quotes.
  cfg.Minio.Endpoint = " padded ";
  cfg.Node.Token = "- x";
  // The empty string must remain a list element of its own, and "~" must not come back as null.
  // The last element covers multi-byte text.
  cfg.Consul.Tags = {"", "1.5", "~", "多语言"};
  auto again = Load(*Encode(cfg));
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(*again, cfg);
}

// Keys match by exact case: "Name" does not overwrite "name", and neither "DataTag" nor "datatag"
// reaches the tag, which stays 0. The document sets a node port because Load refuses functions
// entries when that port is 0.
TEST(ConfigTest, IgnoresUnknownAndDifferentlyCasedKeys) {
  auto cfg = Load(R"(
Name: other
name: svc
extra: {a: [1, 2]}
node: {port: 9000}
functions:
  - name: f
    DataTag: 9
    datatag: 9
    mqType: 2
)");
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(cfg->Name, "svc");
  ASSERT_EQ(cfg->Funcs.size(), 1u);
  EXPECT_EQ(cfg->Funcs[0].DataTag, 0);
  EXPECT_EQ(cfg->Funcs[0].MqType, 2u);
}

// The encoder's bytes and the decoder's error texts are pinned exactly:
// files already written and scripts that read the errors depend on them.
TEST(ConfigTest, EncodesAndRejectsWithExactText) {
  auto full = Load(kFull);
  ASSERT_TRUE(full) << full.error().message();
  // Filled in memory because Load would refuse it: tag 255 is above 63, and a functions entry
  // needs a node port other than 0. Encode does not apply these checks and writes the values as
  // they are.
  FiledockConfig odd;
  odd.Name = "123";
  odd.Mode = "true";
  odd.Db.Conn = "a: b # c";
  odd.Logging.MaxAge = -3;
  odd.Node.Host = "h";
  odd.Consul.Tags = {"", "~"};
  // Both numbers are the largest their types can hold, 2^8 - 1 and 2^64 - 1. Printing either
  // through a signed type of the same width would give -1.
  odd.Funcs = {{"f", 255, 18446744073709551615u}};
  const struct {
    const FiledockConfig* config;
    const char* yaml;
  } encodes[] = {
      {&*full, R"(name: filedock
mode: dev
consul:
  host: 127.0.0.1
  port: 8500
  interval: 5
  timeout: 3
  deregister: 30
  tags:
    - a
    - b
db:
  conn: root:secret@tcp(127.0.0.1:3306)/filedock?charset=utf8mb4
  drive_name: mysql
logging:
  path: "./logs"
  prefix: app
  errorFileSuffix: error.log
  warnFileSuffix: warn.log
  infoFileSuffix: info.log
  debugFileSuffix: debug.log
  level: error
  maxSize: 10
  maxBackups: 5
  maxAge: 30
  development: true
minio:
  protocol: http
  endpoint: 127.0.0.1:9000
  accessKeyId: key
  secretAccessKey: secret
  bucket: files
node:
  host: 127.0.0.1
  port: 9000
  token: token:abc
functions:
  - name: recorder
    dataTag: 33
    mqType: 2
  - name: notifier
    dataTag: 63
    mqType: 1
)"},
      {&odd, R"(name: "123"
mode: "true"
consul:
  tags:
    - ""
    - "~"
db:
  conn: "a: b # c"
  drive_name: ""
logging:
  path: ""
  prefix: ""
  errorFileSuffix: ""
  warnFileSuffix: ""
  infoFileSuffix: ""
  debugFileSuffix: ""
  level: ""
  maxSize: 0
  maxBackups: 0
  maxAge: -3
  development: false
minio:
  protocol: ""
  endpoint: ""
  accessKeyId: ""
  secretAccessKey: ""
  bucket: ""
node:
  host: h
  port: 0
functions:
  - name: f
    dataTag: 255
    mqType: 18446744073709551615
)"},
  };
  for (const auto& c : encodes) {
    auto yaml = Encode(*c.config);
    ASSERT_TRUE(yaml);
    EXPECT_EQ(*yaml, c.yaml);
  }

  const struct {
    const char* doc;
    const char* error;
  } rejects[] = {
      {"functions: [{dataTag: 300}]",
       "yaml: line 1: cannot decode \"300\" as an unsigned 8-bit integer"},
      {"functions:\n  - mqType: -2",
       "yaml: line 2: cannot decode \"-2\" as an unsigned 64-bit integer"},
      {"functions: {name: x}", "yaml: line 1: cannot decode a mapping as a list"},
      {"functions: [3]", "yaml: line 1: cannot decode \"3\" as a functions entry"},
      {"consul: {tags: x}", "yaml: line 1: cannot decode \"x\" as a list"},
      {"consul: {tags: [[1]]}", "yaml: line 1: cannot decode a sequence as text"},
      {"consul: {port: \"8500\"}",
       "yaml: line 1: cannot decode \"8500\" as a signed 64-bit integer"},
      {"consul: 5", "yaml: line 1: cannot decode \"5\" as the consul section"},
      {"db: [1, 2]", "yaml: line 1: cannot decode a sequence as the db section"},
      {"logging: {maxSize: [1]}",
       "yaml: line 1: cannot decode a sequence as a signed 64-bit integer"},
      {"logging: {development: maybe}", "yaml: line 1: cannot decode \"maybe\" as a boolean"},
      {"minio: {bucket: {a: b}}", "yaml: line 1: cannot decode a mapping as text"},
      {"node: {port: 1.5}", "yaml: line 1: cannot decode \"1.5\" as a signed 64-bit integer"},
      {"name: {a: b}", "yaml: line 1: cannot decode a mapping as text"},
      {"just text", "yaml: line 1: cannot decode \"just text\" as a configuration"},
  };
  for (const auto& c : rejects) {
    auto cfg = Load(c.doc);
    ASSERT_FALSE(cfg) << c.doc;
    EXPECT_EQ(cfg.error().message(), c.error) << c.doc;
  }
}

TEST(ConfigTest, RejectsValuesThatDoNotFitTheirType) {
  // These need only fail, whatever the message. The port of twenty nines exceeds 2^63 - 1, about
  // 9.2e18, and must not wrap or be clamped. The last entry is not valid YAML at all, so the
  // parser's failure has to arrive as an error result, not as an exception.
  const char* cases[] = {
      "functions: [{dataTag: 300}]",
      "functions: [{dataTag: -1}]",
      "functions: [{mqType: -2}]",
      "functions: [{mqType: 1.5}]",
      "functions: {name: x}",
      "consul: {port: abc}",
      "consul: {port: \"8500\"}",
      "consul: {port: 99999999999999999999}",
      "logging: {maxSize: [1]}",
      "logging: {development: maybe}",
      "db: [1, 2]",
      "name: {a: b}",
      "just text",
      "name: [unclosed",
  };
  for (const char* doc : cases) {
    auto cfg = Load(doc);
    EXPECT_FALSE(cfg) << doc;
  }
}

// Values that decode but would only fail later, when the endpoints connect
// or a frame is sent, are refused at load with the key that holds them.
TEST(ConfigTest, RefusesTagsAndPortsTheServiceCannotUse) {
  // Tags from 0 to 63 and ports from 1 to 65535 pass. Port 0 is refused only when there is a
  // functions entry, whereas -1 and 65536 are refused without one. The index in the message counts
  // from 0, so the second entry is functions[1].
  const struct {
    const char* doc;
    const char* error;  // expected in the error; null: accepted
  } cases[] = {
      {"node: {port: 9000}\nfunctions: [{name: a, dataTag: 0}, {name: b, dataTag: 63}]", nullptr},
      {"node: {port: 9000}\nfunctions: [{name: a, dataTag: 1}, {name: b, dataTag: 64}]",
       "functions[1] (name \"b\"): dataTag 64"},
      {"node: {port: 9000}\nfunctions: [{name: big, dataTag: 255}]",
       "functions[0] (name \"big\"): dataTag 255"},
      {"node: {port: 1}\nfunctions: [{name: a}]", nullptr},
      {"node: {port: 65535}\nfunctions: [{name: a}]", nullptr},
      {"node: {port: 0}\nfunctions: [{name: a}]", "node.port 0"},
      {"functions: [{name: a}]", "node.port 0"},  // no node section at all
      {"node: {port: 70000}\nfunctions: [{name: a}]", "node.port 70000"},
      {"node: {port: 65536}", "node.port 65536"},
      {"node: {port: -1}", "node.port -1"},
      {"node: {host: h}", nullptr},  // no endpoint needs the node
  };
  for (const auto& c : cases) {
    auto cfg = Load(c.doc);
    if (c.error == nullptr) {
      // The streamed part is evaluated only when the expectation fails, so error() is not called
      // on a successful result.
      EXPECT_TRUE(cfg) << c.doc << ": " << cfg.error().message();
      continue;
    }
    ASSERT_FALSE(cfg) << c.doc;
    EXPECT_NE(cfg.error().message().find(c.error), std::string::npos)
        << c.doc << ": " << cfg.error().message();
  }
}

// A key without a value and "~" are both null in YAML. Either one leaves the member or the whole
// section at its default, so the result equals a freshly made struct; an empty document loads too.
TEST(ConfigTest, EmptyAndNullValuesLeaveZero) {
  auto cfg = Load("consul:\nfunctions:\nnode: {port: ~}\n");
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(*cfg, FiledockConfig{});
  EXPECT_TRUE(Load(""));
}

// The process id in the directory name keeps test processes running side by side apart. Tests
// within one process reuse the same name, so each depends on the previous TearDown having removed
// everything. googletest also runs TearDown after a failed ASSERT in the test body.
class LocalFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("config_test_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

TEST_F(LocalFileTest, WritesWithMode0600AndReadsBack) {
  auto cfg = Load(kFull);
  ASSERT_TRUE(cfg);
  std::string path = dir_ / "config.yaml";
  {
    // The inner scope closes the stream, so the old content is flushed before the file is
    // replaced.
    std::ofstream old(path);
    old << std::string(10000, '#');  // longer than the new content
  }
  ::chmod(path.c_str(), 0600);
  ASSERT_TRUE(UpdateLocalConfig(*cfg, path));
  auto back = ParseConfigByFile(path);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, *cfg);

  // This name does not exist yet. Under umask 022 an ordinary creation with 0666 gives 0644, so
  // the expected 0600 has to come from the writer itself.
  std::string fresh = dir_ / "fresh.yaml";
  ::umask(022);
  ASSERT_TRUE(UpdateLocalConfig(*cfg, fresh));
  struct stat st {};
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// What is not a regular file is refused without reading it, and a file
// is read no further than the size limit.
TEST_F(LocalFileTest, RefusesWhatIsNotARegularFileOrTooLarge) {
  // Opening a pipe for reading normally blocks until a writer appears, so a reader that did so
  // here would hang instead of failing.
  const std::string fifo = dir_ / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string big = dir_ / "big.yaml";
  const std::string at_limit = dir_ / "at_limit.yaml";
  {
    std::ofstream(big) << "name: x\n";
    // The temporary stream above is closed at the end of its statement, so its bytes are in the
    // file by now. Growing the file pads it with zero bytes to one byte past the limit.
    std::filesystem::resize_file(big, kMaxConfigFileSize + 1);
    std::string doc = "name: x\n#";
    // Pads to one byte below the limit, and the newline written next fills the last one. The
    // padding follows "#", so YAML sees a comment and the name is still "x".
    doc.resize(kMaxConfigFileSize - 1, 'c');
    std::ofstream(at_limit) << doc << '\n';
  }
  const std::string link = dir_ / "link.yaml";
  std::filesystem::create_symlink(at_limit, link);
  const struct {
    std::string path;
    const char* error;  // expected in the error; null: accepted
  } cases[] = {
      {dir_.string(), "is a directory"},
      {"/dev/zero", "is a character device"},
      {fifo, "is a pipe"},
      {big, "larger than 1048576 bytes"},
      {at_limit, nullptr},
      {link, nullptr},  // a link to a regular file is followed
  };
  for (const auto& c : cases) {
    auto cfg = ParseConfigByFile(c.path);
    if (c.error == nullptr) {
      ASSERT_TRUE(cfg) << c.path << ": " << cfg.error().message();
      EXPECT_EQ(cfg->Name, "x");
      continue;
    }
    ASSERT_FALSE(cfg) << c.path;
    // A refusal has to name the path as well as the reason.
    EXPECT_NE(cfg.error().message().find(c.path), std::string::npos) << cfg.error().message();
    EXPECT_NE(cfg.error().message().find(c.error), std::string::npos) << cfg.error().message();
  }
}

// The file is always a new one with mode 0600 that replaces what was at the
// path: an old file's wider mode and a symbolic link are not carried over.
TEST_F(LocalFileTest, ReplacesTheFileOrLinkWithANew0600File) {
  FiledockConfig cfg;
  cfg.Name = "svc";
  cfg.Db.Conn = "root:secret@tcp(127.0.0.1:3306)/db";
  const std::string path = dir_ / "config.yaml";
  const std::string victim = dir_ / "victim";
  const std::string second_link = dir_ / "second-link";
  // The umask belongs to the whole process, not to this test. It is reset to 022 after each write,
  // because the last case changes it, and the saved value is put back at the end.
  const mode_t old_umask = ::umask(022);
  // The setup is stored as a function because it must run inside the loop, after the directory has
  // been emptied of the previous case's files.
  struct Case {
    const char* what;
    std::function<void()> prepare;
  } cases[] = {
      {"a world-writable file",
       [&] {
         std::ofstream(path) << "old";
         ::chmod(path.c_str(), 0666);
       }},
      {"a symbolic link",
       [&] {
         std::ofstream(victim) << "keep";
         ::chmod(victim.c_str(), 0644);
         std::filesystem::create_symlink(victim, path);
       }},
      {"a file with a second name",
       [&] {
         std::ofstream(path) << "old";
         std::filesystem::create_hard_link(path, second_link);
       }},
      {"nothing under a umask that takes the owner's bits", [&] { ::umask(0277); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Removing a symbolic link deletes the link and not its target. The cases create no
    // subdirectories, so a plain remove is enough for each entry.
    for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
      std::filesystem::remove(entry.path());
    }
    c.prepare();
    ASSERT_TRUE(UpdateLocalConfig(cfg, path));
    ::umask(022);
    struct stat st {};
    // lstat does not follow links: if the symbolic link were still at the path, it would be
    // reported as a link and fail the regular-file check.
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // The mask also covers the setuid, setgid and sticky bits. In the last case, creating the file
    // with 0600 under umask 0277 gives 0400, so the writer has to set the mode explicitly to reach
    // 0600.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // Writing into the old file in place would leave two names on it in the hard-link case; a
    // count of 1 shows that a new file took over the path.
    EXPECT_EQ(st.st_nlink, 1u);
    auto back = ParseConfigByFile(path);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, cfg);
    // Exists in the symbolic-link case alone. Its text must be unchanged, which proves that the
    // write did not go through the link.
    if (std::filesystem::exists(victim)) {
      std::ifstream in(victim);
      std::string text((std::istreambuf_iterator<char>(in)), {});
      EXPECT_EQ(text, "keep");
    }
    // The second name still refers to the old file, which must keep its old content after the
    // first name has moved to the new one.
    if (std::filesystem::exists(second_link)) {
      std::ifstream in(second_link);
      std::string text((std::istreambuf_iterator<char>(in)), {});
      EXPECT_EQ(text, "old");
    }
  }
  ::umask(old_umask);
}

// A failed write leaves the path as it was and no temporary file behind.
TEST_F(LocalFileTest, FailedWriteLeavesNothingBehind) {
  const std::filesystem::path taken = dir_ / "taken";
  std::filesystem::create_directory(taken);
  std::ofstream(taken / "inside") << "x";
  EXPECT_FALSE(UpdateLocalConfig(FiledockConfig{}, taken.string()));  // a directory
  // Joining with an empty part gives a path that ends in a separator, so it names no file to
  // write.
  EXPECT_FALSE(UpdateLocalConfig(FiledockConfig{}, (dir_ / "slash" / "").string()));
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
    names.push_back(entry.path().filename().string());
  }
  // Comparing the full listing exposes a temporary file under whatever name it might have been
  // left.
  EXPECT_EQ(names, std::vector<std::string>{"taken"});
  EXPECT_TRUE(std::filesystem::exists(taken / "inside"));
}

TEST_F(LocalFileTest, ReportsMissingFileAndUnwritablePath) {
  auto missing = ParseConfigByFile(dir_ / "absent.yaml");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("absent.yaml"), std::string::npos);
  EXPECT_FALSE(UpdateLocalConfig(FiledockConfig{}, ""));
  // A missing parent directory makes the write fail; the call is not expected to create it.
  EXPECT_FALSE(UpdateLocalConfig(FiledockConfig{}, dir_ / "no" / "such" / "dir.yaml"));
}

TEST_F(LocalFileTest, LoggerTakesTheSectionButAlwaysRecordsDebug) {
  LogOptions section;
  section.Path = dir_.string();
  section.Prefix = "svc";
  section.ErrorFileSuffix = "e.log";
  section.WarnFileSuffix = "w.log";
  section.InfoFileSuffix = "i.log";
  section.DebugFileSuffix = "d.log";
  // Set to "error" so that the debug level expected below cannot have come from the section. The
  // three limits that follow differ from one another, so a swapped assignment would be noticed.
  section.Level = "error";
  section.MaxSize = 7;
  section.MaxBackups = 3;
  section.MaxAge = 2;
  logging::Logger log = LoadLoggerConfig(section);
  const logging::Options& o = log.Opts();
  EXPECT_EQ(o.Path, section.Path);
  EXPECT_EQ(o.Prefix, "svc");
  EXPECT_EQ(o.ErrorFileSuffix, "e.log");
  EXPECT_EQ(o.WarnFileSuffix, "w.log");
  EXPECT_EQ(o.InfoFileSuffix, "i.log");
  EXPECT_EQ(o.DebugFileSuffix, "d.log");
  EXPECT_EQ(o.MaxSize, 7);
  EXPECT_EQ(o.MaxBackups, 3);
  EXPECT_EQ(o.MaxAge, 2);
  EXPECT_FALSE(o.Development);
  EXPECT_EQ(o.Level, logging::kDebugLevel);
  EXPECT_TRUE(log.Enabled(logging::kDebugLevel));
}

}  // namespace
}  // namespace filedock::config
