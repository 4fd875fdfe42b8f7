// Tests the writer's internal pieces directly: which rotated copies a
// clean-up recognises and which it deletes.
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "norv/base/time_text.h"
#include "norv/rotate/internal/backup_name.h"  // internal: tested on purpose
#include "norv/rotate/internal/cleanup.h"      // internal: tested on purpose

namespace norv::rotate::internal {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;

// 2024-03-05 14:07:09.123 UTC.
const TimePoint kStamp = std::chrono::system_clock::from_time_t(1709647629) + milliseconds(123);

TEST(BackupTimeTest, RecognisesOnlyCopiesOfTheActiveFile) {
  struct Case {
    const char* active;
    const char* name;
    bool copy;
  };
  // A copy's name is the active file's stem, a dash, the stamp with three millisecond digits, the
  // extension and optionally .gz. Against app.log, the name app-error-2024-… leaves "error-2024-…"
  // after the prefix, which is no stamp, so one level's clean-up leaves another level's copies
  // alone.
  const Case cases[] = {
      {"/d/x.log", "x-2024-03-05T14-07-09.123.log", true},
      {"/d/x.log", "x-2024-03-05T14-07-09.123.log.gz", true},
      {"plain", "plain-2024-03-05T14-07-09.123", true},
      {"plain", "plain-2024-03-05T14-07-09.123.gz", true},
      {"/d/x.log", "x.log", false},
      {"/d/x.log", "x-2024-03-05T14-07-09.123.txt", false},
      {"/d/x.log", "y-2024-03-05T14-07-09.123.log", false},
      {"/d/x.log", "x-2024-03-05T14-07-09.12.log", false},
      {"/d/x.log", "x-2024-03-05 14-07-09.123.log", false},
      {"/d/x.log", "x-2024-03-05T14:07:09.123.log", false},
      // Files of other levels share the directory and the prefix.
      {"/d/app.log", "app-error-2024-03-05T14-07-09.123.log", false},
      {"/d/app-error.log", "app-2024-03-05T14-07-09.123.log", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.active) + " " + c.name);
    std::optional<TimePoint> t = BackupTime(c.name, SplitName(c.active), false);
    // This has to be an ASSERT: the dereference below needs a value whenever a copy is expected.
    ASSERT_EQ(t.has_value(), c.copy);
    if (c.copy) {
      EXPECT_EQ(*t, kStamp);
    }
  }
}

TEST(BackupTimeTest, ReadsBackTheStampItWrote) {
  NameParts active = SplitName("/d/x.log");
  for (bool local_time : {false, true}) {
    // The second time adds 877 ms to .123 and lands on a whole second, so the stamp's milliseconds
    // are all zeros. The offsets of +100 and -200 days put the dates in different seasons, which
    // matters for local time where clocks change.
    for (TimePoint t : {kStamp, kStamp + hours(24 * 100) + milliseconds(877),
                        kStamp - hours(24 * 200) + milliseconds(1)}) {
      std::string name = "x-" + base::BackupStamp(t, local_time) + ".log";
      SCOPED_TRACE(name);
      // An empty result compares unequal to t, so a name that isn't recognised fails here without
      // being dereferenced. The same local_time flag must be used for writing and reading.
      EXPECT_EQ(BackupTime(name, active, local_time), t);
    }
  }
}

TEST(ChooseBackupsTest, KeepsNewestByCountAndAge) {
  const TimePoint now = kStamp;
  auto at = [&](std::chrono::milliseconds ago) { return now - ago; };
  // Six names make five copies, as both a files share one time. d is exactly 7 days old and e is 1
  // ms older, which pins the age limit to the millisecond.
  const std::vector<Backup> input = {
      // Deliberately not in time order.
      {at(hours(30)), "c.log"},
      {at(hours(1)), "a.log.gz"},
      {at(hours(1)), "a.log"},  // the same copy, half compressed
      {at(hours(24 * 7) + milliseconds(1)), "e.log"},
      {at(hours(5)), "b.log"},
      {at(hours(24 * 7)), "d.log"},
  };
  struct Case {
    const char* name;
    int max_backups;
    int max_age_days;
    std::vector<std::string> keep;  // newest first
  };
  // Zero switches a limit off. With a count of 2, the copies at 1 h and 5 h stay, which is three
  // names because a has two. With 3 copies and 1 day, the count would admit c, but its 30 h exceed
  // 24 h.
  const Case cases[] = {
      {"no limits", 0, 0, {"a.log.gz", "a.log", "b.log", "c.log", "d.log", "e.log"}},
      {"count: a copy and its gzip count once", 2, 0, {"a.log.gz", "a.log", "b.log"}},
      {"count above the number of copies",
       10,
       0,
       {"a.log.gz", "a.log", "b.log", "c.log", "d.log", "e.log"}},
      {"age: exactly the limit is kept", 0, 7, {"a.log.gz", "a.log", "b.log", "c.log", "d.log"}},
      {"age", 0, 1, {"a.log.gz", "a.log", "b.log"}},
      {"count and age", 3, 1, {"a.log.gz", "a.log", "b.log"}},
      {"age within count", 1, 7, {"a.log.gz", "a.log"}},
  };
  auto names = [](const std::vector<Backup>& backups) {
    std::vector<std::string> out;
    for (const Backup& b : backups) out.push_back(b.name);
    return out;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BackupChoice choice = ChooseBackups(input, c.max_backups, c.max_age_days, now);
    // The order is compared as well: newest first, with the two a files in the order the input
    // gave them.
    EXPECT_EQ(names(choice.keep), c.keep);
    // Every copy is either kept or removed, once.
    std::vector<std::string> all = names(choice.remove);
    // Sorting both sides leaves the order of the removed names open, while a name lost or listed
    // twice still makes the lists differ.
    all.insert(all.end(), c.keep.begin(), c.keep.end());
    std::sort(all.begin(), all.end());
    std::vector<std::string> want = names(input);
    std::sort(want.begin(), want.end());
    EXPECT_EQ(all, want);
  }
}

}  // namespace
}  // namespace norv::rotate::internal
