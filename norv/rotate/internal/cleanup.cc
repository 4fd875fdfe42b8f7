#include "cleanup.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include "backup_name.h"
#include "compress.h"
#include "norv/base/thread.h"

namespace norv::rotate {
namespace internal {
namespace {

namespace fs = std::filesystem;

// Moves the backups for which `drop` holds, asked once each in order, from
// `backups` to the end of `removed`; the order of both is kept.
template <typename Pred>
void MoveOut(std::vector<Backup>& backups, std::vector<Backup>& removed, Pred drop) {
  std::vector<Backup> remaining;
  for (Backup& b : backups) {
    (drop(b) ? removed : remaining).push_back(std::move(b));
  }
  backups = std::move(remaining);
}

// The one background thread that runs clean-ups. It lives as long as the
// process: it is never joined and its state is never freed. Should no
// thread be had for it, each job runs on the thread that posts it.
class Worker {
 public:
  Worker() {
    auto thread = base::StartThread([this] { Run(); });
    if (thread) thread->detach();
    inline_ = !thread;
  }

  void Post(std::function<void()> job) {
    if (inline_) {
      job();
      return;
    }
    std::lock_guard lock(mu_);
    jobs_.push_back(std::move(job));
    cv_.notify_all();
  }

  void WaitIdle() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return jobs_.empty() && !busy_; });
  }

 private:
  void Run() {
    // Clean-up and compression give way to the threads that log.
    ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 10);
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return !jobs_.empty(); });
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      busy_ = true;
      lock.unlock();
      job();
      job = nullptr;
      lock.lock();
      busy_ = false;
      cv_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  bool busy_ = false;
  bool inline_ = false;  // no thread: Post runs the job itself
};

Worker& TheWorker() {
  static Worker* worker = new Worker;
  return *worker;
}

}  // namespace

BackupChoice ChooseBackups(std::vector<Backup> backups, int max_backups, int max_age_days,
                           TimePoint now) {
  std::sort(backups.begin(), backups.end(), [](const Backup& a, const Backup& b) {
    return a.time != b.time ? a.time > b.time : a.name > b.name;
  });
  BackupChoice choice;
  if (max_backups > 0) {
    std::set<std::string> kept;  // names without ".gz"
    MoveOut(backups, choice.remove, [&](const Backup& b) {
      std::string key = b.name;
      if (key.ends_with(".gz")) key.resize(key.size() - 3);
      kept.insert(key);
      return kept.size() > static_cast<std::size_t>(max_backups);
    });
  }
  if (max_age_days > 0) {
    TimePoint cutoff = now - std::chrono::hours(24) * max_age_days;
    MoveOut(backups, choice.remove, [&](const Backup& b) { return b.time < cutoff; });
  }
  choice.keep = std::move(backups);
  return choice;
}

void CleanUp(const WriterOptions& options, TimePoint now) {
  NameParts parts = SplitName(options.filename);
  std::vector<Backup> backups;
  std::error_code ec;
  for (fs::directory_iterator it(parts.dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    if (!it->is_regular_file(type_ec)) continue;
    std::string name = it->path().filename().string();
    if (auto t = BackupTime(name, parts, options.local_time)) {
      backups.push_back({*t, std::move(name)});
    }
  }
  BackupChoice choice =
      ChooseBackups(std::move(backups), options.max_backups, options.max_age_days, now);
  for (const Backup& b : choice.remove) ::unlink((parts.dir + "/" + b.name).c_str());
  if (options.compress) {
    for (const Backup& b : choice.keep) {
      if (!b.name.ends_with(".gz")) CompressFile(parts.dir + "/" + b.name);
    }
  }
}

void RunInBackground(std::function<void()> job) { TheWorker().Post(std::move(job)); }

}  // namespace internal

void WaitForBackgroundWork() { internal::TheWorker().WaitIdle(); }

}  // namespace norv::rotate
