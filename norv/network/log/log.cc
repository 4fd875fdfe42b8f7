#include "norv/network/log/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "norv/base/io.h"
#include "norv/base/time_text.h"
#include "norv/rotate/rotating_writer.h"

namespace norv::network::log {
namespace {

using base::WriteAll;
using norv::base::AppendTimeText;
using rotate::RotatingWriter;

std::string Now() { return norv::base::TimeText(std::chrono::system_clock::now()); }

void ReportOnStderr(std::string_view what, std::string_view error) {
  std::string line = Now();
  line.push_back(' ');
  line.append(what);
  line.append(error);
  line.push_back('\n');
  WriteAll(STDERR_FILENO, line);
}

// The process-wide plain output behind Printf: "<time> TAB <text>" on
// standard error, one line at a time.
void PlainWrite(std::string_view text) {
  static std::mutex* mu = new std::mutex;
  std::string line = Now();
  line.push_back('\t');
  line.append(text);
  if (line.back() != '\n') line.push_back('\n');
  std::lock_guard lock(*mu);
  WriteAll(STDERR_FILENO, line);
}

// -1 debug, 0 info, 1 warn, 2 error.
std::int8_t CoreLevel(Level level) {
  if (level == kDebugLevel) return -1;
  if (level == kInfoLevel) return 0;
  if (level == kWarnLevel) return 1;
  return 2;
}

std::string_view Colour(Level level) {
  if (level == kDebugLevel) return "35";
  if (level == kInfoLevel) return "34";
  if (level == kWarnLevel) return "33";
  return "31";
}

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

bool isEnableDebug() { return Env("NORV_ENABLE_DEBUG") == "true"; }
bool isJSONFormat() { return Env("NORV_LOG_FORMAT") == "json"; }
Level logLevel() {
  std::string v = Lower(Env("NORV_LOG_LEVEL"));
  if (v == "debug") return kDebugLevel;
  if (v == "info") return kInfoLevel;
  if (v == "warn") return kWarnLevel;
  return kErrorLevel;
}
std::string output() { return Lower(Env("NORV_LOG_OUTPUT")); }
std::string errorOutput() { return Lower(Env("NORV_LOG_ERROR_OUTPUT")); }

// A destination of every entry.
struct Sink {
  int fd = -1;
  bool owned = false;
};

// What the first log call fixes: the level, the destinations, the hooks.
struct Instance {
  std::int8_t level = 2;
  std::vector<Sink> sinks;
  std::mutex sinks_mu;  // one line at a time on the destinations
  std::vector<Hook> hooks;
  std::unique_ptr<RotatingWriter> error_copy;

  ~Instance() {
    for (const Sink& s : sinks) {
      if (s.owned) ::close(s.fd);
    }
  }
};

class netLogger final : public Logger {
 public:
  explicit netLogger(std::vector<Hook> hooks) : opts_(std::move(hooks)) {}

  void ErrorOutput(std::string file) override {
    std::lock_guard lock(settings_mu_);
    if (!file.empty()) errorOutput_ = std::move(file);
  }
  void Output(std::string file) override {
    std::lock_guard lock(settings_mu_);
    if (!file.empty()) output_ = std::move(file);
  }
  void SetEncoding(std::string encoding) override {
    std::lock_guard lock(settings_mu_);
    encoding_ = std::move(encoding);
  }
  void SetLevel(Level level) override {
    std::lock_guard lock(settings_mu_);
    level_ = CoreLevel(level);
  }

  void Logv(Level level, fmt::string_view tmpl, fmt::format_args args) override {
    struct Instance& inst = instance();
    if (CoreLevel(level) < inst.level) return;
    std::string line;
    AppendTimeText(line, std::chrono::system_clock::now());
    line.append("\t\x1b[");
    line.append(Colour(level));
    line.push_back('m');
    line.append(level.String());
    line.append("\x1b[0m\t");
    const std::size_t message_start = line.size();
    fmt::vformat_to(std::back_inserter(line), tmpl, args);
    const std::size_t message_size = line.size() - message_start;
    line.push_back('\n');
    {
      std::lock_guard lock(inst.sinks_mu);
      for (const Sink& sink : inst.sinks) {
        if (!WriteAll(sink.fd, line)) ReportOnStderr("write error: ", std::strerror(errno));
      }
    }
    if (level == kErrorLevel && inst.error_copy != nullptr) {
      (void)inst.error_copy->Write(line);  // failures lose the copy only
    }
    for (const Hook& hook : inst.hooks) {
      hook(level, std::string_view(line).substr(message_start, message_size));
    }
  }

  void Printv(fmt::string_view format, fmt::format_args args) override {
    PlainWrite(fmt::vformat(format, args));
  }

 private:
  // Builds the outputs on the first call; later calls return them.
  struct Instance& instance() {
    std::call_once(once_, [this] { Build(); });
    return *instance_;
  }

  void Build() {
    std::lock_guard lock(settings_mu_);
    auto inst = std::make_unique<struct Instance>();
    inst->level = level_;
    inst->sinks.push_back({STDERR_FILENO, false});
    if (!output_.empty()) {
      if (output_ == "stdout") {
        inst->sinks.push_back({STDOUT_FILENO, false});
      } else if (output_ == "stderr") {
        inst->sinks.push_back({STDERR_FILENO, false});
      } else {
        int fd = ::open(output_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
        if (fd >= 0) {
          inst->sinks.push_back({fd, true});
        } else {
          // The entries still reach standard error.
          ReportOnStderr("open log output " + output_ + ": ", std::strerror(errno));
        }
      }
    }
    inst->hooks = opts_;
    if (!errorOutput_.empty()) {
      inst->error_copy = std::make_unique<RotatingWriter>(rotate::WriterOptions{
          .filename = errorOutput_,
          .max_bytes = 10 * 1024 * 1024,
          .max_backups = 30,
          .max_age_days = 7,
          .compress = false,
          .local_time = false,
      });
    }
    instance_ = std::move(inst);
  }

  std::mutex settings_mu_;
  std::int8_t level_ = 2;
  std::string encoding_ = "console";
  std::vector<Hook> opts_;
  std::string output_;
  std::string errorOutput_;

  std::once_flag once_;
  std::unique_ptr<struct Instance> instance_;
};

}  // namespace

std::string_view Level::String() const {
  switch (value_) {
    case 1:
      return "DEBUG";
    case 2:
      return "INFO";
    case 3:
      return "WARN";
    case 4:
      return "ERROR";
    default:
      return "";
  }
}

std::shared_ptr<Logger> New(std::vector<Hook> hooks) {
  return std::make_shared<netLogger>(std::move(hooks));
}

std::shared_ptr<Logger> Default(bool debug) {
  auto logger = New();
  logger->SetLevel(logLevel());
  if (isJSONFormat()) logger->SetEncoding("json");
  if (isEnableDebug()) logger->SetLevel(kDebugLevel);
  if (debug) logger->SetLevel(kDebugLevel);
  logger->Output(output());
  logger->ErrorOutput(errorOutput());
  return logger;
}

Logger& DefaultLogger() {
  // Kept for the life of the process.
  static std::shared_ptr<Logger>* logger = new std::shared_ptr<Logger>(Default(isEnableDebug()));
  return **logger;
}

namespace {
// The library-wide logger reads the environment at program start.
[[maybe_unused]] const bool kDefaultBuilt = (DefaultLogger(), true);
}  // namespace

}  // namespace norv::network::log
