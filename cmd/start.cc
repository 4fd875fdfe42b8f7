#include "cmd/start.h"

#include <fmt/format.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "config/config.h"
#include "config/logger_config.h"
#include "global/global.h"
#include "logging/field.h"
#include "model/db.h"
#include "mq/endpoints.h"

namespace filedock::cmd {

std::string ConfigFileFlag = "./config/config.yaml";
std::string NodeName = "filedock";
std::string Mode = "dev";

namespace {

int g_signal_pipe[2] = {-1, -1};

void OnSignal(int signo) {
  const unsigned char b = static_cast<unsigned char>(signo);
  [[maybe_unused]] ssize_t n = ::write(g_signal_pipe[1], &b, 1);
}

// The configuration, from the file named by --c (pushed to Consul),
// or, when --c is empty or one byte long, from Consul (written to --c).
config::FiledockConfig LoadConfig() {
  if (ConfigFileFlag.size() > 1) {
    auto cfg = config::ParseConfigByFile(ConfigFileFlag);
    global::Must(cfg);
    global::Must(config::UpdateRemoteConfig(*cfg));
    return std::move(*cfg);
  }
  const std::string key = fmt::format("norv-corbelle/norv_web/{}/{}", Mode, NodeName);
  auto cfg = config::GetRemoteConfig(ConsulAddress(), key);
  global::Must(cfg);
  (void)config::UpdateLocalConfig(*cfg, ConfigFileFlag);  // an empty path fails; start goes on
  return std::move(*cfg);
}

// The database: the engine, SQL echo in mode "dev", then the schema.
std::shared_ptr<model::Engine> OpenDatabase(const config::FiledockConfig& cfg) {
  const logging::Logger& log = *global::Logger();
  auto engine = model::NewDbConnection(cfg.Db.DriveName, cfg.Db.Conn);
  if (!engine) {
    log.Error("创建数据库连接", logging::Error(engine.error()));
    global::Exit(255);
  }
  (*engine)->ShowSql(cfg.Mode == "dev");
  (*engine)->SetWarningSink([log](const std::string& text) { log.Warn(text); });
  if (auto synced = (*engine)->Sync(); !synced) {
    log.Error("同步数据库表结构", logging::Error(synced.error()));
    global::Exit(1);
  }
  return *engine;
}

// Waits for SIGINT or SIGTERM, records it, and ends the process with 255.
[[noreturn]] void WaitForSignal() {
  if (::pipe2(g_signal_pipe, O_CLOEXEC) != 0) {
    global::Must(base::Fail(fmt::format("signal pipe: {}", std::strerror(errno))));
  }
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
  unsigned char signo = 0;
  while (::read(g_signal_pipe[0], &signo, 1) != 1) {
  }
  const config::FiledockConfig& cfg = *global::Cfg();
  global::Logger()->Info(::strsignal(signo), logging::String(cfg.Name, "服务退出"));
  global::Exit(255);
}

void StartSequence() {
  global::SetCfg(LoadConfig());
  const config::FiledockConfig& cfg = *global::Cfg();
  global::SetLogger(config::LoadLoggerConfig(cfg.Logging));
  auto endpoints = mq::NewMqClient(cfg.Funcs, cfg.Node);
  global::Must(endpoints);
  mq::MqList = std::move(*endpoints);
  global::SetDB(OpenDatabase(cfg));
  WaitForSignal();
}

// The start sequence. What fails by throwing (a thread or memory that
// could not be had) fails the start like any error: Must.
void Start() {
  try {
    StartSequence();
  } catch (const std::exception& e) {
    global::Must(base::Fail(fmt::format("start: {}", e.what())));
  }
}

}  // namespace

std::string ConsulAddress() {
  const char* env = std::getenv("CONSUL_HTTP_ADDR");
  return env && *env ? env : "http://127.0.0.1:8500";
}

CLI::App* NewStartCmd(CLI::App& root) {
  CLI::App* start = root.add_subcommand("start", "Start folder monitor");
  start->add_option("--c", ConfigFileFlag, "The configuration file path")->capture_default_str();
  start->add_option("--n", NodeName, "The configuration name")->capture_default_str();
  start->add_option("--m", Mode, "run mode : dev | test | releases")->capture_default_str();
  start->callback(Start);
  return start;
}

}  // namespace filedock::cmd
