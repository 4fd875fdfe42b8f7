/*
 * Keeps the configuration and logger in unlocked optionals and the database handle behind a mutex
 * and condition variable, and ends the process through one exit path that flushes first.
 */
#include "global/global.h"

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>

namespace filedock::global {
namespace {

std::optional<config::FiledockConfig> g_cfg;
std::optional<logging::Logger> g_logger;

std::mutex g_db_mu;
std::condition_variable g_db_set;
std::shared_ptr<model::Engine> g_db;

}  // namespace

// Points into g_cfg itself, so a second SetCfg would change the value under readers still holding
// the pointer.
const config::FiledockConfig* Cfg() { return g_cfg ? &*g_cfg : nullptr; }
void SetCfg(config::FiledockConfig cfg) { g_cfg = std::move(cfg); }

const logging::Logger* Logger() { return g_logger ? &*g_logger : nullptr; }
void SetLogger(logging::Logger logger) { g_logger = std::move(logger); }

std::shared_ptr<model::Engine> DB() {
  std::lock_guard lock(g_db_mu);
  return g_db;
}

void SetDB(std::shared_ptr<model::Engine> db) {
  {
    std::lock_guard lock(g_db_mu);
    g_db = std::move(db);
  }
  g_db_set.notify_all();
}

std::shared_ptr<model::Engine> WaitForDB() {
  std::unique_lock lock(g_db_mu);
  // The predicate is tested before sleeping, so a call after SetDB returns at once; setting a null
  // handle wakes waiters but leaves them waiting.
  g_db_set.wait(lock, [] { return g_db != nullptr; });
  return g_db;
}

void Must(const base::Status& status) {
  if (status) return;
  const std::string& text = status.error().message();
  std::fwrite(text.data(), 1, text.size(), stderr);
  if (const logging::Logger* log = Logger(); log != nullptr && Cfg() != nullptr) {
    log->Error(text, logging::String("应用名称", Cfg()->Name));
  }
  Exit(1);
}

void Exit(int status) {
  if (const logging::Logger* log = Logger()) (void)log->Sync();
  // _Exit does not flush stdio buffers, so this must come before it.
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace filedock::global
