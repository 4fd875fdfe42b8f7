// Clean-up of rotated copies: which ones are deleted by count and age, and
// the process-wide background thread that deletes and compresses them.
#ifndef NORV_ROTATE_INTERNAL_CLEANUP_H_
#define NORV_ROTATE_INTERNAL_CLEANUP_H_

#include <functional>
#include <string>
#include <vector>

#include "norv/base/time_text.h"
#include "norv/rotate/rotating_writer.h"

namespace norv::rotate::internal {

// A rotated copy of a log file.
struct Backup {
  TimePoint time;    // its stamp
  std::string name;  // file name inside the directory
};

struct BackupChoice {
  std::vector<Backup> remove;  // in the order they are to be deleted
  std::vector<Backup> keep;    // newest first
};

// Orders `backups` newest first (equal stamps by name, greatest first) and
// picks for removal those beyond the newest `max_backups`, a copy and its
// compressed form counting once, then those stamped more than
// `max_age_days` days before `now`. 0 disables either limit.
BackupChoice ChooseBackups(std::vector<Backup> backups, int max_backups, int max_age_days,
                           TimePoint now);

// Deletes the rotated copies of `options.filename` that ChooseBackups picks
// and, with `options.compress`, gzips the others. Failures are ignored: a
// copy that cannot be deleted or compressed is tried again next time.
void CleanUp(const WriterOptions& options, TimePoint now);

// Runs `job` on the process-wide background thread, after the jobs posted
// before it. The thread runs at a lower priority than the ones that log.
void RunInBackground(std::function<void()> job);

}  // namespace norv::rotate::internal

#endif  // NORV_ROTATE_INTERNAL_CLEANUP_H_
