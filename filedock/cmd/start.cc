#include "filedock/cmd/start.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <stop_token>

#include "common/metrics/http_server.h"
#include "filedock/config/config.h"
#include "filedock/logging/field.h"
#include "filedock/service/service.h"
#include "norv/base/error.h"
#include "norv/base/thread.h"

namespace filedock::cmd {
namespace {

int g_signal_pipe[2] = {-1, -1};

void OnSignal(int signo) {
  const unsigned char b = static_cast<unsigned char>(signo);
  [[maybe_unused]] ssize_t n = ::write(g_signal_pipe[1], &b, 1);
}

// Flushes what the process has written (standard streams, the service's
// logger when there is a service) and ends it at once with `status`,
// without running destructors: other tasks may still be at work.
[[noreturn]] void Exit(const service::Service* svc, int status) {
  if (svc != nullptr) (void)svc->logger().Sync();
  std::fflush(nullptr);
  std::_Exit(status);
}

// A start that fails outside the service's steps: the error's text on
// standard error (no line end), then, once there is a service, one error
// record with the text as message and the field "应用名称" = the
// configuration's name; status 1.
[[noreturn]] void ExitFailed(const service::Service* svc, const norv::base::Error& error) {
  const std::string& text = error.message();
  std::fwrite(text.data(), 1, text.size(), stderr);
  if (svc != nullptr) svc->logger().Error(text, logging::String("应用名称", svc->config().Name));
  Exit(svc, 1);
}

// A step of the service that failed: one error record, nothing on standard
// error, and the step's status.
[[noreturn]] void ExitFailed(const service::Service& svc, const service::StartError& failed) {
  const logging::Logger& log = svc.logger();
  switch (failed.step) {
    case service::StartError::Step::kConnectEndpoints:
      log.Error("启动错误", logging::String("数据落地服务", "错误信息"),
                logging::Error(failed.error));
      Exit(&svc, 1);
    case service::StartError::Step::kCreateEngine:
      log.Error("创建数据库连接", logging::Error(failed.error));
      Exit(&svc, 255);
    case service::StartError::Step::kSyncSchema:
      log.Error("同步数据库表结构", logging::Error(failed.error));
      Exit(&svc, 1);
    case service::StartError::Step::kServeHttp:
      ExitFailed(&svc, failed.error);
    case service::StartError::Step::kOpenSpool:
      log.Error("打开落地缓存", logging::Error(failed.error));
      Exit(&svc, 1);
  }
  Exit(&svc, 1);
}

// The configuration, from the file named by --c (pushed to Consul),
// or, when --c is empty or one byte long, from Consul (written to --c).
norv::base::Result<config::FiledockConfig> LoadConfig(const StartFlags& flags) {
  if (flags.config_file.size() > 1) {
    auto cfg = config::ParseConfigByFile(flags.config_file);
    if (!cfg) return cfg;
    if (auto pushed = config::UpdateRemoteConfig(*cfg); !pushed) {
      return std::unexpected(pushed.error());
    }
    return cfg;
  }
  const std::string key = fmt::format("norv-corbelle/norv_web/{}/{}", flags.mode, flags.node_name);
  auto cfg = config::GetRemoteConfig(ConsulAddress(), key);
  if (!cfg) return cfg;
  (void)config::UpdateLocalConfig(*cfg, flags.config_file);  // an empty path fails; start goes on
  return cfg;
}

// From here on, SIGINT and SIGTERM are kept for WaitForSignal.
norv::base::Status CatchSignals() {
  if (::pipe2(g_signal_pipe, O_CLOEXEC) != 0) {
    return norv::base::Fail(fmt::format("signal pipe: {}", std::strerror(errno)));
  }
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
  return {};
}

// Waits for SIGINT or SIGTERM (CatchSignals first) and returns its number.
int WaitForSignal() {
  unsigned char signo = 0;
  while (::read(g_signal_pipe[0], &signo, 1) != 1) {
  }
  return signo;
}

// With --wait-for-database: opens the database on a thread of its own,
// waiting for it as long as it cannot be reached, while this one waits for
// a signal; a signal ends that wait (what arrived stays in the spool). A
// step that fails for another reason ends the process as without the flag.
int WaitForSignalWhileOpening(service::Service& svc) {
  if (auto caught = CatchSignals(); !caught) ExitFailed(&svc, caught.error());
  std::stop_source stop;
  auto opener = norv::base::StartThread([&svc, token = stop.get_token()] {
    auto opened = svc.OpenDatabaseWhenReachable(token);
    if (!opened && !opened.error().error.Is(norv::base::ErrorKind::kCanceled)) {
      ExitFailed(svc, opened.error());
    }
  });
  if (!opener) ExitFailed(&svc, opener.error());
  const int signo = WaitForSignal();
  stop.request_stop();
  opener->join();
  return signo;
}

// The start sequence in `svc`, then the wait for a signal, which is
// recorded before the process ends with 255.
[[noreturn]] void StartSequence(const StartFlags& flags, std::optional<service::Service>& svc) {
  auto cfg = LoadConfig(flags);
  if (!cfg) ExitFailed(nullptr, cfg.error());
  mq::RetryPolicy retry;
  // With the spool an outage is waited out: what arrives meanwhile is on disk.
  if (!flags.no_spool) retry.attempts = 0;
  svc.emplace(std::move(*cfg), retry, flags.group, flags.dedup_window);
  if (!flags.http.empty()) {
    if (auto serving = svc->ServeHttp(flags.http); !serving) ExitFailed(*svc, serving.error());
  }
  if (!flags.no_spool) {
    // Segments of a sixteenth of the cap: a full spool frees room a
    // segment at a time, as the recorder catches up.
    const spool::Options options{
        .dir = flags.spool_dir,
        .max_bytes = flags.spool_max,
        .segment_bytes = std::clamp<std::uint64_t>(flags.spool_max / 16, 64 << 10, 64 << 20),
        .sync_interval = flags.spool_sync};
    if (auto opened = svc->OpenSpool(options); !opened) {
      ExitFailed(*svc, opened.error());
    }
  }
  if (auto connected = svc->ConnectEndpoints(); !connected) ExitFailed(*svc, connected.error());
  int signo = 0;
  if (flags.wait_for_database) {
    signo = WaitForSignalWhileOpening(*svc);
  } else {
    if (auto opened = svc->OpenDatabase(); !opened) ExitFailed(*svc, opened.error());
    if (auto caught = CatchSignals(); !caught) ExitFailed(&*svc, caught.error());
    signo = WaitForSignal();
  }
  // No frame is taken from here on; what was received is recorded first.
  const norv::norv_node::StopResult stopped =
      svc->Stop(std::chrono::steady_clock::now() + flags.stop_wait);
  const spool::Spool* spool = svc->spool();
  svc->logger().Info(::strsignal(signo), logging::String(svc->config().Name, "服务退出"),
                     logging::Uint("received", stopped.received),
                     logging::Uint("handledWhileStopping", stopped.finished_while_stopping),
                     logging::Uint("dropped", stopped.dropped),
                     logging::Uint("bytesUnread", stopped.bytes_unread),
                     logging::Uint("spooled", spool ? spool->stats().backlog : 0));
  Exit(&*svc, 255);
}

// The start sequence. What fails by throwing (a thread or memory that
// could not be had) fails the start like any error outside the steps.
[[noreturn]] void Start(const StartFlags& flags) {
  std::optional<service::Service> svc;  // lives until the process ends
  try {
    StartSequence(flags, svc);
  } catch (const std::exception& e) {
    ExitFailed(svc ? &*svc : nullptr, norv::base::Error::New(fmt::format("start: {}", e.what())));
  }
}

}  // namespace

std::string ConsulAddress() {
  const char* env = std::getenv("CONSUL_HTTP_ADDR");
  return env && *env ? env : "http://127.0.0.1:8500";
}

CLI::App* NewStartCmd(CLI::App& root) {
  auto flags = std::make_shared<StartFlags>();
  CLI::App* start = root.add_subcommand("start", "Start folder monitor");
  start->add_option("--c", flags->config_file, "The configuration file path")
      ->capture_default_str();
  start->add_option("--n", flags->node_name, "The configuration name")->capture_default_str();
  start->add_option("--m", flags->mode, "run mode : dev | test | releases")->capture_default_str();
  start
      ->add_option_function<double>(
          "--stop-wait",
          [flags](double seconds) {
            flags->stop_wait = std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
          },
          "Seconds a signal waits for the instructions already received to be recorded")
      ->default_str("10")
      ->check(CLI::Range(0.0, 3600.0));
  start
      ->add_option("--group-rows", flags->group.max_rows,
                   "Most instructions recorded by one INSERT")
      ->capture_default_str()
      ->check(CLI::Range(1, 7000));  // 9 values a row, at most 65535 in a statement
  start
      ->add_option("--group-bytes", flags->group.max_bytes,
                   "Most bytes of values in one INSERT (one instruction always goes)")
      ->capture_default_str()
      ->check(CLI::Range(1, 64 << 20));
  start
      ->add_option("--groups-in-flight", flags->group.max_in_flight,
                   "Most INSERTs of instructions running at once")
      ->capture_default_str()
      ->check(CLI::Range(1, 64));
  start
      ->add_option_function<double>(
          "--dedup-window",
          [flags](double hours) {
            flags->dedup_window = std::chrono::seconds(static_cast<long long>(hours * 3600));
          },
          "Hours the transaction ids of recorded instructions are kept: a frame delivered again "
          "within them is recorded once")
      ->default_str("24")
      ->check(CLI::Range(0.001, 24.0 * 365));
  start
      ->add_option("--http", flags->http,
                   "Serve /ping, /ready and /metrics on this host:port (off when empty)")
      ->envname("FILEDOCK_HTTP")
      ->check(CLI::Validator(
          [](std::string& addr) -> std::string {
            if (addr.empty()) return {};
            auto parsed = common::metrics::ParseHostPort(addr);
            return parsed ? std::string() : parsed.error().message();
          },
          "HOST:PORT"));
  start
      ->add_option("--spool", flags->spool_dir,
                   "Directory of the spool that keeps received instructions until recorded")
      ->capture_default_str();
  start
      ->add_option("--spool-max", flags->spool_max,
                   "Most bytes the spool may take (suffixes KiB, MiB, GiB); reading frames "
                   "pauses while it is full")
      ->default_str("1GiB")
      ->transform(CLI::AsSizeValue(false))
      ->check(CLI::Range(std::uint64_t{1} << 20, std::uint64_t{1} << 50));
  start
      ->add_option_function<double>(
          "--spool-sync",
          [flags](double ms) {
            flags->spool_sync = std::chrono::milliseconds(static_cast<long long>(ms));
          },
          "Least milliseconds between two syncs of the spool to disk: what a power loss can "
          "take, against how often the disk is flushed")
      ->default_str("10")
      ->check(CLI::Range(0.0, 10000.0));
  auto* no_spool = start->add_flag(
      "--no-spool", flags->no_spool,
      "Record straight from the network, without the spool (for comparison: a crash "
      "or a long outage then loses instructions)");
  start
      ->add_flag("--wait-for-database", flags->wait_for_database,
                 "Wait for a database that cannot be reached at start, taking instructions into "
                 "the spool meanwhile, instead of ending")
      ->excludes(no_spool);
  start->callback([flags] { Start(*flags); });
  return start;
}

}  // namespace filedock::cmd
