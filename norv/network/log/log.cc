#include "norv/network/log/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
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

std::string_view LevelColour(Level level) {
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

// The level threshold of a NewLogger logger set to kDisabled: above every
// entry's.
constexpr std::int8_t kNothing = 3;

// Removes from `text`, starting at `from`, the terminal colour sequences
// ESC "[" digits/";" "m" and any other ESC byte.
void RemoveColour(std::string& text, std::size_t from) {
  std::size_t out = from;
  for (std::size_t in = from; in < text.size();) {
    if (text[in] != '\x1b') {
      text[out++] = text[in++];
      continue;
    }
    std::size_t end = in + 1;
    if (end < text.size() && text[end] == '[') {
      ++end;
      while (end < text.size() &&
             (std::isdigit(static_cast<unsigned char>(text[end])) || text[end] == ';')) {
        ++end;
      }
      in = end < text.size() && text[end] == 'm' ? end + 1 : in + 1;
    } else {
      in = end;
    }
  }
  text.resize(out);
}

// A destination writing to a file descriptor, closed at the end when owned;
// failed writes are reported on standard error.
class FdSink final : public Sink {
 public:
  FdSink(int fd, bool owned) : fd_(fd), owned_(owned) {}
  ~FdSink() override {
    if (owned_) ::close(fd_);
  }
  void Write(Level, std::string_view line) override {
    std::lock_guard lock(mu_);
    if (!WriteAll(fd_, line)) ReportOnStderr("write error: ", std::strerror(errno));
  }

 private:
  const int fd_;
  const bool owned_;
  std::mutex mu_;  // one line at a time, also when shared by several loggers
};

// A sink appending to `path`, created with `mode`.
base::Result<std::shared_ptr<Sink>> OpenAppending(const std::string& path, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, mode);
  if (fd < 0) return base::Fail("open log output " + path + ": " + std::strerror(errno));
  return std::make_shared<FdSink>(fd, true);
}

// How a logger writes, fixed when it is made.
struct Behaviour {
  std::shared_ptr<Sink> main;  // the first destination
  bool colour = true;
  // NewLogger's reading of the levels: Printf writes info entries,
  // kDisabled writes nothing, SetLevel holds at once.
  bool levels_everywhere = false;
};

// What the first log call fixes: the level, the destinations, the hooks.
struct Instance {
  std::int8_t level = 2;
  std::vector<std::shared_ptr<Sink>> sinks;
  std::mutex sinks_mu;  // one line at a time on the destinations
  std::vector<Hook> hooks;
  std::unique_ptr<RotatingWriter> error_copy;
};

class netLogger final : public Logger {
 public:
  netLogger(std::vector<Hook> hooks, Behaviour behaviour)
      : behaviour_(std::move(behaviour)), opts_(std::move(hooks)) {}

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
    level_.store(behaviour_.levels_everywhere && level == kDisabled ? kNothing : CoreLevel(level),
                 std::memory_order_relaxed);
  }

  void Logv(Level level, fmt::string_view tmpl, fmt::format_args args) override {
    struct Instance& inst = instance();
    if (CoreLevel(level) < Threshold(inst)) return;
    std::string line = LineStart(level);
    const std::size_t message_start = line.size();
    fmt::vformat_to(std::back_inserter(line), tmpl, args);
    Emit(inst, level, std::move(line), message_start);
  }

  void Printv(fmt::string_view format, fmt::format_args args) override {
    if (!behaviour_.levels_everywhere) {
      PlainWrite(fmt::vformat(format, args));
      return;
    }
    struct Instance& inst = instance();
    if (CoreLevel(kInfoLevel) < Threshold(inst)) return;
    std::string line = LineStart(kInfoLevel);
    const std::size_t message_start = line.size();
    fmt::vformat_to(std::back_inserter(line), format, args);
    if (line.size() > message_start && line.back() == '\n') line.pop_back();
    Emit(inst, kInfoLevel, std::move(line), message_start);
  }

 private:
  std::int8_t Threshold(const struct Instance& inst) const {
    return behaviour_.levels_everywhere ? level_.load(std::memory_order_relaxed) : inst.level;
  }

  // "<time> TAB <LEVEL> TAB", the level coloured when colour is on.
  std::string LineStart(Level level) const {
    std::string line;
    AppendTimeText(line, std::chrono::system_clock::now());
    line.push_back('\t');
    if (behaviour_.colour) {
      line.append("\x1b[");
      line.append(LevelColour(level));
      line.push_back('m');
      line.append(level.String());
      line.append("\x1b[0m\t");
    } else {
      line.append(level.String());
      line.push_back('\t');
    }
    return line;
  }

  // Ends `line` (its message from `message_start` on) and hands it to the
  // destinations, the error copy and the hooks.
  void Emit(struct Instance& inst, Level level, std::string line, std::size_t message_start) {
    if (!behaviour_.colour) RemoveColour(line, message_start);
    const std::size_t message_size = line.size() - message_start;
    line.push_back('\n');
    {
      std::lock_guard lock(inst.sinks_mu);
      for (const std::shared_ptr<Sink>& sink : inst.sinks) sink->Write(level, line);
    }
    if (level == kErrorLevel && inst.error_copy != nullptr) {
      (void)inst.error_copy->Write(line);  // failures lose the copy only
    }
    for (const Hook& hook : inst.hooks) {
      hook(level, std::string_view(line).substr(message_start, message_size));
    }
  }

  // Builds the outputs on the first call; later calls return them.
  struct Instance& instance() {
    std::call_once(once_, [this] { Build(); });
    return *instance_;
  }

  void Build() {
    std::lock_guard lock(settings_mu_);
    auto inst = std::make_unique<struct Instance>();
    inst->level = level_.load(std::memory_order_relaxed);
    inst->sinks.push_back(behaviour_.main);
    if (!output_.empty()) {
      if (output_ == "stdout") {
        inst->sinks.push_back(std::make_shared<FdSink>(STDOUT_FILENO, false));
      } else if (output_ == "stderr") {
        inst->sinks.push_back(std::make_shared<FdSink>(STDERR_FILENO, false));
      } else if (auto file = OpenAppending(output_, 0666); file.has_value()) {
        inst->sinks.push_back(*std::move(file));
      } else {
        // The entries still reach the first destination.
        ReportOnStderr("", file.error().message());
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

  const Behaviour behaviour_;
  std::atomic<std::int8_t> level_{2};
  std::mutex settings_mu_;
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
  return std::make_shared<netLogger>(
      std::move(hooks), Behaviour{.main = std::make_shared<FdSink>(STDERR_FILENO, false)});
}

std::shared_ptr<Logger> NewLogger(LoggerOptions options) {
  const bool on_stderr = options.sink == nullptr;
  Behaviour behaviour{
      .main = on_stderr ? std::make_shared<FdSink>(STDERR_FILENO, false) : std::move(options.sink),
      .colour = options.colour == Colour::kAlways ||
                (options.colour == Colour::kAuto && on_stderr && ::isatty(STDERR_FILENO) == 1),
      .levels_everywhere = true,
  };
  auto logger = std::make_shared<netLogger>(std::move(options.hooks), std::move(behaviour));
  logger->SetLevel(options.level);
  logger->ErrorOutput(std::move(options.error_output));
  return logger;
}

base::Result<std::shared_ptr<Sink>> OpenFileSink(const std::string& path) {
  return OpenAppending(path, 0644);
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
